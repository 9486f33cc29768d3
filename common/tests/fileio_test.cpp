// writeAll on real pipes and sockets: every byte arrives in order across short
// writes, and a peer that hung up is a failure the caller sees, not a signal.
#include "common/fileio.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
std::string readToEnd(int fd) {
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

TEST(WriteAll, EveryByteArrivesThroughAPipeAndASocket) {
  // Several times the pipe and socket buffers, so the kernel takes it in parts.
  const std::string data = pattern(4 << 20);
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    int fds[2];
    ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
    std::string got;
    std::thread reader([&] { got = readToEnd(fds[0]); });
    EXPECT_TRUE(writeAll(fds[1], data));
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size() << " bytes, or out of order";
  }
}

TEST(WriteAll, ASocketWhosePeerHungUpFailsWithEpipe) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[0]);
  errno = 0;
  // With SIGPIPE's default action this process would die here.
  EXPECT_FALSE(writeAll(fds[1], std::string_view("reply")));
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

TEST(WriteAll, ABadDescriptorFailsWithItsError) {
  errno = 0;
  EXPECT_FALSE(writeAll(-1, std::string_view("x")));
  EXPECT_EQ(errno, EBADF);
}
}  // namespace

namespace {
TEST(ReadWholeFile, ReadsEveryByteAndLeavesTheTextAloneWhenTheFileIsMissing) {
  char dir[] = "/tmp/readwhole.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/bytes";
  const std::string data = pattern(300000);  // NULs included
  ASSERT_EQ(fileReplace(path, data, 0600), 0);
  std::string text = "old";
  EXPECT_TRUE(readWholeFile(path, &text));
  EXPECT_EQ(text, data);
  unlink(path.c_str());
  text = "old";
  EXPECT_FALSE(readWholeFile(path, &text));
  EXPECT_EQ(text, "old");
  rmdir(dir);
}
}  // namespace
