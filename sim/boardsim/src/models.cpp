// The models in module order and the control commands.
#include "models.h"

#include <cstdlib>

#include "adcmodel/adcmodel.h"
#include "flashmodel/flashmodel.h"
#include "pwrunit/pwrunit.h"
#include "fpga/fpga_model.h"
#include "hiddevmodel/hiddevmodel.h"
#include "hiddevmodel/hostports.h"
#include "i2cmodel/i2cmodel.h"
#include "lightpenmodel/lightpenmodel.h"
#include "ipmimodel/ipmimodel.h"
#include "osdmodel/osdmodel.h"
#include "phymodel/phymodel.h"
#include "ps2dev/ps2model.h"
#include "tavlomodel/tavlomodel.h"
#include "touchmodel/touchmodel.h"
#include "usbdev/usbdev.h"
#include "usbdev/usbemu_sim.h"
#include "usbhost/usbhost.h"
#include "usbredir/usbredir.h"
#include "ksvc/ksvc.h"

#include <cstdio>

namespace {
// The one FPGA model, shared by the USB and IPMI callbacks and by the control commands. It is set
// by loadFpga and null before that, after a failed load and after unloadFpga. The callbacks
// capture nothing and read it when they run, so they see the current value; those that can run
// without a model test it for null.
fpgaModel* fpga = nullptr;

// Options override the configuration's defaults only when they were given: an empty mode or a
// negative serial leaves the default in place.
bool loadFpga(const boardOptions& opt, std::string* err) {
  fpgaConfig cfg;
  cfg.picture = opt.picture;
  if (!opt.mode.empty()) cfg.mode = opt.mode;
  if (opt.serial >= 0) cfg.facts.serial = opt.serial;
  fpga = fpgaCreate(cfg, err);
  if (!fpga) return false;
  // The model is created before its kernel module is loaded. If the module fails, the model is
  // destroyed and the pointer cleared here, because boardLoad does not call the unload function of
  // an entry whose load failed.
  if (int res = ksvcLoadModule(&fpgaKernelModule); res != 0) {
    *err = "the FPGA driver did not load (" + std::to_string(res) + ")";
    fpgaDestroy(fpga);
    fpga = nullptr;
    return false;
  }
  return true;
}

// The USB device controller with the usbemu driver, and the host computer's
// USB host on its cable. The host goes first on unload: its thread calls into
// the controller.
bool loadUsb(const boardOptions& opt, std::string* err) {
  // The device side comes first, since either kind of host is attached to the cable of the model
  // it creates. Each later failure in this function unloads it again.
  if (int rc = usbemuSimLoad(); rc != 0) {
    *err = "the usbemu driver did not load (" + std::to_string(rc) + ")";
    return false;
  }
  // A redirected virtual machine takes the simulated host's place on the cable, so this branch
  // returns without reaching usbHostLoad.
  if (!opt.usbRedirSocket.empty()) {
    usbRedirConfig cfg;
    cfg.socketPath = opt.usbRedirSocket;
    cfg.portSpeed = opt.usbRedirFullSpeed ? usbSpeed_t::FULL : usbSpeed_t::HIGH;
    if (!usbRedirLoad(usbdevCable(usbemuSimModel()), cfg, err)) {
      usbemuSimUnload();
      return false;
    }
    return true;
  }
  // The host computer drives its USB port only while it is switched on, and
  // its screen is the size of the video mode it drives.
  const auto powered = [](void*) { return fpga && fpgaHostOn(fpga); };
  const auto screenSize = [](void*, int* width, int* height) {
    if (!fpga) return false;
    kIrqGuard g;  // the mode changes under the big lock
    const fpgaVideoMode& mode = fpgaMode(fpga);
    *width = mode.hdisplay;
    *height = mode.vdisplay;
    return true;
  };
  if (!usbHostLoad(usbdevCable(usbemuSimModel()), err, powered, nullptr, screenSize)) {
    usbemuSimUnload();
    return false;
  }
  return true;
}

// loadUsb starts only one of the two hosts, but both unload functions are called, so nothing has
// to remember which one it was. The device model goes last because the hosts work through its
// cable.
void unloadUsb() {
  usbRedirUnload();
  usbHostUnload();
  usbemuSimUnload();
}

// The outside IPMI service on the unit's service pipe; its power commands
// switch the host through the FPGA's power control.
bool loadIpmi(const boardOptions& opt, std::string* err) {
  ipmiModelHooks hooks;
  // '0' switches off, 'c' cycles and 'r' resets; any other character falls through to switching
  // on.
  hooks.power = [](char request) {
    const fpgaPowerAction action = request == '0'   ? fpgaPowerAction::Off
                                   : request == 'c' ? fpgaPowerAction::Cycle
                                   : request == 'r' ? fpgaPowerAction::Reset
                                                    : fpgaPowerAction::On;
    fpgaPower(fpga, action);
  };
  hooks.hostOn = [] { return fpga && fpgaHostOn(fpga); };
  return ipmiModelLoad(opt.root, std::move(hooks), err);
}

void unloadFpga() {
  if (!fpga) return;
  fpgaDestroy(fpga);  // unloads the module first
  fpga = nullptr;
}

// load returns false with the error text filled in and must undo its own partial work, because
// unload is called only for entries whose load succeeded.
struct boardModel {
  const char* name;
  bool (*load)(const boardOptions&, std::string*);
  void (*unload)();
};

// Later models (USB, PS/2, I2C, flash, ...) go after the FPGA: their modules
// take the FPGA's inter-module symbols.
constexpr boardModel models[] = {
    {"fpga", loadFpga, unloadFpga},
    {"i2c", [](const boardOptions& o, std::string* e) { return i2cModelLoad(o.root, e); }, i2cModelUnload},
    {"adc", [](const boardOptions&, std::string* e) { return adcModelLoad(e); }, adcModelUnload},
    {"osd", [](const boardOptions&, std::string* e) { return osdModelLoad(e); }, osdModelUnload},
    {"flash", [](const boardOptions& o, std::string* e) { return flashModelLoad(o.root, e); }, flashModelUnload},
    {"usb", loadUsb, unloadUsb},
    {"ps2",
     [](const boardOptions& o, std::string* e) {
       // ps2SimLoad reports a number, with zero for success, so this wrapper turns it into the
       // bool and error text the table expects.
       ps2ModelConfig cfg;
       cfg.hostStartsDrivers = o.hostOs;
       int rc = ps2SimLoad(cfg);
       if (rc) *e = "the ps2emu driver did not load (" + std::to_string(rc) + ")";
       return rc == 0;
     },
     ps2SimUnload},
    {"hiddev", [](const boardOptions&, std::string* e) { return hiddevModelLoad(e); }, hiddevModelUnload},
    {"tavlo", [](const boardOptions&, std::string* e) { return tavloModelLoad(e); }, tavloModelUnload},
    {"ipmi", loadIpmi, ipmiModelUnload},
    {"pwrunit", [](const boardOptions& o, std::string* e) { return pwrUnitModelLoad(o.root, e); }, pwrUnitModelUnload},
    {"phy", [](const boardOptions&, std::string* e) { return phyModelLoad(e); }, phyModelUnload},
    {"touch", [](const boardOptions& o, std::string* e) { return touchModelLoad(o.root, e); }, touchModelUnload},
    {"lightpen", [](const boardOptions& o, std::string* e) { return lightpenModelLoad(o.root, e); }, lightpenModelUnload},
    // The unit's host ports, where a loopback cable can take the device port
    // away from the host computer.
    {"usb-ports",
     [](const boardOptions& o, std::string* e) {
       // Needs the cable and the host state that the usb entry sets up, so it must stay after that
       // entry. Being last, it is also unloaded first, while the USB models still exist.
       return hostPortsLoad(o.root, usbdevCable(usbemuSimModel()), usbHostLoaded(), e);
     },
     hostPortsUnload},
};
// How many entries at the start of models are loaded, which makes it also the index of the next
// one to load. boardLoad raises it only after a success.
int loaded = 0;

controlReply ok(std::string output = "") {
  controlReply r;
  r.ok = true;
  r.output = std::move(output);
  return r;
}
controlReply failed(std::string error) {
  controlReply r;
  r.error = std::move(error);
  return r;
}
}  // namespace

