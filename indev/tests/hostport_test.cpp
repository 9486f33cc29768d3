// Scan-code bytes on a host keyboard port that is full for a while: the
// bytes wait for room instead of being lost, and a port that never drains is
// reported. The port is a pipe here: what the reader gets is what the host gets.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <iterator>

#include "indev/indev.h"
#include "keymap/keytables.h"
#include "keymap/locales.h"
#include "testsupport/e2e.h"

namespace {
constexpr int HOST_KBD = 2;
constexpr uint32_t XK_a = 0x61;

class FullHostPort : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    std::vector<uint8_t> filler(4096, 0xAA);
    for (;;) {
      const ssize_t n = write(fds[1], filler.data(), filler.size());
      if (n <= 0) break;
      queued += static_cast<size_t>(n);
    }
    indevPs2Fd[HOST_KBD] = fds[1];
    indevSetup(&state, 0);  // PS/2, scan-code set 2
    mapsSetup(LOCALE_EN);   // whatever layout an earlier test chose
  }
  void TearDown() override {
    indevPs2Fd[HOST_KBD] = -1;
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }

  // Reads up to n bytes from the port, waiting at most 5 s for each read.
  std::vector<uint8_t> drain(size_t n) {
    std::vector<uint8_t> got(n);
    size_t have = 0;
    while (have < n) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      const ssize_t r = read(fds[0], got.data() + have, n - have);
      if (r <= 0) break;
      have += static_cast<size_t>(r);
    }
    got.resize(have);
    return got;
  }

  int fds[2] = {-1, -1};
  size_t queued = 0;
  indevState_t state{};
};

// Whether a thread sleeps in the kernel (here: waiting for the port).
bool sleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

TEST_F(FullHostPort, BreakCodeArrivesOnceTheHostDrainsThePort) {
  ASSERT_GT(queued, 0u);
  std::atomic<pid_t> writerTid{0};
  std::atomic<int> result{99};
  std::thread writer([&] {
    writerTid = static_cast<pid_t>(syscall(SYS_gettid));
    result = indevHandleVNCKey(&state, 0, XK_a);
  });
  // Drain only once the writer waits for room, so that it has met the full port.
  EXPECT_TRUE(testsupport::waitFor([&] { return writerTid != 0 && sleeping(writerTid); }, 5));
  const std::vector<uint8_t> got = drain(queued + 2);
  writer.join();

  EXPECT_EQ(result, 0);
  ASSERT_EQ(got.size(), queued + 2);
  EXPECT_EQ(got[queued], 0xF0);
  EXPECT_EQ(got[queued + 1], 0x1C);
}

TEST_F(FullHostPort, PortThatNeverDrainsIsReported) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(indevHandleVNCKey(&state, 0, XK_a), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("write /dev/ps2/2: Resource temporarily unavailable"),
            std::string::npos);
  int waiting = 0;
  ASSERT_EQ(ioctl(fds[0], FIONREAD, &waiting), 0);
  EXPECT_EQ(static_cast<size_t>(waiting), queued) << "nothing of the key went out";
}

}  // namespace
