// The one place programs touch the FPGA register window. On the board a
// register access is a volatile load or store in the mmap of "/dev/vexa/N".
// In the simulator the window is a shared file under the unit root in which
// the tile FIFO is a lock-free ring and the command register a mailbox, so a
// FIFO pop or a command costs no system call, as on the board.
#pragma once
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include "common/unitroot.h"
#include "vexa/regwin_layout.h"

namespace regwin_detail {
inline volatile uint8_t* base = nullptr;  // the 2048-byte window of this process
#ifndef UNIT_BOARD
inline regwinShared* shm = nullptr;
#endif
template <class T>
inline T load(uint32_t off) {
  return __atomic_load_n(reinterpret_cast<T*>(const_cast<uint8_t*>(base) + off), __ATOMIC_ACQUIRE);
}
template <class T>
inline void store(uint32_t off, T v) {
  __atomic_store_n(reinterpret_cast<T*>(const_cast<uint8_t*>(base) + off), v, __ATOMIC_RELEASE);
}
}  // namespace regwin_detail

#ifdef UNIT_BOARD

// Maps 2048 bytes of registers of node "/dev/vexa/<instance>"; nullptr with errno on failure.
inline volatile uint8_t* regwinOpen(int instance) {
  if (regwin_detail::base) return regwin_detail::base;
  char path[32];
  snprintf(path, sizeof path, "/dev/vexa/%d", instance);
  int fd = open(unitPath(path).c_str(), O_RDWR);
  if (fd < 0) return nullptr;
  void* p = mmap(nullptr, VEXA_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int err = errno;
  close(fd);
  if (p == MAP_FAILED) { errno = err; return nullptr; }
  return regwin_detail::base = static_cast<volatile uint8_t*>(p);
}
inline uint32_t regRead32(uint32_t off) { return regwin_detail::load<uint32_t>(off); }
inline uint16_t regRead16(uint32_t off) { return regwin_detail::load<uint16_t>(off); }
inline uint8_t regRead8(uint32_t off) { return regwin_detail::load<uint8_t>(off); }
inline void regWrite32(uint32_t off, uint32_t v) { regwin_detail::store<uint32_t>(off, v); }
inline void regWrite16(uint32_t off, uint16_t v) { regwin_detail::store<uint16_t>(off, v); }
inline void regWrite8(uint32_t off, uint8_t v) { regwin_detail::store<uint8_t>(off, v); }
// Copies a block of side-effect-free registers (the current tile's pixels).
inline void regReadBlock(uint32_t off, void* dst, size_t len) {
  memcpy(dst, const_cast<const uint8_t*>(regwin_detail::base) + off, len);
}

#else  // the simulator

// Maps the window file of node <instance>'s FPGA (REGWIN_PATH_FMT under the
// unit root). Returns the base of the 2048-byte register image (the same
// address in every child forked later), or nullptr with errno set: ENOENT when
// the simulator is not running, ENODEV when the file is not set up.
inline volatile uint8_t* regwinOpen(int instance) {
  if (regwin_detail::base) return regwin_detail::base;
  char path[64];
  snprintf(path, sizeof path, REGWIN_PATH_FMT, instance);
  int fd = open(unitPath(path).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* p = mmap(nullptr, REGWIN_FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int err = errno;
  close(fd);
  if (p == MAP_FAILED) { errno = err; return nullptr; }
  auto* w = static_cast<regwinShared*>(p);
  if (w->magic != REGWIN_MAGIC || w->version != REGWIN_VERSION || w->ringSlots != REGWIN_RING_SLOTS ||
      !__atomic_load_n(&w->ready, __ATOMIC_ACQUIRE)) {
    munmap(p, REGWIN_FILE_SIZE);
    errno = ENODEV;
    return nullptr;
  }
  regwin_detail::shm = w;
  return regwin_detail::base = reinterpret_cast<volatile uint8_t*>(w->regs);
}

// Unmaps the window (tests; a program keeps it for its lifetime).
inline void regwinClose() {
  if (regwin_detail::shm) munmap(regwin_detail::shm, REGWIN_FILE_SIZE);
  regwin_detail::shm = nullptr;
  regwin_detail::base = nullptr;
}

namespace regwin_detail {
// Tiles waiting behind the current one.
inline uint32_t waiting(const regwinShared& w) {
  return w.head.load(std::memory_order_acquire) - w.tail.load(std::memory_order_relaxed) -
         w.latched.load(std::memory_order_relaxed);
}
// FIFO read: releases the current tile and makes the next one current.
// An empty FIFO reads 0 and pops nothing.
inline uint32_t pop(regwinShared& w) {
  uint32_t t = w.tail.load(std::memory_order_relaxed);
  if (w.latched.load(std::memory_order_relaxed)) {
    w.latched.store(0, std::memory_order_relaxed);
    w.tail.store(++t, std::memory_order_release);
  }
  if (w.head.load(std::memory_order_acquire) == t) return 0;
  w.latched.store(1, std::memory_order_relaxed);
  // Only the consumer writes the count: a plain store, as a locked add
  // would wait for the copy of the previous tile to reach memory.
  w.pops.store(w.pops.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return w.slots[t % REGWIN_RING_SLOTS].descriptor;
}
inline void command(regwinShared& w, uint32_t v) {
  uint32_t* status = reinterpret_cast<uint32_t*>(w.regs + VEXA_VIDEO0 + VIDEO_STATUS);
  if (v & VCMD_FLUSH) {
    w.latched.store(0, std::memory_order_relaxed);
    w.tail.store(w.head.load(std::memory_order_acquire), std::memory_order_release);
  }
  if (v & VCMD_ACK) {  // release the current tile, or drop the head when none was read
    uint32_t t = w.tail.load(std::memory_order_relaxed);
    if (w.latched.load(std::memory_order_relaxed)) {
      w.latched.store(0, std::memory_order_relaxed);
      w.tail.store(t + 1, std::memory_order_release);
    } else if (w.head.load(std::memory_order_acquire) != t) {
      w.tail.store(t + 1, std::memory_order_release);
    }
  }
  // Bits the reader must see cleared at once; the model sets them again if still true.
  uint32_t clear = 0;
  if (v & VCMD_CLEAR) clear |= VST_OVERFLOW;
  if (v & VCMD_RESTART) clear |= VST_FRESH_DONE;
  if (v & VCMD_LATCH) clear |= VST_TIMING_CHANGED;
  if (clear) __atomic_fetch_and(status, ~clear, __ATOMIC_ACQ_REL);
  if (uint32_t post = v & ~VCMD_ACK) {
    w.mailbox.fetch_or(post, std::memory_order_acq_rel);
    w.posts.fetch_add(1, std::memory_order_relaxed);
  }
}
inline bool latchedTileData(uint32_t off) {
  return off < VEXA_TILE_DATA0 + VEXA_TILE_BYTES && shm->latched.load(std::memory_order_relaxed);
}
inline const uint8_t* latchedPixels() {
  return shm->slots[shm->tail.load(std::memory_order_relaxed) % REGWIN_RING_SLOTS].pixels;
}
}  // namespace regwin_detail

inline uint32_t regRead32(uint32_t off) {
  using namespace regwin_detail;
  if (off == VEXA_VIDEO0 + VIDEO_FIFO) return pop(*shm);
  if (off == VEXA_VIDEO0 + VIDEO_STATUS) {
    uint32_t s = load<uint32_t>(off) & ~VST_FIFO_NOT_EMPTY;
    return waiting(*shm) ? s | VST_FIFO_NOT_EMPTY : s;
  }
  if (latchedTileData(off)) {
    uint32_t v;
    memcpy(&v, latchedPixels() + off, sizeof v);
    return v;
  }
  return load<uint32_t>(off);
}
inline uint16_t regRead16(uint32_t off) {
  using namespace regwin_detail;
  if (latchedTileData(off)) {
    uint16_t v;
    memcpy(&v, latchedPixels() + off, sizeof v);
    return v;
  }
  return load<uint16_t>(off);
}
inline uint8_t regRead8(uint32_t off) {
  using namespace regwin_detail;
  if (latchedTileData(off)) return latchedPixels()[off];
  return load<uint8_t>(off);
}
// Copies a block of side-effect-free registers (the current tile's pixels)
// in one go: capture reads 512 bytes a tile, and word-by-word reads through
// the accessor's checks would cost more than the copy itself.
inline void regReadBlock(uint32_t off, void* dst, size_t len) {
  using namespace regwin_detail;
  if (latchedTileData(off) && off + len <= VEXA_TILE_DATA0 + VEXA_TILE_BYTES) {
    memcpy(dst, latchedPixels() + off, len);
    return;
  }
  uint8_t* out = static_cast<uint8_t*>(dst);
  for (size_t i = 0; i < len; i++) out[i] = regRead8(off + static_cast<uint32_t>(i));
}
inline void regWrite32(uint32_t off, uint32_t v) {
  using namespace regwin_detail;
  if (off == VEXA_VIDEO0 + VIDEO_STATUS) return command(*shm, v);
  if (off == VEXA_VIDEO0 + VIDEO_FIFO || off < VEXA_TILE_DATA0 + VEXA_TILE_BYTES) return;  // read-only
  store<uint32_t>(off, v);
}
inline void regWrite16(uint32_t off, uint16_t v) {
  if (off < VEXA_TILE_DATA0 + VEXA_TILE_BYTES || (off & ~3u) == VEXA_VIDEO0 + VIDEO_STATUS) return;
  regwin_detail::store<uint16_t>(off, v);
}
inline void regWrite8(uint32_t off, uint8_t v) {
  if (off < VEXA_TILE_DATA0 + VEXA_TILE_BYTES || (off & ~3u) == VEXA_VIDEO0 + VIDEO_STATUS) return;
  regwin_detail::store<uint8_t>(off, v);
}

#endif
