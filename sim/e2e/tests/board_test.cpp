// The board simulator as the unit's programs and people meet it: device files
// under <root>/dev, the register window, the control tool, and a clean stop.
// Each test starts its own boardsim on a fresh root in a private mount namespace.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <string>
#include <vector>

#include "common/unitroot.h"
#include "testsupport/e2e.h"
#include "vexa/ioctl.h"
#include "vexa/regwin.h"

namespace {

// The state letter of a process ('R' running, 'S' asleep, ...), or 0.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : 0;
}
constexpr double START_SECONDS = 30;  // generous: sanitizer builds start slowly
constexpr double STOP_SECONDS = 30;

std::atomic<int> sigurgCount{0};
void onSigurg(int) { sigurgCount++; }
void onSignal(int) {}

class Board : public ::testing::Test {
 protected:
  void SetUp() override {
    MACHINE_CANNOT_IF(testsupport::privateNamespace());
    const std::string why = board.start(START_SECONDS);
    ASSERT_EQ(why, "");
    root = board.root();
    daemon = board.pid();
    unitRootSet(root);
  }

  void TearDown() override {
    regwinClose();
    unitRootSet("");
  }

  // SIGTERM and a bounded wait; the daemon's wait status (-1: it had to be killed).
  int stopDaemon() { return board.stop(STOP_SECONDS); }

  std::string daemonOutput() { return board.output(); }

  std::string node(int n) { return root + "/dev/vexa/" + std::to_string(n); }

  int ctl(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {std::string(UNIT_BIN_DIR) + "/boardctl", "--root", root});
    return testsupport::run(args, out);
  }

  // `boardctl status` as key -> value.
  std::map<std::string, std::string> status() {
    std::string text;
    std::map<std::string, std::string> kv;
    if (ctl({"status"}, &text) != 0) return kv;
    std::istringstream in(text);
    for (std::string key, value; in >> key && std::getline(in, value);) kv[key] = value.substr(value.find_first_not_of(' '));
    return kv;
  }

  testsupport::Board board;
  std::string root;
  pid_t daemon = 0;
};

int hwInfo(int fd, int index) {
  int v = index;
  return ioctl(fd, VEXA_GET_HW_INFO, &v) == 0 ? v : -1;
}

