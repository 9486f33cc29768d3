// The event loop on the virtual clock: timer order, re-arming, periods,
// deletion from inside handlers, and level-triggered descriptor dispatch.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <memory>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/mux.h"
#include "testsupport/logcapture.h"

namespace {

// Recorded run times are absolute, so expectations add this start: a timer of 60 ms runs at 1060.
constexpr int64_t START_MS = 1000;

class Mux : public ::testing::Test {
 protected:
  void SetUp() override {
    clockUseVirtual(START_MS);
    muxSetup();
  }
  void TearDown() override {
    // Timers and descriptors left registered point at locals of the test that has just ended, so
    // they are dropped before another test can run the loop.
    muxSetup();
    clockUseReal();
  }
  // Advances the virtual clock 1 ms at a time, one loop pass each.
  static void runFor(int ms) {
    // Small steps make a handler see its exact due time on the clock. One big step would run the
    // overdue timers late, all with the same time.
    for (int i = 0; i < ms; ++i) {
      clockAdvanceMs(1);
      muxRunOnce(0);
    }
  }
};

// A timer's record of when it ran, shared by several tests.
struct Run {
  std::string name;
  int64_t atMs;
};
// Handlers receive just a pointer, so they report through this shared list. A test that reads it
// clears it first.
std::vector<Run> runs;

struct Named {
  std::string name;
};

// The argument is read when the timer runs, not when it is armed, so the Named must outlive the
// timer. The name itself is copied into the record.
void recordRun(void* arg) { runs.push_back({static_cast<Named*>(arg)->name, clockNowMs()}); }

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const auto& r : runs) out.push_back(r.name);
  return out;
}

}  // namespace

TEST_F(Mux, TimersRunByDueTimeThenArmingOrder) {
  runs.clear();
  Named a{"a50"}, b{"b20"}, c{"c50"}, d{"d20"}, e{"e60"};
  // The second argument picks the kind: 1 runs once, 0 repeats with the delay as its period.
  muxTimer(50, 1, recordRun, &a);
  muxTimer(20, 1, recordRun, &b);
  muxTimer(50, 1, recordRun, &c);
  muxTimer(20, 1, recordRun, &d);
  muxTimer(60, 1, recordRun, &e);

  clockAdvanceMs(19);
  muxRunOnce(0);
  EXPECT_TRUE(runs.empty()) << "nothing is due before 20 ms";

  clockAdvanceMs(31);  // now 50 ms after arming: four timers are due at once
  muxRunOnce(0);
  EXPECT_EQ(names(), (std::vector<std::string>{"b20", "d20", "a50", "c50"}));
  runFor(100);
  EXPECT_EQ(names(), (std::vector<std::string>{"b20", "d20", "a50", "c50", "e60"}));
  EXPECT_EQ(runs.back().atMs, START_MS + 60);
}

namespace {
int reArmsLeft;
std::vector<int64_t> reArmTimes;
void reArming(void*) {
  reArmTimes.push_back(clockNowMs());
  // With reArmsLeft at 3 the count goes 2, 1, 0, so the third run arms nothing and the chain ends.
  if (--reArmsLeft > 0) muxTimer(100, 1, reArming, nullptr);
}
void reArmingAtOnce(void*) {
  reArmTimes.push_back(clockNowMs());
  muxTimer(0, 1, reArmingAtOnce, nullptr);
}
}  // namespace

TEST_F(Mux, OneShotTimerReArmsItselfFromItsHandler) {
  reArmsLeft = 3;
  reArmTimes.clear();
  muxTimer(100, 1, reArming, nullptr);
  runFor(1000);
  EXPECT_EQ(reArmTimes, (std::vector<int64_t>{START_MS + 100, START_MS + 200, START_MS + 300}));
  EXPECT_EQ(muxGetCurTimeout(), MUX_NO_TIMER_MS) << "a one-shot timer that did not re-arm is gone";
}

