// The unit's emulated USB devices against a real operating system's USB
// stack: a Linux guest under QEMU whose xHCI port is bridged to the board
// simulator's device controller model, with the real rfbs driving the
// device. The guest boots once for the whole program; the checks run in
// order on it: enumeration at full and high speed (descriptors byte for
// byte, strings, interfaces, input devices), a reconnect, keys typed in a
// libvncclient viewer for two layouts, absolute pointer positions, the Caps
// Lock LED coming back into the unit's input state, floppy, CD-ROM and disk
// images (sizes, mounting, writes, eject), and a kernel log without
// complaints. Needs root (or user namespaces), /dev/fuse, qemu-system-x86 and
// Debian's kernel package (fetched by guest/make-guest.sh).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/unitroot.h"
#include "guest.h"
#include "hw/disk.h"
#include "rfbs/screen.h"
#include "usbemu/usbemu.h"
#include "testsupport/e2e.h"
#include "testsupport/viewer.h"

namespace {
constexpr double START_SECONDS = 30;
// Fetching and unpacking the kernel package the first time.
constexpr double PREPARE_SECONDS = 600;
// Booting under QEMU's own CPU emulation on a busy machine.
constexpr double BOOT_SECONDS = 240;
constexpr double USB_SECONDS = 60;
constexpr const char* LAN_IP = "10.78.0.1";
constexpr int LAN_PORT = 5800;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// The value of a "key value" line of a state text, or "".
std::string field(const std::string& text, const std::string& key) {
  for (const std::string& l : lines(text))
    if (l.rfind(key + " ", 0) == 0) return l.substr(key.size() + 1);
  return "";
}

// ---- the viewer ----

using testsupport::Viewer;

// A viewer on rfbs's LAN port, connected from inside rfbs's network
// namespace; nullptr when it cannot connect.
std::unique_ptr<Viewer> connectViewer(const testsupport::Board& board, double seconds) {
  std::unique_ptr<Viewer> v;
  testsupport::waitFor([&] {
    v = Viewer::connect(board.connectInServerNet(LAN_IP, LAN_PORT), {.password = "guestpw1"});
    return v != nullptr;
  }, seconds);
  return v;
}

// One guest and one board for the whole program.
struct Rig {
  testsupport::Board board{"usbredir-guest"};
  usbguest::Guest guest;
  std::string socket;
};
std::unique_ptr<Rig> rig;
std::string rigProblem;  // why the rig could not be made (then every check fails with it)
bool machineCannot = false;

std::string makeRig() {
  if (std::string why = testsupport::privateNamespace(); !why.empty()) {
    machineCannot = true;
    return why;
  }
  if (access("/usr/bin/qemu-system-x86_64", X_OK) != 0) return "qemu-system-x86_64 is not installed (tools/packages.txt)";
  rig = std::make_unique<Rig>();
  Rig& r = *rig;
  r.socket = r.board.root() + "/run/usbredir.sock";
  r.board.addServerFiles();
  r.board.addDaemonArgs({"--usbredir", r.socket});
  r.board.write("/etc/default-config.cfg", "passwd=guestpw1\nvncPort=" + std::to_string(LAN_PORT) + "\n");
  if (std::string e = r.board.start(START_SECONDS); !e.empty()) return e;
  if (!r.board.ok({"mode", "1024x768@60"})) return "the board did not take the video mode";
  // rfbs connects the USB device once it has set it up.
  if (std::string e = r.board.startServer(LAN_IP); !e.empty()) return e;
  if (std::string e = usbguest::prepare(UNIT_GUEST_CACHE, PREPARE_SECONDS); !e.empty()) return e;
  return r.guest.start(UNIT_GUEST_CACHE, r.socket, r.board.root(), BOOT_SECONDS);
}

// The rig goes when the whole program ends: every suite below shares it.
struct RigEnvironment : ::testing::Environment {
  void TearDown() override { rig.reset(); }
};
[[maybe_unused]] ::testing::Environment* const rigEnvironment =
    ::testing::AddGlobalTestEnvironment(new RigEnvironment);

class UsbGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool tried = false;
    if (!tried) {
      tried = true;
      rigProblem = makeRig();
    }
    if (machineCannot) MACHINE_CANNOT(rigProblem);
    ASSERT_EQ(rigProblem, "");
    ASSERT_TRUE(rig && rig->guest.running()) << "an earlier check left the guest unusable";
  }
  void TearDown() override {
    if (HasFailure() && rig) {
      std::cerr << "bridge:\n" << rig->board.ctl({"usbredir", "state"}) << "\n";
      std::cerr << "guest console (tail):\n" << tail(rig->guest.console(), 4000) << "\n";
      std::ifstream qemu(rig->board.root() + "/qemu.out");
      std::stringstream said;
      said << qemu.rdbuf();
      std::cerr << "QEMU (tail):\n" << tail(said.str(), 4000) << "\n";
    }
  }
  static std::string tail(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

  usbguest::Guest& guest() { return rig->guest; }
  std::string ctl(const std::vector<std::string>& words) { return rig->board.ctl(words); }
  std::string sh(const std::string& line) {
    int status = 0;
    std::string out = guest().run(line, &status);
    EXPECT_EQ(status, 0) << line << "\n" << out;
    return out;
  }

  // The unit's device as the guest's USB core lists it: "<sysfs name> <speed>"
  // once it is configured (its interfaces exist), "" before.
  std::string unitDevice() {
    return guest().run(
        "for d in /sys/bus/usb/devices/[0-9]*-*; do case $d in *:*) continue;; esac; "
        "[ -e $d/${d##*/}:1.0 ] && echo ${d##*/} $(cat $d/speed); done");
  }
  // Whether the guest has finished setting up the disk interface of device
  // `dev`: its SCSI disk or CD-ROM driver has attached a block device (after
  // reading the capacity, asking for the cache mode and scanning for
  // partitions). Unplugging the device before that cuts the driver's probe
  // short, and the guest logs the failed commands of the half-done probe.
  // SCSI host numbers are used again after an unplug: only the kernel's
  // lines since this plug's host was added count.
  bool diskAttached(const std::string& dev) {
    const std::string iface = dev + ":1.2";
    return guest().run("h=$(ls -d /sys/bus/usb/devices/" + iface + "/host* 2>/dev/null | head -1); h=${h##*/host}; "
                       "[ -n \"$h\" ] && n=$(dmesg | grep -n \"scsi host$h: usb-storage " + iface +
                       "\" | tail -1 | cut -d: -f1) && [ -n \"$n\" ] && dmesg | tail -n +$n | "
                       "grep -qE \"(sd|sr) $h:[0-9]+:[0-9]+:[0-9]+: .*Attached (SCSI|scsi CD-ROM)\" && echo attached") ==
           "attached\n";
  }
  // The unit's device once it runs at `speed` and the guest is done setting
  // it up, so that the checks may unplug it again; a second line says so when
  // its disk interface was never set up.
  std::string waitUnitDevice(const std::string& speed) {
    std::string found;
    bool attached = false;
    usbguest::waitUntil([&] {
      found = unitDevice();
      if (!guest().running()) return true;
      attached = lines(found).size() == 1 && found.find(" " + speed + "\n") != std::string::npos &&
                 diskAttached(found.substr(0, found.find(' ')));
      return attached;
    }, USB_SECONDS);
    if (lines(found).size() == 1 && !attached) found += "the guest did not set up the disk interface\n";
    return found;
  }
};

