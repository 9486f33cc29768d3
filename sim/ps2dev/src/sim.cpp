// The board simulator's PS/2 side: the port model on the FPGA with its host
// and local devices, the ps2emu module on top, the control-tool commands, and
// the settling of the driver's thread against the virtual clock.
#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include "fpga/fpga_model.h"
#include "ps2emu/ps2emu_module.h"
#include "ps2model_internal.h"

namespace {
// Null means not loaded. ps2SimLoad sets it and ps2SimUnload clears it; ps2Command uses it
// unchecked because ps2Control, its one caller, has already tested it.
ps2Model* model = nullptr;

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Base 0 lets the prefix choose the radix: "0x10" gives 16 and "010" gives 8. The check of used
// rejects trailing text such as "5x", and stoi throws on text that is no number or does not fit an
// int. On failure *out keeps its old value.
bool parseInt(const std::string& s, int* out) {
  try {
    size_t used = 0;
    int v = std::stoi(s, &used, 0);
    if (used != s.size()) return false;
    *out = v;
    return true;
  } catch (...) {
    return false;
  }
}

// Searches the usages upward from 1 and returns the first whose name matches, or -1. Only the
// typed name is folded to upper case, so "leftshift" finds LEFTSHIFT.
int usageOfName(const std::string& name) {
  std::string upper;
  for (char c : name) upper += static_cast<char>(toupper(static_cast<unsigned char>(c)));
  for (int usage = 1; usage <= 0xFF; usage++)
    if (hidKeyName(static_cast<uint16_t>(usage)) == upper) return usage;
  return -1;
}

// Together with done this fixes the result of a command: -1 with the error, or 0 with the output.
// Both overwrite the reply, which must not be null, so no text of an earlier command survives.
int fail(std::string* reply, std::string text) {
  *reply = std::move(text);
  return -1;
}

int done(std::string* reply, std::string text = "") {
  *reply = std::move(text);
  return 0;
}

// Three-valued: -1 is neither word, so callers test for that before they compare with 1.
int onOff(const std::string& w) { return w == "on" ? 1 : w == "off" ? 0 : -1; }

// Here a[0] is "ps2". Each branch checks the word count before it indexes further, and a line that
// fits no branch ends at a usage text.
int ps2Command(const std::vector<std::string>& a, std::string* reply) {
  const std::string usage = "ps2 loopback|unplug|plug|host|hold|wire|state ...";
  if (a.size() < 2) return fail(reply, usage);
  if (a[1] == "state") return done(reply, ps2StateText());
  if (a[1] == "loopback" && a.size() == 3 && onOff(a[2]) >= 0) {
    ps2SetLoopback(model, onOff(a[2]) == 1);
    return done(reply);
  }
  if ((a[1] == "unplug" || a[1] == "plug") && a.size() == 3 && (a[2] == "kbd" || a[2] == "mouse")) {
    bool plugged = a[1] == "plug";
    if (a[2] == "kbd") ps2PlugLocalKeyboard(model, plugged);
    else ps2PlugLocalMouse(model, plugged);
    return done(reply);
  }
  if (a[1] == "wire" && a.size() == 3 && (a[2] == "kbd" || a[2] == "mouse")) {
    std::ostringstream out;
    // The byte is printed in hex and its time in decimal, so the stream is switched back to hex
    // after each entry: byte 0x1C at time 250 reads "1c@250".
    out << std::hex;
    for (const ps2WireByte& b : a[2] == "kbd" ? ps2HostKbdWire(model) : ps2HostMouseWire(model))
      out << int(b.byte) << "@" << std::dec << b.when << std::hex << "\n";
    return done(reply, out.str());
  }
  if (a[1] == "hold" && a.size() == 4) {
    int port;
    // ps2PortHoldLine silently ignores a port out of range; checking here turns it into an error
    // the user sees.
    if (!parseInt(a[2], &port) || port < 0 || port > 3 || onOff(a[3]) < 0) return fail(reply, "ps2 hold 0..3 on|off");
    ps2PortHoldLine(model, port, onOff(a[3]) == 1);
    return done(reply);
  }
  if (a[1] == "host" && a.size() >= 3) {
    int n = 0;
    if (a[2] == "reset" && a.size() == 3) {
      ps2HostKbdReset(model);
      ps2HostMouseReset(model);
      return done(reply);
    }
    if (a[2] == "enable" && a.size() == 3) {
      ps2HostMouseEnable(model);
      return done(reply);
    }
    if (a[2] == "present" && a.size() == 4 && onOff(a[3]) >= 0) {
      ps2SetHostPresent(model, onOff(a[3]) == 1);
      return done(reply);
    }
    // A known word with a number out of range, such as "leds 8", matches none of the inner tests
    // and falls through to the host usage text below.
    if (a.size() == 4 && parseInt(a[3], &n)) {
      if (a[2] == "leds" && n >= 0 && n <= 7) {
        ps2HostKbdSetLeds(model, static_cast<uint8_t>(n));
        return done(reply);
      }
      if (a[2] == "set" && n >= 1 && n <= 3) {
        ps2HostKbdSetScanSet(model, n);
        return done(reply);
      }
      if (a[2] == "knock" && (n == 3 || n == 4)) {
        ps2HostMouseKnock(model, n);
        return done(reply);
      }
    }
    return fail(reply, "ps2 host reset|enable|present on|off|leds 0..7|set 1..3|knock 3|4");
  }
  return fail(reply, usage);
}
}  // namespace

