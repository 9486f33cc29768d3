// The local-console pipe as the local console sees it: every message's bytes
// at their offsets, sends to a listening socket, a console that is not there
// or goes away, and the lockout and ask-for-control requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boardio_sim.h"
#include "common/log.h"
#include "common/sessions.h"
#include "console_end.h"
#include "indev/indev.h"
#include "indev/lcpipe.h"

namespace {
using indevtest::bytesOf;
using indevtest::consoleEnd;
using indevtest::messageBytes;

// Shared ground for these tests: the event loop is set up first, and each test ends by closing
// localconPipe and detaching the sessions. The temporary root is a member, so it exists before
// SetUp and is removed only after TearDown.
class LocalconPipe : public ::testing::Test {
 protected:
  void SetUp() override { muxSetup(); }
  void TearDown() override {
    // localconPipe outlives the fixture object. A link left open here would carry over into the
    // next test, and the send without a console counts on starting with none.
    simpipeClose(&localconPipe);
    usesDetach();
  }
  hwtest::TempRoot root;
};

// A consistent 1024 x 768 mode: 65000 kHz over 1344 x 806 gives about 60 Hz. The nine plain
// numbers all differ, so two swapped fields would show in the byte comparison.
vmode_t xga() {
  vmode_t m{};
  m.clock = 65000;
  m.htotal = 1344;
  m.vtotal = 806;
  m.refresh = 60;
  m.width = 1024;
  m.height = 768;
  m.xOffset = 296;
  m.yOffset = 29;
  m.speedMode = 1;
  m.flags = VMODE_HSYNC_NEG | VMODE_VSYNC_NEG;
  return m;
}

// Lays out the expected bytes by hand instead of through localconVideoMode, so the two check each
// other. Ten 32-bit words run from offset 4 to 43 (the last, flags, at 4 + 4 * 9 = 40) and the
// status follows at 44.
messageBytes videoBytes(const vmode_t& m, int32_t status) {
  messageBytes b(LOCALCON_MSG_VIDEO_MODE);
  const int32_t words[10] = {m.clock, m.htotal, m.vtotal, m.refresh, m.width,
                             m.height, m.xOffset, m.yOffset, m.speedMode, static_cast<int32_t>(m.flags)};
  for (int i = 0; i < 10; ++i) b.put<int32_t>(4 + 4 * i, words[i]);
  b.put<int32_t>(44, status);
  return b;
}

TEST_F(LocalconPipe, EveryMessageArrivesWithItsFieldsAtTheirOffsets) {
  struct row {
    const char* name;
    localconMsg_t msg;
    messageBytes expected;
  };
  // Rows put only the fields that are not zero, which is why "lockout off" leaves out offset 4. A
  // session of -1 stands for none, and the lightpen coordinates have two different bytes each, so
  // a swapped byte order would fail.
  const row rows[] = {
      {"hello", localconHello(), messageBytes(0)},
      {"lockout on, no session", localconLockout(1, -1),
       messageBytes(2).put<uint8_t>(4, 1).put<int32_t>(8, -1)},
      {"lockout off, session 5", localconLockout(0, 5), messageBytes(2).put<int32_t>(8, 5)},
      {"video mode", localconVideoMode(xga(), 0), videoBytes(xga(), 0)},
      {"video mode, signal lost", localconVideoMode(xga(), 3), videoBytes(xga(), 3)},
      {"lightpen", localconLightpen(0x0312, 0x0257, 1),
       messageBytes(6).put<uint16_t>(4, 0x0312).put<uint16_t>(6, 0x0257).put<uint8_t>(12, 1)},
      {"ask for control", localconAskForControl(63), messageBytes(7).put<int32_t>(4, 63)},
  };
  consoleEnd console;
  ASSERT_TRUE(console.listening());
  // Each message is checked twice, as built and as received. Reading it back before the next send
  // keeps one row's bytes from being taken for another's.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(bytesOf(r.msg), r.expected.bytes());
    ASSERT_EQ(localconSend(r.msg), 0);
    EXPECT_EQ(console.readMessage(), r.expected.bytes());
  }
}

TEST_F(LocalconPipe, SendFailsWithoutConsoleAndConnectsOnceItListens) {
  EXPECT_NE(localconSend(localconHello()), 0);
  // The failed attempt must leave the descriptor at -1, so that the next send connects anew.
  EXPECT_EQ(localconPipe.fd, -1);
  consoleEnd console;
  ASSERT_EQ(localconSend(localconAskForControl(2)), 0);
  EXPECT_EQ(console.readMessage(), messageBytes(7).put<int32_t>(4, 2).bytes());
}

