// The Tavlo bus node and its units as a program sees them through the device
// file (mounted in a private mount namespace): whole frames, the echo, select,
// the driver's requests, the units' answers and every fault.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "devfs/devfs.h"
#include "tavlo/tavlo.h"
#include "tavlomodel/tavlomodel.h"
#include "testsupport/e2e.h"

namespace {
using bytes = std::vector<uint8_t>;

// A frame as the hub builds it, with the check bytes worked out here.
bytes frame(uint8_t node, char type, uint8_t seq, bytes data = {}) {
  // The length byte counts the type, the sequence byte and the data, hence the 2; the node, the
  // length byte itself and the two check bytes are left out, so a whole frame is four bytes longer
  // than it says.
  bytes f{node, static_cast<uint8_t>(data.size() + 2), static_cast<uint8_t>(type), seq};
  for (uint8_t b : data) f.push_back(b);
  // Both sums run in a wide unsigned and are cut to a byte only when appended, which gives the
  // same result as the units' wrapping 8-bit arithmetic. They must be complete before either check
  // byte is pushed, since neither covers itself or the other.
  unsigned sum = 0, xsum = 0xFFu;
  for (uint8_t b : f) {
    sum += b;
    xsum += 0xFFu - b;
  }
  f.push_back(static_cast<uint8_t>(sum));
  f.push_back(static_cast<uint8_t>(xsum));
  return f;
}

// Most significant byte first, the order the units compare and send: 0x0000000100000002 becomes 00
// 00 00 01 00 00 00 02.
bytes serialData(uint64_t serial) {
  bytes d;
  for (int i = 7; i >= 0; i--) d.push_back(static_cast<uint8_t>(serial >> (8 * i)));
  return d;
}

// Each test gets a freshly loaded model, mounted on its own temporary folder, and one open file,
// `hub`, that plays the polling hub. Tests change units through the model's functions and look at
// the results through that file.
class TavloBus : public ::testing::Test {
 protected:
  // The namespace is entered once for the suite; the reason for a failure is kept so that each
  // test's SetUp can act on it.
  static void SetUpTestSuite() { skipReason = testsupport::privateNamespace(); }
  void SetUp() override {
    MACHINE_CANNOT_IF(skipReason);
    char tmpl[] = "/tmp/tavlo-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Kept before the later steps that can fail, because TearDown also runs after a failed SetUp
    // and needs the name to unmount and remove the folder.
    dir = tmpl;
    ASSERT_EQ(tavloModelLoad(), 0);
    std::string err;
    fs = devfsStart(dir, err);
    ASSERT_TRUE(fs) << err;
    hub = open((dir + "/tavlo").c_str(), O_RDWR);
    ASSERT_GE(hub, 0);
  }
  void TearDown() override {
    // Files on the mount are closed before the file system stops. The mount must be gone before
    // rmdir, which fails on a busy mount point.
    if (hub >= 0) close(hub);
    if (listener >= 0) close(listener);
    fs.reset();
    if (testsupport::mountedAt(dir)) umount2(dir.c_str(), MNT_DETACH);
    tavloModelUnload();
    if (!dir.empty()) rmdir(dir.c_str());
  }

  // The descriptor goes into `listener` for TearDown to close, so call this once per test.
  int openAnother() { return listener = open((dir + "/tavlo").c_str(), O_RDWR); }
  // An ASSERT here leaves only this helper: the calling test records the failure and carries on.
  void send(const bytes& f) { ASSERT_EQ(write(hub, f.data(), f.size()), static_cast<ssize_t>(f.size())); }
  // The next frame heard on fd within a second, or {} (nothing came).
  static bytes heard(int fd, double seconds = 1) {
    // An empty result stands for a timeout and for a failed or empty read alike. The buffer holds
    // the largest frame because a shorter read would throw away the rest.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) != 1) return {};
    uint8_t buf[TAVLO_MAX_FRAME];
    const ssize_t n = read(fd, buf, sizeof buf);
    return n > 0 ? bytes(buf, buf + n) : bytes{};
  }
  // Sends, takes the echo, and returns the replies that follow.
  std::vector<bytes> exchange(const bytes& f) {
    send(f);
    std::vector<bytes> replies;
    // Without this marker a missing echo would look like "no unit answered", and tests that expect
    // an empty list would pass wrongly. One byte is enough, as a good frame has at least six.
    if (heard(hub) != f) return {{0xEE}};  // a marker no reply can be
    // The 50 ms wait starts again after each reply, so the list ends at the first silence. A
    // 70-byte settings reply alone needs about 36 ms at 19200 baud, so a much shorter wait could
    // miss it.
    for (bytes r; !(r = heard(hub, 0.05)).empty();) replies.push_back(r);
    return replies;
  }
  // Gives every unit's serial an address in order, 16 upwards.
  void address(std::initializer_list<uint64_t> serials) {
    uint8_t node = 16;
    for (uint64_t s : serials) {
      bytes d = serialData(s);
      // An "N" frame carries the new node first and then the eight serial bytes. The unit takes
      // the node before it answers, so its "K" already comes from the new address.
      d.insert(d.begin(), node);
      ASSERT_EQ(exchange(frame(218, 'N', 9, d)), (std::vector<bytes>{frame(node, 'K', 9)})) << std::hex << s;
      node++;
    }
  }