TEST_F(Mux, ZeroDelayReArmWaitsForTheNextPass) {
  reArmTimes.clear();
  muxTimer(0, 1, reArmingAtOnce, nullptr);
  // muxRunOnce returns the number of handlers it ran. The virtual clock stands still here, so the
  // re-armed timer is due at once, yet it must wait for the next pass or this pass would not end.
  EXPECT_EQ(muxRunOnce(0), 1);
  EXPECT_EQ(muxRunOnce(0), 1);
  EXPECT_EQ(reArmTimes.size(), 2u);
  muxTimerDel(1, reArmingAtOnce, nullptr);
  EXPECT_EQ(muxRunOnce(0), 0);
}

TEST_F(Mux, PeriodicTimersKeepTheirPeriodWithoutDrift) {
  struct Case {
    int periodMs;
    size_t runsIn1000Ms;
  };
  // The expected count is 1000 / period rounded down: 1000 / 30 gives 33, 1000 / 7 gives 142, and
  // 1001 does not come due.
  for (const Case& c : {Case{100, 10}, Case{30, 33}, Case{7, 142}, Case{1000, 1}, Case{1001, 0}}) {
    SCOPED_TRACE("period " + std::to_string(c.periodMs));
    // Drops the previous case's timer, whose argument went out of scope with that round of the
    // loop.
    muxSetup();
    runs.clear();
    Named p{"p"};
    // The clock is not reset between cases, so due times count from here and not from START_MS.
    const int64_t armedAt = clockNowMs();
    muxTimer(c.periodMs, 0, recordRun, &p);
    runFor(1000);
    ASSERT_EQ(runs.size(), c.runsIn1000Ms);
    for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].atMs, armedAt + int64_t(i + 1) * c.periodMs);
  }
}

TEST_F(Mux, PeriodicTimerServedLateDoesNotDrift) {
  runs.clear();
  Named p{"p"};
  muxTimer(100, 0, recordRun, &p);
  // The 143 passes cover 1001 ms. The run due at 100 is served at 105, the one due at 200 at 203,
  // and the tenth, due at 1000, at 1001. Counting the next period from the late run would move the
  // second one to 210.
  for (int elapsed = 0; elapsed + 7 <= 1001; elapsed += 7) {  // the loop comes by every 7 ms
    clockAdvanceMs(7);
    muxRunOnce(0);
  }
  ASSERT_EQ(runs.size(), 10u);
  for (size_t i = 0; i < runs.size(); ++i) {
    const int64_t due = START_MS + int64_t(i + 1) * 100;
    EXPECT_GE(runs[i].atMs, due);
    EXPECT_LT(runs[i].atMs, due + 7) << "run " << i << " drifted";
  }
}

TEST_F(Mux, PeriodicTimerAfterAStallRunsOnceAndKeepsItsPhase) {
  runs.clear();
  Named p{"p"};
  muxTimer(100, 0, recordRun, &p);
  // Runs were due at 100, 200 and 300. One run stands for the three, and the next is due at 400,
  // which is 50 ms away.
  clockAdvanceMs(350);  // three periods due; the loop was busy
  EXPECT_EQ(muxRunOnce(0), 1);
  EXPECT_EQ(muxRunOnce(0), 0) << "missed periods are not replayed in a burst";
  EXPECT_EQ(muxGetCurTimeout(), 50) << "next run stays on the 100 ms grid";
  runFor(50);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].atMs, START_MS + 400);
}

namespace {
int selfDeleteRuns;
void deletesItselfOnThirdRun(void* arg) {
  // The timer deletes its own entry while the loop is still running it, so the loop must not arm
  // it again once the handler returns.
  if (++selfDeleteRuns == 3) muxTimerDel(0, deletesItselfOnThirdRun, arg);
}
// Deletion matches on the argument's address, so the handler and the test have to share this one
// object.
Named victim{"victim"};
void deletesVictim(void*) { muxTimerDel(1, recordRun, &victim); }
}  // namespace

TEST_F(Mux, TimerDelFromInsideItsOwnHandler) {
  selfDeleteRuns = 0;
  muxTimer(10, 0, deletesItselfOnThirdRun, nullptr);
  runFor(1000);
  EXPECT_EQ(selfDeleteRuns, 3);
  EXPECT_EQ(muxGetCurTimeout(), MUX_NO_TIMER_MS);
}

