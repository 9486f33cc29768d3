// The FUSE operations: directories derived from the node registry, and each
// file request served by the node's file operations in the caller's name.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <set>
#include <vector>

#include "devfs_internal.h"

namespace {
// One open of a node: the kernel-shaped file plus what poll notification needs.
struct openFile {
  kFile* file = nullptr;
  // A queue the file's poll handler waits on, with our callback entry on it.
  struct pollEntry {
    wait_queue_head_t* queue;
    wait_queue_t entry;
  };
  std::list<pollEntry> pollEntries;  // protected by the big lock
  std::mutex phLock;                 // protects ph; taken under the big lock, never around it
  fuse_pollhandle* ph = nullptr;     // the kernel's latest poll waiter
};

std::mutex openFilesLock;  // protects openFiles
std::set<openFile*> openFiles;

openFile* fileOf(fuse_file_info* fi) { return reinterpret_cast<openFile*>(fi->fh); }
void releaseFile(openFile* of);

const time_t startTime = time(nullptr);

// Restart codes of an interrupted sleep reach the caller as EINTR.
int errnoOf(long result) {
  long e = -result;
  if (e == ERESTARTSYS || e == 513 /* ERESTARTNOINTR */ || e == 514 /* ERESTARTNOHAND */ ||
      e == 516 /* ERESTART_RESTARTBLOCK */)
    return EINTR;
  if (e == ENOIOCTLCMD) return ENOTTY;
  if (e <= 0 || e >= 4096) return EIO;
  return static_cast<int>(e);
}

void onInterrupt(fuse_req_t, void* task) { kSignalTask(static_cast<kTask*>(task)); }

// Runs `call` as the task of the request's caller (or of `pid` when given):
// copy_*_user follow that process, and a FUSE interrupt becomes its signal.
template <class F>
auto asCaller(fuse_req_t req, pid_t pid, F&& call) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  kTask task(pid ? pid : ctx->pid, ctx->uid);
  devfsRequestBegin(&task);
  fuse_req_interrupt_func(req, onInterrupt, &task);
  auto result = [&] {
    kCurrentScope current(&task);
    return call();
  }();
  // Waits for an interrupt callback still running, so the task may end here.
  fuse_req_interrupt_func(req, nullptr, nullptr);
  devfsRequestEnd(&task);
  return result;
}

// Block nodes are disks: reads and writes carry their position (lseek,
// pread, pwrite work as on a disk file). Character nodes are streams.
bool seekable(const kFile* f) { return S_ISBLK(f->node.mode) || (f->f_op && f->f_op->seekable); }

// What a path is: a node (a file), a directory of nodes, or nothing.
enum class kind { none, file, dir };

kind classify(const std::string& path, struct stat* st) {
  *st = {};
  st->st_atime = st->st_mtime = st->st_ctime = startTime;
  kNode node;
  if (!path.empty() && kLookupNode(path, &node)) {
    // A regular file to FUSE: a character device would send the kernel to a
    // real driver by its device number instead of to us.
    st->st_mode = S_IFREG | (node.mode & 07777);
    st->st_nlink = 1;
    return kind::file;
  }
  if (path.empty() || kIsNodeDir(path)) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return kind::dir;
  }
  return kind::none;
}

void llLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  std::string dir;
  if (!devfsInodePath(parent, &dir)) return (void)fuse_reply_err(req, ENOENT);
  std::string path = dir.empty() ? name : dir + "/" + name;
  fuse_entry_param e{};
  if (classify(path, &e.attr) == kind::none) return (void)fuse_reply_err(req, ENOENT);
  // No caching: nodes come and go while the daemon runs.
  e.ino = e.attr.st_ino = devfsInode(path);
  fuse_reply_entry(req, &e);
}

void llGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  std::string path;
  struct stat st;
  if (!devfsInodePath(ino, &path) || classify(path, &st) == kind::none)
    return (void)fuse_reply_err(req, ENOENT);
  st.st_ino = ino;
  fuse_reply_attr(req, &st, 0);
}