  static inline std::string skipReason;
  std::string dir;
  devfsPtr fs;
  int hub = -1, listener = -1;
};

TEST_F(TavloBus, EveryOpenFileHearsWholeFramesTheWriterToo) {
  ASSERT_GE(openAnother(), 0);
  // Written out by hand to check the helper: DA+02+43+00 is 0x11F, cut to 1F; 255 plus the
  // complements 37, 253, 188 and 255 is 988, or 0x3DC, cut to DC.
  const bytes clear{0xDA, 0x02, 0x43, 0x00, 0x1F, 0xDC};
  EXPECT_EQ(frame(218, 'C', 0), clear) << "the test's own frames check";
  const bytes big = frame(16, '2', 1, bytes(119, 'x'));
  send(clear);
  send(big);
  EXPECT_EQ(heard(hub), clear);
  EXPECT_EQ(heard(hub), big) << "one read, one frame";
  EXPECT_EQ(heard(listener), clear);
  uint8_t small[4];
  EXPECT_EQ(read(listener, small, sizeof small), 4) << "a short read takes part of one frame";
  EXPECT_TRUE(heard(listener, 0.05).empty()) << "and the rest of it is gone";
  // Asked through the listener, though the hub did the writing: the counters belong to the bus and
  // not to one open file.
  tavloStatus_t st{};
  ASSERT_EQ(ioctl(listener, TAVLO_GET_STATUS, &st), 0);
  EXPECT_EQ(st.txPackets, 2u);
  EXPECT_EQ(st.rxTooLong, 1u);
  EXPECT_EQ(st.powerOkay, 1);
}

TEST_F(TavloBus, SelectSeesAWaitingFrameAndNonBlockingReadsSayWhenThereIsNone) {
  pollfd p{hub, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  fd_set set;
  FD_ZERO(&set);
  FD_SET(hub, &set);
  timeval zero{0, 0};
  EXPECT_EQ(select(hub + 1, &set, nullptr, nullptr, &zero), 0);
  send(frame(218, 'C', 0));
  // select() rewrote the set when it returned, so it has to be filled again before the next call.
  FD_ZERO(&set);
  FD_SET(hub, &set);
  timeval second{1, 0};
  EXPECT_EQ(select(hub + 1, &set, nullptr, nullptr, &second), 1);
  EXPECT_FALSE(heard(hub).empty());
  // The one waiting frame was read just above, so the queue is empty and the read must fail at
  // once instead of blocking.
  fcntl(hub, F_SETFL, O_NONBLOCK);
  uint8_t buf[8];
  EXPECT_EQ(read(hub, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(TavloBus, TransmitPrepareDropsWhatWasNotRead) {
  ASSERT_EQ(tavloAddUnit(0x11), 0);
  // The unit has no address yet, so this frame brings an echo and a discovery reply, and both have
  // to be dropped.
  send(frame(213, 'D', 4));
  ASSERT_EQ(ioctl(hub, TAVLO_TX_PREPARE), 0);
  tavloStatus_t st{};
  ASSERT_EQ(ioctl(hub, TAVLO_GET_STATUS, &st), 0);
  EXPECT_EQ(st.rxBacklog, 0);
  EXPECT_TRUE(heard(hub, 0.05).empty());
}

TEST_F(TavloBus, UnitsWithoutAnAddressAnswerDiscoveryAndTakeTheirNode) {
  ASSERT_EQ(tavloAddUnit(0x0000000100000002), 0);
  ASSERT_EQ(tavloAddUnit(0xA0B0C0D0E0F00102), 0);
  EXPECT_EQ(exchange(frame(218, 'C', 1)), std::vector<bytes>{});
  // Replies come in the order the units were added. They carry node 213, since a unit without an
  // address answers from the discovery address, and they repeat the request's sequence byte.
  EXPECT_EQ(exchange(frame(213, 'D', 2)), (std::vector<bytes>{frame(213, 'D', 2, serialData(0x0000000100000002)),
                                                               frame(213, 'D', 2, serialData(0xA0B0C0D0E0F00102))}));
  address({0x0000000100000002});
  EXPECT_EQ(exchange(frame(213, 'D', 3)), (std::vector<bytes>{frame(213, 'D', 3, serialData(0xA0B0C0D0E0F00102))}))
      << "an addressed unit no longer answers discovery";
  int node = 0;
  bytes nvram;
  ASSERT_TRUE(tavloUnitState(0x0000000100000002, &node, &nvram));
  EXPECT_EQ(node, 16);
  // "C" gets no reply, so its effect can only be seen in the unit's state.
  EXPECT_EQ(exchange(frame(218, 'C', 4)), std::vector<bytes>{});
  ASSERT_TRUE(tavloUnitState(0x0000000100000002, &node, &nvram));
  EXPECT_EQ(node, 0) << "C makes every unit forget its address";
}

TEST_F(TavloBus, AnAddressedUnitKeepsSettingsAndCarriesSerialBytes) {
  ASSERT_EQ(tavloAddUnit(7), 0);
  address({7});
  EXPECT_EQ(exchange(frame(16, 'R', 5, bytes(64, 0))), (std::vector<bytes>{frame(16, 'R', 5, bytes(64, 0xFF))}))
      << "settings memory starts erased";
  bytes settings(64, 0xFF);
  // Ten bytes from 16 to 25 with the rest left at 0xFF, so that written settings differ from
  // erased ones.
  for (int i = 0; i < 10; i++) settings[static_cast<size_t>(i)] = static_cast<uint8_t>(16 + i);
  // The answer to "W" holds the settings as they are after the request, which is why a refused
  // write shows up as 64 bytes of 0xFF.
  EXPECT_EQ(exchange(frame(16, 'W', 6, settings)), (std::vector<bytes>{frame(16, 'R', 6, bytes(64, 0xFF))}))
      << "a write without an erase changes nothing";
  EXPECT_EQ(exchange(frame(16, 'E', 7)), (std::vector<bytes>{frame(16, 'K', 7)}));
  EXPECT_EQ(exchange(frame(16, 'W', 8, settings)), (std::vector<bytes>{frame(16, 'R', 8, settings)}));

  ASSERT_EQ(tavloUnitType(7, "hello\r\n"), 0);
  bytes input{0};
  for (char c : std::string("hello\r\n")) input.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(exchange(frame(16, '3', 9, {0})), (std::vector<bytes>{frame(16, '3', 9, input)}));
  EXPECT_EQ(exchange(frame(16, '3', 10, {0})), (std::vector<bytes>{frame(16, '3', 10, input)}))
      << "input stays until it is acknowledged";
  // The data byte is the number of input bytes the hub has taken: 5 of the 7 go, leaving the
  // carriage return and newline.
  EXPECT_EQ(exchange(frame(16, 'P', 11, {5})), (std::vector<bytes>{frame(16, 'K', 11)}));
  EXPECT_EQ(exchange(frame(16, '3', 12, {0})), (std::vector<bytes>{frame(16, '3', 12, {0, '\r', '\n'})}));

  // The first data byte is a control value and the rest is text. Zero is not recorded; the 4 in
  // the next frame is, and it adds no text.
  EXPECT_EQ(exchange(frame(16, '2', 13, {0, 'o', 'k'})), (std::vector<bytes>{frame(16, 'K', 13)}));
  EXPECT_EQ(exchange(frame(16, '2', 14, {4})), (std::vector<bytes>{frame(16, 'K', 14)}));
  std::string out;
  std::vector<int> controls;
  ASSERT_TRUE(tavloUnitOutput(7, &out, &controls));
  EXPECT_EQ(out, "ok");
  EXPECT_EQ(controls, std::vector<int>{4});
  EXPECT_EQ(exchange(frame(17, 'R', 15, bytes(64, 0))), std::vector<bytes>{}) << "nobody at node 17";
  bytes broken = frame(16, 'R', 16, bytes(64, 0));
  // Only the last check byte is changed. The empty list also proves that the echo came, or the
  // marker would be there.
  broken.back() ^= 1;
  EXPECT_EQ(exchange(broken), std::vector<bytes>{}) << "a unit ignores a frame that does not check";
}

// The bus runs at 19200 baud with ten bit times a byte: a hub polling in a
// loop goes at the bus's pace. Only a lower bound on the time is checked (a
// busy machine makes it longer, never shorter).
TEST_F(TavloBus, FramesAndTheirRepliesTakeTheirTimeOnTheWire) {
  ASSERT_EQ(tavloAddUnit(7), 0);
  address({7});
  constexpr int ROUNDS = 6;
  const bytes toNobody = frame(17, '2', 1, bytes(119, 'x'));  // 123 bytes, no reply
  const bytes settingsRead = frame(16, 'R', 2, bytes(64, 0));  // 70 bytes, a 70-byte reply
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < ROUNDS; i++) {
    send(toNobody);
    ASSERT_EQ(heard(hub), toNobody);
    send(settingsRead);
    ASSERT_EQ(heard(hub), settingsRead);
    ASSERT_EQ(heard(hub), frame(16, 'R', 2, bytes(64, 0xFF)));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // 6 rounds of 263 bytes at ten bits are 15780 bit times, or 821875 microseconds. The LL matters:
  // the product before the division is 15,780,000,000, too big for 32 bits.
  const auto wire = std::chrono::microseconds(ROUNDS * (123 + 70 + 70) * 10 * 1000000LL / 19200);
  EXPECT_GE(took, wire) << "the frames took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
}

TEST_F(TavloBus, FaultsSpoilRepliesAsOftenAsAsked) {
  ASSERT_EQ(tavloAddUnit(9), 0);
  address({9});
  const bytes ask = frame(16, 'E', 0x40);
  const bytes good = frame(16, 'K', 0x40);
  bytes badCheck = good;
  // The second last byte is the sum, the one the unit's fault raises by one.
  badCheck[badCheck.size() - 2]++;
  // The check bytes are worked out over the wrong sequence byte, so this frame checks and only its
  // number gives it away.
  const bytes badSeq = frame(16, 'K', 0x41);
  struct row {
    const char* name;
    tavloFault fault;
    std::vector<bytes> spoilt;
  } rows[] = {
      {"bad check bytes", tavloFault::BadCheck, {badCheck}},
      {"wrong sequence byte", tavloFault::BadSeq, {badSeq}},
      {"lost reply", tavloFault::Lost, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A count of 2 spoils two replies and then runs out; -1 never runs out, so it takes the 0
    // further down to end it.
    ASSERT_EQ(tavloSetFault(r.fault, 9, 2), 0);
    EXPECT_EQ(exchange(ask), r.spoilt);
    EXPECT_EQ(exchange(ask), r.spoilt);
    EXPECT_EQ(exchange(ask), std::vector<bytes>{good}) << "two occasions, then it ends";
    ASSERT_EQ(tavloSetFault(r.fault, 9, -1), 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(exchange(ask), r.spoilt);
    ASSERT_EQ(tavloSetFault(r.fault, 9, 0), 0);
    EXPECT_EQ(exchange(ask), std::vector<bytes>{good});
  }
}

TEST_F(TavloBus, AUnitThatNeverTakesItsNodeKeepsAnsweringDiscovery) {
  ASSERT_EQ(tavloAddUnit(5), 0);
  ASSERT_EQ(tavloSetFault(tavloFault::NoNode, 5, -1), 0);
  bytes d = serialData(5);
  d.insert(d.begin(), 16);
  for (int round = 0; round < 3; round++) {
    EXPECT_EQ(exchange(frame(213, 'D', 1)), (std::vector<bytes>{frame(213, 'D', 1, serialData(5))}));
    // The fault strikes before the node is stored, so the unit sends no "K", stays without an
    // address and answers the next discovery.
    EXPECT_EQ(exchange(frame(218, 'N', 2, d)), std::vector<bytes>{});
  }
}

TEST_F(TavloBus, WithoutEchoTheWriterHearsNothingButTheUnitsDo) {
  ASSERT_EQ(tavloAddUnit(3), 0);
  ASSERT_EQ(tavloSetFault(tavloFault::NoEcho, 0, 1), 0);
  // Plain send() here, because exchange() would take the reply for a wrong echo and return its
  // marker.
  send(frame(213, 'D', 1));
  EXPECT_EQ(heard(hub), frame(213, 'D', 1, serialData(3))) << "the reply comes, the echo does not";
  EXPECT_EQ(exchange(frame(213, 'D', 2)), (std::vector<bytes>{frame(213, 'D', 2, serialData(3))}))
      << "one occasion only";
}

TEST_F(TavloBus, PowerOffSilencesUnitsAndPowerOnSaysWhetherTheBusHasPower) {
  ASSERT_EQ(tavloAddUnit(3), 0);
  address({3});
  EXPECT_EQ(ioctl(hub, TAVLO_POWER_ON), 0);
  tavloSetPower(false);
  EXPECT_EQ(ioctl(hub, TAVLO_POWER_ON), -1);
  EXPECT_EQ(errno, EIO);
  tavloStatus_t st{};
  ASSERT_EQ(ioctl(hub, TAVLO_GET_STATUS, &st), 0);
  EXPECT_EQ(st.powerOkay, 0);
  EXPECT_EQ(exchange(frame(213, 'D', 1)), std::vector<bytes>{}) << "the echo comes, no unit answers";
  tavloSetPower(true);
  EXPECT_EQ(ioctl(hub, TAVLO_POWER_ON), 0);
  // The unit had node 16 before the supply failed, so an answer to discovery shows that it lost
  // it.
  EXPECT_EQ(exchange(frame(213, 'D', 2)), (std::vector<bytes>{frame(213, 'D', 2, serialData(3))}))
      << "back from a power loss without an address";

  // It needs an address again, or the power cycle would have nothing to make it forget.
  address({3});
  EXPECT_EQ(ioctl(hub, TAVLO_POWER_CYCLE), 0);
  EXPECT_EQ(exchange(frame(213, 'D', 3)), (std::vector<bytes>{frame(213, 'D', 3, serialData(3))}))
      << "a power cycle also makes it forget its address";
  ASSERT_EQ(ioctl(hub, TAVLO_CLEAR_STATS), 0);
  ASSERT_EQ(ioctl(hub, TAVLO_GET_STATUS, &st), 0);
  EXPECT_EQ(st.txPackets, 0u);
  EXPECT_EQ(st.powerOkay, 1);
  EXPECT_EQ(st.powerDisabled, 0);
}

TEST_F(TavloBus, HoldsTwentyUnitsAtMost) {
  for (uint64_t s = 1; s <= 20; s++) EXPECT_EQ(tavloAddUnit(s), 0);
  EXPECT_EQ(tavloAddUnit(21), -1);
  EXPECT_EQ(tavloAddUnit(1), -1) << "a serial is on the bus once";
  // Each unit answers in a frame of its own, so the count of replies is the count of units.
  EXPECT_EQ(exchange(frame(213, 'D', 1)).size(), 20u);
}

TEST_F(TavloBus, ControlCommandWords) {
  // The rows run in order on one bus: the first adds the unit that the later ones use, and the
  // last two remove it and find it gone. Serials are hexadecimal and leading zeros may be left
  // out, so both spellings name the same unit.
  struct row {
    std::vector<std::string> words;
    bool ok;
  } rows[] = {
      {{"add", "0000000100000002"}, true},
      {{"add", "0000000100000002"}, false},
      {{"add", "xyz"}, false},
      {{"fault", "0000000100000002", "lost", "3"}, true},
      {{"fault", "0000000100000002", "nonode", "on"}, true},
      {{"fault", "0000000100000002", "sparks", "on"}, false},
      {{"fault", "bus", "noecho", "off"}, true},
      {{"fault", "42", "lost", "on"}, false},
      {{"type", "100000002", "a\\r\\n\\x1b"}, true},
      {{"type", "100000002", "bad\\q"}, false},
      {{"nvram", "100000002", "10ff"}, true},
      {{"nvram", "100000002", "1"}, false},
      {{"power", "sideways"}, false},
      {{"remove", "100000002"}, true},
      {{"remove", "100000002"}, false},
  };
  for (const row& r : rows) {
    std::string text, line;
    for (const std::string& w : r.words) line += w + " ";
    EXPECT_EQ(tavloCommand(r.words, text), r.ok) << line << "-> " << text;
  }
  std::string text;
  ASSERT_TRUE(tavloCommand({"add", "abc"}, text));
  ASSERT_TRUE(tavloCommand({"type", "abc", "x\\x01"}, text));
  ASSERT_TRUE(tavloCommand({"status"}, text));
  // The typed text has an escape: "x" and the byte 01 make the two input bytes.
  EXPECT_NE(text.find("0000000000000abc node 0 input 2 faults none"), std::string::npos) << text;
  ASSERT_TRUE(tavloCommand({"nvram", "abc", "1020"}, text));
  ASSERT_TRUE(tavloCommand({"nvram", "abc"}, text));
  // Two bytes were given, so the other 62 of the 64 stay 0xFF and print as 124 digits.
  EXPECT_EQ(text, "1020" + std::string(124, 'f') + "\n");
}
}  // namespace