// Loads the table from top to bottom and stops at the first failure, putting the model's name in
// front of the error. If "usb", at index 5, fails, loaded is still 5, so boardUnload takes down
// flash, osd, adc, i2c and fpga in that order and leaves usb to its own cleanup.
bool boardLoad(const boardOptions& opt, std::string* err) {
  for (const boardModel& m : models) {
    if (!m.load(opt, err)) {
      *err = std::string(m.name) + ": " + *err;
      boardUnload();
      return false;
    }
    printk("boardsim: loaded the %s model\n", m.name);
    loaded++;
  }
  return true;
}

// Unloads in reverse order, so a model goes before the ones it was built on. The count ends at
// zero, which makes a second call do nothing.
void boardUnload() {
  while (loaded > 0) models[--loaded].unload();
}

// Builds the handlers that the control server calls on its own thread. They use the loaded models
// directly, so the server has to be stopped before boardUnload, as main does. Handlers that read
// a[0] and beyond without checking the size rely on dispatch having enforced the command's minimum
// argument count.
controlTable boardCommands() {
  controlTable t;
  t["picture"] = [](const std::vector<std::string>& a) {
    std::string err;
    return fpgaLoadPicture(fpga, a[0], &err) == 0 ? ok() : failed(err);
  };
  t["mode"] = [](const std::vector<std::string>& a) {
    std::string err;
    return fpgaSetMode(fpga, a[0], &err) == 0 ? ok() : failed(err);
  };
  t["power"] = [](const std::vector<std::string>& a) {
    static const std::pair<const char*, fpgaPowerAction> actions[] = {
        {"on", fpgaPowerAction::On},
        {"off", fpgaPowerAction::Off},
        {"cycle", fpgaPowerAction::Cycle},
        {"reset", fpgaPowerAction::Reset},
    };
    for (const auto& [word, action] : actions)
      if (a[0] == word) {
        fpgaPower(fpga, action);
        return ok();
      }
    return failed("power takes on, off, cycle or reset");
  };
  t["button"] = [](const std::vector<std::string>& a) {
    if (a.empty()) {
      fpgaPressButton(fpga);
      return ok();
    }
    char* end = nullptr;
    const long ms = std::strtol(a[0].c_str(), &end, 10);
    // The whole word must be a number: "250" passes, "250ms" stops at the m and is refused, and an
    // empty word has no digits. A value too large for long is clamped by strtol and then fails the
    // range check.
    if (end == a[0].c_str() || *end || ms < 1 || ms > 600000) return failed("button takes a hold time of 1 to 600000 ms");
    fpgaPressButton(fpga, static_cast<int>(ms));
    return ok();
  };
  t["status"] = [](const std::vector<std::string>&) { return ok(fpgaStateText(fpga)); };
  // USB input devices on the unit's own USB host port.
  for (const char* name : {"usb-plug", "usb-unplug", "usb-key", "usb-move", "usb-devices"})
    t[name] = [name](const std::vector<std::string>& a) {
      // dispatch removed the command's name, but hiddevCommand expects it as the first word, so it
      // is put back. The lambda captures name by value because the loop variable is gone by the
      // time it runs.
      std::vector<std::string> words{name};
      words.insert(words.end(), a.begin(), a.end());
      std::string s;
      return hiddevCommand(words, s) ? ok(s) : failed(s);
    };
  t["usb"] = [](const std::vector<std::string>& a) {
    std::string s;
    return hostPortsCommand(a, s) ? ok(s) : failed(s);
  };
  // What the local monitor shows: the OSD chip's screen laid over the host's
  // picture as the FPGA's overlay switch says.
  t["osd"] = [](const std::vector<std::string>& a) {
    const osdChipState chip = osdChipSnapshot();
    if (a.size() == 1 && a[0] == "--text") return ok(osdChipText(chip, fpgaOverlay(fpga)));
    // For "screen.png" the last four of ten characters are compared. The length test keeps the
    // subtraction from wrapping on short words and sends a bare ".png" on to osdChipCommand.
    if (a.size() == 1 && a[0].size() > 4 && a[0].compare(a[0].size() - 4, 4, ".png") == 0) {
      int width, height;
      {
        // Held only while both dimensions are read, so they come from the same mode; drawing the
        // picture happens after the lock is released.
        kIrqGuard g;
        width = fpgaMode(fpga).hdisplay;
        height = fpgaMode(fpga).vdisplay;
      }
      std::string err;
      const auto pixel = [](int x, int y) { return fpgaHostPixel(fpga, x, y); };
      return osdChipPicture(chip, fpgaOverlay(fpga), width, height, pixel, a[0], &err) ? ok() : failed(err);
    }
    std::string s;
    return osdChipCommand(a, s) ? ok(s) : failed(s);
  };
  // In this and the similar handlers below, one string receives either the output or the error
  // text, and the returned bool decides which it is.
  t["eeprom"] = [](const std::vector<std::string>& a) { std::string s; return eepromCommand(a, s) ? ok(s) : failed(s); };
  t["tavlo"] = [](const std::vector<std::string>& a) { std::string s; return tavloCommand(a, s) ? ok(s) : failed(s); };
  t["ipmi"] = [](const std::vector<std::string>& a) { std::string s; return ipmiModelCommand(a, s) ? ok(s) : failed(s); };
  t["rtc"] = [](const std::vector<std::string>& a) { std::string s; return rtcCommand(a, s) ? ok(s) : failed(s); };
  t["adc"] = [](const std::vector<std::string>& a) { std::string s; return adcCommand(a, s) ? ok(s) : failed(s); };
  t["flash"] = [](const std::vector<std::string>& a) { std::string s; return flashCommand(a, s) ? ok(s) : failed(s); };
  t["pwrunit"] = [](const std::vector<std::string>& a) { std::string s; return pwrUnitCommand(a, s) ? ok(s) : failed(s); };
  t["phy"] = [](const std::vector<std::string>& a) { std::string s; return phyCommand(a, s) ? ok(s) : failed(s); };
  t["touch"] = [](const std::vector<std::string>& a) { std::string s; return touchCommand(a, s) ? ok(s) : failed(s); };
  t["lightpen"] = [](const std::vector<std::string>& a) { std::string s; return lightpenCommand(a, s) ? ok(s) : failed(s); };
  // The host has one screen for both of its pointers: the USB one and the PS/2 one.
  t["host-screen"] = [](const std::vector<std::string>& a) {
    std::string out = hostInputCommand("host-screen", a);
    // hostInputCommand marks failure with a seven-character prefix, which is cut off: "error: bad
    // size" is reported as "bad size". Returning here also leaves the PS/2 side unchanged when the
    // USB side refuses.
    if (out.rfind("error: ", 0) == 0) return failed(out.substr(7));
    int width = 0, height = 0;
    // "auto" skips the parsing and passes 0 by 0 to the PS/2 model; "1024x768" passes 1024 and
    // 768.
    if (a[0] != "auto") std::sscanf(a[0].c_str(), "%dx%d", &width, &height);
    if (ps2Model* ps2 = ps2SimModel()) ps2SetHostScreen(ps2, width, height);
    return ok();
  };
  for (const char* name : {"host-input", "host-enum", "host-disk"})
    t[name] = [name](const std::vector<std::string>& a) {
      std::string out = hostInputCommand(name, a);
      return out.rfind("error: ", 0) == 0 ? failed(out.substr(7)) : ok(out);
    };
  // The host's operating system keeps one lock state and shows it on every
  // keyboard it has: the USB one (SET_REPORT) and the PS/2 one (ED).
  t["host-leds"] = [](const std::vector<std::string>& a) {
    std::string out = hostInputCommand("host-leds", a), reply;
    if (out.rfind("error: ", 0) == 0) return failed(out.substr(7));
    // The arguments come as num, caps and scroll lock, while the PS/2 LED byte has scroll in bit
    // 0, num in bit 1 and caps in bit 2. So "1 0 1" becomes 2 | 0 | 1 = 3.
    const int ps2Leds = (a[0] == "1" ? 2 : 0) | (a[1] == "1" ? 4 : 0) | (a[2] == "1" ? 1 : 0);
    if (ps2Control("ps2 host leds " + std::to_string(ps2Leds), &reply) != 0) return failed(reply);
    return ok();
  };
  t["usbredir"] = [](const std::vector<std::string>& a) {
    std::string out = usbRedirCommand(a);
    return out.rfind("error: ", 0) == 0 ? failed(out.substr(7)) : ok(out);
  };
  t["fpga"] = [](const std::vector<std::string>& a) {
    // Only the word "fault" is accepted first, and the state must be exactly on or off, so a[2] ==
    // "on" below can safely stand for both cases.
    if (a[0] != "fault" || (a[2] != "on" && a[2] != "off")) return failed("fpga fault NAME on|off");
    return fpgaInjectFault(fpga, a[1], a[2] == "on") == 0 ? ok() : failed("unknown fault " + a[1]);
  };
  for (const char* name : {"local-key", "local-mouse", "ps2"})
    t[name] = [name](const std::vector<std::string>& a) {
      // ps2Control takes a single text line, so the name and arguments are joined again with
      // single spaces. It returns 0 on success, and reply carries the output or the error.
      std::string line = name, reply;
      for (const std::string& word : a) line += " " + word;
      return ps2Control(line, &reply) == 0 ? ok(reply) : failed(reply);
    };
  return t;
}
