// The device filesystem against a test node, mounted in a private mount
// namespace of the test process: what a program sees through open, read,
// write, ioctl, poll, fork and signals on a node's file.
#include <cerrno>

#include "testsupport/e2e.h"
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devfs/devfs.h"
#include "ksvc/ksvc.h"

namespace {
// ---- The test node: a byte pipe with a blocking read, and a few requests ----
#define TEST_DOUBLE _IOWR('t', 1, int)      // value in, value * 2 out
// The size encoded here is that of a pointer, so the kernel copies just the address. The four ints
// stay in the caller's memory until the handler fetches them.
#define TEST_SUM _IOW('t', 2, const int*)   // address of int[4] in the caller's memory
// With no size in the number, llIoctl hands over the plain argument instead of a buffer address,
// and the answer travels as the ioctl's return value.
#define TEST_PLUS_ONE _IO('t', 3)           // bare number in, number + 1 as the result
#define TEST_WHO _IOR('t', 4, int)          // the pid the request came from
#define TEST_LAST_SUM _IOR('t', 5, int)

// One device stands behind all opens of the echo node. The counters are atomic because the test
// threads read them without the big lock while handlers run on the mount's workers.
struct testDevice {
  wait_queue_head_t readable;
  std::string data;  // protected by the big lock
  std::atomic<int> opens{0}, releases{0}, pollsWithTable{0}, blockedReads{0};
  int lastSum = 0;
};
testDevice dev;

int devOpen(kFile*) {
  dev.opens++;
  return 0;
}
int devRelease(kFile*) {
  dev.releases++;
  return 0;
}
// Takes what is there, up to count, and leaves the rest for the next read. With nothing to read it
// fails with EAGAIN under O_NONBLOCK and otherwise sleeps until devWrite wakes the queue or a
// signal arrives.
ssize_t devRead(kFile* f, char* buf, size_t count, loff_t*) {
  kIrqGuard irq;
  if (dev.data.empty() && (f->f_flags & O_NONBLOCK)) return -EAGAIN;
  // Counts reads that have reached the wait. One that finds data at once is counted too, but only
  // briefly.
  dev.blockedReads++;
  const int r = wait_event_interruptible(dev.readable, !dev.data.empty());
  dev.blockedReads--;
  // A nonzero result means a signal ended the sleep. It goes back unchanged, and errnoOf turns a
  // restart code into EINTR for the caller.
  if (r != 0) return r;
  size_t n = std::min(count, dev.data.size());
  if (copy_to_user(buf, dev.data.data(), n)) return -EFAULT;
  // Erased only after the copy succeeded, so a read that fails with EFAULT loses no data.
  dev.data.erase(0, n);
  return static_cast<ssize_t>(n);
}
// Fetches the caller's bytes before taking the lock, then appends and wakes under it, so a reader
// sees either the whole chunk or none of it.
ssize_t devWrite(kFile*, const char* buf, size_t count, loff_t*) {
  std::string chunk(count, '\0');
  if (copy_from_user(chunk.data(), buf, count)) return -EFAULT;
  kIrqGuard irq;
  dev.data += chunk;
  wake_up_interruptible(&dev.readable);
  return static_cast<ssize_t>(count);
}
int devIoctl(kFile*, unsigned cmd, unsigned long arg) {
  switch (cmd) {
    case TEST_DOUBLE: {
      int v;
      if (get_user(v, reinterpret_cast<int*>(arg))) return -EFAULT;
      return put_user(v * 2, reinterpret_cast<int*>(arg));
    }
    case TEST_SUM: {
      // Two copies from two places: the pointer comes from the daemon's buffer holding the ioctl
      // record, the four values from the address it names in the calling process.
      const int* where;
      int values[4];
      if (copy_from_user(&where, reinterpret_cast<void*>(arg), sizeof where) ||
          copy_from_user(values, where, sizeof values))
        return -EFAULT;
      dev.lastSum = values[0] + values[1] + values[2] + values[3];
      return 0;
    }
    case TEST_PLUS_ONE:
      return static_cast<int>(arg) + 1;
    case TEST_WHO:
      // The current task is the one asCaller built from the request, so this is the process that
      // made the call, not necessarily the one that opened the file.
      return put_user(static_cast<int>(kCurrent()->pid), reinterpret_cast<int*>(arg));
    case TEST_LAST_SUM:
      return put_user(dev.lastSum, reinterpret_cast<int*>(arg));
  }
  return -ENOTTY;
}
// Joins the queue and checks for data under one lock, so a write cannot slip in between and leave
// the poller asleep. Writing is reported as possible at any time, since the pipe has no limit.
unsigned devPoll(kFile* f, poll_table* pt) {
  // llPoll leaves qproc null when the kernel passes no poll handle, so this counts only polls that
  // ask to be woken.
  if (pt && pt->qproc) dev.pollsWithTable++;
  kIrqGuard irq;
  poll_wait(f, &dev.readable, pt);
  return POLLOUT | POLLWRNORM | (dev.data.empty() ? 0 : POLLIN | POLLRDNORM);
}
const file_operations testOps = [] {
  file_operations o;
  o.open = devOpen;
  o.release = devRelease;
  o.read = devRead;
  o.write = devWrite;
  o.ioctl = devIoctl;
  o.poll = devPoll;
  return o;
}();

// A block node: a small disk whose reads and writes honour the position.
char diskBytes[4096];
// Returns 0 at or past the end, and a short count across it: 8 bytes asked at 4094 give 4096 -
// 4094 = 2. The advanced position lands in llRead's local copy; the kernel moves the file position
// by the bytes returned.
ssize_t diskRead(kFile*, char* buf, size_t count, loff_t* ppos) {
  if (*ppos < 0 || *ppos >= static_cast<loff_t>(sizeof diskBytes)) return 0;
  size_t n = std::min(count, sizeof diskBytes - static_cast<size_t>(*ppos));
  if (copy_to_user(buf, diskBytes + *ppos, n)) return -EFAULT;
  *ppos += static_cast<loff_t>(n);
  return static_cast<ssize_t>(n);
}
// A write that crosses the end is cut short; one that starts at or past it fails with ENOSPC.
ssize_t diskWrite(kFile*, const char* buf, size_t count, loff_t* ppos) {
  if (*ppos < 0 || *ppos >= static_cast<loff_t>(sizeof diskBytes)) return -ENOSPC;
  size_t n = std::min(count, sizeof diskBytes - static_cast<size_t>(*ppos));
  if (copy_from_user(diskBytes + *ppos, buf, n)) return -EFAULT;
  *ppos += static_cast<loff_t>(n);
  return static_cast<ssize_t>(n);
}
const file_operations diskOps = [] {
  file_operations o;
  o.read = diskRead;
  o.write = diskWrite;
  return o;
}();

// ---- The mount ----
// A private mount namespace keeps the test's mount away from the machine.
using testsupport::privateNamespace;
bool mounted(const std::string& dir) { return testsupport::mountedAt(dir); }

// Does nothing, but has to be installed: an ignored signal would not interrupt the read, and the
// default action of SIGUSR1 would end the process.
void onSignal(int) {}

// Gives each test a fresh mount in its own temporary folder with the echo node registered. The
// device itself is shared by the tests, so SetUp resets its queue, data and counters.
class Devfs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static local makes the switch to a private namespace happen once per process, even if
    // the suite is set up again.
    static std::string skip = privateNamespace();
    skipReason = skip;
  }
  void SetUp() override {
    MACHINE_CANNOT_IF(skipReason);
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/devfs-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    init_waitqueue_head(&dev.readable);
    dev.data.clear();
    dev.opens = dev.releases = dev.pollsWithTable = dev.blockedReads = 0;
    ASSERT_EQ(kRegisterNode("test/echo", &testOps, &dev, S_IFCHR | 0666), 0);
    std::string err;
    fs = devfsStart(dir, err);
    ASSERT_TRUE(fs) << err;
    node = dir + "/test/echo";
  }
  void TearDown() override {
    // Goes first: it joins the workers and releases files still open, so no handler is running
    // when the node is unregistered. After a test that already stopped the mount it does nothing.
    fs.reset();
    if (mounted(dir)) umount2(dir.c_str(), MNT_DETACH);
    kUnregisterNode("test/echo");
    if (!dir.empty()) rmdir(dir.c_str());
  }
  // Waits (bounded) until the release of every open reached the node.
  bool allReleased() {
    // The kernel sends the release after close() has returned, so the count may lag behind and has
    // to be waited for.
    testsupport::waitFor([&] { return dev.releases == dev.opens; }, 5);
    return dev.releases == dev.opens;
  }

  static inline std::string skipReason;
  std::string dir, node;
  devfsPtr fs;
};