TEST_F(LocalconPipe, ConsoleThatWentAwayIsReachedAgainByTheNextSend) {
  consoleEnd console;
  ASSERT_EQ(localconSend(localconHello()), 0);
  ASSERT_EQ(console.readMessage(), messageBytes(0).bytes());
  console.dropClient();

  // The console must first have accepted a link for there to be one to break. This send fails on
  // it, and its message is lost.
  EXPECT_NE(localconSend(localconLockout(1, 4)), 0) << "the broken link is noticed";
  ASSERT_EQ(localconSend(localconLockout(0, 4)), 0) << "and the next send connects afresh";
  ASSERT_TRUE(console.accept());
  // Only the second lockout arrives: the lost one, with on = 1, is not replayed over the new
  // connection.
  EXPECT_EQ(console.readMessage(), messageBytes(2).put<int32_t>(8, 4).bytes());
}

// The caller hands over a session slot, or null for none; the message carries the slot's index,
// here 17, or -1 for null. localLockout follows each successful send.
TEST_F(LocalconPipe, LockoutCarriesTheControllingSessionsIndex) {
  consoleEnd console;
  indevState_t state{};
  const session_t* slot = usesGetFromIndex(17);
  ASSERT_NE(slot, nullptr);

  ASSERT_EQ(indevLocalLockout(&state, 1, slot), 0);
  EXPECT_EQ(state.localLockout, 1);
  EXPECT_EQ(console.readMessage(), messageBytes(2).put<uint8_t>(4, 1).put<int32_t>(8, 17).bytes());

  ASSERT_EQ(indevLocalLockout(&state, 0, nullptr), 0);
  EXPECT_EQ(state.localLockout, 0);
  EXPECT_EQ(console.readMessage(), messageBytes(2).put<int32_t>(8, -1).bytes());
}

// A lockout change that a broken link lost is not recorded as sent: the
// server's next check sees the difference and sends it again.
TEST_F(LocalconPipe, ALockoutTheConsoleNeverGotIsNotRecordedAsSent) {
  consoleEnd console;
  indevState_t state{};
  const session_t* slot = usesGetFromIndex(17);
  ASSERT_NE(slot, nullptr);
  ASSERT_EQ(indevLocalLockout(&state, 1, slot), 0);
  ASSERT_EQ(console.readMessage(), messageBytes(2).put<uint8_t>(4, 1).put<int32_t>(8, 17).bytes());
  console.dropClient();

  EXPECT_NE(indevLocalLockout(&state, 0, nullptr), 0) << "the broken link is noticed";
  EXPECT_EQ(state.localLockout, 1) << "the console still shows the lock-out";
  // The same call is simply repeated. It has to send again rather than treat the change as done,
  // and this time it connects afresh.
  ASSERT_EQ(indevLocalLockout(&state, 0, nullptr), 0);
  ASSERT_TRUE(console.accept());
  EXPECT_EQ(console.readMessage(), messageBytes(2).put<int32_t>(8, -1).bytes());
  EXPECT_EQ(state.localLockout, 0);
}

// With nobody listening both tries fail, which gives -1 and one error in the log. With a link that
// has broken, the second try reconnects, so the call succeeds and logs nothing.
TEST_F(LocalconPipe, AskForControlIsTriedTwiceThenLogged) {
  indevState_t state{};
  const session_t* slot = usesGetFromIndex(9);
  ASSERT_NE(slot, nullptr);
  {
    // This capture sits in its own block so that it ends before the second one starts, which must
    // see no lines at all.
    hwtest::LogCapture log;
    EXPECT_EQ(indevAskForControl(&state, slot), -1);
    EXPECT_TRUE(log.has(LOG_PRIO_LOCAL0_ERR, "Unable to send req for control to OSD?!"));
  }

  // A link that broke since the last send costs the first try only.
  consoleEnd console;
  ASSERT_EQ(localconSend(localconHello()), 0);
  ASSERT_EQ(console.readMessage(), messageBytes(0).bytes());
  console.dropClient();
  hwtest::LogCapture log;
  EXPECT_EQ(indevAskForControl(&state, slot), 0);
  ASSERT_TRUE(console.accept());
  EXPECT_EQ(console.readMessage(), messageBytes(7).put<int32_t>(4, 9).bytes());
  EXPECT_TRUE(log.lines().empty());
}

// Unlike the lockout, where null means no session, a request for control without a session ends
// the process. EXPECT_DEATH makes the call in a child process and looks for "uses" in its error
// output.
TEST_F(LocalconPipe, AskForControlNeedsASession) {
  indevState_t state{};
  EXPECT_DEATH(indevAskForControl(&state, nullptr), "uses");
}

}  // namespace