// Truncation on open and mode changes mean nothing to a device; answer with
// the attributes as they are.
void llSetattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info* fi) {
  llGetattr(req, ino, fi);
}

void llReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  std::string path;
  struct stat st;
  if (!devfsInodePath(ino, &path) || classify(path, &st) != kind::dir)
    return (void)fuse_reply_err(req, ENOTDIR);
  std::vector<std::pair<std::string, struct stat>> entries;
  entries.push_back({".", st});
  entries.push_back({"..", st});
  for (const std::string& name : kListNodeDir(path)) {
    std::string child = path.empty() ? name : path + "/" + name;
    struct stat cst;
    if (classify(child, &cst) == kind::none) continue;
    cst.st_ino = devfsInode(child);
    entries.push_back({name, cst});
  }
  std::vector<char> buf(size);
  size_t used = 0;
  for (size_t i = static_cast<size_t>(off); i < entries.size(); ++i) {
    size_t need = fuse_add_direntry(req, buf.data() + used, size - used, entries[i].first.c_str(),
                                    &entries[i].second, static_cast<off_t>(i + 1));
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void llOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  std::string path;
  struct stat st;
  kind k = devfsInodePath(ino, &path) ? classify(path, &st) : kind::none;
  if (k == kind::none) return (void)fuse_reply_err(req, ENOENT);
  if (k == kind::dir) return (void)fuse_reply_err(req, EISDIR);
  kFile* file = nullptr;
  int res = asCaller(req, 0, [&] { return kFileOpen(path.c_str(), static_cast<unsigned>(fi->flags), &file); });
  if (res < 0) return (void)fuse_reply_err(req, errnoOf(res));
  auto* of = new openFile;
  of->file = file;
  {
    std::lock_guard<std::mutex> g(openFilesLock);
    openFiles.insert(of);
  }
  fi->fh = reinterpret_cast<uint64_t>(of);
  fi->direct_io = 1;    // every read and write reaches the node, whatever its size
  fi->nonseekable = seekable(file) ? 0 : 1;
  fi->keep_cache = 0;
  if (fuse_reply_open(req, fi) != 0) {
    // The caller went away before it got the file (an interrupted open).
    releaseFile(of);
  }
}

// Read and write carry the file's current flags: O_NONBLOCK may have been set
// with fcntl since the open, which the daemon is not told about otherwise.
void refreshFlags(kFile* f, const fuse_file_info* fi) { f->f_flags = static_cast<unsigned>(fi->flags); }

void llRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  kFile* f = fileOf(fi)->file;
  refreshFlags(f, fi);
  if (!f->f_op->read) return (void)fuse_reply_err(req, EINVAL);
  std::vector<char> buf(size);
  loff_t pos = off;
  ssize_t res = asCaller(req, 0, [&] {
    kUserBufferScope user(buf.data(), buf.size());
    return f->f_op->read(f, buf.data(), size, seekable(f) ? &pos : &f->f_pos);
  });
  if (res < 0) return (void)fuse_reply_err(req, errnoOf(res));
  fuse_reply_buf(req, buf.data(), static_cast<size_t>(res));
}

void llWrite(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t off, fuse_file_info* fi) {
  kFile* f = fileOf(fi)->file;
  refreshFlags(f, fi);
  if (!f->f_op->write) return (void)fuse_reply_err(req, EINVAL);
  loff_t pos = off;
  ssize_t res = asCaller(req, 0, [&] {
    kUserBufferScope user(data, size);
    return f->f_op->write(f, data, size, seekable(f) ? &pos : &f->f_pos);
  });
  if (res < 0) return (void)fuse_reply_err(req, errnoOf(res));
  fuse_reply_write(req, static_cast<size_t>(res));
}

