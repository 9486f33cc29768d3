// The unit's emulated USB devices against a real operating system's USB
// stack: a Linux guest under QEMU whose xHCI port is bridged to the board
// simulator's device controller model, with the real rfbs driving the
// device. The guest boots once for the whole program; the checks run in
// order on it. Needs root (or user namespaces), /dev/fuse, qemu-system-x86
// and Debian's kernel package (fetched by guest/make-guest.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "guest.h"
#include "testsupport/e2e.h"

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

class UsbGuest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { rig.reset(); }
  void SetUp() override {
    static bool tried = false;
    if (!tried) {
      tried = true;
      rigProblem = makeRig();
    }
    if (machineCannot) MACHINE_CANNOT(rigProblem);
    ASSERT_EQ(rigProblem, "");
    ASSERT_TRUE(rig->guest.running()) << "an earlier check left the guest unusable";
  }
  void TearDown() override {
    if (HasFailure() && rig) {
      std::cerr << "bridge:\n" << rig->board.ctl({"usbredir", "state"}) << "\n";
      std::cerr << "guest console (tail):\n" << tail(rig->guest.console(), 4000) << "\n";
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
  std::string waitUnitDevice(const std::string& speed) {
    std::string found;
    usbguest::waitUntil([&] {
      found = unitDevice();
      return !guest().running() || (lines(found).size() == 1 && found.find(" " + speed + "\n") != std::string::npos);
    }, USB_SECONDS);
    return found;
  }
};

// ---- enumeration ----

struct SpeedCase {
  const char* port;    // the bridge's port
  const char* sysfs;   // the guest's speed, Mbit/s
};
const SpeedCase SPEEDS[] = {{"high", "480"}, {"full", "12"}};

TEST_F(UsbGuest, KeyboardAndMouseEnumerateWithTheUnitsDescriptorsAtBothSpeeds) {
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

}  // namespace
