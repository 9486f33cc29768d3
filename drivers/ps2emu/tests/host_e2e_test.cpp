// The PS/2 cables end to end: each test starts a real boardsim on a fresh
// root and drives /dev/ps2/N as the unit's programs do, while the simulated
// host computer's PS/2 controller picks its scan set and mouse mode through
// the control tool. What counts is what the host decoded (`host-input`).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ps2emu/ps2emu.h"
#include "testsupport/e2e.h"

namespace {
constexpr double START_SECONDS = 30;  // generous: sanitizer builds start slowly
constexpr double WAIT_SECONDS = 10;

using lines = std::vector<std::string>;
using bytes = std::vector<uint8_t>;

void onAlarm(int) {}

std::string joined(const lines& l) {
  std::string s;
  for (const std::string& line : l) s += line + "\n";
  return s;
}

class Ps2Cables : public ::testing::Test {
 protected:
  void SetUp() override {
    MACHINE_CANNOT_IF(testsupport::privateNamespace());
    ASSERT_EQ(board.start(START_SECONDS), "");
    for (int port = 0; port < PS2_PORTS; port++) {
      const std::string node = board.path("/dev/ps2/" + std::to_string(port));
      fd[port] = open(node.c_str(), O_RDWR | O_CLOEXEC | (port == PS2_PORT_LOCAL_KBD ? O_NONBLOCK : 0));
      ASSERT_GE(fd[port], 0) << node << ": " << strerror(errno);
    }
    // The driver announces both host devices (self-test passed) 300 ms after
    // it loads, then sets up the local keyboard and mouse. A host computer
    // sees those announcements at power-up, before anything else: wait for
    // the local mouse's set-up to end, which comes after them.
    ASSERT_TRUE(stateShows("local-mouse plugged enabled 1 id 3 rate 40")) << board.ctl({"ps2", "state"});
  }
  void TearDown() override {
    for (int f : fd)
      if (f >= 0) close(f);
  }

  ps2Status_t status() {
    ps2Status_t s{};
    EXPECT_EQ(ioctl(fd[PS2_PORT_HOST_KBD], PS2EMU_GET_STATUS, &s), 0) << strerror(errno);
    return s;
  }
  void setU32(unsigned long request, uint32_t value) {
    ASSERT_EQ(ioctl(fd[PS2_PORT_HOST_KBD], request, &value), 0) << strerror(errno);
  }
  void write(int port, const bytes& b) {
    ASSERT_EQ(::write(fd[port], b.data(), b.size()), static_cast<ssize_t>(b.size())) << strerror(errno);
  }
  // `ps2 state` holds this line (bounded wait).
  bool stateShows(const std::string& line) {
    return testsupport::waitFor([&] { return board.ctl({"ps2", "state"}).find(line + "\n") != std::string::npos; },
                        WAIT_SECONDS);
  }
  // Waits (bounded) until the driver's trace shows `seq` received on `port`,
  // in order; other events in between are skipped.
  bool driverReceived(int port, const bytes& seq) {
    struct sigaction sa {};
    sa.sa_handler = onAlarm;  // no SA_RESTART: a quiet trace ends the request with EINTR
    struct sigaction old {};
    sigaction(SIGALRM, &sa, &old);
    size_t matched = 0;
    for (int quiet = 0; matched < seq.size() && quiet < WAIT_SECONDS;) {
      itimerval limit{{0, 0}, {1, 0}};
      setitimer(ITIMER_REAL, &limit, nullptr);
      ps2TraceEvent_t ev{};
      if (ioctl(fd[PS2_PORT_HOST_KBD], PS2EMU_GET_TRACE, &ev) != 0) {
        quiet++;
        continue;
      }
      if (ev.code == (PS2_TRACE_RX | port)) matched = ev.value == seq[matched] ? matched + 1 : ev.value == seq[0];
    }
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    return matched == seq.size();
  }
  // Every byte /dev/ps2/0 has for us now.
  bytes localKeyboardBytes() {
    bytes got;
    uint8_t buf[64];
    for (;;) {
      const ssize_t n = read(fd[PS2_PORT_LOCAL_KBD], buf, sizeof buf);
      if (n > 0) {
        got.insert(got.end(), buf, buf + n);
      } else if (n == 0) {
        uint8_t leds;  // a pending LED change reads as 0 until it is taken
        ioctl(fd[PS2_PORT_LOCAL_KBD], PS2EMU_GET_LEDS, &leds);
      } else {
        return got;
      }
    }
  }