// The model comes first because creating it installs the port handlers in the FPGA that the module
// works through. If the module fails to load, the model is destroyed and the pointer cleared, so
// that a later load does not stop at -EEXIST.
int ps2SimLoad(const ps2ModelConfig& cfg) {
  if (model) return -EEXIST;
  fpgaModel* fpga = fpgaCurrent();
  if (!fpga) return -ENODEV;
  model = ps2ModelCreate(fpga, cfg);
  if (int rc = ksvcLoadModule(&ps2emuKernelModule); rc != 0) {
    ps2ModelDestroy(model);
    model = nullptr;
    return rc;
  }
  return 0;
}

// The reverse order of loading: the module goes while its ports still exist. A second call does
// nothing.
void ps2SimUnload() {
  if (!model) return;
  ksvcUnloadModule(ps2emuKernelModule.name);
  ps2ModelDestroy(model);
  model = nullptr;
}

ps2Model* ps2SimModel() { return model; }

// Polls in real time while the virtual clock stands still. After ten seconds it returns without
// reporting anything, so a stuck thread shows up in a later check instead of hanging the caller.
void ps2SimSettle() {
  // The thread is a real thread: give it (generous) real time to reach its sleep.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ps2emuThreadQuiet() && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Steps one jiffy at a time and settles after each, so the driver's thread can react before the
// next tick moves more bytes. A jiffy runs ten port slots, so 5 jiffies are 50 ms on the wires.
// The first settle finishes work begun before the call; with 0 jiffies it is all that happens.
void ps2SimAdvance(unsigned long jiffiesToRun) {
  ps2SimSettle();
  for (unsigned long i = 0; i < jiffiesToRun; i++) {
    ksvcAdvanceJiffies(1);
    ps2SimSettle();
  }
}

int ps2Control(std::string_view line, std::string* reply) {
  std::vector<std::string> a = words(line);
  if (!model) return fail(reply, "the PS/2 model is not loaded");
  if (a.empty()) return fail(reply, "empty command");
  if (a[0] == "local-key" && (a.size() == 2 || a.size() == 3)) {
    int usage = usageOfName(a[1]);
    if (usage < 0) return fail(reply, "unknown key " + a[1]);
    // Without a third word both flags are true, so "local-key A" presses and releases. If the
    // press fails, the release is not tried.
    bool down = a.size() == 2 || a[2] == "down";
    bool up = a.size() == 2 || a[2] == "up";
    if (!down && !up) return fail(reply, "local-key KEYNAME [down|up]");
    if (down && ps2LocalKey(model, static_cast<uint16_t>(usage), true) != 0)
      return fail(reply, "the local keyboard cannot send " + a[1]);
    if (up) ps2LocalKey(model, static_cast<uint16_t>(usage), false);
    return done(reply);
  }
  if (a[0] == "local-mouse" && a.size() == 4) {
    int dx, dy, buttons;
    // The buttons are limited to five bits, 0 to 31; the range of the movement is not checked
    // here.
    if (!parseInt(a[1], &dx) || !parseInt(a[2], &dy) || !parseInt(a[3], &buttons) || buttons < 0 || buttons > 31)
      return fail(reply, "local-mouse DX DY BUTTONS");
    if (ps2LocalMouseMove(model, dx, dy, static_cast<uint8_t>(buttons)) != 0)
      return fail(reply, "the local mouse is not plugged in or not enabled");
    return done(reply);
  }
  if (a[0] == "ps2") return ps2Command(a, reply);
  return fail(reply, "unknown command " + a[0]);
}

std::string ps2StateText() {
  if (!model) return "";
  std::ostringstream out;
  ps2HostPointer p = ps2HostMouse(model);
  ps2LocalKbdState k = ps2LocalKbd(model);
  ps2LocalMouseState ms = ps2LocalMouse(model);
  // The pointer and device states were fetched before taking the guard; it covers the fields read
  // straight from the model below. Tests search this text for whole phrases such as "host-mouse-id
  // 0", so wording and spacing matter.
  kIrqGuard noInterrupts;
  out << "loopback " << (model->loopback ? 1 : 0) << "\n"
      << "host-present " << (model->hostPresent ? 1 : 0) << "\n"
      << "host-scan-set " << model->hostKbd.scanSet << "\n"
      << "host-leds " << int(model->hostKbd.leds) << "\n"
      << "host-pointer " << p.x << " " << p.y << " " << int(p.buttons) << "\n"
      << "host-mouse-id " << p.identity << "\n"
      << "host-mouse-streaming " << (model->hostMs.streaming ? 1 : 0) << "\n"
      << "local-kbd " << (model->kbd.plugged ? "plugged" : "unplugged") << " set " << k.scanSet << " leds "
      << int(k.leds) << "\n"
      << "local-mouse " << (model->mouse.plugged ? "plugged" : "unplugged") << " enabled " << (ms.enabled ? 1 : 0)
      << " id " << ms.identity << " rate " << ms.rate << "\n";
  for (int port = 0; port < PS2M_PORTS; port++)
    out << "port" << port << (model->ports[port].held ? " held" : "") << "\n";
  return out.str();
}
