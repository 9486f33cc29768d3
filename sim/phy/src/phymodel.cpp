// The PHY model: 32 registers at one management address; reads at any other
// address find no PHY (all ones), as on a real management bus.
#include "phymodel/phymodel.h"

#include <net/if.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/mii.h"
#include "ksvc/ksvc.h"

namespace {
// Answers MII register reads and writes on a device node from one shared state, which control
// commands can change between requests. phyModelLoad sets the power-on values and registers
// phyIoctl through phyFops. A request is then copied in, counted, failed if so ordered, and
// carried out on the register array. phyCommand sets the link and the failure countdown that later
// requests meet, and reports the control writes they left behind. Both sides touch the state only
// under kIrqGuard.
constexpr const char* kNodePath = "mii/eth0";
constexpr const char* kIf = "eth0";
constexpr uint16_t kControlReset = 1u << 15;
constexpr uint16_t kControlDefault = 0x3100;  // 100 Mbit/s, autonegotiation, full duplex
constexpr uint16_t kStatusAbilities = 0x7809;  // 10/100 half and full, autonegotiation, extended registers
constexpr uint16_t kStatusNegotiated = 1u << 5;

// Under the big lock.
struct phyState {
  std::array<uint16_t, 32> regs{};
  bool link = true;
  long failAfter = -1;  // requests still answered before every one fails; -1: never
  unsigned long requests = 0;
  std::vector<uint16_t> controlWrites;  // every value written to the control register
};
phyState state;
bool loaded = false;

void reset() {
  // Also clears the request count, the control-write log and any failure order, and puts the link
  // up.
  state = phyState{};
  state.regs[MII_CONTROL] = kControlDefault;
  state.regs[2] = 0x0022;  // identifier
  state.regs[3] = 0x1619;
}

uint16_t readReg(uint32_t reg) {
  // Computed from the link on each read, so with the link down it is 0x7809. The caller has
  // checked that reg is below 32.
  if (reg == MII_STATUS)
    return static_cast<uint16_t>(kStatusAbilities | (state.link ? MII_STATUS_LINK | kStatusNegotiated : 0));
  return state.regs[reg];
}

int phyIoctl(kFile*, unsigned int cmd, unsigned long arg) {
  if (cmd != MII_REQ_READ && cmd != MII_REQ_WRITE) return -ENOTTY;
  ifreq ifr{};
  if (copy_from_user(&ifr, reinterpret_cast<const void*>(arg), sizeof ifr)) return -EFAULT;
  if (std::strncmp(ifr.ifr_name, kIf, sizeof ifr.ifr_name) != 0) return -ENODEV;
  miiWords_t words{};
  if (copy_from_user(&words, ifr.ifr_data, sizeof words)) return -EFAULT;
  {
    kIrqGuard g;
    state.requests++;
    // After "fail 2" two requests pass and the third and later ones get -EIO. A passing request
    // uses up one count even if its register is then refused.
    if (state.failAfter == 0) return -EIO;
    if (state.failAfter > 0) state.failAfter--;
    if (words.reg >= state.regs.size()) return -EINVAL;
    if (cmd == MII_REQ_WRITE) {
      // A write to an absent address is dropped without an error and not logged.
      if (words.phy != MII_PHY_ADDR) return 0;
      uint16_t value = static_cast<uint16_t>(words.valueIn);
      if (words.reg == MII_CONTROL) {
        // Logged as sent: a write of 0x8000 appears in the log while the register reads 0x3100
        // afterwards.
        state.controlWrites.push_back(value);
        if (value & kControlReset) value = kControlDefault;  // the reset ends at once
      }
      if (words.reg != MII_STATUS) state.regs[words.reg] = value;
      return 0;
    }
    words.valueOut = words.phy == MII_PHY_ADDR ? readReg(words.reg) : 0xffff;
  }
  return copy_to_user(ifr.ifr_data, &words, sizeof words) ? -EFAULT : 0;
}

const file_operations phyFops = [] {
  file_operations ops;
  ops.ioctl = phyIoctl;
  return ops;
}();

std::string statusText() {
  kIrqGuard g;
  char line[160];
  std::snprintf(line, sizeof line, "link %s loopback %s control 0x%04x requests %lu fail %ld\ncontrol writes:",
                state.link ? "up" : "down", state.regs[MII_CONTROL] & MII_CONTROL_LOOPBACK ? "on" : "off",
                state.regs[MII_CONTROL], state.requests, state.failAfter);
  std::string text = line;
  for (uint16_t v : state.controlWrites) {
    std::snprintf(line, sizeof line, " 0x%04x", v);
    text += line;
  }
  return text + "\n";
}
}  // namespace

bool phyModelLoad(std::string* err) {
  {
    // Done before the node exists, so the first request already finds power-on values.
    kIrqGuard g;
    reset();
  }
  if (int rc = kRegisterNode(kNodePath, &phyFops, nullptr, S_IFCHR | 0600); rc != 0) {
    *err = "cannot register " + std::string(kNodePath) + " (" + std::to_string(rc) + ")";
    return false;
  }
  loaded = true;
  return true;
}

void phyModelUnload() {
  // Makes a repeated unload, or one after a failed load, do nothing.
  if (!loaded) return;
  kUnregisterNode(kNodePath);
  loaded = false;
}

bool phyCommand(const std::vector<std::string>& args, std::string& text) {
  if (args.size() == 1 && args[0] == "status") {
    text = statusText();
    return true;
  }
  if (args.size() == 1 && args[0] == "reset") {
    kIrqGuard g;
    reset();
    return true;
  }
  if (args.size() == 2 && args[0] == "link" && (args[1] == "up" || args[1] == "down")) {
    kIrqGuard g;
    state.link = args[1] == "up";
    return true;
  }
  if (args.size() == 2 && args[0] == "fail") {
    char* end = nullptr;
    const long n = args[1] == "off" ? -1 : std::strtol(args[1].c_str(), &end, 10);
    // "off" leaves end null, so it must be ruled out before end is read. Empty text, "5x" and
    // negative counts are refused.
    if (args[1] != "off" && (end == args[1].c_str() || *end || n < 0)) {
      text = "phy fail takes a count of requests or off";
      return false;
    }
    kIrqGuard g;
    state.failAfter = n;
    return true;
  }
  text = "phy status|reset|link up|down|fail N|off";
  return false;
}