TEST_F(Mux, TimerDelFromAnEarlierHandlerOfTheSamePass) {
  runs.clear();
  // Both are due at the same time and run in arming order, so the deleting timer has to be armed
  // first.
  muxTimer(10, 1, deletesVictim, nullptr);
  muxTimer(10, 1, recordRun, &victim);
  runFor(100);
  EXPECT_TRUE(runs.empty()) << "a timer deleted by an earlier handler of the pass must not run";
}

TEST_F(Mux, TimerDelRemovesOnlyTheMatchingArgumentAndKind) {
  runs.clear();
  Named a{"a"}, b{"b"}, c{"c"};
  muxTimer(100, 0, recordRun, &a);
  muxTimer(100, 0, recordRun, &b);
  muxTimer(100, 0, recordRun, &c);
  muxTimer(100, 1, recordRun, &b);  // a one-shot with the same handler and argument
  muxTimerDel(0, recordRun, &b);
  runFor(200);
  // At 100 ms a and c run, then the one-shot b, which was armed last. At 200 ms just the periodic
  // a and c are left.
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "c", "b", "a", "c"}));
}

TEST_F(Mux, CurTimeoutCountsDownAndNeverGoesNegative) {
  EXPECT_EQ(muxGetCurTimeout(), MUX_NO_TIMER_MS);
  Named t{"t"};
  muxTimer(250, 1, recordRun, &t);
  muxTimer(900, 0, recordRun, &t);
  EXPECT_EQ(muxGetCurTimeout(), 250);
  clockAdvanceMs(100);
  EXPECT_EQ(muxGetCurTimeout(), 150);
  // The nearest timer is now 4850 ms overdue. The result stops at 0, since poll takes a negative
  // timeout as waiting without limit.
  clockAdvanceMs(5000);  // overdue, not yet run
  EXPECT_EQ(muxGetCurTimeout(), 0);
}

TEST_F(Mux, TimersOperateReportsLateness) {
  runs.clear();
  Named t{"t"};
  int64_t mark = clockNowMs();
  muxTimer(10, 1, recordRun, &t);
  clockAdvanceMs(15);
  // The results here fit the larger of two delays: the time since the mark and how late a timer
  // ran. This call compares 15 with 5, the next one 5 with 240.
  EXPECT_EQ(muxTimersOperate(&mark), 15) << "back after 15 ms: on time";
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_EQ(mark, clockNowMs()) << "the mark moves to the time of the call";

  muxTimer(10, 1, recordRun, &t);
  clockAdvanceMs(250);
  int64_t recentMark = clockNowMs() - 5;
  EXPECT_EQ(muxTimersOperate(&recentMark), 240) << "the timer ran 240 ms after it was due";
  EXPECT_EQ(runs.size(), 2u);

  mark = clockNowMs();
  clockAdvanceMs(130);  // no timer at all, but the caller took 130 ms to come back
  EXPECT_EQ(muxTimersOperate(&mark), 130);
  // The call before moved the mark to the present, so no time has passed.
  EXPECT_EQ(muxTimersOperate(&mark), 0);
}

// ---- descriptors ----

namespace {
struct PipeReader {
  std::string got;
  int calls = 0;
  bool sawEof = false;
};

// Reads one byte per call, so remaining input must bring it back.
void readOneByte(int fd, void* arg) {
  auto* r = static_cast<PipeReader*>(arg);
  ++r->calls;
  char c;
  const ssize_t n = read(fd, &c, 1);
  if (n == 1) {
    r->got += c;
  } else if (n == 0) {
    r->sawEof = true;
    // End of file keeps a descriptor readable, so without the removal the handler would be called
    // again on each later pass.
    muxRemoveFd(fd);
  }
}

void countCall(int, void* arg) { ++static_cast<PipeReader*>(arg)->calls; }

// A test that closes an end itself stores -1 in its place. Closing the same number twice could hit
// an unrelated descriptor that was given that number in between.
struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  void closeWriter() {
    close(fds[1]);
    fds[1] = -1;
  }
};
}  // namespace

