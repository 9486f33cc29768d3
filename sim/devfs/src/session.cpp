// The FUSE session: mounting, the worker threads that read requests, and the
// orderly stop. A worker that takes a request while no other worker is idle
// starts another one first, so that a request blocked in a node (a read waiting
// for an event) never keeps the interrupt that ends it from being read.
// Of the idle workers one at a time waits on the device, the others wait for
// their turn: a request then wakes one thread, not every idle one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "devfs/devfs.h"
#include "devfs_internal.h"

struct devfsMount {
  fuse_session* session = nullptr;
  int stopFd = -1;
  std::mutex lock;  // protects the fields below
  std::condition_variable turn;  // the device has no waiting worker, or stopping
  std::list<std::thread> workers;
  int idle = 0;
  bool listening = false;  // an idle worker waits on the device
  bool stopping = false;
};

namespace {
constexpr int MAX_WORKERS = 256;

void worker(devfsMount* m);

// Called with m->lock held.
void spawnWorker(devfsMount* m) {
  if (m->stopping || static_cast<int>(m->workers.size()) >= MAX_WORKERS) return;
  m->idle++;
  m->workers.emplace_back(worker, m);
}

void worker(devfsMount* m) {
  // Signals are for the program's own threads (a signal meant to interrupt a
  // caller in this process must not land here).
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  fuse_buf buf{};
  const int fd = fuse_session_fd(m->session);
  std::unique_lock<std::mutex> g(m->lock);
  while (true) {
    m->turn.wait(g, [m] { return m->stopping || !m->listening; });
    if (m->stopping) break;
    m->listening = true;
    g.unlock();
    pollfd p[2] = {{fd, POLLIN, 0}, {m->stopFd, POLLIN, 0}};
    const bool failed = poll(p, 2, -1) < 0 && errno != EINTR;
    const bool stop = failed || p[1].revents;
    const int res = stop ? 0 : fuse_session_receive_buf(m->session, &buf);
    g.lock();
    m->listening = false;
    m->turn.notify_one();  // the next idle worker waits on the device meanwhile
    if (stop) break;
    if (res == -EAGAIN || res == -EINTR) continue;
    if (res <= 0 || fuse_session_exited(m->session)) break;
    if (--m->idle == 0) spawnWorker(m);
    g.unlock();
    fuse_session_process_buf(m->session, &buf);
    g.lock();
    m->idle++;
  }
  m->idle--;
  g.unlock();
  free(buf.mem);
}
}  // namespace

devfsPtr devfsStart(const std::string& mountpoint, std::string& error) {
  // allow_other: the unit's programs may run under other users than the daemon.
  const char* argv[] = {"boardsim", "-o", "allow_other,fsname=boardsim,subtype=boardsim"};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  devfsInterruptReset();
  auto m = devfsPtr(new devfsMount);
  m->session = fuse_session_new(&args, &devfsOperations, sizeof devfsOperations, m.get());
  fuse_opt_free_args(&args);
  if (!m->session) {
    error = "cannot create the FUSE session";
    return nullptr;
  }
  if (fuse_session_mount(m->session, mountpoint.c_str()) != 0) {
    error = "cannot mount the device filesystem at " + mountpoint;
    return nullptr;
  }
  // Workers wait in poll() so that a stop can wake them; the read itself must
  // then never block, since another worker may have taken the request.
  int fd = fuse_session_fd(m->session);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  m->stopFd = eventfd(0, EFD_CLOEXEC);
  std::lock_guard<std::mutex> g(m->lock);
  spawnWorker(m.get());
  return m;
}

void devfsDeleter::operator()(devfsMount* m) const {
  if (m->stopFd >= 0) {
    {
      std::lock_guard<std::mutex> g(m->lock);
      m->stopping = true;
    }
    m->turn.notify_all();
    devfsInterruptAll();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m->stopFd, &one, sizeof one);
    // No worker is started once stopping is set, so the list stays as it is.
    for (std::thread& t : m->workers) t.join();
    close(m->stopFd);
    devfsReleaseAll();
  }
  if (m->session) {
    // Closes the FUSE device (the kernel then fails what is still queued) and
    // detaches the mount.
    fuse_session_unmount(m->session);
    fuse_session_destroy(m->session);
  }
  delete m;
}
