// The driver core: loading only after the main FPGA driver, writes and their
// queue limits, a held line, reads and requests of each node, the trace ring,
// forwarding and lock-out of local input, and transmit errors on a host port.
#include "ps2_fixture.h"
#include "testsupport/files.h"


namespace {
using testsupport::readFile;

// Without the main FPGA driver's two inter-module symbols the module refuses
// to start and leaves nothing behind.
TEST(Ps2emuLoad, RefusesToLoadWithoutTheMainDriversSymbols) {
  std::string root = std::string(UNIT_TEST_OUTPUT) + "/ps2-load";
  mkdir(UNIT_TEST_OUTPUT, 0755);
  mkdir(root.c_str(), 0755);
  std::string logPath = root + "/kernel.log";
  unlink(logPath.c_str());
  ksvcUseVirtualClock();
  ksvcSetLogFile(logPath);
  static const kModule fakeMain = {"fakemain", nullptr, nullptr};
  static void* slot = nullptr;
  static uint8_t window[0x800];

  const struct {
    const char* what;
    bool ps2intr, fpgaptr;
  } cases[] = {{"neither", false, false}, {"no hook", false, true}, {"no register base", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.ps2intr) inter_module_register("ps2intr", &fakeMain, &slot);
    if (c.fpgaptr) inter_module_register("fpgaptr", &fakeMain, window);
    EXPECT_EQ(ksvcLoadModule(&ps2emuKernelModule), -ENXIO);
    EXPECT_FALSE(ksvcModuleLoaded("ps2emu"));
    EXPECT_TRUE(kListNodeDir("ps2").empty()) << "no node left behind";
    if (c.ps2intr) {
      EXPECT_EQ(inter_module_uses("ps2intr"), 0) << "the symbol was given back";
      inter_module_unregister("ps2intr");
    }
    if (c.fpgaptr) {
      EXPECT_EQ(inter_module_uses("fpgaptr"), 0);
      inter_module_unregister("fpgaptr");
    }
    EXPECT_EQ(slot, nullptr);
  }
  ksvcShutdown();
  ksvcSetLogFile("");
  std::string text = readFile(logPath);
  EXPECT_NE(text.find("Main driver must be loaded first, before ps2emu driver."), std::string::npos) << text;
}

using Ps2Core = Ps2Test;

TEST_F(Ps2Core, AWriteQueuesAtMost255Bytes) {
  ps2PortHoldLine(m, PS2M_HOST_KBD, true);  // nothing leaves meanwhile
  runMs(20);
  kFile* f = node(2);
  EXPECT_EQ(write(f, bytes_t(300, 0x1C)), 255);
}

TEST_F(Ps2Core, AHeldLineFailsTheNextWriterAfterTwoSeconds) {
  kFile* f = node(2);
  ps2PortHoldLine(m, PS2M_HOST_KBD, true);
  runMs(20);
  ASSERT_EQ(write(f, bytes_t{0x1C, 0xF0, 0x1C}), 3);

  kTask writer(getpid(), 0);
  ssize_t result = 0;
  std::thread t([&] { result = write(f, bytes_t{0x32}, &writer); });
  waitAsleep(writer);
  runMs(1990);
  EXPECT_TRUE(writer.asleep.load()) << "still waiting before 2 s";
  runMs(20);
  t.join();
  EXPECT_EQ(result, -EIO);

  ps2PortStats_t stats{};
  ASSERT_EQ(request(f, PS2EMU_GET_PORT_STATS, &stats), 0);
  EXPECT_EQ(stats.blocked, PS2_PORT_BLOCKED);
  EXPECT_EQ(write(f, bytes_t{0x32}), -EIO) << "a blocked port fails at once";

  hostLines();
  ps2PortHoldLine(m, PS2M_HOST_KBD, false);
  runMs(50);
  ASSERT_EQ(request(f, PS2EMU_GET_PORT_STATS, &stats), 0);
  EXPECT_EQ(stats.blocked, 0u);
  EXPECT_EQ(hostLines(), (std::vector<std::string>{"key down A ps2", "key up A ps2"}));
}

TEST_F(Ps2Core, EachNodeReadsItsOwnWay) {
  const struct {
    int minor;
    size_t size;
    ssize_t result;
  } cases[] = {
      {0, 16, -EAGAIN}, {1, 15, -EINVAL}, {1, 16, -EAGAIN}, {2, 16, -EIO}, {3, 16, -EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("minor " + std::to_string(c.minor) + " size " + std::to_string(c.size));
    kFile* f = node(c.minor, O_RDWR | O_NONBLOCK);
    uint8_t buf[16];
    EXPECT_EQ(read(f, buf, c.size), c.result);
  }
  kFile* f = node(2);
  EXPECT_EQ(set(f, PS2EMU_RESERVED_08, uint32_t{1}), -ENODEV);
  EXPECT_EQ(set(f, _IOW('z', 0x0a, uint32_t), uint32_t{1}), -ENOIOCTLCMD);
  EXPECT_EQ(f->f_op->poll(f, nullptr), static_cast<unsigned>(POLLERR));
}

TEST_F(Ps2Core, StatusReportsTheHostsPresence) {
  kFile* f = node(2);
  ps2Status_t st{};
  ASSERT_EQ(request(f, PS2EMU_GET_STATUS, &st), 0);
  EXPECT_TRUE(st.flags & PS2_STATUS_HOST_PRESENT);
  EXPECT_TRUE(st.flags & PS2_STATUS_FORWARDING);
  EXPECT_EQ(st.scanSet, 2);
  ps2SetHostPresent(m, false);
  ASSERT_EQ(request(f, PS2EMU_GET_STATUS, &st), 0);
  EXPECT_FALSE(st.flags & PS2_STATUS_HOST_PRESENT);
}

TEST_F(Ps2Core, TheTraceRingKeepsTheNewestEventsAndCountsTheRest) {
  // 260 events after what start-up traced: each byte sent to the host is one.
  auto byteNo = [](int i) { return static_cast<uint8_t>(1 + i % 50); };  // plain keys for the host
  kFile* f = node(2);
  for (int i = 0; i < 26; i++) {
    bytes_t ten;
    for (int j = 0; j < 10; j++) ten.push_back(byteNo(i * 10 + j));
    ASSERT_EQ(write(f, ten), 10);
    runMs(20);
  }
  ps2TraceEvent_t ev{};
  ASSERT_EQ(request(f, PS2EMU_GET_TRACE, &ev), 0);
  EXPECT_EQ(ev.code, PS2_TRACE_DROPPED);
  EXPECT_GE(ev.value, 134);
  // The ring keeps the newest 126 events, oldest first.
  for (int i = 260 - 126; i < 260; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(request(f, PS2EMU_GET_TRACE, &ev), 0);
    EXPECT_EQ(ev.code, PS2_TRACE_TX | PS2_PORT_HOST_KBD);
    EXPECT_EQ(ev.value, byteNo(i));
  }
}

struct forwardingCase {
  const char* what;
  uint32_t forwarding, lockout;
  bool toReader, toHost;
};

TEST_F(Ps2Core, LocalKeysGoWhereForwardingAndLockOutSay) {
  const forwardingCase cases[] = {
      {"forwarding", 1, 0, true, true},
      {"not forwarding", 0, 0, true, false},
      {"locked out while forwarding", 1, 1, false, false},
      {"locked out", 0, 1, false, false},
  };
  kFile* f = node(0, O_RDWR | O_NONBLOCK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(set(f, PS2EMU_SET_FORWARDING, c.forwarding), 0);
    ASSERT_EQ(set(f, PS2EMU_SET_LOCKOUT, c.lockout), 0);
    runMs(50);
    EXPECT_EQ(ps2LocalKbd(m).leds, c.lockout ? 7 : 0) << "all LEDs lit while locked out";
    readKeyboard();
    hostLines();
    ASSERT_EQ(ps2LocalKey(m, 0x05, true), 0);  // B
    ASSERT_EQ(ps2LocalKey(m, 0x05, false), 0);
    runMs(50);
    EXPECT_EQ(readKeyboard(), c.toReader ? (bytes_t{0x32, 0xF0, 0x32}) : bytes_t{});
    EXPECT_EQ(hostLines(), c.toHost ? (std::vector<std::string>{"key down B ps2", "key up B ps2"})
                                    : std::vector<std::string>{});
  }
}

// A host that breaks into a byte to send a command makes the transmission
// fail in the same pass as the command arrives. Without an external switch
// the interrupted key byte goes out again first, so that the key bytes keep
// their order; behind a switch of kind 4 or 5 it is sent again after the
// answer. Either way once, and the interrupt routine finishes.
TEST_F(Ps2Core, ATransmitErrorTheHostsCommandCausedRequeuesTheByteOnce) {
  const struct {
    uint32_t kind;
    bytes_t wire;
  } cases[] = {{0, {0x1C, 0xFA}}, {4, {0xFA, 0x1C}}, {5, {0xFA, 0x1C}}};
  kFile* f = node(2);
  for (const auto& c : cases) {
    SCOPED_TRACE("external switch " + std::to_string(c.kind));
    ASSERT_EQ(set(f, PS2EMU_SET_EXTERNAL_KVM, c.kind), 0);
    hostLines();
    size_t seen = ps2HostKbdWire(m).size();
    ps2PortHoldLine(m, PS2M_HOST_KBD, true);
    ASSERT_EQ(write(f, bytes_t{0x1C}), 1);  // waits in the transmitter
    ps2HostKbdCommand(m, {0xF4});           // the host's command collides with it
    ps2PortHoldLine(m, PS2M_HOST_KBD, false);
    runMs(50);
    EXPECT_EQ(bytesOf(ps2HostKbdWire(m), seen), c.wire);
    ps2PortStats_t stats{};
    ASSERT_EQ(request(f, PS2EMU_GET_PORT_STATS, &stats), 0);
    EXPECT_GT(stats.txErrors, 0u);
    EXPECT_EQ(hostLines(), (std::vector<std::string>{"key down A ps2"}));
    ps2HostKbdCommand(m, {0xF0, 0x02});  // let the host forget a half key
    runMs(50);
  }
}

}  // namespace