TEST_F(Devfs, DirectoriesComeFromTheRegisteredPaths) {
  auto list = [](const std::string& path) {
    std::set<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.insert(e->d_name);
      closedir(d);
    }
    return names;
  };
  EXPECT_EQ(list(dir), std::set<std::string>{"test"});
  EXPECT_EQ(list(dir + "/test"), std::set<std::string>{"echo"});
  struct stat st;
  ASSERT_EQ(stat(node.c_str(), &st), 0);
  // The node was registered as a character device, yet shows up as a regular file with the same
  // permission bits.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_NE(stat((dir + "/test/nothing").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Devfs, WriteThenReadAndEveryOpenIsReleased) {
  int w = open(node.c_str(), O_WRONLY);
  int r = open(node.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(w, 0);
  ASSERT_GE(r, 0);
  char buf[16];
  EXPECT_EQ(read(r, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(write(w, "hello", 5), 5);
  ASSERT_EQ(read(r, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // llOpen marks files of character nodes nonseekable, so the kernel refuses the seek itself.
  EXPECT_EQ(lseek(r, 0, SEEK_SET), -1) << "device files are not seekable";
  close(w);
  close(r);
  EXPECT_TRUE(allReleased());
  EXPECT_EQ(dev.opens, 2);
}

TEST_F(Devfs, BlockNodesHonourThePosition) {
  memset(diskBytes, '.', sizeof diskBytes);
  ASSERT_EQ(kRegisterNode("test/disk", &diskOps, nullptr, S_IFBLK | 0666), 0);
  int fd = open((dir + "/test/disk").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(pwrite(fd, "abc", 3, 1000), 3);
  EXPECT_EQ(std::string(diskBytes + 999, 5), ".abc.") << "a positioned write lands at its offset";
  char buf[8] = {};
  EXPECT_EQ(pread(fd, buf, 4, 1001), 4);
  EXPECT_EQ(std::string(buf, 4), "bc..");
  // Bytes 998 to 1001 are two dots, then a and b. The position is then 1002, where the next read
  // finds c and a dot.
  ASSERT_EQ(lseek(fd, 998, SEEK_SET), 998);
  EXPECT_EQ(read(fd, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "..ab");
  EXPECT_EQ(read(fd, buf, 2), 2) << "plain reads go on from the file position";
  EXPECT_EQ(std::string(buf, 2), "c.");
  EXPECT_EQ(pread(fd, buf, 8, 4094), 2) << "the node decides where the disk ends";
  close(fd);
  kUnregisterNode("test/disk");
}

TEST_F(Devfs, IoctlDataFollowsTheRequestKind) {
  int fd = open(node.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  int v = 21;
  EXPECT_EQ(ioctl(fd, TEST_DOUBLE, &v), 0);
  EXPECT_EQ(v, 42) << "in and out through the kernel's copy";
  EXPECT_EQ(ioctl(fd, TEST_PLUS_ONE, 41), 42) << "a bare number reaches the node as it is";
  static const int values[4] = {1, 2, 3, 400};
  const int* where = values;
  EXPECT_EQ(ioctl(fd, TEST_SUM, &where), 0) << "a pointer inside the record is followed into our memory";
  int sum = 0;
  EXPECT_EQ(ioctl(fd, TEST_LAST_SUM, &sum), 0);
  EXPECT_EQ(sum, 406);
  // The pointer itself is copied without trouble, but address 16 is not mapped in this process, so
  // following it is what fails.
  const int* bad = reinterpret_cast<const int*>(16);
  EXPECT_EQ(ioctl(fd, TEST_SUM, &bad), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(ioctl(fd, _IO('t', 99)), -1);
  EXPECT_EQ(errno, ENOTTY);
  close(fd);
}

TEST_F(Devfs, ParentAndForkedChildShareOneOpenFile) {
  int fd = open(node.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  pid_t child = fork();
  if (child == 0) {
    // Only system calls here: the parent has other threads.
    int who = 0;
    if (ioctl(fd, TEST_WHO, &who) != 0 || who != getpid()) _exit(1);
    static const int values[4] = {10, 20, 30, 40};
    const int* where = values;  // an address in the child's memory only
    if (ioctl(fd, TEST_SUM, &where) != 0) _exit(2);
    if (write(fd, "from child", 10) != 10) _exit(3);
    close(fd);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  int sum = 0;
  EXPECT_EQ(ioctl(fd, TEST_LAST_SUM, &sum), 0);
  EXPECT_EQ(sum, 100);
  char buf[16];
  ASSERT_EQ(read(fd, buf, sizeof buf), 10);
  EXPECT_EQ(std::string(buf, 10), "from child");
  EXPECT_EQ(dev.opens, 1) << "one open file for both processes";
  // The child's close only reaches llFlush; llRelease follows when the last descriptor of the
  // shared open file is gone.
  EXPECT_EQ(dev.releases, 0) << "still open in the parent";
  close(fd);
  EXPECT_TRUE(allReleased());
}

// Keeps signalling `thread` until `done`, so a signal sent before the read
// blocked does not make the test hang.
void signalUntil(pthread_t thread, const std::atomic<bool>& done) {
  testsupport::waitFor([&] {
    if (done) return true;
    pthread_kill(thread, SIGUSR1);
    return false;
  }, 10);
}

TEST_F(Devfs, SignalEndsBlockedReadWithEintr) {
  struct sigaction sa{}, old{};
  sa.sa_handler = onSignal;  // no SA_RESTART
  sigaction(SIGUSR1, &sa, &old);
  int fd = open(node.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::atomic<bool> done{false};
  std::thread signaller(signalUntil, pthread_self(), std::cref(done));
  char buf[2];
  ssize_t n = read(fd, buf, sizeof buf);
  // Saved at once, since join and sigaction below may change errno.
  int err = errno;
  // Must come before the join, or the signaller would go on until its 10 second limit.
  done = true;
  signaller.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, EINTR);
  close(fd);
}

TEST_F(Devfs, PollWakesWhenTheNodeBecomesReadable) {
  int fd = open(node.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::thread writer([&] {
    // Writes once poll is waiting on the node's queue.
    testsupport::waitFor([&] { return dev.pollsWithTable != 0; }, 5);
    int w = open(node.c_str(), O_WRONLY);
    EXPECT_EQ(write(w, "x", 1), 1);
    close(w);
  });
  pollfd p{fd, POLLIN, 0};
  // The write wakes the node's queue, onPollWake notifies the kernel, and the kernel polls the
  // node again and now gets POLLIN. The 10 second limit outlasts the writer's wait of up to 5.
  int r = poll(&p, 1, 10000);
  writer.join();
  EXPECT_GT(dev.pollsWithTable, 0);
  ASSERT_EQ(r, 1);
  EXPECT_TRUE(p.revents & POLLIN);
  close(fd);
}

// Times the threads of this process other than the caller went to sleep.
long othersSlept() {
  long total = 0;
  const std::string self = std::to_string(gettid());
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.' || self == e->d_name) continue;
    std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
    // Matching at the start of the line keeps out the nonvoluntary counter, whose name ends the
    // same way; the prefix is 24 characters long.
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
  }
  if (d) closedir(d);
  return total;
}

TEST_F(Devfs, ARequestWakesOneIdleWorkerNotAll) {
  // Reads blocked side by side leave that many workers behind once they end.
  constexpr int BLOCKED = 12;
  std::vector<std::thread> readers;
  for (int i = 0; i < BLOCKED; i++)
    readers.emplace_back([&] {
      int fd = open(node.c_str(), O_RDONLY);
      char c;
      EXPECT_EQ(read(fd, &c, 1), 1);
      close(fd);
    });
  // With 12 reads held in the node at once, at least 12 workers must exist, each stuck in one
  // request.
  ASSERT_TRUE(testsupport::waitFor([&] { return dev.blockedReads == BLOCKED; }, 10));
  int w = open(node.c_str(), O_WRONLY);
  // One write of 12 bytes serves all readers, as each takes a single byte.
  ASSERT_EQ(write(w, std::string(BLOCKED, 'x').data(), BLOCKED), BLOCKED);
  for (std::thread& t : readers) t.join();

  constexpr int REQUESTS = 300;
  const long before = othersSlept();
  for (int i = 0; i < REQUESTS; i++) ASSERT_EQ(ioctl(w, TEST_PLUS_ONE, i), i + 1);
  // The bound below is 5 * 300 = 1500 sleeps, while 12 workers waking for each request would reach
  // about 12 * 300 = 3600.
  const long slept = othersSlept() - before;
  close(w);
  // One worker waits on the device and hands that over when a request comes;
  // every idle worker waking for every request would be BLOCKED times as many.
  EXPECT_LT(slept, 5 * REQUESTS);
}

TEST_F(Devfs, StopEndsBlockedRequests) {
  int fd = open(node.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::atomic<ssize_t> result{0};
  std::atomic<bool> finished{false};
  std::thread reader([&] {
    char buf[2];
    result = read(fd, buf, sizeof buf);
    finished = true;
  });
  // The stop must not wait for data that never comes.
  testsupport::waitFor([&] { return waitqueue_active(&dev.readable) || finished; }, 5);
  EXPECT_FALSE(finished) << "the read did not block";
  // Stops the mount with the read still in flight: the reader's task is signalled, its worker
  // answers and is joined, and only then is the folder unmounted.
  fs.reset();
  reader.join();
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(mounted(dir));
  // The descriptor outlives the mount; the node's release already ran in devfsReleaseAll.
  close(fd);
}
}  // namespace