// The kernel does "restricted" ioctls on FUSE files: it copies _IOC_SIZE(cmd)
// bytes in and out as the direction bits say. The handler gets the address of
// our copy for a command with a size, the plain argument for one without.
void llIoctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void* arg, fuse_file_info* fi, unsigned flags,
             const void* inBuf, size_t inSize, size_t outSize) {
  kFile* f = fileOf(fi)->file;
  if ((flags & FUSE_IOCTL_DIR) || !f->f_op->ioctl) return (void)fuse_reply_err(req, ENOTTY);
  const size_t size = _IOC_SIZE(cmd);
  std::vector<char> data(std::max({size, inSize, outSize}));
  if (inSize) std::memcpy(data.data(), inBuf, inSize);
  int res = asCaller(req, 0, [&] {
    if (size == 0) return f->f_op->ioctl(f, cmd, reinterpret_cast<unsigned long>(arg));
    kUserBufferScope user(data.data(), data.size());
    return f->f_op->ioctl(f, cmd, reinterpret_cast<unsigned long>(data.data()));
  });
  if (res < 0) return (void)fuse_reply_err(req, errnoOf(res));
  fuse_reply_ioctl(req, res, data.data(), outSize);
}

// A woken queue tells the kernel to poll this file again. Runs in the waker's
// thread with the big lock held.
void onPollWake(wait_queue_t*, void* ctx) {
  auto* of = static_cast<openFile*>(ctx);
  std::lock_guard<std::mutex> g(of->phLock);
  if (of->ph) fuse_lowlevel_notify_poll(of->ph);
}

void addPollEntry(kFile*, wait_queue_head_t* q, poll_table* pt) {
  auto* of = static_cast<openFile*>(pt->ctx);
  kIrqGuard irq;
  for (const openFile::pollEntry& e : of->pollEntries)
    if (e.queue == q) return;
  of->pollEntries.push_back({q, {}});
  init_waitqueue_func_entry(&of->pollEntries.back().entry, onPollWake, of);
  add_wait_queue(q, &of->pollEntries.back().entry);
}

void llPoll(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, fuse_pollhandle* ph) {
  openFile* of = fileOf(fi);
  kFile* f = of->file;
  if (ph) {
    std::lock_guard<std::mutex> g(of->phLock);
    if (of->ph) fuse_pollhandle_destroy(of->ph);
    of->ph = ph;
  }
  if (!f->f_op->poll) return (void)fuse_reply_poll(req, POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM);
  poll_table table{ph ? addPollEntry : nullptr, of};
  unsigned mask = asCaller(req, 0, [&] { return f->f_op->poll(f, &table); });
  fuse_reply_poll(req, mask);
}

void llFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

// Takes the file's poll entries off their queues and releases it as its opener.
void releaseFile(openFile* of) {
  {
    std::lock_guard<std::mutex> g(openFilesLock);
    openFiles.erase(of);
  }
  {
    kIrqGuard irq;
    for (openFile::pollEntry& e : of->pollEntries) remove_wait_queue(e.queue, &e.entry);
    of->pollEntries.clear();
  }
  {
    std::lock_guard<std::mutex> g(of->phLock);
    if (of->ph) fuse_pollhandle_destroy(of->ph);
    of->ph = nullptr;
  }
  // Release comes from the kernel, not from a caller: it runs as the opener.
  kTask task(of->file->openerPid, 0);
  kCurrentScope current(&task);
  kFileRelease(of->file);
  delete of;
}

// The last close of a file (or the death of every process holding it).
void llRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  releaseFile(fileOf(fi));
  fuse_reply_err(req, 0);
}

fuse_lowlevel_ops makeOperations() {
  fuse_lowlevel_ops ops{};
  ops.lookup = llLookup;
  ops.getattr = llGetattr;
  ops.setattr = llSetattr;
  ops.readdir = llReaddir;
  ops.open = llOpen;
  ops.read = llRead;
  ops.write = llWrite;
  ops.ioctl = llIoctl;
  ops.poll = llPoll;
  ops.flush = llFlush;
  ops.release = llRelease;
  return ops;
}
}  // namespace

const fuse_lowlevel_ops devfsOperations = makeOperations();

void devfsReleaseAll() {
  std::set<openFile*> left;
  {
    std::lock_guard<std::mutex> g(openFilesLock);
    left = openFiles;
  }
  for (openFile* of : left) releaseFile(of);
}