// ---- enumeration ----

struct SpeedCase {
  const char* port;    // the bridge's port
  const char* sysfs;   // the guest's speed, Mbit/s
};
// High speed last: the checks after this one run on a USB 2.0 port.
const SpeedCase SPEEDS[] = {{"full", "12"}, {"high", "480"}};

TEST_F(UsbGuest, KeyboardAndMouseEnumerateWithTheUnitsDescriptorsAtBothSpeeds) {
  // The guest booted with the device on a USB 2.0 port: it is set up before
  // the first move unplugs it.
  const std::string booted = waitUnitDevice("480");
  ASSERT_EQ(lines(booted).size(), 1u) << booted << ctl({"usbredir", "state"});
  for (const SpeedCase& c : SPEEDS) {
    SCOPED_TRACE(c.port);
    ASSERT_TRUE(ctl({"usbredir", "port", c.port}).rfind("error", 0) != 0);
    const std::string found = waitUnitDevice(c.sysfs);
    ASSERT_EQ(lines(found).size(), 1u) << found << ctl({"usbredir", "state"});
    const std::string dev = found.substr(0, found.find(' '));
    ASSERT_NE(found.find(" " + std::string(c.sysfs) + "\n"), std::string::npos) << found;
    const std::string d = "/sys/bus/usb/devices/" + dev;

    // What Linux read, byte for byte what the device gave the bridge.
    const std::string state = ctl({"usbredir", "state"});
    EXPECT_EQ(field(state, "device"), c.port) << state;
    std::string raw = sh("od -An -tx1 -v " + d + "/descriptors | tr -d ' \\n'; echo");
    raw.erase(std::remove(raw.begin(), raw.end(), '\n'), raw.end());
    EXPECT_EQ(raw, field(state, "descriptors"));

    // The strings, as the unit's identity gives them.
    EXPECT_EQ(sh("cat " + d + "/manufacturer " + d + "/product"), "Ferronaxis Inc.\nTessivor\n");
    EXPECT_NE(sh("cat " + d + "/serial"), "");

    // Interface 0 the boot keyboard, 1 the mouse, both taken by usbhid.
    EXPECT_EQ(sh("for i in 0 1; do f=" + d + "/" + dev + ":1.$i; echo $(cat $f/bInterfaceClass $f/bInterfaceSubClass "
                 "$f/bInterfaceProtocol) $(basename $(readlink $f/driver)); done"),
              "03 01 01 usbhid\n03 01 02 usbhid\n");

    // The input layer: a keyboard with lock LEDs and an absolute pointer,
    // each with an event device.
    const std::string input = sh("cat /proc/bus/input/devices");
    std::vector<std::string> blocks;
    std::string block;
    std::istringstream in(input);
    for (std::string l; std::getline(in, l);) {
      if (l.empty()) {
        if (!block.empty()) blocks.push_back(block);
        block.clear();
      } else {
        block += l + "\n";
      }
    }
    if (!block.empty()) blocks.push_back(block);
    const auto ours = [&](const char* iface, const char* handler) {
      return std::count_if(blocks.begin(), blocks.end(), [&](const std::string& b) {
        return b.find("Name=\"Ferronaxis Inc. Tessivor") != std::string::npos &&
               b.find("/input" + std::string(iface) + "\n") != std::string::npos &&
               b.find(handler) != std::string::npos && b.find("event") != std::string::npos;
      });
    };
    EXPECT_EQ(ours("0", "kbd"), 1) << input;
    EXPECT_EQ(ours("1", "mouse"), 1) << input;
  }
}