TEST_F(Mux, DescriptorHandlerRunsWhileInputRemainsThenSeesEndOfFile) {
  Pipe p;
  PipeReader r;
  ASSERT_EQ(muxRegisterFd(p.fds[0], readOneByte, &r), 0);
  EXPECT_TRUE(fcntl(p.fds[0], F_GETFL) & O_NONBLOCK);

  EXPECT_EQ(muxRunOnce(0), 0) << "no input, no call";
  ASSERT_EQ(write(p.fds[1], "abc", 3), 3);
  p.closeWriter();
  // More passes than the four that have work, so a handler still registered after end of file
  // would show up as extra calls.
  for (int i = 0; i < 10; ++i) muxRunOnce(0);
  EXPECT_EQ(r.got, "abc");
  EXPECT_TRUE(r.sawEof);
  EXPECT_EQ(r.calls, 4) << "three bytes, one end of file, then removed from inside the handler";
}

TEST_F(Mux, RegisteringAgainReplacesTheHandler) {
  Pipe p;
  PipeReader first, second;
  muxRegisterFd(p.fds[0], countCall, &first);
  muxRegisterFd(p.fds[0], readOneByte, &second);
  ASSERT_EQ(write(p.fds[1], "x", 1), 1);
  muxRunOnce(0);
  EXPECT_EQ(first.calls, 0);
  EXPECT_EQ(second.got, "x");
}

namespace {
struct Remover {
  int otherFd;
  int calls = 0;
};
void removesOther(int, void* arg) {
  auto* r = static_cast<Remover*>(arg);
  ++r->calls;
  muxRemoveFd(r->otherFd);
}
}  // namespace

TEST_F(Mux, DescriptorRemovedByAnEarlierHandlerOfThePassIsNotCalled) {
  Pipe p1, p2;
  // Each handler removes the other's descriptor, so the test holds whichever is served first:
  // exactly one of the two may run.
  Remover first{p2.fds[0]}, second{p1.fds[0]};
  muxRegisterFd(p1.fds[0], removesOther, &first);
  muxRegisterFd(p2.fds[0], removesOther, &second);
  ASSERT_EQ(write(p1.fds[1], "x", 1), 1);
  ASSERT_EQ(write(p2.fds[1], "x", 1), 1);
  muxRunOnce(0);
  EXPECT_EQ(first.calls + second.calls, 1);
}

TEST_F(Mux, ClosedDescriptorsAreForgotten) {
  auto log = std::make_unique<testsupport::LogCapture>();
  {
    Pipe p;
    PipeReader r;
    muxRegisterFd(p.fds[0], countCall, &r);
    close(p.fds[0]);
    muxRemoveFd(p.fds[0]);  // removal after close
    p.fds[0] = -1;
    EXPECT_EQ(muxRunOnce(0), 0);
    EXPECT_EQ(r.calls, 0);
  }
  {
    Pipe p;
    PipeReader r;
    muxRegisterFd(p.fds[0], countCall, &r);
    close(p.fds[0]);  // closed and never removed: must not spin or fail the loop
    p.fds[0] = -1;
    EXPECT_EQ(muxRunOnce(0), 0);
    EXPECT_EQ(muxRunOnce(0), 0);
    EXPECT_EQ(r.calls, 0);
    // The capture spans both blocks, so they may log one line together; a notice repeated on each
    // pass would raise the count.
    EXPECT_EQ(log->lines().size(), 1u);
  }
  log.reset();
  EXPECT_EQ(muxRegisterFd(-1, countCall, nullptr), -1);
}

TEST_F(Mux, RealClockWaitEndsWhenATimerIsDue) {
  clockUseReal();
  // SetUp prepared the loop under the virtual clock, so it is set up again after the switch.
  muxSetup();
  runs.clear();
  Named t{"t"};
  muxTimer(30, 1, recordRun, &t);
  // A pass may end before the timer is due, so the loop below repeats it, and stops repeating once
  // 2 s have gone by.
  const int64_t before = clockNowMs();
  while (runs.empty() && clockNowMs() - before < 2000) muxRunOnce(5000);
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_GE(runs[0].atMs - before, 30);
  EXPECT_LT(runs[0].atMs - before, 1000) << "the wait must be cut short by the timer";
}
