// What the bus node, the unit firmware and the control command share. Every
// field is guarded by the big lock (kIrqGuard).
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ksvc/ksvc.h"
#include "tavlo/tavlo.h"
#include "tavlomodel/tavlomodel.h"

// A fault's remaining occasions: 0 off, -1 for ever, N the next N (after
// letting `skip` occasions pass).
struct tavloFaultCount {
  int count = 0;
  int skip = 0;
  // Whether the fault strikes this occasion (using one up).
  bool strikes() {
    if (count == 0) return false;
    if (skip > 0) {
      skip--;
      return false;
    }
    if (count > 0) count--;
    return true;
  }
};

struct tavloUnit {
  uint64_t serial = 0;
  uint8_t node = 0;  // 0: no bus address
  std::array<uint8_t, TAVLO_NVRAM_SIZE> nvram{};
  bool writeArmed = false;    // "E" came; the next "W" writes the settings
  std::string input;          // waiting at its RS-232 port for the hub
  std::string output;         // sent out of its RS-232 port
  std::vector<int> controls;  // non-zero control bytes received
  tavloFaultCount badCheck, badSeq, lost, noNode;
};

// One open file of "/dev/tavlo": the frames it has heard and not read yet.
struct tavloReader {
  std::deque<std::string> frames;
  wait_queue_head_t wait;
};

struct tavloBusState {
  std::vector<tavloUnit> units;
  std::vector<tavloReader*> readers;
  bool supplyOn = true;   // off: a failed supply (control command)
  bool disabled = false;  // off for a power cycle
  tavloFaultCount noEcho;
  tavloStatus_t stats{};
  bool powered() const { return supplyOn && !disabled; }
};
extern tavloBusState tavloBus;

// Frames as the units build and check them: node, len, body, sum, xsum.
std::string tavloMakeFrame(uint8_t node, char type, uint8_t seq, const std::string& data);
bool tavloFrameGood(const std::string& frame);
// A unit hears one good frame and appends its replies (whole frames).
void tavloUnitHear(tavloUnit& unit, const std::string& frame, std::vector<std::string>& replies);
// The supply went away: every unit restarts without an address.
void tavloUnitsLosePower();
tavloUnit* tavloFindUnit(uint64_t serial);