// ---- keys ----

constexpr uint32_t SHIFT_L = 0xFFE1;

// Linux key codes by the names the checks use.
const std::pair<int, const char*> KEY_NAMES[] = {
    {2, "1"}, {3, "2"}, {8, "7"}, {11, "0"}, {12, "MINUS"}, {16, "Q"}, {17, "W"}, {18, "E"}, {19, "R"}, {21, "Y"},
    {22, "U"}, {23, "I"}, {24, "O"}, {26, "LEFTBRACE"}, {29, "LEFTCTRL"}, {30, "A"}, {32, "D"}, {35, "H"}, {38, "L"},
    {39, "SEMICOLON"}, {42, "LEFTSHIFT"}, {44, "Z"}, {50, "M"}, {51, "COMMA"}, {53, "SLASH"}, {57, "SPACE"},
    {58, "CAPSLOCK"}, {86, "102ND"}, {100, "RIGHTALT"},
};
std::string keyName(int code) {
  for (const auto& [c, name] : KEY_NAMES)
    if (c == code) return name;
  return "code" + std::to_string(code);
}

struct Ev {
  uint32_t keysym;
  bool down;
};
using Evs = std::vector<Ev>;
Evs operator+(Evs a, const Evs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Evs bare(const std::vector<uint32_t>& keysyms) {
  Evs out;
  for (uint32_t k : keysyms) out = out + Evs{{k, true}, {k, false}};
  return out;
}
// A viewer with a US keyboard: Shift held around the characters that need it.
Evs usTyping(const std::string& text) {
  static const std::string shifted = "~!@#$%^&*()_+{}|:\"<>?";
  Evs out;
  for (char ch : text) {
    const auto k = static_cast<uint32_t>(static_cast<unsigned char>(ch));
    const bool shift = (ch >= 'A' && ch <= 'Z') || shifted.find(ch) != std::string::npos;
    if (shift) out.push_back({SHIFT_L, true});
    out = out + bare({k});
    if (shift) out.push_back({SHIFT_L, false});
  }
  return out;
}

using Keys = std::vector<std::string>;  // "+A" pressed, "-A" released
Keys operator+(Keys a, const Keys& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Keys hits(const std::vector<std::string>& keys) {
  Keys out;
  for (const std::string& k : keys) out = out + Keys{"+" + k, "-" + k};
  return out;
}
Keys withShift(const Keys& k) { return Keys{"+LEFTSHIFT"} + k + Keys{"-LEFTSHIFT"}; }
Keys altGr(const std::string& key) {
  return {"+LEFTCTRL", "+RIGHTALT", "+" + key, "-" + key, "-LEFTCTRL", "-RIGHTALT"};
}

struct KeyCase {
  const char* what;
  Evs typed;
  Keys guest;
};
struct LocaleCases {
  int locale;
  const char* name;
  std::vector<KeyCase> cases;
};
const LocaleCases LOCALES[] = {
    {0, "US", {
        {"Hello, World!", usTyping("Hello, World!"),
         withShift(hits({"H"})) + hits({"E", "L", "L", "O", "COMMA", "SPACE"}) + withShift(hits({"W"})) +
             hits({"O", "R", "L", "D"}) + withShift(hits({"1"}))},
    }},
    {2, "German", {
        {"y and z change places", bare({'y', 'z'}), hits({"Z", "Y"})},
        {"@ is AltGr+Q", bare({'@'}), altGr("Q")},
        {"{ is AltGr+7", bare({'{'}), altGr("7")},
        {"euro sign is AltGr+E", bare({0x20AC}), altGr("E")},
        {"sharp s and less-than", bare({0xDF, '<'}), hits({"MINUS", "102ND"})},
    }},
};

class UsbGuestInput : public UsbGuest {
 protected:
  // The event device of our keyboard (interface 0, "kbd") or mouse
  // (interface 1, "mouse"), e.g. "event2"; "" when the guest has none.
  std::string eventDevice(const char* iface, const char* handler) {
    std::istringstream in(guest().run("cat /proc/bus/input/devices"));
    std::string block;
    for (std::string l;; ) {
      const bool more = static_cast<bool>(std::getline(in, l));
      if (more && !l.empty()) {
        block += l + "\n";
        continue;
      }
      if (block.find("Name=\"Ferronaxis Inc. Tessivor") != std::string::npos &&
          block.find("/input" + std::string(iface) + "\n") != std::string::npos &&
          block.find(handler) != std::string::npos) {
        const size_t at = block.find("event", block.find("Handlers="));
        if (at != std::string::npos) return block.substr(at, block.find_first_of(" \n", at) - at);
      }
      block.clear();
      if (!more) return "";
    }
  }

  // Starts recording the events of /dev/input/<dev> into /tmp/<dev>.ev.
  void record(const std::string& dev) {
    sh("rm -f /tmp/" + dev + ".ev; cat /dev/input/" + dev + " >> /tmp/" + dev + ".ev & echo $! > /tmp/" + dev + ".pid");
  }
  void stopRecording(const std::string& dev) { sh("kill $(cat /tmp/" + dev + ".pid)"); }
  void clearRecording(const std::string& dev) { sh(": > /tmp/" + dev + ".ev"); }
  // The input events recorded so far: {type, code, value}.
  std::vector<std::array<int, 3>> events(const std::string& dev) {
    std::vector<std::array<int, 3>> out;
    for (const std::string& l : lines(guest().run("od -An -tx1 -v -w24 /tmp/" + dev + ".ev"))) {
      std::istringstream in(l);
      std::vector<unsigned> b;
      for (std::string h; in >> h;) b.push_back(static_cast<unsigned>(std::stoul(h, nullptr, 16)));
      if (b.size() != 24) continue;
      const int type = static_cast<int>(b[16] | (b[17] << 8));
      const int code = static_cast<int>(b[18] | (b[19] << 8));
      const int value = static_cast<int>(b[20] | (b[21] << 8) | (b[22] << 16) | (b[23] << 24));
      out.push_back({type, code, value});
    }
    return out;
  }
  // Key presses and releases (no auto-repeat) as "+NAME" / "-NAME".
  Keys keys(const std::string& dev) {
    Keys out;
    for (const auto& e : events(dev))
      if (e[0] == 1 && (e[2] == 0 || e[2] == 1)) out.push_back((e[2] ? "+" : "-") + keyName(e[1]));
    return out;
  }
  Keys keysUntil(const std::string& dev, size_t n, double seconds) {
    Keys k;
    usbguest::waitUntil([&] {
      k = keys(dev);
      return k.size() >= n || !guest().running();
    }, seconds);
    return k;
  }

  // rfbs again with this keyboard layout: the unit takes the layout when it starts.
  void restartServerWithLocale(int locale) {
    viewer.reset();
    rig->board.stopServer();
    std::string out;
    ASSERT_EQ(testsupport::run({testsupport::binDir() + "/boardctl", "--root", rig->board.root(), "config", "kbdLocale",
                                std::to_string(locale)},
                               &out),
              0)
        << out;
    ASSERT_EQ(rig->board.startServer(LAN_IP), "");
  }

  // A viewer whose keys reach the guest's keyboard: Shift is tapped until
  // the guest sees it; the recording is then cleared.
  void viewerReady(const std::string& dev) {
    viewer = connectViewer(rig->board, START_SECONDS);
    ASSERT_TRUE(viewer) << "no viewer session";
    bool ready = false;
    size_t taps = 0;
    for (int attempt = 0; attempt < 30 && !ready && guest().running(); attempt++) {
      viewer->key(SHIFT_L, true);
      viewer->key(SHIFT_L, false);
      taps++;
      const Keys k = keysUntil(dev, 2, 2);
      ready = std::find(k.begin(), k.end(), "-LEFTSHIFT") != k.end();
    }
    ASSERT_TRUE(ready) << "the guest never received the viewer's keys";
    // On a busy machine taps still on their way would land in the first
    // check's recording: every tap has arrived before it is cleared.
    keysUntil(dev, 2 * taps, 20);
    clearRecording(dev);
  }

  std::unique_ptr<Viewer> viewer;
};

TEST_F(UsbGuestInput, KeysTypedInAViewerArriveAsTheKeysOfTheLayout) {
  for (const LocaleCases& group : LOCALES) {
    SCOPED_TRACE(group.name);
    restartServerWithLocale(group.locale);
    if (HasFatalFailure()) return;
    std::string dev;
    usbguest::waitUntil([&] { return !(dev = eventDevice("0", "kbd")).empty() || !guest().running(); }, USB_SECONDS);
    ASSERT_NE(dev, "") << guest().run("cat /proc/bus/input/devices");
    record(dev);
    viewerReady(dev);
    if (HasFatalFailure()) return;
    for (const KeyCase& c : group.cases) {
      SCOPED_TRACE(c.what);
      for (const Ev& e : c.typed) viewer->key(e.keysym, e.down);
      EXPECT_EQ(keysUntil(dev, c.guest.size(), 20), c.guest);
      clearRecording(dev);
    }
    stopRecording(dev);
  }
}

// ---- pointer ----

// The logical range of the mouse's X and Y fields as the guest's HID core
// parsed them from the report descriptor (debugfs): {xMin, xMax, yMin, yMax}.
std::array<long, 4> pointerRanges(const std::string& rdesc) {
  std::array<long, 4> r{-1, -1, -1, -1};
  for (int axis = 0; axis < 2; axis++) {
    const size_t at = rdesc.find(axis == 0 ? "GenericDesktop.X\n" : "GenericDesktop.Y\n");
    if (at == std::string::npos) continue;
    const size_t min = rdesc.find("Logical Minimum(", at), max = rdesc.find("Logical Maximum(", at);
    if (min == std::string::npos || max == std::string::npos) continue;
    r[2 * axis] = std::stol(rdesc.substr(min + 16));
    r[2 * axis + 1] = std::stol(rdesc.substr(max + 16));
  }
  return r;
}

// Where a desktop on the guest puts its pointer for an absolute value: the
// range spread evenly over the screen's pixels.
int pixelOf(long v, long min, long max, int pixels) {
  const long range = max - min + 1;
  const long offset = std::clamp(v - min, 0L, range - 1);
  return static_cast<int>(std::min<long>((2 * offset * pixels + range) / (2 * range), pixels - 1));
}

struct PointerCase {
  const char* what;
  int x, y, buttons;
};
const PointerCase POINTER[] = {
    {"top-left corner", 0, 0, 0},
    {"bottom-right corner", 1023, 767, 0},
    {"inside", 512, 300, 0},
    {"left button down elsewhere", 100, 200, 1},
    {"left button up", 101, 201, 0},
    {"near the right edge", 1000, 50, 0},
};

TEST_F(UsbGuestInput, AbsolutePointerPositionsLandWhereTheViewerPutThem) {
  std::string dev;
  usbguest::waitUntil([&] { return !(dev = eventDevice("1", "mouse")).empty() || !guest().running(); }, USB_SECONDS);
  ASSERT_NE(dev, "") << guest().run("cat /proc/bus/input/devices");
  sh("mountpoint -q /sys/kernel/debug || mount -t debugfs debugfs /sys/kernel/debug");
  // The mouse is interface 1 of the unit's device: its HID device's rdesc.
  const std::string rdesc =
      sh("for h in /sys/bus/hid/devices/*; do case $(readlink -f $h) in *:1.1/*) "
         "cat /sys/kernel/debug/hid/${h##*/}/rdesc;; esac; done");
  const std::array<long, 4> range = pointerRanges(rdesc);
  ASSERT_TRUE(range[1] > range[0] && range[3] > range[2]) << rdesc;

  record(dev);
  viewer = connectViewer(rig->board, START_SECONDS);
  ASSERT_TRUE(viewer) << "no viewer session";
  long absX = -1, absY = -1;
  int buttons = 0;
  const auto follow = [&] {
    absX = absY = -1;
    buttons = 0;
    for (const auto& e : events(dev)) {
      if (e[0] == 3 && e[1] == 0) absX = e[2];
      if (e[0] == 3 && e[1] == 1) absY = e[2];
      if (e[0] == 1 && e[1] == 0x110) buttons = e[2] ? (buttons | 1) : (buttons & ~1);  // BTN_LEFT
    }
  };
  for (const PointerCase& c : POINTER) {
    SCOPED_TRACE(c.what);
    int x = -1, y = -1;
    usbguest::waitUntil([&] {
      viewer->pointer(c.x, c.y, c.buttons);
      follow();
      x = pixelOf(absX, range[0], range[1], 1024);
      y = pixelOf(absY, range[2], range[3], 768);
      return (x == c.x && y == c.y && buttons == c.buttons) || !guest().running();
    }, 20);
    EXPECT_EQ(x, c.x) << "ABS_X " << absX;
    EXPECT_EQ(y, c.y) << "ABS_Y " << absY;
    EXPECT_EQ(buttons, c.buttons);
  }
  stopRecording(dev);
}

// ---- lock LEDs ----

// The input state as rfbs last published it in the screen status file.
bool inputState(indevState_t* out) {
  std::ifstream in(rig->board.path("/var/screen.bin"), std::ios::binary);
  char bytes[offsetof(screen_t, indev) + sizeof(indevState_t)];
  if (!in.read(bytes, sizeof bytes)) return false;
  std::memcpy(out, bytes + offsetof(screen_t, indev), sizeof *out);
  return true;
}

TEST_F(UsbGuestInput, TheGuestsCapsLockLedReachesTheUnitsInputState) {
  // The status file is rewritten every 15 ticks of the server.
  constexpr double STATUS_SECONDS = 45;
  constexpr uint8_t HID_CAPS = 0x02;
  constexpr uint32_t CAPS_LOCK = 0xFFE5;
  std::string dev;
  usbguest::waitUntil([&] { return !(dev = eventDevice("0", "kbd")).empty() || !guest().running(); }, USB_SECONDS);
  ASSERT_NE(dev, "");
  record(dev);
  viewerReady(dev);
  if (HasFatalFailure()) return;
  indevState_t st{};
  const auto ledsBecome = [&](uint8_t leds) {
    return usbguest::waitUntil([&] { return inputState(&st) && st.leds == leds; }, STATUS_SECONDS);
  };
  ASSERT_TRUE(ledsBecome(0)) << "LEDs in the status file: " << int(st.leds);
  // The viewer's Caps Lock: the guest's console keyboard flips the lock and
  // lights the LED through the HID output report.
  viewer->key(CAPS_LOCK, true);
  viewer->key(CAPS_LOCK, false);
  EXPECT_TRUE(ledsBecome(HID_CAPS)) << "LEDs in the status file: " << int(st.leds);
  EXPECT_EQ(st.usbActive, 1);
  // The guest's LED class puts it out again, as a desktop does on its own.
  const std::string led = sh("ls -d /sys/class/input/" + dev + "/device/input*::capslock | head -1");
  ASSERT_NE(led, "");
  sh("echo 0 > " + lines(led)[0] + "/brightness");
  EXPECT_TRUE(ledsBecome(0)) << "LEDs in the status file: " << int(st.leds);
  // The console's lock goes back off too, for the checks after this one.
  viewer->key(CAPS_LOCK, true);
  viewer->key(CAPS_LOCK, false);
  stopRecording(dev);
}

// ---- the disk ----

// Runs a tool on this machine to its end; its output, and a failure when it
// did not succeed (*ok false).
std::string tool(const std::vector<std::string>& argv, bool* ok = nullptr) {
  std::string out;
  std::vector<std::string> withPath{"/usr/bin/env"};
  withPath.insert(withPath.end(), argv.begin(), argv.end());
  const int rc = testsupport::run(withPath, &out);
  EXPECT_EQ(rc, 0) << argv[0] << ": " << out;
  if (ok) *ok = rc == 0;
  return out;
}

struct DiskCase {
  const char* what;
  const char* image;            // under the unit's /var
  std::vector<std::vector<std::string>> make;  // commands; IMG stands for the image's path
  bool readOnly;
  const char* fsType;           // how the guest mounts it
  long sectors;                 // the guest's size of the block device, in 512-byte sectors
  int blockSize;                // its logical block size
  bool guestWrites;
};

const DiskCase DISKS[] = {
    {"floppy", "/var/floppy.img",
     {{"mkfs.fat", "-C", "-n", "UNITFLOPPY", "IMG", "1440"}, {"mcopy", "-i", "IMG", "NOTE", "::NOTE.TXT"}},
     false, "vfat", 2880, 512, true},
    {"CD-ROM", "/var/cdrom.iso",
     {{"xorriso", "-as", "mkisofs", "-quiet", "-R", "-V", "UNITCD", "-o", "IMG", "NOTEDIR"}},
     true, "iso9660", -1, 2048, false},
    {"hard disk", "/var/disk.img",
     {{"mkfs.fat", "-C", "-n", "UNITDISK", "IMG", "8192"}, {"mcopy", "-i", "IMG", "NOTE", "::NOTE.TXT"}},
     false, "vfat", 16384, 512, true},
};

class UsbGuestDisk : public UsbGuest {
 protected:
  void SetUp() override {
    UsbGuest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    unitRootSet(rig->board.root());
    setenv(UNIT_ROOT_ENV, rig->board.root().c_str(), 1);
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    fd = open(unitPath(USBEMU_DEVICE).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    if (server > 0) {
      ioctl(fd, USBEMU_FORCE_EJECT);
      testsupport::waitExit(server, 10);
    }
    if (fd >= 0) close(fd);
    UsbGuest::TearDown();
  }
  // The block device the guest made for the unit's disk interface ("sda",
  // "sr0"), once its size is `sectors` (any size above 0 when -1). Each look
  // opens the device, as a desktop's disk service does, so that the kernel
  // checks the medium again.
  std::string blockDevice(long sectors) {
    std::string name;
    usbguest::waitUntil([&] {
      const std::vector<std::string> l =
          lines(guest().run("for b in /sys/bus/usb/devices/*:1.2/host*/target*/*/block/*; do "
                            "dd if=/dev/${b##*/} of=/dev/null count=0 2>/dev/null; "
                            "[ -e $b/size ] && echo ${b##*/} $(cat $b/size); done"));
      char block[32] = "";
      long size = -1;
      if (l.size() != 1 || std::sscanf(l[0].c_str(), "%31s %ld", block, &size) != 2) return !guest().running();
      name = block;
      return (sectors < 0 ? size > 0 : size == sectors) || !guest().running();
    }, USB_SECONDS);
    return name;
  }
  int fd = -1;
  pid_t server = 0;
};

TEST_F(UsbGuestDisk, FloppyCdRomAndDiskImagesMountReadAndTakeWritesAndEjectsAreSeen) {
  const std::string note = "written on the unit's side\n";
  const std::string noteFile = unitPath("/var/NOTE.TXT"), noteDir = unitPath("/var/notedir");
  std::filesystem::create_directories(noteDir);
  std::ofstream(noteFile) << note;
  std::ofstream(noteDir + "/NOTE.TXT") << note;
  for (const DiskCase& c : DISKS) {
    SCOPED_TRACE(c.what);
    const std::string image = unitPath(c.image);
    std::filesystem::remove(image);
    bool made = true;
    for (std::vector<std::string> argv : c.make) {
      for (std::string& w : argv) w = w == "IMG" ? image : w == "NOTE" ? noteFile : w == "NOTEDIR" ? noteDir : w;
      bool ok = false;
      tool(argv, &ok);
      made = made && ok;
    }
    ASSERT_TRUE(made);
    const long imageBytes = static_cast<long>(std::filesystem::file_size(image));
    const long sectors = c.sectors > 0 ? c.sectors : imageBytes / 512;

    // The unit inserts it: a serving child stays in the insert request.
    ASSERT_EQ(loadDisk(fd, image.c_str(), c.readOnly ? 1 : 0), 0);
    diskRereadState();
    server = static_cast<pid_t>(curDisk.pid);
    const std::string dev = blockDevice(sectors);
    ASSERT_NE(dev, "") << guest().run("dmesg | tail -30");
    EXPECT_EQ(sh("cat /sys/block/" + dev + "/size /sys/block/" + dev + "/queue/logical_block_size"),
              std::to_string(sectors) + "\n" + std::to_string(c.blockSize) + "\n")
        << guest().run("dmesg | tail -30");

    sh("mkdir -p /mnt/disk && mount -t " + std::string(c.fsType) + (c.readOnly ? " -o ro" : "") + " /dev/" + dev +
       " /mnt/disk");
    EXPECT_EQ(sh("cat /mnt/disk/NOTE.TXT"), note);
    if (c.guestWrites) {
      sh("echo written by the guest > /mnt/disk/GUEST.TXT");
      sh("umount /mnt/disk");
      EXPECT_EQ(tool({"mtype", "-i", image, "::GUEST.TXT"}), "written by the guest\n");
    } else {
      EXPECT_NE(guest().run("echo x > /mnt/disk/GUEST.TXT"), "") << "a write to a read-only medium fails";
      sh("umount /mnt/disk");
    }

    // The unit ejects it: the guest finds the medium gone when it next
    // opens the device.
    ASSERT_EQ(ioctl(fd, USBEMU_EJECT), 0) << strerror(errno);
    EXPECT_EQ(testsupport::waitExit(server, 10), 0);
    server = 0;
    std::string read;
    usbguest::waitUntil([&] {
      read = guest().run("dd if=/dev/" + dev + " of=/dev/null count=1 2>&1");
      return read.find("No medium found") != std::string::npos || !guest().running();
    }, USB_SECONDS);
    EXPECT_NE(read.find("No medium found"), std::string::npos) << read;
  }
}

// ---- reconnect ----

// The unit takes its device off the bus and puts it back, as its input
// recovery does: the guest sees the device unplugged, then enumerates it
// afresh under a new device number with its keyboard and mouse.
TEST_F(UsbGuest, AReconnectFromTheUnitIsAnUnplugAndAFreshEnumeration) {
  const std::string before = waitUnitDevice("480");
  ASSERT_EQ(lines(before).size(), 1u) << before;
  const std::string dev = before.substr(0, before.find(' '));
  const std::string devnum = sh("cat /sys/bus/usb/devices/" + dev + "/devnum");
  const int fd = open((rig->board.root() + "/dev/usbemu").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ioctl(fd, USBEMU_DISCONNECT), 0) << strerror(errno);
  std::string gone;
  usbguest::waitUntil([&] { return (gone = unitDevice()).empty() || !guest().running(); }, USB_SECONDS);
  EXPECT_EQ(gone, "") << "the guest still has the device after the unplug";
  EXPECT_NE(sh("dmesg | grep 'USB disconnect, device number " + lines(devnum)[0] + "$'"), "");
  ASSERT_EQ(ioctl(fd, USBEMU_CONNECT), 0) << strerror(errno);
  close(fd);
  const std::string after = waitUnitDevice("480");
  ASSERT_EQ(lines(after).size(), 1u) << after;
  const std::string dev2 = after.substr(0, after.find(' '));
  EXPECT_NE(sh("cat /sys/bus/usb/devices/" + dev2 + "/devnum"), devnum);
  EXPECT_EQ(sh("cat /sys/bus/usb/devices/" + dev2 + "/product"), "Tessivor\n");
  std::string input;
  usbguest::waitUntil([&] {
    input = guest().run("grep -c 'Name=\"Ferronaxis Inc. Tessivor' /proc/bus/input/devices");
    return input == "2\n" || !guest().running();
  }, USB_SECONDS);
  EXPECT_EQ(input, "2\n") << guest().run("cat /proc/bus/input/devices");
}

// ---- what the guest's kernel said ----

// After all of the above, the guest's kernel has complained about nothing the
// device did: no descriptor it refused, no transfer that failed or timed out,
// no reset to recover the disk. The only failures allowed are the capacity
// reads of an ejected medium, which answer "not ready" as they must.
class UsbGuestLog : public UsbGuest {};
TEST_F(UsbGuestLog, TheGuestsKernelComplainedAboutNothingTheDeviceDid) {
  const std::string log = guest().run(
      "dmesg | grep -E 'usb 1-1|hid|usb-storage|scsi|sd [0-9]|sr [0-9]|sd[a-z]|sr[0-9]' | "
      "grep -iE 'error|fail|invalid|unable|can.t|cannot|bad |not accepting|reset|timeout|timed out|overflow|warn' | "
      "grep -vE 'Read Capacity\\(10\\) failed'; true");
  EXPECT_EQ(log, "") << guest().run("dmesg | tail -80");
}

}  // namespace
