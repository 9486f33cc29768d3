// The keyboard the host sees and the local keyboard behind it: the host's
// reset and commands, LEDs and scan sets carried to the local keyboard, and
// scan-code bytes written by programs arriving at the host as keys.
#include "ps2_fixture.h"

#include "keymap/keytables.h"
#include "keymap/kseq.h"

namespace keyboard_test {

namespace {

// The simulated host here does not send LED commands of its own accord when a lock key goes down.
// The exchanges and wire bytes the tests below count are therefore the ones they start themselves.
struct NoAutoLeds : Ps2Test {
  ps2ModelConfig config() override {
    ps2ModelConfig c;
    c.hostAutoLeds = false;
    return c;
  }
};

using HostKeyboard = NoAutoLeds;

TEST_F(HostKeyboard, ResetIsAcknowledgedAtOnceAndPassesItsSelfTest300msLater) {
  // Start-up has already put bytes on this wire, so the test indexes from the length it had before
  // the reset.
  size_t seen = ps2HostKbdWire(m).size();
  unsigned long sent = jiffies;
  ps2HostKbdReset(m);
  runMs(600);
  std::vector<ps2HostExchange> x = ps2HostKbdExchanges(m);
  ASSERT_FALSE(x.empty());
  EXPECT_TRUE(x.back().ok);
  EXPECT_EQ(x.back().answer, (bytes_t{0xFA, 0xAA}));
  std::vector<ps2WireByte> wire = ps2HostKbdWire(m);
  // Exactly two new bytes, which also makes the two index reads below valid.
  ASSERT_EQ(wire.size(), seen + 2);
  EXPECT_LE(wire[seen].when - sent, 2u) << "the acknowledge comes at once";
  // A jiffy is 10 ms here, so 300 ms is 30 jiffies; the upper bound of 32 leaves two for port
  // timing.
  EXPECT_GE(wire[seen + 1].when - wire[seen].when, 30u) << "the self-test answer takes 300 ms";
  EXPECT_LE(wire[seen + 1].when - wire[seen].when, 32u);
}

TEST_F(HostKeyboard, AnswersTheHostsCommands) {
  // The rows build on each other and must stay in this order. The query answers 3 because the row
  // before it chose set 3. The lone 0xED leaves the keyboard waiting for its LED byte, and the
  // 0xF4 of the next row must then be taken as a command, not as that byte.
  const struct {
    const char* what;
    bytes_t command;
    int extra;
    bytes_t answer;
    bool ok;
  } cases[] = {
      {"identify", {0xF2}, 2, {0xFA, 0xAB, 0x83}, true},
      {"echo", {0xEE}, 0, {0xEE}, true},
      {"select set 3", {0xF0, 0x03}, 0, {0xFA, 0xFA}, true},
      {"query the set: the number alone", {0xF0, 0x00}, 1, {0xFA, 0x03}, true},
      {"LEDs abandoned for a command", {0xED}, 0, {0xFA}, true},
      {"... the command", {0xF4}, 0, {0xFA}, true},
      {"typematic", {0xF3, 0x20}, 0, {0xFA, 0xFA}, true},
      {"resend gets no answer", {0xFE}, 0, {}, false},
      {"unknown command gets no answer", {0xF1}, 0, {}, false},
  };
  kFile* f = node(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = ps2HostKbdExchanges(m).size();
    ps2HostKbdCommand(m, c.command, c.extra);
    // Even a command that gets no answer must have its exchange recorded within this time, as the
    // count below includes it with an empty answer and ok false.
    runMs(300);
    std::vector<ps2HostExchange> x = ps2HostKbdExchanges(m);
    ASSERT_EQ(x.size(), before + 1);
    EXPECT_EQ(x.back().answer, c.answer);
    EXPECT_EQ(x.back().ok, c.ok);
  }
  ps2Status_t st{};
  ASSERT_EQ(request(f, PS2EMU_GET_STATUS, &st), 0);
  EXPECT_EQ(st.leds, 0) << "the abandoned LED command changed nothing";
  EXPECT_EQ(st.scanSet, 3);
  EXPECT_TRUE(st.flags & PS2_STATUS_KBD_ACTIVE);
}

TEST_F(HostKeyboard, LedsReachTheLocalKeyboardAfterItsAcknowledge) {
  kFile* kbd = node(0, O_RDWR | O_NONBLOCK);
  size_t seen = ps2LocalKbdWire(m).size();
  // One resend request makes the driver repeat 0xED; the LED byte follows only once the command is
  // acknowledged, hence ED ED and then the value.
  ps2LocalKbdAnswerResend(m, 1);  // the local keyboard asks for the LED command once more
  ps2HostKbdSetLeds(m, PS2_LED_CAPS);
  runMs(100);
  EXPECT_EQ(bytesOf(ps2LocalKbdWire(m), seen), (bytes_t{0xED, 0xED, PS2_LED_CAPS}));
  EXPECT_EQ(ps2LocalKbd(m).leds, PS2_LED_CAPS);
  EXPECT_EQ(kbd->f_op->poll(kbd, nullptr) & POLLIN, static_cast<unsigned>(POLLIN)) << "the reader is told of the LEDs";
  uint8_t leds = 0;
  // Fetching the LEDs takes the pending change, so the second poll no longer reports input
  // although no key byte was read.
  ASSERT_EQ(request(kbd, PS2EMU_GET_LEDS, &leds), 0);
  EXPECT_EQ(leds, PS2_LED_CAPS);
  EXPECT_EQ(kbd->f_op->poll(kbd, nullptr) & POLLIN, 0u);
  EXPECT_TRUE(ps2HostKbdExchanges(m).back().ok);
}

TEST_F(HostKeyboard, ALocalKeyboardThatKeepsAskingForResendIsGivenUp) {
  size_t seen = ps2LocalKbdWire(m).size();
  // The first two requests each cause a repeat, giving three 0xED in all. The third ends the
  // attempt, so the LED byte is never sent.
  ps2LocalKbdAnswerResend(m, 3);
  ps2HostKbdSetLeds(m, PS2_LED_NUM);
  runMs(100);
  EXPECT_EQ(bytesOf(ps2LocalKbdWire(m), seen), (bytes_t{0xED, 0xED, 0xED})) << "sent three times, then dropped";
  EXPECT_EQ(readKeyboard(), bytes_t{0xFE}) << "the third resend request counts as a key byte";
}

TEST_F(HostKeyboard, PutsTheLocalKeyboardIntoTheHostsScanSet) {
  // The keyboard starts in set 2, so with this order every pass is a real change, and the last one
  // returns to set 2.
  for (int set : {1, 3, 2}) {
    SCOPED_TRACE("set " + std::to_string(set));
    ps2HostKbdSetScanSet(m, set);
    runMs(100);
    EXPECT_EQ(ps2LocalKbd(m).scanSet, set);
    kFile* f = node(2);
    uint8_t got = 0;
    ASSERT_EQ(request(f, PS2EMU_GET_SCAN_SET, &got), 0);
    EXPECT_EQ(got, set);
    hostLines();
    // Up is tapped while A is held, so its codes, prefixed with 0xE0 in sets 1 and 2, must not
    // disturb the held key.
    ASSERT_EQ(ps2LocalKey(m, 0x04, true), 0);  // A
    ASSERT_EQ(ps2LocalKey(m, 0x52, true), 0);  // Up
    ASSERT_EQ(ps2LocalKey(m, 0x52, false), 0);
    ASSERT_EQ(ps2LocalKey(m, 0x04, false), 0);
    runMs(50);
    EXPECT_EQ(hostLines(), (std::vector<std::string>{"key down A ps2", "key down UP ps2", "key up UP ps2",
                                                     "key up A ps2"}));
  }
}

// Bytes that programs build with the keyboard library and write to the host
// keyboard node arrive at the host as the right keys, in every scan set.
TEST_F(HostKeyboard, ProgramWrittenScanCodesArriveAsKeysInEachSet) {
  mapsSetup(0);
  const struct {
    int keynum;
    uint16_t mods;
  } keys[] = {
      {31, 0}, {43, 0}, {110, 0}, {118, 0}, {64, 0}, {83, KSEQ_NUMLOCK}, {80, MOD_LSHIFT}, {95, 0}, {108, 0},
      {152, 0}, {153, 0}, {154, 0}, {124, 0}, {126, 0}, {29, 0}, {90, 0}, {100, 0}, {105, 0},
  };
  kFile* hostKbd = node(2);
  for (int set : {1, 2, 3}) {
    ps2HostKbdSetScanSet(m, set);
    runMs(100);
    // The sequences below are built for this set, so a host still in another one would decode them
    // as other keys.
    ASSERT_EQ(ps2HostScanSet(m), set);
    for (const auto& k : keys) {
      SCOPED_TRACE("set " + std::to_string(set) + " key " + std::to_string(k.keynum));
      // The expected name comes from the key table's own usage code, so the list above needs only
      // key numbers.
      const ks2knEntry_t* row = keyToKeysym(k.keynum, 0, 0, 0, 0);
      ASSERT_NE(row, nullptr);
      std::string name = hidKeyName(row->usage);
      hostLines();
      bytes_t all;
      // Press and release are joined into one write, such as 1C F0 1C for A in set 2. The exact
      // comparison below also fails if a row with modifiers makes the host see an additional key.
      for (int release : {0, 1}) {
        uint8_t bytes[KSEQ_MAX_BYTES];
        uint8_t length = 0;
        ASSERT_EQ(keynumToSequence(k.keynum, set, k.mods, release, bytes, &length), 0);
        all.insert(all.end(), bytes, bytes + length);
      }
      ASSERT_EQ(write(hostKbd, all), static_cast<ssize_t>(all.size()));
      runMs(50);
      EXPECT_EQ(hostLines(), (std::vector<std::string>{"key down " + name + " ps2", "key up " + name + " ps2"}));
    }
  }
}

// A host that lights its LED as soon as a lock key goes down sends its
// command while the key's release is on the wire; the interrupted byte goes
// out again after the host's command, and no key stays held on the host.
using HostWithLockLeds = Ps2Test;
TEST_F(HostWithLockLeds, AKeyByteTheHostsCommandInterruptedIsSentAgain) {
  kFile* hostKbd = node(2);
  // The second round has A queued behind the Caps Lock tap, so a repeated byte must go out ahead
  // of bytes already waiting. It is also the second tap, which turns the lock off again.
  for (const bytes_t& capsTap : {bytes_t{0x58, 0xF0, 0x58}, bytes_t{0x58, 0xF0, 0x58, 0x1C, 0xF0, 0x1C}}) {
    hostLines();
    size_t seen = ps2HostKbdWire(m).size();
    ASSERT_EQ(write(hostKbd, capsTap), static_cast<ssize_t>(capsTap.size()));
    runMs(200);
    std::vector<std::string> keys;
    // Only key lines are compared, so other lines the host logs meanwhile do not matter.
    for (const std::string& line : hostLines())
      if (line.rfind("key ", 0) == 0) keys.push_back(line);
    std::vector<std::string> want = {"key down CAPSLOCK ps2", "key up CAPSLOCK ps2"};
    if (capsTap.size() > 3) want.insert(want.end(), {"key down A ps2", "key up A ps2"});
    EXPECT_EQ(keys, want) << ::testing::PrintToString(bytesOf(ps2HostKbdWire(m), seen));
    EXPECT_TRUE(ps2HostKbdExchanges(m).back().ok) << "the LED command was answered";
  }
  // A Caps Lock press lost or doubled in either round would leave the light on.
  EXPECT_EQ(ps2StateText().find("host-leds 0\n") != std::string::npos, true) << "Caps Lock on, then off again";
}

}  // namespace

}  // namespace keyboard_test
