// The flash storage: one file per partition under the root, read and written
// with the NOR rules (programming only clears bits, erasing sets a block to
// 0xFF), plus loading, /proc/mtd, the physical window and the control command.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "flash_internal.h"

namespace {
// Keeps the flash contents in one open file per partition and maps flash-wide offsets onto those
// files. Loading fills a store, publishes it through the global pointer and then registers the
// nodes; unloading goes the opposite way. Reads, programming and erasing all go through eachPiece,
// which uses the published store without locking, so their callers must hold flashLock().
// flashChanged, flashMemRead, the load and unload functions and flashCommand take that
// non-recursive lock themselves and must be called without it.
struct flashStore {
  std::string dir;
  std::string procMtdPath;
  std::vector<int> fds;            // per partition, in layout order
  std::vector<uint32_t> offsets;   // where each partition starts
  std::vector<mtdDevice> devices;  // mtd0 (whole flash), then the partitions
  uint64_t physBase = 0;
  int eraseFaults = 0;             // erases still to leave a byte programmed
};
flashStore* store = nullptr;                            // guarded by flashLock()
void (*changeHook)(uint64_t, uint64_t) = nullptr;       // guarded by flashLock()

// Walks the partition pieces of [offset, offset + len): fn(fd, fileOffset, done, pieceLen).
template <class F>
int eachPiece(uint32_t offset, size_t len, F fn) {
  if (!store) return -ENODEV;
  // Testing the offset first keeps the subtraction from wrapping, and comparing against the
  // remainder avoids overflow in offset + len.
  if (offset > FLASH_SIZE || len > FLASH_SIZE - offset) return -EINVAL;
  size_t done = 0;
  while (done < len) {
    uint32_t pos = static_cast<uint32_t>(offset + done);
    // Searching down from the last partition ends at index 0 at the latest, because the first
    // offset is 0.
    size_t i = store->offsets.size() - 1;
    while (store->offsets[i] > pos) i--;
    uint32_t end = store->offsets[i] + flashLayout()[i].size;
    size_t piece = std::min<size_t>(len - done, end - pos);
    if (!fn(store->fds[i], static_cast<off_t>(pos - store->offsets[i]), done, piece)) return -EIO;
    done += piece;
  }
  return 0;
}

// Writes 0xFF over [from, to) in chunks of at most one erase block; an empty range writes nothing
// and succeeds.
bool fillErased(int fd, off_t from, off_t to) {
  std::vector<uint8_t> ones(FLASH_ERASE_SIZE, 0xFF);
  while (from < to) {
    size_t n = static_cast<size_t>(std::min<off_t>(to - from, ones.size()));
    if (pwrite(fd, ones.data(), n, from) != static_cast<ssize_t>(n)) return false;
    from += static_cast<off_t>(n);
  }
  return true;
}

void makeDirs(const std::string& dir) {
  // The search starts at 1 so that a leading slash does not yield an empty path. Results of mkdir
  // are ignored, since existing directories are normal; a directory that is really missing shows
  // up when a file in it is opened.
  for (size_t p = dir.find('/', 1); p != std::string::npos; p = dir.find('/', p + 1)) mkdir(dir.substr(0, p).c_str(), 0755);
  mkdir(dir.c_str(), 0755);
}

char boardLetter(const std::string& root) {
  std::ifstream in(root + "/proc/cmdline");
  std::string line;
  std::getline(in, line);
  size_t p = line.find("TYPE=");
  // Only the first line is searched. Without a letter the result is 0, which flashPhysBase maps to
  // its default base.
  return p != std::string::npos && p + 5 < line.size() ? line[p + 5] : 0;
}

void closeStore(flashStore* s) {
  for (int fd : s->fds) close(fd);
  delete s;
}
}  // namespace

std::mutex& flashLock() {
  static std::mutex m;
  return m;
}

int flashReadRaw(uint32_t offset, std::span<uint8_t> out) {
  return eachPiece(offset, out.size(), [&](int fd, off_t at, size_t done, size_t n) {
    return pread(fd, out.data() + done, n, at) == static_cast<ssize_t>(n);
  });
}

