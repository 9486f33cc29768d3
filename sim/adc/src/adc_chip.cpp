// The ADC chip on the bus: a register pointer loaded by the first byte of a
// write, auto-incrementing reads and writes, read-only revision and sync
// status registers. Every transfer hands the resulting sampling to the FPGA
// model, so a register write shows in the next captured frame.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "adcmodel/adcmodel.h"
#include "i2cmodel/i2cmodel.h"
#include "ksvc/ksvc.h"

namespace {
constexpr int REG_REVISION = 0, REG_STATUS = 20;
constexpr uint8_t REVISION = 0x02;

// Power-on values (the revision and the status register are computed).
constexpr std::array<uint8_t, ADC_MODEL_REGISTERS> POWER_ON = {
    REVISION, 0x69, 0xD0, 0x48, 0x80, 0x80, 0x80, 0x20,  // PLL 1693, VCO, phase 16, clamp, hsync width
    0x80, 0x80, 0x80,                                    // gains
    0x80, 0x80, 0x80,                                    // offsets 64
    0x00, 0x02, 0xB8, 0x20, 0x00, 0x00,                  // sync and clamp control (powered up), SOG, coast
    0x00,                                                // status
    0x9E, 0x00, 0x00, 0x00, 0x00,                        // mode, test registers
};

struct adcChipState {
  std::array<uint8_t, ADC_MODEL_REGISTERS> regs = POWER_ON;
  unsigned pointer = 0;
  bool nack = false;          // fault: the chip does not acknowledge
  int idealPhase = -1;        // -1: the mode's own
  int shiftX = 0, shiftY = 0;
  unsigned long writes = 0, reads = 0;
  i2cChip chip{};
};

// Guards `adc` and the chip's state. Taken inside the bus lock by transfers
// and before the FPGA's big lock; control commands take it alone.
std::mutex adcLock;
adcChipState* adc = nullptr;

uint8_t statusRegister() {
  fpgaModel* m = fpgaCurrent();
  if (!m) return 0;
  kIrqGuard g;  // the host may switch modes meanwhile
  if (!fpgaHostOn(m)) return 0;
  const fpgaVideoMode& mode = fpgaMode(m);
  // hsync and vsync detected, with the polarities they arrive in.
  return static_cast<uint8_t>(0x80 | (mode.hsyncPositive ? 0x20 : 0) | 0x10 | (mode.vsyncPositive ? 0x04 : 0));
}

// Called with the big lock held (the mode and the facts belong to the FPGA model).
int idealPhaseFor(const adcChipState& a, const fpgaVideoMode& mode) {
  if (a.idealPhase >= 0) return a.idealPhase;
  fpgaModel* m = fpgaCurrent();
  return adcModelIdealPhase(mode, m ? fpgaGetHwFacts(m).serial : 0);
}

void applySampling(const adcChipState& a) {
  fpgaModel* m = fpgaCurrent();
  if (!m) return;
  kIrqGuard g;  // the mode and the sampling change together
  const fpgaVideoMode& mode = fpgaMode(m);
  fpgaSetSampling(m, adcModelSampling(a.regs, mode, idealPhaseFor(a, mode), a.shiftX, a.shiftY));
}

int adcTransfer(void* ctx, std::span<const i2cSegment> segments, bool) {
  std::lock_guard<std::mutex> lk(adcLock);
  auto& a = *static_cast<adcChipState*>(ctx);
  if (a.nack) return -EREMOTEIO;
  for (const i2cSegment& s : segments) {
    if (s.read) {
      a.reads++;
      for (uint8_t& byte : s.data) {
        byte = a.pointer == REG_STATUS ? statusRegister() : a.pointer < a.regs.size() ? a.regs[a.pointer] : 0;
        if (a.pointer < 0xFF) a.pointer++;
      }
      continue;
    }
    if (s.data.empty()) continue;  // an address probe
    a.writes++;
    a.pointer = s.data[0];
    for (uint8_t byte : s.data.subspan(1)) {
      if (a.pointer < a.regs.size() && a.pointer != REG_REVISION && a.pointer != REG_STATUS) a.regs[a.pointer] = byte;
      if (a.pointer < 0xFF) a.pointer++;
    }
  }
  applySampling(a);
  return 0;
}

std::string hex(const std::array<uint8_t, ADC_MODEL_REGISTERS>& regs) {
  std::string out;
  char b[4];
  for (uint8_t r : regs) {
    snprintf(b, sizeof b, "%02x", r);
    if (!out.empty()) out += ' ';
    out += b;
  }
  return out;
}

std::string statusText(const adcChipState& a) {
  auto regs = a.regs;
  regs[REG_STATUS] = statusRegister();
  std::string t = "address 0x4c on bus 0\nregisters " + hex(regs) + "\n";
  t += "writes " + std::to_string(a.writes) + "\nreads " + std::to_string(a.reads) + "\n";
  t += std::string("fault ") + (a.nack ? "nack" : "none") + "\n";
  fpgaModel* m = fpgaCurrent();
  if (!m) return t + "fpga none\n";
  kIrqGuard g;
  const fpgaVideoMode& mode = fpgaMode(m);
  fpgaSampling s = fpgaGetSampling(m);
  t += "ideal-phase " + std::to_string(idealPhaseFor(a, mode)) + (a.idealPhase < 0 ? " (mode)" : " (set)") + "\n";
  t += "shift " + std::to_string(a.shiftX) + " " + std::to_string(a.shiftY) + "\n";
  t += "sampling phase " + std::to_string(s.phase) + " best " + std::to_string(s.bestPhase) + " pll " +
       std::to_string(s.pllDivider) + " gain " + std::to_string(s.gain[0]) + " " + std::to_string(s.gain[1]) + " " +
       std::to_string(s.gain[2]) + " offset " + std::to_string(s.offset[0]) + " " + std::to_string(s.offset[1]) +
       " " + std::to_string(s.offset[2]) + "\n";
  return t;
}

bool parseInt(const std::string& word, int lo, int hi, int& out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(word.c_str(), &end, 0);
  if (word.empty() || *end || errno || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}
}  // namespace

int adcModelLoad() {
  auto* a = new adcChipState;
  a->chip = i2cChip{"adc", ADC_MODEL_ADDRESS, a, adcTransfer};
  {
    std::lock_guard<std::mutex> lk(adcLock);
    if (adc) {
      delete a;
      return -EEXIST;
    }
    adc = a;
  }
  if (int rc = i2cAttach(ADC_MODEL_BUS, &a->chip); rc != 0) {
    std::lock_guard<std::mutex> lk(adcLock);
    adc = nullptr;
    delete a;
    return rc;
  }
  std::lock_guard<std::mutex> lk(adcLock);
  applySampling(*a);
  return 0;
}

bool adcModelLoad(std::string* err) {
  int rc = adcModelLoad();
  if (rc == 0) return true;
  if (err) *err = "cannot attach the video ADC at 0x4c: " + std::string(strerror(-rc));
  return false;
}

void adcModelUnload() {
  adcChipState* a;
  {
    std::lock_guard<std::mutex> lk(adcLock);
    a = adc;
    if (!a) return;
  }
  i2cDetach(ADC_MODEL_BUS, ADC_MODEL_ADDRESS);  // no transfer reaches it after this
  std::lock_guard<std::mutex> lk(adcLock);
  adc = nullptr;
  delete a;
}

std::array<uint8_t, ADC_MODEL_REGISTERS> adcModelRegisters() {
  std::lock_guard<std::mutex> lk(adcLock);
  return adc ? adc->regs : std::array<uint8_t, ADC_MODEL_REGISTERS>{};
}

bool adcCommand(const std::vector<std::string>& args, std::string& text) {
  std::lock_guard<std::mutex> lk(adcLock);
  if (!adc) {
    text = "the video ADC is not loaded";
    return false;
  }
  adcChipState& a = *adc;
  const size_t n = args.size();
  int x = 0, y = 0;
  if (n == 1 && args[0] == "status") {
    applySampling(a);  // the host may have changed mode since the last transfer
    text = statusText(a);
    return true;
  }
  if (n == 1 && args[0] == "exact") {
    if (fpgaModel* m = fpgaCurrent()) {
      kIrqGuard g;
      const fpgaVideoMode& mode = fpgaMode(m);
      a.regs = adcModelExactRegisters(a.regs, mode, idealPhaseFor(a, mode));
    }
    applySampling(a);
    text = "sampling the host exactly\n";
    return true;
  }
  if (n == 2 && args[0] == "ideal-phase" && (args[1] == "auto" || parseInt(args[1], 0, 31, x))) {
    a.idealPhase = args[1] == "auto" ? -1 : x;
    applySampling(a);
    text = "ideal phase " + (args[1] == "auto" ? std::string("of the mode") : std::to_string(x)) + "\n";
    return true;
  }
  if (n == 3 && args[0] == "shift" && parseInt(args[1], -64, 64, x) && parseInt(args[2], -64, 64, y)) {
    a.shiftX = x;
    a.shiftY = y;
    applySampling(a);
    text = "picture shifted by " + std::to_string(x) + "," + std::to_string(y) + "\n";
    return true;
  }
  if (n == 2 && args[0] == "fault" && (args[1] == "nack" || args[1] == "clear")) {
    a.nack = args[1] == "nack";
    text = a.nack ? "the ADC stops acknowledging\n" : "no faults\n";
    return true;
  }
  text = "usage: adc status | exact | ideal-phase N|auto | shift X Y | fault nack|clear";
  return false;
}
