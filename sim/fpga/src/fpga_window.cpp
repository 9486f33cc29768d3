// The model's side of the register-window file: creating it, plain register
// words, and the producer end of the tile ring.
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include "common/unitroot.h"
#include "fpga_internal.h"

namespace {
// Creates the directories above the last component, top down. Starting at 1 skips a leading slash:
// /run/a/b.win makes /run, then /run/a. On failure errno is left for the caller's message.
bool makeParents(const std::string& path) {
  for (size_t i = 1; (i = path.find('/', i)) != std::string::npos; i++) {
    std::string dir = path.substr(0, i);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}
}  // namespace

bool windowCreate(fpgaModel* m, std::string* err) {
  if (m->cfg.windowPath.empty()) {
    char unit[64];
    snprintf(unit, sizeof unit, REGWIN_PATH_FMT, 0);
    m->windowPath = unitPath(unit);
  } else {
    m->windowPath = m->cfg.windowPath;
  }
  // Both nodes map the same FPGA: the second node's window is a link to the first.
  std::string dir = m->windowPath.substr(0, m->windowPath.rfind('/') + 1);
  m->windowLink = dir + "vexa1.win";
  // An empty windowLink means that there is no second name to create or remove.
  if (m->windowLink == m->windowPath) m->windowLink.clear();
  if (!makeParents(m->windowPath)) {
    if (err) *err = m->windowPath + ": " + strerror(errno);
    return false;
  }
  // O_EXCL below needs the name to be free. A process still mapping the old file keeps the old
  // pages.
  unlink(m->windowPath.c_str());
  int fd = open(m->windowPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 || ftruncate(fd, REGWIN_FILE_SIZE) != 0) {
    if (err) *err = m->windowPath + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  void* p = mmap(nullptr, REGWIN_FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) {
    if (err) *err = m->windowPath + ": mmap: " + strerror(errno);
    unlink(m->windowPath.c_str());
    return false;
  }
  m->win = static_cast<regwinShared*>(p);
  m->win->magic = REGWIN_MAGIC;
  m->win->version = REGWIN_VERSION;
  m->win->ringSlots = REGWIN_RING_SLOTS;
  if (!m->windowLink.empty()) {
    unlink(m->windowLink.c_str());
    if (link(m->windowPath.c_str(), m->windowLink.c_str()) != 0) m->windowLink.clear();
  }
  // Stored last, with release order: a reader that acquires ready as 1 also sees the header fields
  // written above.
  __atomic_store_n(&m->win->ready, 1u, __ATOMIC_RELEASE);
  return true;
}

void windowDestroy(fpgaModel* m) {
  if (!m->win) return;
  // Cleared before the unmapping, because other processes may keep the file mapped after it is
  // unlinked.
  __atomic_store_n(&m->win->ready, 0u, __ATOMIC_RELEASE);
  munmap(m->win, REGWIN_FILE_SIZE);
  m->win = nullptr;
  unlink(m->windowPath.c_str());
  if (!m->windowLink.empty()) unlink(m->windowLink.c_str());
}

uint32_t* windowWord(fpgaModel* m, uint32_t off) { return reinterpret_cast<uint32_t*>(m->win->regs + off); }
uint32_t windowLoad(fpgaModel* m, uint32_t off) { return __atomic_load_n(windowWord(m, off), __ATOMIC_ACQUIRE); }
void windowStore(fpgaModel* m, uint32_t off, uint32_t v) { __atomic_store_n(windowWord(m, off), v, __ATOMIC_RELEASE); }
// Writes two bytes only, leaving the other half of the 32-bit word untouched.
void windowStore16(fpgaModel* m, uint32_t off, uint16_t v) {
  __atomic_store_n(reinterpret_cast<uint16_t*>(m->win->regs + off), v, __ATOMIC_RELEASE);
}

uint32_t ringRoom(const fpgaModel* m) { return REGWIN_RING_SLOTS - regwinQueued(*m->win); }

// head only counts up, and the remainder picks the slot. The caller checks ringRoom first, fills
// the slot, then calls ringPublish.
tile_t* ringNextSlot(fpgaModel* m) {
  return &m->win->slots[m->win->head.load(std::memory_order_relaxed) % REGWIN_RING_SLOTS];
}

void ringPublish(fpgaModel* m) {
  // Release order makes the tile's contents visible before the new head.
  m->win->head.fetch_add(1, std::memory_order_release);
  m->counters.tilesQueued++;
}
