// The outside power unit on the first serial line: its state (total current,
// outlets on or off, trouble flags) and switching single outlets.
#pragma once
#include <cstdint>
#include <string>

inline constexpr int PWR_MAX_OUTLETS = 32;
inline constexpr int PWR_UNIT_OUTLETS = 8;
inline constexpr uint32_t PWR_FEAT_TOTAL = 1, PWR_FEAT_AMPS = 2, PWR_FEAT_TROUBLE = 4;

struct pwrOutlet_t {
  uint8_t on;
  uint8_t trouble;
  int32_t amps;  // tenths of an ampere
  char name[16];
};

struct pwrState_t {
  uint32_t kind;      // pwrDevice: 0 none, 1 the serial unit
  uint32_t features;  // PWR_FEAT_*
  int32_t current;    // tenths of an ampere
  int32_t count;
  pwrOutlet_t outlets[PWR_MAX_OUTLETS];
};

// One exchange on the open line: 0 when `expect` came back; the text after it
// in *rest when asked for. Silence (100 ms) ends the reply.
int pwrSerialCommand(int fd, const char* command, const char* expect, std::string* rest = nullptr);
// Takes the unit's state from its status reply, the text after "current:"
// (the total, then the table of outlets after its "====" line) into the
// record: 0, or the number of the check that failed.
int pwrParseState(const std::string& rest, pwrState_t* state);
// Reads the state of a kind-1 unit into the record; 0 or -1.
int pwrGetState(pwrState_t* state);
// Switches outlet `index` (0-based): command 0 off, 1 on, 2 off and on again
// after 15 seconds; 0 or -1.
int pwrCtrlCommandDoit(pwrState_t* state, int index, int command);
// "p<outlet from 1>c<command>"; 0 or -1.
int pwrCtrlByName(const char* text);
// Reserves serial line 0 for the unit ("9600 8N1") or frees it.
void pwrSerialSetup();
