// Sync measurements and status bits across mode changes, DPMS and host power,
// and the blocking event read on "vexa/0".
#include <future>
#include <thread>
#include "fpga_fixture.h"
#include "testsupport/wait.h"

namespace timing_test {

namespace {
using namespace std::chrono_literals;
using TimingTest = FpgaTest;

uint32_t status() { return regRead32(VEXA_VIDEO0 + VIDEO_STATUS); }
// Two bits: 0 with a picture, 1 to 3 for standby, suspend and off. A host without power, or still
// starting, reads 3 as well.
uint32_t syncField() { return status() >> 26 & 3; }

TEST_F(TimingTest, ModeChangeChangesTheMeasurements) {
  struct row {
    const char* mode;
    uint16_t lines, period, vsyncWidth;
    bool hPositive, vPositive;
  };
  static const row rows[] = {
      {"1024x768@60", 806, 2068, 6, false, false},
      {"1280x1024@60", 1066, 1563, 3, true, true},
      {"800x600@72", 666, 2080, 6, true, true},
      {"720x400@70", 449, 3178, 2, false, true},
      {"1680x1050@60", 1087, 1533, 3, false, true},
  };
  // Begins in a mode the table does not hold and starts capture on it, so that the first row
  // already differs from a latched timing.
  ASSERT_EQ(fpgaSetMode(m, "640x480@60"), 0);
  ksvcAdvanceJiffies(HZ / 2);
  startCapture();
  ksvcAdvanceJiffies(2);
  for (const row& r : rows) {
    SCOPED_TRACE(r.mode);
    ASSERT_EQ(fpgaSetMode(m, r.mode), 0);
    ksvcAdvanceJiffies(2);
    EXPECT_EQ(status() & (VST_VALID | VST_UNSTABLE), VST_UNSTABLE) << "timing settles first";
    ksvcAdvanceJiffies(HZ / 2);
    // The change bit compares with the timing capture was started on, so it stays set after the
    // new signal has become valid.
    EXPECT_EQ(status() & (VST_VALID | VST_UNSTABLE | VST_TIMING_CHANGED), VST_VALID | VST_TIMING_CHANGED);
    EXPECT_EQ(syncField(), 0u);
    // The top bit carries the polarity and the rest the count: 1066 lines with positive sync read
    // 0x842A.
    EXPECT_EQ(regRead16(VEXA_VIDEO0 + VIDEO_VMEASURE), r.lines | (r.vPositive ? 0x8000 : 0));
    EXPECT_EQ(regRead16(VEXA_VIDEO0 + VIDEO_HMEASURE), r.period | (r.hPositive ? 0x8000 : 0));
    EXPECT_EQ(regRead16(VEXA_VSYNC_WIDTH), r.vsyncWidth);
    // Starting capture on the new timing latches it.
    startCapture();
    EXPECT_FALSE(status() & VST_TIMING_CHANGED);
    // Looks again after two ticks, since running capture must not raise the change bit anew for a
    // timing it has latched.
    ksvcAdvanceJiffies(2);
    EXPECT_FALSE(status() & VST_TIMING_CHANGED);
    // The mask also takes in the sync field at bits 26 and 27; of the masked bits just the top one
    // may be set.
    EXPECT_EQ(status() & 0x8E800000u, 0x80000000u) << "capture keeps running";
  }
  EXPECT_NE(fpgaSetMode(m, "1024x767@60"), 0);
}

TEST_F(TimingTest, SyncFieldFollowsDpmsAndPower) {
  struct row {
    fpgaDpms dpms;
    uint32_t sync;
  };
  // Ends with On, so that the power steps below start from a host that shows a picture.
  static const row rows[] = {
      {fpgaDpms::Standby, 1}, {fpgaDpms::Suspend, 2}, {fpgaDpms::Off, 3}, {fpgaDpms::On, 0}};
  for (const row& r : rows) {
    fpgaSetDpms(m, r.dpms);
    ksvcAdvanceJiffies(2);
    EXPECT_EQ(syncField(), r.sync);
    EXPECT_EQ((status() & VST_VALID) != 0, r.sync == 0);
  }
  fpgaPower(m, fpgaPowerAction::Off);
  ksvcAdvanceJiffies(2);
  EXPECT_EQ(syncField(), 3u);
  EXPECT_EQ(regRead16(VEXA_VIDEO0 + VIDEO_HMEASURE), 0);
  fpgaPower(m, fpgaPowerAction::On);
  // Half a second is too short for the host to start and one and a half seconds is enough; the two
  // checks bracket the start time.
  ksvcAdvanceJiffies(HZ / 2);
  EXPECT_EQ(syncField(), 3u) << "no picture while the host starts";
  ksvcAdvanceJiffies(HZ);
  EXPECT_EQ(syncField(), 0u);
  EXPECT_TRUE(status() & VST_VALID);
}

// The host's frames come on wall-clock time: when the board's timer cannot
// run for a while (the big lock held, the daemon starved), the frames of that
// time still count once it runs, and none comes before its time.
TEST_F(TimingTest, FramesFollowWallClockTimeWhenTheTickRunsLate) {
  startCapture();
  ksvcUseRealClock();
  const int refresh = fpgaMode(m).refreshHz();
  uint64_t before, lateBefore;
  unsigned long start;
  fpgaCounters after{};
  {
    // Held from before the counters are read until the sleep ends, so no tick can slip in between
    // the starting values and the delay.
    kIrqGuard noTicks;
    const fpgaCounters counted = fpgaGetCounters(m);
    before = counted.frames;
    lateBefore = counted.lateTicks;  // a loaded machine may have run a tick late already
    start = jiffies;
    std::this_thread::sleep_for(300ms);
  }
  // The condition keeps the snapshot in which it saw the late tick, so the frame count judged
  // below belongs to that same moment.
  ASSERT_TRUE(testsupport::waitFor([&] { return (after = fpgaGetCounters(m)).lateTicks > lateBefore; }, 10))
      << "the tick after the lock was held counts as late";
  // Read after the snapshot, so the span is never shorter than the time in which the frames were
  // counted.
  unsigned long end = jiffies;
  // At 60 Hz this is 30 * 60 / 100 = 18 frames. The checks allow one frame either way, because the
  // span need not start or end on a frame boundary.
  const uint64_t held = 30 * static_cast<uint64_t>(refresh) / HZ;  // frames of the 300 ms the lock was held
  EXPECT_GE(after.frames - before, held - 1) << "frames of the held time are lost";
  EXPECT_LE(after.frames - before, (end - start) * refresh / HZ + 1) << "frames came before their time";
  ksvcUseVirtualClock();
}

struct EventReadTest : FpgaTest {
  kFile* f = nullptr;
  void SetUp() override {
    FpgaTest::SetUp();
    ASSERT_EQ(kFileOpen("vexa/0", O_RDWR, &f), 0);
  }
  void TearDown() override {
    if (f) kFileRelease(f);
    FpgaTest::TearDown();
  }
  // A blocking read on its own thread and task, as a FUSE request would run.
  struct pendingRead {
    // A task of its own lets the test see when the read sleeps and send it a signal. It is
    // declared before result, so it is destroyed after it, and destroying result waits for the
    // thread that uses the task.
    kTask task{getpid(), getuid()};
    std::future<ssize_t> result;
    uint16_t data = 0;
  };
  std::unique_ptr<pendingRead> startRead() {
    auto r = std::make_unique<pendingRead>();
    // The thread keeps this raw pointer; it stays valid when the unique_ptr is handed to the
    // caller, because the object itself does not move.
    pendingRead* p = r.get();
    p->result = std::async(std::launch::async, [this, p] {
      kCurrentScope scope(&p->task);
      return f->f_op->read(f, reinterpret_cast<char*>(&p->data), 2, &f->f_pos);
    });
    // Without this wait a tick or an event could come before the read blocks. The result is not
    // checked here, so callers assert asleep themselves.
    testsupport::waitFor([&]() -> bool { return p->task.asleep; }, 2);
    return r;
  }
};

TEST_F(EventReadTest, BlockingReadTimesOutWithoutEventsAndWakesOnAChange) {
  settle();
  frames(2);
  // Consume events raised so far.
  f->f_flags |= O_NONBLOCK;
  uint16_t scratch;
  // Nonblocking mode ends this loop: once no event is left the read returns an error instead of 2.
  while (f->f_op->read(f, reinterpret_cast<char*>(&scratch), 2, &f->f_pos) == 2) {
  }
  // startRead() uses the same file, so the flag must go or its read would return at once instead
  // of sleeping.
  f->f_flags &= ~O_NONBLOCK;

  auto idle = startRead();
  ASSERT_TRUE(idle->task.asleep);
  // Stops one tick short of the one-second timeout; the 50 ms of real time below give a read that
  // ended too early the chance to show it.
  ksvcAdvanceJiffies(HZ - 1);
  EXPECT_EQ(idle->result.wait_for(50ms), std::future_status::timeout);
  ksvcAdvanceJiffies(1);
  ASSERT_EQ(idle->result.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(idle->result.get(), -ETIMEDOUT);

  auto woken = startRead();
  ASSERT_TRUE(woken->task.asleep);
  fpgaHostFillRect(m, 10, 10, 1, 1, 0xFFFFFF);
  frames(1);
  ASSERT_EQ(woken->result.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(woken->result.get(), 2);
  // The event word is the upper half of the status register, so the status bit moves down by 16 to
  // match. Reading it takes no tile, as the drain below still finds one.
  EXPECT_TRUE(woken->data & (VST_FIFO_NOT_EMPTY >> 16)) << "the event word shows the queued tile";
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(EventReadTest, SignalEndsTheReadAndPollReportsEvents) {
  settle();
  f->f_flags |= O_NONBLOCK;
  uint16_t scratch;
  while (f->f_op->read(f, reinterpret_cast<char*>(&scratch), 2, &f->f_pos) == 2) {
  }
  EXPECT_EQ(f->f_op->read(f, reinterpret_cast<char*>(&scratch), 2, &f->f_pos), -EAGAIN);
  EXPECT_EQ(f->f_op->poll(f, nullptr), 0u);
  f->f_flags &= ~O_NONBLOCK;

  auto r = startRead();
  kSignalTask(&r->task);
  ASSERT_EQ(r->result.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(r->result.get(), -ERESTARTSYS);

  // A poller is notified through its callback entry when the video block raises an event.
  struct pollCtx {
    wait_queue_t entry;
    int notified = 0;
  } ctx;
  poll_table pt;
  pt.ctx = &ctx;
  // Stands in for the kernel's poll queueing: the driver passes its wait queue here, and the entry
  // added calls back instead of waking a task. The lambdas cannot capture, so ctx travels through
  // the table.
  pt.qproc = [](kFile*, wait_queue_head_t* q, poll_table* table) {
    auto* c = static_cast<pollCtx*>(table->ctx);
    init_waitqueue_func_entry(&c->entry, [](wait_queue_t*, void* p) { static_cast<pollCtx*>(p)->notified++; }, c);
    add_wait_queue(q, &c->entry);
  };
  EXPECT_EQ(f->f_op->poll(f, &pt), 0u);
  fpgaHostFillRect(m, 10, 10, 1, 1, 0x00FF00);
  frames(1);
  EXPECT_GE(ctx.notified, 1);
  // With a null table poll just reports the state and registers no second entry.
  EXPECT_EQ(f->f_op->poll(f, nullptr), static_cast<unsigned>(POLLIN | POLLRDNORM));
  // The entry lives on this stack frame, so it must leave the queue before ctx goes out of scope.
  remove_wait_queue(nullptr, &ctx.entry);
  ASSERT_EQ(f->f_op->read(f, reinterpret_cast<char*>(&scratch), 2, &f->f_pos), 2);

  // A bad buffer is EFAULT, a short one EINVAL.
  fpgaHostFillRect(m, 10, 10, 1, 1, 0x0000FF);
  // Raises an event first, because the file is blocking again and a read with nothing pending
  // would sleep.
  frames(1);
  EXPECT_EQ(f->f_op->read(f, reinterpret_cast<char*>(8), 2, &f->f_pos), -EFAULT);
  EXPECT_EQ(f->f_op->read(f, reinterpret_cast<char*>(&scratch), 1, &f->f_pos), -EINVAL);
}
}  // namespace

}  // namespace timing_test