int flashProgram(uint32_t offset, std::span<const uint8_t> data) {
  std::vector<uint8_t> cells;
  return eachPiece(offset, data.size(), [&](int fd, off_t at, size_t done, size_t n) {
    cells.resize(n);
    if (pread(fd, cells.data(), n, at) != static_cast<ssize_t>(n)) return false;
    // ANDing lets a bit go from 1 to 0 but not back: 0x3C programmed over 0xF0 leaves 0x30. Only
    // an erase restores ones.
    for (size_t i = 0; i < n; i++) cells[i] &= data[done + i];
    return pwrite(fd, cells.data(), n, at) == static_cast<ssize_t>(n);
  });
}

int flashErase(uint32_t offset, uint32_t len) {
  return eachPiece(offset, len, [](int fd, off_t at, size_t, size_t n) {
    return fillErased(fd, at, at + static_cast<off_t>(n));
  });
}

// Each successful call uses up one armed fault, so call it once per erase request, with
// flashLock() held.
bool flashTakeEraseFault() {
  if (!store || store->eraseFaults <= 0) return false;
  store->eraseFaults--;
  return true;
}

int flashSync() {
  if (!store) return -ENODEV;
  for (int fd : store->fds)
    if (fdatasync(fd) != 0) return -errno;
  return 0;
}

// The hook and base are copied under the lock, but the hook runs after its release, so it may call
// flashMemRead without deadlocking.
void flashChanged(uint32_t offset, uint64_t len) {
  void (*hook)(uint64_t, uint64_t);
  uint64_t base;
  {
    std::lock_guard<std::mutex> lk(flashLock());
    hook = changeHook;
    base = store ? store->physBase : 0;
  }
  if (hook) hook(base + offset, len);
}

void flashModelSetChangeHook(void (*hook)(uint64_t, uint64_t)) {
  std::lock_guard<std::mutex> lk(flashLock());
  changeHook = hook;
}

uint64_t flashPhysBase(char letter) {
  switch (letter) {
    case 'R': return 0x80000000;
    case 'T': return 0xff000000;
    default: return 0x10000000;
  }
}

size_t flashMemRead(uint64_t phys, std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), 0);
  std::lock_guard<std::mutex> lk(flashLock());
  if (!store) return out.size();
  // Clips the request to the flash window. With base 0x10000000, 0x20 bytes from 0x0FFFFFF0 give
  // lo 0x10000000 and hi 0x10000010, so 0x10 flash bytes land at index 0x10 of out and the first
  // 0x10 stay zero.
  uint64_t lo = std::max(phys, store->physBase);
  uint64_t hi = std::min(phys + out.size(), store->physBase + FLASH_SIZE);
  if (lo < hi)
    flashReadRaw(static_cast<uint32_t>(lo - store->physBase), out.subspan(lo - phys, hi - lo));
  return out.size();
}

std::string flashProcMtdText() {
  std::string text = "dev:    size   erasesize  name\n";
  char line[80];
  snprintf(line, sizeof line, "mtd0: %8.8x %8.8x \"%s\"\n", FLASH_SIZE, FLASH_ERASE_SIZE, FLASH_WHOLE_NAME);
  text += line;
  int n = 1;
  for (const flashPartition& p : flashLayout()) {
    snprintf(line, sizeof line, "mtd%d: %8.8x %8.8x \"%s\"\n", n++, p.size, FLASH_ERASE_SIZE, p.name);
    text += line;
  }
  return text;
}

