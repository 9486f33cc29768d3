// The driver's requests on "vexa/0" and "vexa/1", its inter-module symbols and
// the PS/2 interrupt hook, called as the FUSE layer would call them.
#include <csignal>
#include <future>
#include <thread>
#include "fpga_fixture.h"
#include "testsupport/wait.h"

namespace {
using namespace std::chrono_literals;

// Opens both nodes after the base fixture is up and releases them before it goes down. A test may
// release a file itself if it then nulls the pointer, as TearDown skips null files.
struct RequestTest : FpgaTest {
  kFile* video = nullptr;
  kFile* console = nullptr;
  void SetUp() override {
    FpgaTest::SetUp();
    ASSERT_EQ(kFileOpen("vexa/0", O_RDWR, &video), 0);
    ASSERT_EQ(kFileOpen("vexa/1", O_RDWR, &console), 0);
  }
  void TearDown() override {
    if (video) kFileRelease(video);
    if (console) kFileRelease(console);
    FpgaTest::TearDown();
  }
  // A request with a record: the record lives in a daemon-side buffer, as the
  // FUSE layer passes it.
  template <class T>
  int call(kFile* f, unsigned cmd, T* record) {
    // The scope lasts for this one request and covers just the record. Where the record is itself
    // a pointer, as for VEXA_LOAD_FPGA, the memory it points to is not part of it.
    kUserBufferScope scope(record, sizeof *record);
    return f->f_op->ioctl(f, cmd, reinterpret_cast<unsigned long>(record));
  }
  // The value travels in the argument itself, not behind an address, so no buffer scope is needed.
  int bare(kFile* f, unsigned cmd, int value) { return f->f_op->ioctl(f, cmd, static_cast<unsigned long>(value)); }
  // Runs a request that takes time on its own thread while virtual time passes.
  int timed(unsigned cmd, int value, unsigned long ticks) {
    // The lambda captures the parameters by reference, which holds because the result is collected
    // before this method returns.
    auto r = std::async(std::launch::async, [&] { return bare(video, cmd, value); });
    // ticks is an upper limit: the loop stops once the request is done, so the jiffies that passed
    // tell the caller roughly how long the request took.
    for (unsigned long i = 0; i < ticks && r.wait_for(0ms) != std::future_status::ready; i++) {
      // Paces the virtual clock: the request's thread runs between two ticks.
      std::this_thread::sleep_for(200us);
      ksvcAdvanceJiffies(1);
    }
    EXPECT_EQ(r.wait_for(2s), std::future_status::ready);
    return r.get();
  }
};

// The values follow the Linux ioctl layout: direction in the top two bits, then the record size,
// the type 0x7a ('z') and the number. 0x40087a36 is direction 1, size 8, number 0x36; the 8 is a
// pointer's size on a 64-bit machine, so these values hold for such a build.
TEST_F(RequestTest, RequestCodesAreThisMachinesMacroValues) {
  EXPECT_EQ(VEXA_ARM_IRQ, 0x7a00u);
  EXPECT_EQ(VEXA_SET_VIDEO_FLAG, 0x40047a0bu);
  EXPECT_EQ(VEXA_GET_HW_INFO, 0xc0047a35u);
  EXPECT_EQ(VEXA_GET_POWER_IN, 0x80017a3bu);
  EXPECT_EQ(VEXA_LOAD_FPGA, 0x40087a36u);
  EXPECT_EQ(VEXA_SETUP_WATCH, 0x80047a38u);
}

TEST_F(RequestTest, HardwareInfoAnswersEveryIndex) {
  fpgaHwFacts facts;
  facts.fpgaVersion = 29;
  facts.serial = 0x4242;
  facts.uidLow24 = 0x1ABCDEF;  // only 24 bits are reported
  fpgaSetHwFacts(m, facts);
  struct row {
    int index, value;
  };
  // Fields the test leaves alone are compared with the defaults in facts, not with literals. For
  // index 4, 0x1ABCDEF loses its top bit and reads 0xABCDEF.
  const row rows[] = {{0, 29}, {1, facts.pciDev}, {2, facts.cpld}, {3, 0x4242}, {4, 0xABCDEF},
                      {5, facts.uidHigh24}, {6, 1}, {7, 1}};
  for (const row& r : rows) {
    // The record carries the index in and the answer out, so every row needs a fresh copy.
    int v = r.index;
    EXPECT_EQ(call(video, VEXA_GET_HW_INFO, &v), 0) << r.index;
    EXPECT_EQ(v, r.value) << r.index;
  }
  int bad = 8;
  EXPECT_EQ(call(video, VEXA_GET_HW_INFO, &bad), -EINVAL);
  // Goes past call() on purpose: no buffer scope covers address 16, so the driver has to refuse
  // it.
  EXPECT_EQ(video->f_op->ioctl(video, VEXA_GET_HW_INFO, 16), -EFAULT) << "a bad record address";
  int defaultVersion = 0;
  fpgaSetHwFacts(m, fpgaHwFacts{});
  ASSERT_EQ(call(video, VEXA_GET_HW_INFO, &defaultVersion), 0);
  EXPECT_GE(defaultVersion, 28);
}

TEST_F(RequestTest, SimpleRequestsOfTheVideoNode) {
  EXPECT_EQ(bare(video, VEXA_ARM_IRQ, 0), 0);
  int flag = 1;
  EXPECT_EQ(call(video, VEXA_SET_VIDEO_FLAG, &flag), 0);
  // The newline in the search text keeps a value such as 10 from passing as 1.
  EXPECT_NE(fpgaStateText(m).find("videoflag 1\n"), std::string::npos);
  EXPECT_EQ(bare(video, VEXA_TEST_ATX, 0), 0);
  ASSERT_EQ(fpgaInjectFault(m, "atx", true), 0);
  EXPECT_EQ(bare(video, VEXA_TEST_ATX, 0), -EIO);
  EXPECT_EQ(bare(video, _IO('z', 0x7f), 0), -ENOTTY);
  EXPECT_EQ(bare(console, VEXA_TEST_ATX, 0), -ENOTTY) << "console requests only on node 1";
  int overlay = 1;
  EXPECT_EQ(call(video, VEXA_SET_OVERLAY, &overlay), -ENOTTY);
}

TEST_F(RequestTest, PowerRequestsDriveTheHostAndItsSense) {
  uint8_t in = 0;
  ASSERT_EQ(call(video, VEXA_GET_POWER_IN, &in), 0);
  EXPECT_EQ(in, POWER_IN_RUNNING | POWER_IN_STANDBY);

  // Switching off takes virtual time, so the request needs timed(), with up to ten seconds of
  // ticks to finish in.
  EXPECT_EQ(timed(VEXA_POWER_OFF, 0, 10 * HZ), 0);
  EXPECT_FALSE(fpgaHostOn(m));
  ASSERT_EQ(call(video, VEXA_GET_POWER_IN, &in), 0);
  EXPECT_EQ(in, POWER_IN_STANDBY);
  // Called on the test's own thread, where nobody advances the clock: a request that waited for
  // ticks here would never return.
  EXPECT_EQ(bare(video, VEXA_POWER_OFF, 0), 0) << "already off: nothing to do";

  EXPECT_EQ(timed(VEXA_POWER_ON, 0, HZ), 0);
  EXPECT_TRUE(fpgaHostOn(m));
  ksvcAdvanceJiffies(2 * HZ);
  // Bits 26 and 27 are the sync field: 0 with a signal present, 3 with none. The two seconds
  // before this let the host finish starting.
  EXPECT_EQ(regRead32(VEXA_VIDEO0 + VIDEO_STATUS) >> 26 & 3, 0u);

  EXPECT_EQ(timed(VEXA_POWER_RESET, 250, HZ), 0);
  ksvcAdvanceJiffies(2);
  // A reset takes the picture away while the host still counts as on, so the sync field and
  // fpgaHostOn must disagree here.
  EXPECT_EQ(regRead32(VEXA_VIDEO0 + VIDEO_STATUS) >> 26 & 3, 3u) << "the host restarts";
  EXPECT_TRUE(fpgaHostOn(m));

  // Virtual time moves just by the ticks that timed() hands out, so this difference measures the
  // request: at least 10 s, of which the argument asks for 5 s off.
  unsigned long before = jiffies;
  EXPECT_EQ(timed(VEXA_POWER_CYCLE, 5, 20 * HZ), 0);
  EXPECT_TRUE(fpgaHostOn(m));
  EXPECT_GE(jiffies - before, 10 * HZ) << "held off, 5 s off, pulsed on";
}

TEST_F(RequestTest, FpgaImageIsReadFromTheCallersMemory) {
  std::vector<char> image(10000, 'x');
  const char* addr = image.data();
  // The record is the pointer variable, not the image: the driver reads the address first and then
  // the bytes behind it.
  EXPECT_EQ(call(video, VEXA_LOAD_FPGA, &addr), 0);
  std::string state = fpgaStateText(m);
  size_t pos = state.find("image ");
  ASSERT_NE(pos, std::string::npos);
  // Skips the six characters of "image " and parses the number that follows; the reported size may
  // be larger than what was sent, but not smaller.
  EXPECT_GE(std::stoul(state.substr(pos + 6)), image.size());
  // The record itself is readable this time, so the failure has to come from the second step,
  // reading at the address it holds.
  const char* bad = reinterpret_cast<const char*>(4096);
  EXPECT_EQ(call(video, VEXA_LOAD_FPGA, &bad), -EFAULT);
}

// Global because a signal handler has no context argument, and of this type because the handler
// may interrupt the test at any instruction.
volatile sig_atomic_t urgCount = 0;

TEST_F(RequestTest, ButtonWatchSendsSigurgAndOverlayIsChecked) {
  struct sigaction sa {}, old{};
  sa.sa_handler = [](int) { urgCount = urgCount + 1; };
  sigaction(SIGURG, &sa, &old);
  urgCount = 0;

  // Starts at -1 so that the 0 expected below must have been written by the request.
  int held = -1;
  ASSERT_EQ(call(console, VEXA_GET_BUTTON, &held), 0);
  EXPECT_EQ(held, 0);
  fpgaPressButton(m, 100);
  EXPECT_EQ(urgCount, 0) << "nobody watches yet";
  int one = 1;
  ASSERT_EQ(call(console, VEXA_SETUP_WATCH, &one), 0);
  fpgaPressButton(m, 200);
  testsupport::waitFor([&] { return urgCount != 0; }, 1);
  EXPECT_EQ(urgCount, 1);
  ASSERT_EQ(call(console, VEXA_GET_BUTTON, &held), 0);
  EXPECT_NE(held, 0);
  // A press of 200 ms lasts 20 ticks of 10 ms; one tick more and the button must read as released.
  ksvcAdvanceJiffies(21);
  ASSERT_EQ(call(console, VEXA_GET_BUTTON, &held), 0);
  EXPECT_EQ(held, 0);
  // Closing the watching file ends the watch.
  kFileRelease(console);
  // Keeps TearDown from releasing the file a second time should the test end before the node is
  // opened again.
  console = nullptr;
  fpgaPressButton(m, 100);
  // Nothing must arrive: there is no condition to wait for, only time for a
  // wrongly sent signal to show.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(urgCount, 1);
  sigaction(SIGURG, &old, nullptr);

  ASSERT_EQ(kFileOpen("vexa/1", O_RDWR, &console), 0);
  // The loop ends on mode 2, and the state text checked last must still show it: a refused mode
  // leaves the overlay unchanged.
  for (int mode : {0, 1, 2}) {
    int v = mode;
    EXPECT_EQ(call(console, VEXA_SET_OVERLAY, &v), 0);
  }
  int three = 3;
  EXPECT_EQ(call(console, VEXA_SET_OVERLAY, &three), -EINVAL);
  EXPECT_NE(fpgaStateText(m).find("overlay 2\n"), std::string::npos);
}

// The hook is a plain function without a context argument, so it records its calls in globals.
int hookCalls, hookIrq, hookSoft;
void hook(int irq, int soft) {
  hookCalls++;
  hookIrq = irq;
  hookSoft = soft;
}

TEST_F(RequestTest, InterModuleSymbolsAndThePs2Hook) {
  auto* base = static_cast<volatile uint8_t*>(const_cast<void*>(inter_module_get(VEXA_SYM_FPGAPTR)));
  auto* slot = static_cast<vexaPs2Hook*>(const_cast<void*>(inter_module_get(VEXA_SYM_PS2INTR)));
  ASSERT_NE(base, nullptr);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(base, fpgaWindowBase(m));
  // Without a PS/2 model the ports read "transmitter ready".
  EXPECT_EQ(readl(base + VEXA_PS2_HOST_KBD) & (PSR_TX_READY | PSR_RX_READY), PSR_TX_READY);
  hookCalls = 0;
  {
    // The interrupt path reads this slot, so it is changed with interrupts held off.
    kIrqGuard g;
    *slot = hook;
  }
  fpgaRaisePs2Irq(m);
  EXPECT_EQ(hookCalls, 0) << "port interrupts are disabled";
  // Reads the register back and adds one bit, so that interrupts enabled by the driver stay
  // enabled. The count of 1 below also shows that the earlier, masked interrupt did not reach the
  // hook later.
  writel(readl(base + VEXA_IRQ_ENABLE) | VEXA_IRQ_PS2_PORTS, base + VEXA_IRQ_ENABLE);
  fpgaRaisePs2Irq(m);
  EXPECT_EQ(hookCalls, 1);
  EXPECT_EQ(hookIrq, VEXA_IRQ);
  EXPECT_EQ(hookSoft, 0);
  // A PS/2 model plugged into the seam sees the port writes.
  struct portLog {
    int port = -1;
    uint32_t value = 0;
  } log;
  fpgaPs2Ports ports;
  ports.ctx = &log;
  // Puts the port number into the value read, so the check below proves which port an offset was
  // mapped to: the local mouse is 1.
  ports.read = [](void*, int port) -> uint32_t { return PSR_RX_READY | static_cast<uint32_t>(port); };
  ports.write = [](void* ctx, int port, uint32_t v) {
    static_cast<portLog*>(ctx)->port = port;
    static_cast<portLog*>(ctx)->value = v;
  };
  fpgaSetPs2Ports(m, ports);
  EXPECT_EQ(readl(base + VEXA_PS2_LOCAL_MOUSE), PSR_RX_READY | 1u);
  writel(0x1F4 | PSR_TX_READY, base + VEXA_PS2_HOST_MOUSE);
  EXPECT_EQ(log.port, 3);
  EXPECT_EQ(log.value, 0x1F4u | PSR_TX_READY);
  // Gives back both references taken above before the module that provides the symbols is
  // unloaded.
  inter_module_put(VEXA_SYM_FPGAPTR);
  inter_module_put(VEXA_SYM_PS2INTR);

  ASSERT_EQ(ksvcUnloadModule(fpgaKernelModule.name), 0);
  EXPECT_EQ(inter_module_get(VEXA_SYM_FPGAPTR), nullptr);
  EXPECT_EQ(inter_module_get(VEXA_SYM_PS2INTR), nullptr);
  kNode n;
  EXPECT_FALSE(kLookupNode("vexa/0", &n));
}

TEST_F(RequestTest, ControlLinesOfTheControlTool) {
  struct row {
    const char* line;
    int rc;
  };
  // The lines run in order on one model, so later rows and the checks after the loop see what
  // earlier ones set: "mode 800x600@60" must survive the refused 801x600. The clock stands still
  // throughout, so the power lines must return without waiting.
  static const row rows[] = {
      {"mode 800x600@60", 0},   {"mode 801x600@60", -1}, {"power off", 0},  {"power on", 0},
      {"power sideways", -1},   {"dpms standby", 0},     {"dpms on", 0},    {"button 300", 0},
      {"version 27", 0},        {"fault atx on", 0},     {"fault ram on", -1}, {"picture desktop", 0},
      {"picture /nonexistent.png", -1}, {"state", 0},    {"launch", -1},
  };
  for (const row& r : rows) {
    std::string reply;
    EXPECT_EQ(fpgaControl(m, r.line, &reply), r.rc) << r.line << ": " << reply;
    // Refused or not, a line has to produce some reply for the tool to print.
    EXPECT_FALSE(reply.empty()) << r.line;
  }
  std::string state = fpgaStateText(m);
  EXPECT_NE(state.find("mode 800x600@60\n"), std::string::npos) << state;
  EXPECT_NE(state.find("version 27\n"), std::string::npos);
  int v = 0;
  ASSERT_EQ(call(video, VEXA_GET_HW_INFO, &v), 0);
  EXPECT_EQ(v, 27);
}
}  // namespace