TEST_F(Board, ParentAndForkedChildUseOneInheritedDescriptor) {
  int fd = open(node(0).c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  const int version = hwInfo(fd, HWINFO_FPGA_VERSION);
  EXPECT_GE(version, 28);
  ASSERT_EQ(ctl({"power", "off"}), 0);
  EXPECT_EQ(status()["power"], "off");

  pid_t child = fork();
  if (child == 0) {
    // The child asks through the descriptor it inherited; the image it loads
    // lives only in its own memory.
    if (hwInfo(fd, HWINFO_FPGA_VERSION) != version) _exit(1);
    size_t len = 2 * 4096;
    void* image = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (image == MAP_FAILED) _exit(2);
    memset(image, 0x5a, len);
    if (ioctl(fd, VEXA_LOAD_FPGA, &image) != 0) _exit(3);
    void* bad = reinterpret_cast<void*>(16);
    if (ioctl(fd, VEXA_LOAD_FPGA, &bad) != -1 || errno != EFAULT) _exit(4);
    if (ioctl(fd, VEXA_POWER_ON, 0) != 0) _exit(5);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int st = testsupport::waitExit(child, 30);
  EXPECT_TRUE(st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
  EXPECT_NE(status()["power"], "off") << "the child's power request reached the board";
  EXPECT_TRUE(testsupport::waitFor([&] { return status()["power"] == "on"; }, 20)) << "the host finished starting";
  uint8_t power = 0;
  EXPECT_EQ(ioctl(fd, VEXA_GET_POWER_IN, &power), 0);
  EXPECT_TRUE(power & POWER_IN_RUNNING) << "power sense " << int(power);
  close(fd);
}

TEST_F(Board, SignalEndsBlockedVideoReadWithEintr) {
  ASSERT_EQ(ctl({"power", "off"}), 0);  // no picture, so no stream of video events
  struct sigaction sa{}, old{};
  sa.sa_handler = onSignal;  // no SA_RESTART
  sigaction(SIGUSR1, &sa, &old);
  int fd = open(node(0).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::atomic<bool> done{false};
  pthread_t self = pthread_self();
  std::thread signaller([&] {
    testsupport::waitFor([&] {
      if (done) return true;
      pthread_kill(self, SIGUSR1);
      return false;
    }, 20);
  });
  // Events left over from the power-off, or a time-out, end a read too; the
  // first read that blocks must end with EINTR.
  int err = 0;
  for (int i = 0; i < 50; ++i) {
    char event[2];
    if (read(fd, event, sizeof event) == 2) continue;
    err = errno;
    if (err != ETIMEDOUT) break;
  }
  done = true;
  signaller.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(err, EINTR) << strerror(err);
  close(fd);
}

TEST_F(Board, SetupButtonDeliversSigurgToTheWatcher) {
  struct sigaction sa{}, old{};
  sa.sa_handler = onSigurg;
  sigaction(SIGURG, &sa, &old);
  sigurgCount = 0;
  int fd = open(node(1).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  int one = 1;
  ASSERT_EQ(ioctl(fd, VEXA_SETUP_WATCH, &one), 0) << strerror(errno);
  EXPECT_EQ(sigurgCount, 0);
  ASSERT_EQ(ctl({"button"}), 0);
  EXPECT_TRUE(testsupport::waitFor([] { return sigurgCount > 0; }, 10)) << "no SIGURG after the button press";
  sigaction(SIGURG, &old, nullptr);
  close(fd);
}

TEST_F(Board, PictureReachesTheTileFifoOfTheRegisterWindow) {
  ASSERT_NE(regwinOpen(0), nullptr) << strerror(errno);
  // Capture the whole 1024x768 screen in 16-bit pixels.
  regWrite32(VEXA_VIDEO0 + VIDEO_CONTROL, 0);
  regWrite32(VEXA_VIDEO0 + VIDEO_GEOMETRY, 768u << 16 | 1024u);
  regWrite32(VEXA_VIDEO0 + VIDEO_STATUS, VCMD_FLUSH | VCMD_RELOAD);
  std::string out;
  ASSERT_EQ(ctl({"picture", std::string(UNIT_TEST_FIXTURES) + "/red-1024x768.png"}, &out), 0) << out;
  // The video ADC powers up untuned; program it as a finished tuning would.
  ASSERT_EQ(ctl({"adc", "exact"}, &out), 0) << out;

  // The bottom-right tile lies inside the picture for any window start the
  // model accepts; it turns pure red: BGR565 sent as bytes 1F 00.
  const uint32_t lastRow = 768 / 16 - 1, lastCol = 1024 / 16 - 1;
  uint32_t found = 0;
  bool seen = testsupport::waitFor([&] {
    for (int i = 0; i < 10000; ++i) {
      uint32_t d = regRead32(VEXA_VIDEO0 + VIDEO_FIFO);
      if (d == 0) return false;
      if (tileRow(d) == lastRow && tileCol(d) == lastCol && (d & 0xFFFF) == 0x1F00) {
        found = d;
        return true;
      }
    }
    return false;
  }, 20);
  ASSERT_TRUE(seen) << "no red tile (" << lastRow << ", " << lastCol << ") in the FIFO";
  EXPECT_TRUE(found & TILE_SOLID);
  EXPECT_EQ(regRead8(VEXA_TILE_DATA0), 0x1F);
  EXPECT_EQ(regRead8(VEXA_TILE_DATA0 + VEXA_TILE_BYTES - 1), 0x00);
  EXPECT_EQ(regRead16(VEXA_TILE_DATA0 + 2), regRead16(VEXA_TILE_DATA0 + 200));
}

TEST_F(Board, StopLeavesNoMountAndNoProcess) {
  // A reader keeps a request in flight while the daemon stops.
  int opened[2];
  ASSERT_EQ(pipe(opened), 0);
  pid_t reader = fork();
  if (reader == 0) {
    close(opened[0]);
    int fd = open(node(0).c_str(), O_RDONLY);
    if (fd < 0) _exit(1);
    if (write(opened[1], "o", 1) != 1) _exit(1);
    char event[2];
    while (read(fd, event, sizeof event) == 2 || errno == ETIMEDOUT) {
    }
    _exit(0);
  }
  ASSERT_GT(reader, 0);
  close(opened[1]);
  char byte;
  ASSERT_EQ(read(opened[0], &byte, 1), 1) << "the reader opened the node";
  close(opened[0]);
  // Opened, the reader's next stop is its read, asleep until the daemon answers.
  EXPECT_TRUE(testsupport::waitFor([&] { return processState(reader) == 'S'; }, 10));
  const pid_t pid = daemon;
  int st = stopDaemon();
  EXPECT_TRUE(st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << daemonOutput();
  EXPECT_FALSE(testsupport::mountedAt(root + "/dev"));
  EXPECT_NE(kill(pid, 0), 0) << "the daemon is gone";
  EXPECT_EQ(testsupport::processesMentioning(root), std::vector<std::string>{});
  st = testsupport::waitExit(reader, 10);
  EXPECT_TRUE(st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the reader's request ended; status " << st;
  EXPECT_FALSE(std::filesystem::exists(root + "/run/boardsim.sock"));
  EXPECT_FALSE(std::filesystem::exists(root + "/run/boardsim.pid"));
}
}  // namespace