  testsupport::Board board;
  int fd[PS2_PORTS] = {-1, -1, -1, -1};
};

// ---- remote keys on the host keyboard cable ----

struct keyBytes {
  const char* key;   // as the host's log names it
  bytes press, release;
};
struct scanSetCase {
  int set;
  std::vector<keyBytes> keys;
};

// Make and break codes from the PC/AT tables, one row per set.
const scanSetCase scanSetCases[] = {
    {1,
     {{"A", {0x1E}, {0x9E}},
      {"UP", {0xE0, 0x48}, {0xE0, 0xC8}},
      {"LEFTSHIFT", {0x2A}, {0xAA}},
      {"RIGHTALT", {0xE0, 0x38}, {0xE0, 0xB8}},
      {"F1", {0x3B}, {0xBB}}}},
    {3,
     {{"A", {0x1C}, {0xF0, 0x1C}},
      {"UP", {0x63}, {0xF0, 0x63}},
      {"LEFTSHIFT", {0x12}, {0xF0, 0x12}},
      {"RIGHTALT", {0x39}, {0xF0, 0x39}},
      {"F1", {0x07}, {0xF0, 0x07}}}},
    {2,
     {{"A", {0x1C}, {0xF0, 0x1C}},
      {"UP", {0xE0, 0x75}, {0xE0, 0xF0, 0x75}},
      {"LEFTSHIFT", {0x12}, {0xF0, 0x12}},
      {"RIGHTALT", {0xE0, 0x11}, {0xE0, 0xF0, 0x11}},
      {"F1", {0x05}, {0xF0, 0x05}}}},
};

TEST_F(Ps2Cables, ScanCodesDecodeInTheSetTheHostChose) {
  board.hostInput(0);
  for (const scanSetCase& c : scanSetCases) {
    SCOPED_TRACE("scan set " + std::to_string(c.set));
    ASSERT_TRUE(board.ok({"ps2", "host", "set", std::to_string(c.set)}));
    ASSERT_TRUE(stateShows("host-scan-set " + std::to_string(c.set)));
    uint8_t set = 0;
    EXPECT_EQ(ioctl(fd[PS2_PORT_HOST_KBD], PS2EMU_GET_SCAN_SET, &set), 0);
    EXPECT_EQ(set, c.set) << "the emulated keyboard follows the host's choice";
    lines want;
    for (const keyBytes& k : c.keys) {
      write(PS2_PORT_HOST_KBD, k.press);
      write(PS2_PORT_HOST_KBD, k.release);
      want.push_back(std::string("key down ") + k.key + " ps2");
      want.push_back(std::string("key up ") + k.key + " ps2");
    }
    const lines got = board.hostInput(want.size());
    EXPECT_EQ(got, want) << joined(got);
  }
}

// ---- the host mouse cable ----

struct packetCase {
  const char* what;
  bytes packet;
  lines host;
};

TEST_F(Ps2Cables, MousePacketsMoveTheHostsPointerOnceEnabled) {
  // Until the host enables the mouse, the driver refuses to move it.
  mouseEvent_t move{10, 10, 0, 0, 0, {}};
  EXPECT_EQ(ioctl(fd[PS2_PORT_HOST_MOUSE], PS2EMU_MOVE_REL, &move), -1);
  ASSERT_TRUE(board.ok({"ps2", "host", "enable"}));
  ASSERT_TRUE(testsupport::waitFor([&] { return (status().flags & PS2_STATUS_MOUSE_REPORTING) != 0; }, WAIT_SECONDS));
  board.hostInput(0);

  // Packets written raw to the cable; the host's pointer starts in the middle
  // of its 1024x768 screen. Buttons in the log: 1 left, 2 middle, 4 right.
  const packetCase standard[] = {
      {"right 10", {0x08, 0x0A, 0x00}, {"pointer 522 384 0 ps2"}},
      {"down 5 (Y counts upward)", {0x28, 0x00, 0xFB}, {"pointer 522 389 0 ps2"}},
      {"left 10 with the left button", {0x19, 0xF6, 0x00}, {"pointer 512 389 1 ps2"}},
      {"middle", {0x0C, 0x00, 0x00}, {"pointer 512 389 2 ps2"}},
      {"right", {0x0A, 0x00, 0x00}, {"pointer 512 389 4 ps2"}},
      {"none", {0x08, 0x00, 0x00}, {"pointer 512 389 0 ps2"}},
      {"far left, held at the edge", {0x18, 0x81, 0x00, 0x18, 0x81, 0x00, 0x18, 0x81, 0x00, 0x18, 0x81, 0x00, 0x18, 0x81, 0x00},
       {"pointer 385 389 0 ps2", "pointer 258 389 0 ps2", "pointer 131 389 0 ps2", "pointer 4 389 0 ps2",
        "pointer 0 389 0 ps2"}},
  };
  for (const packetCase& c : standard) {
    SCOPED_TRACE(c.what);
    write(PS2_PORT_HOST_MOUSE, c.packet);
    const lines got = board.hostInput(c.host.size());
    EXPECT_EQ(got, c.host) << joined(got);
  }

  // The knock for a wheel mouse: the driver's mouse answers identity 3 and
  // from then on both sides use 4-byte packets.
  ASSERT_TRUE(board.ok({"ps2", "host", "knock", "3"}));
  ASSERT_TRUE(stateShows("host-mouse-id 3"));
  const packetCase wheel[] = {
      {"wheel up (PS/2 counts toward the user)", {0x08, 0x00, 0x00, 0xFF},
       {"pointer 0 389 8 ps2", "pointer 0 389 0 ps2"}},
      {"right 20 and wheel down", {0x08, 0x14, 0x00, 0x01},
       {"pointer 20 389 0 ps2", "pointer 20 389 16 ps2", "pointer 20 389 0 ps2"}},
  };
  for (const packetCase& c : wheel) {
    SCOPED_TRACE(c.what);
    write(PS2_PORT_HOST_MOUSE, c.packet);
    const lines got = board.hostInput(c.host.size());
    EXPECT_EQ(got, c.host) << joined(got);
  }

  // The driver's own mouse builds those packets from pointer requests.
  mouseEvent_t screen{1024, 768, 0, 0, 0, {}};
  ASSERT_EQ(ioctl(fd[PS2_PORT_HOST_MOUSE], PS2EMU_SET_VMODE, &screen), 0);
  struct requestCase {
    const char* what;
    mouseEvent_t move;
    lines host;
  };
  const requestCase requests[] = {
      {"right 30, down 40, left button", {30, 40, 0, MOUSE_LEFT, 0, {}}, {"pointer 50 429 1 ps2"}},
      {"release", {0, 0, 0, 0, 0, {}}, {"pointer 50 429 0 ps2"}},
      {"wheel down", {0, 0, 1, 0, 0, {}}, {"pointer 50 429 16 ps2", "pointer 50 429 0 ps2"}},
      {"wheel up", {0, 0, -1, 0, 0, {}}, {"pointer 50 429 8 ps2", "pointer 50 429 0 ps2"}},
  };
  for (const requestCase& c : requests) {
    SCOPED_TRACE(c.what);
    mouseEvent_t m = c.move;
    ASSERT_EQ(ioctl(fd[PS2_PORT_HOST_MOUSE], PS2EMU_MOVE_REL, &m), 0) << strerror(errno);
    const lines got = board.hostInput(c.host.size());
    EXPECT_EQ(got, c.host) << joined(got);
  }
}

// ---- the local keyboard ----

struct localCase {
  const char* what;
  uint32_t forwarding, lockout;
  bool hostGetsIt, readerGetsIt;
};

TEST_F(Ps2Cables, LocalKeysReachTheHostOnlyWhenForwarded) {
  board.hostInput(0);
  localKeyboardBytes();
  const localCase cases[] = {
      {"forwarding", 1, 0, true, true},
      {"not forwarding", 0, 0, false, true},
      {"locked out", 1, 1, false, false},
      {"locked out, not forwarding", 0, 1, false, false},
  };
  const bytes keyA = {0x1C, 0xF0, 0x1C}, keyB = {0x32, 0xF0, 0x32};
  for (const localCase& c : cases) {
    SCOPED_TRACE(c.what);
    setU32(PS2EMU_SET_FORWARDING, c.forwarding);
    setU32(PS2EMU_SET_LOCKOUT, c.lockout);
    const ps2Status_t s = status();
    EXPECT_EQ((s.flags & PS2_STATUS_FORWARDING) != 0, c.forwarding != 0);
    EXPECT_EQ((s.flags & PS2_STATUS_LOCKOUT) != 0, c.lockout != 0);
    // A locked-out console shows all three LEDs on its keyboard.
    ASSERT_TRUE(stateShows(std::string("local-kbd plugged set 2 leds ") + (c.lockout ? "7" : "0")));
    ASSERT_TRUE(board.ok({"local-key", "A"}));
    // The driver took A in under these settings before they change again.
    ASSERT_TRUE(driverReceived(PS2_PORT_LOCAL_KBD, keyA));

    // Then B with forwarding on: it follows A on the same wires, so once the
    // host has B, A had its chance to arrive.
    setU32(PS2EMU_SET_FORWARDING, 1);
    setU32(PS2EMU_SET_LOCKOUT, 0);
    ASSERT_TRUE(stateShows("local-kbd plugged set 2 leds 0"));
    ASSERT_TRUE(board.ok({"local-key", "B"}));
    const lines got = board.hostInputUntil(
        [](const lines& l) { return !l.empty() && l.back() == "key up B ps2"; }, WAIT_SECONDS);
    lines want;
    if (c.hostGetsIt) want = {"key down A ps2", "key up A ps2"};
    want.insert(want.end(), {"key down B ps2", "key up B ps2"});
    EXPECT_EQ(got, want) << joined(got);
    bytes reader;
    if (c.readerGetsIt) reader = keyA;
    reader.insert(reader.end(), keyB.begin(), keyB.end());
    EXPECT_EQ(localKeyboardBytes(), reader) << "what /dev/ps2/0 delivered";
  }
}

// ---- the loopback wiring ----

TEST_F(Ps2Cables, LoopbackCarriesBytesBetweenHostAndLocalPorts) {
  // Forwarding would send every looped byte round again.
  setU32(PS2EMU_SET_FORWARDING, 0);
  ASSERT_TRUE(board.ok({"ps2", "loopback", "on"}));
  board.hostInput(0);
  localKeyboardBytes();

  // The host keyboard port's bytes come in on the local keyboard port.
  const bytes sent = {0x1C, 0xF0, 0x1C, 0x5A, 0x29};
  write(PS2_PORT_HOST_KBD, sent);
  bytes got;
  pollfd p{fd[PS2_PORT_LOCAL_KBD], POLLIN, 0};
  testsupport::waitFor([&] {
    if (poll(&p, 1, 0) == 1) {
      const bytes more = localKeyboardBytes();
      got.insert(got.end(), more.begin(), more.end());
    }
    return got.size() >= sent.size();
  }, WAIT_SECONDS);
  EXPECT_EQ(got, sent);

  // And the other way: an echo request on the local port reaches the emulated
  // keyboard as a host command, and its answer comes back round.
  write(PS2_PORT_LOCAL_KBD, {0xEE});
  got.clear();
  testsupport::waitFor([&] {
    const bytes more = localKeyboardBytes();
    got.insert(got.end(), more.begin(), more.end());
    return !got.empty();
  }, WAIT_SECONDS);
  EXPECT_EQ(got, bytes{0xEE});

  // Back on the host: the next key is all the host has seen.
  ASSERT_TRUE(board.ok({"ps2", "loopback", "off"}));
  setU32(PS2EMU_SET_FORWARDING, 1);
  write(PS2_PORT_HOST_KBD, {0x1C, 0xF0, 0x1C});
  const lines host = board.hostInput(2);
  EXPECT_EQ(host, (lines{"key down A ps2", "key up A ps2"})) << joined(host);
}

}  // namespace
