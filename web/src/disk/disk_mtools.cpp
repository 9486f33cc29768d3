// The mtools helpers of the disk pages: a listing into a text, a file copied
// into the disk, a file of the disk streamed out. Paths inside the image go
// through the disk client's checks and its runner (no shell).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/unitroot.h"
#include "hw/disk.h"
#include "web/disk.h"

namespace {
// An empty standard input for the tools: they never read the request body.
struct nullInput {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ~nullInput() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

bool runToString(const char* option, const std::string& path, std::string* text) {
  std::string operand;
  if (diskImagePath(path.c_str(), &operand) != 0) return false;
  std::string name = unitPath("/tmp/disklist.XXXXXX");
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    std::fprintf(stderr, "mkstemp: /tmp/disklist.XXXXXX: %s\n", std::strerror(errno));
    return false;
  }
  ::unlink(name.c_str());
  const char* operands[] = {operand.c_str(), nullptr};
  nullInput in;
  const int status = diskMtools("mdir", option, operands, fd, in.fd);
  bool ok = status == 0;
  text->clear();
  if (ok && ::lseek(fd, 0, SEEK_SET) == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n));
    ok = n == 0;
  } else if (ok) {
    ok = false;
  }
  if (!ok) std::fprintf(stderr, "mdir %s: failed\n", path.c_str());
  ::close(fd);
  return ok;
}

int mcopyIn(const char* localFile, const std::string& diskPath) {
  std::string operand;
  if (diskImagePath(diskPath.c_str(), &operand) != 0) return -1;
  const char* operands[] = {localFile, operand.c_str(), nullptr};
  nullInput in;
  return diskMtools("mcopy", nullptr, operands, -1, in.fd) == 0 ? 0 : -1;
}

int mcopyPipe(const std::string& diskPath, pid_t* child) {
  std::string operand;
  if (diskImagePath(diskPath.c_str(), &operand) != 0) return -1;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    std::perror("pipe()");
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    ::close(ends[0]);
    ::close(ends[1]);
    return -1;
  }
  if (pid == 0) {
    // The child runs mcopy with its output on the pipe and tells how it ended.
    ::close(ends[0]);
    const char* operands[] = {operand.c_str(), "-", nullptr};
    nullInput in;
    std::_Exit(diskMtools("mcopy", nullptr, operands, ends[1], in.fd) == 0 ? 0 : 1);
  }
  ::close(ends[1]);
  *child = pid;
  return ends[0];
}