int flashModelLoad(const std::string& root) {
  {
    std::lock_guard<std::mutex> lk(flashLock());
    if (store) return -EEXIST;
  }
  auto* s = new flashStore;
  s->dir = root + "/run/board/flash";
  makeDirs(s->dir);
  uint32_t offset = 0;
  // The whole flash takes index 0, so devices.size() below numbers the first partition 1.
  s->devices.push_back({0, 0, FLASH_SIZE});
  for (const flashPartition& p : flashLayout()) {
    std::string path = s->dir + "/" + p.name + ".bin";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0) {
      // Saved before close, which may overwrite errno. This descriptor is not in fds yet, so
      // closeStore would not close it.
      int err = -errno;
      if (fd >= 0) close(fd);
      closeStore(s);
      return err;
    }
    s->fds.push_back(fd);
    // A file shorter than its partition (a new one, or an image put there by
    // hand) reads as if the rest were erased.
    if (st.st_size > static_cast<off_t>(p.size)) {
      printk("<3>flash: %s is larger than its partition\n", path.c_str());
      closeStore(s);
      return -EFBIG;
    }
    // A file already at full size gives an empty range and keeps its contents untouched.
    if (!fillErased(fd, st.st_size, p.size)) {
      int err = -errno;
      closeStore(s);
      return err;
    }
    s->offsets.push_back(offset);
    s->devices.push_back({static_cast<int>(s->devices.size()), offset, p.size});
    offset += p.size;
  }
  s->physBase = flashPhysBase(boardLetter(root));
  makeDirs(root + "/proc");
  s->procMtdPath = root + "/proc/mtd";
  std::ofstream(s->procMtdPath) << flashProcMtdText();

  {
    // Published before registration, so the storage functions already work when the first node
    // appears.
    std::lock_guard<std::mutex> lk(flashLock());
    store = s;
  }
  int rc = mtdcharRegister(s->devices);
  if (rc == 0) {
    rc = mtdblockRegister(s->devices);
    if (rc == 0) {
      rc = devmemRegister();
      // Each failure undoes only the registrations that succeeded before it, in reverse order.
      if (rc != 0) mtdblockUnregister(s->devices);
    }
    if (rc != 0) mtdcharUnregister(s->devices);
  }
  if (rc != 0) {
    {
      std::lock_guard<std::mutex> lk(flashLock());
      // Cleared before closeStore, so nobody holding the lock can reach closed descriptors or a
      // deleted store.
      store = nullptr;
    }
    unlink(s->procMtdPath.c_str());
    closeStore(s);
  }
  return rc;
}

bool flashModelLoad(const std::string& root, std::string* err) {
  int rc = flashModelLoad(root);
  if (rc != 0 && err) *err = "cannot load the flash under " + root + ": " + strerror(-rc);
  return rc == 0;
}

void flashModelUnload() {
  flashStore* s;
  {
    std::lock_guard<std::mutex> lk(flashLock());
    s = store;
  }
  if (!s) return;
  // The nodes go first while the store is still valid; only then is the pointer cleared and the
  // files closed. Partition files stay on disk for the next load.
  devmemUnregister();
  mtdblockUnregister(s->devices);
  mtdcharUnregister(s->devices);
  {
    std::lock_guard<std::mutex> lk(flashLock());
    store = nullptr;
  }
  unlink(s->procMtdPath.c_str());
  closeStore(s);
}

bool flashCommand(const std::vector<std::string>& args, std::string& text) {
  std::lock_guard<std::mutex> lk(flashLock());
  if (!store) {
    text = "the flash is not loaded";
    return false;
  }
  if (args.size() == 1 && args[0] == "status") {
    std::ostringstream o;
    char base[32];
    snprintf(base, sizeof base, "%#llx", static_cast<unsigned long long>(store->physBase));
    o << "base " << base << "\nfolder " << store->dir << "\nerase faults " << store->eraseFaults << "\n";
    for (size_t i = 0; i < store->offsets.size(); i++) {
      char line[96];
      snprintf(line, sizeof line, "mtd%zu %-7s offset 0x%08x size 0x%08x\n", i + 1, flashLayout()[i].name,
               store->offsets[i], flashLayout()[i].size);
      o << line;
    }
    text = o.str();
    return true;
  }
  if (args.size() == 3 && args[0] == "fault" && args[1] == "erase") {
    char* end = nullptr;
    long n = strtol(args[2].c_str(), &end, 10);
    // Rejects an empty word and trailing characters such as "12x". The upper limit also catches
    // values too large for strtol, which returns LONG_MAX for them.
    if (args[2].empty() || *end || n < 0 || n > 1000000) {
      text = "not a count: " + args[2];
      return false;
    }
    // Replaces the remaining count instead of adding to it; 0 disarms the fault.
    store->eraseFaults = static_cast<int>(n);
    text = "the next " + args[2] + " erase requests leave a byte programmed\n";
    return true;
  }
  if (args.size() == 2 && args[0] == "fault" && args[1] == "clear") {
    store->eraseFaults = 0;
    text = "no faults\n";
    return true;
  }
  text = "usage: flash status | fault erase N | fault clear";
  return false;
}
