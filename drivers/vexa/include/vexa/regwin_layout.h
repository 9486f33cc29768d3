// The simulator's register-window file: the 2048-byte register image the
// programs map, followed by the tile ring and the command mailbox that stand
// for the FPGA's FIFO pop and command write (see docs/board-simulator.md).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include "vexa/regs.h"
#include "vexa/tile.h"

inline constexpr uint32_t REGWIN_MAGIC = 0x76657861;  // "vexa"
inline constexpr uint32_t REGWIN_VERSION = 2;
inline constexpr uint32_t REGWIN_RING_SLOTS = 8192;
static_assert(REGWIN_RING_SLOTS >= MAX_TILE_X * MAX_TILE_Y, "a whole frame of the largest mode fits");
// The window file of a node's FPGA, a unit path (mapped through unitPath).
inline constexpr const char* REGWIN_PATH_FMT = "/run/board/vexa%d.win";

struct regwinShared {
  uint8_t regs[VEXA_WINDOW_SIZE];  // register image; plain words are read and written in place
  uint32_t magic;
  uint32_t version;
  uint32_t ringSlots;
  uint32_t ready;                          // the model has set the file up
  alignas(64) std::atomic<uint32_t> head;  // producer (model): next slot to fill
  alignas(64) std::atomic<uint32_t> tail;  // consumer (capture): oldest slot not released
  std::atomic<uint32_t> latched;           // consumer: 1 while slot `tail` is the current tile
  std::atomic<uint32_t> pops;              // consumer: descriptors popped (diagnostics)
  alignas(64) std::atomic<uint32_t> mailbox;  // command bits posted, not yet taken by the model
  std::atomic<uint32_t> posts;                // command words posted
  // One queued tile per slot: its descriptor and its pixels as the tile-data
  // window shows them; generation holds the frame it was queued in (diagnostics).
  alignas(64) tile_t slots[REGWIN_RING_SLOTS];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(offsetof(regwinShared, magic) == VEXA_WINDOW_SIZE);
inline constexpr size_t REGWIN_FILE_SIZE = (sizeof(regwinShared) + 4095) & ~size_t(4095);

// Tiles queued and not yet released (the latched one included).
inline uint32_t regwinQueued(const regwinShared& w) {
  return w.head.load(std::memory_order_acquire) - w.tail.load(std::memory_order_acquire);
}
