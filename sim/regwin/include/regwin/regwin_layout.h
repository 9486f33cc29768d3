// The simulator's register-window file: the 2048-byte register image the
// programs map, followed by the tile ring and the command mailbox that stand
// for the FPGA's FIFO pop and command write (see docs/board-simulator.md).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include "regwin/vexa_regs.h"

inline constexpr uint32_t REGWIN_MAGIC = 0x76657861;  // "vexa"
inline constexpr uint32_t REGWIN_VERSION = 1;
inline constexpr uint32_t REGWIN_RING_SLOTS = 8192;   // a whole 1600x1232 frame fits
// The window file of a node's FPGA, a unit path (mapped through unitPath).
inline constexpr const char* REGWIN_PATH_FMT = "/run/board/vexa%d.win";

// One queued tile: its descriptor and its 256 pixels as the tile-data window shows them.
struct regwinSlot {
  uint32_t descriptor;
  uint32_t frame;  // frame counter when queued (diagnostics)
  uint8_t pixels[VEXA_TILE_BYTES];
};
static_assert(sizeof(regwinSlot) == 520);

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
  alignas(64) regwinSlot slots[REGWIN_RING_SLOTS];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(offsetof(regwinShared, magic) == VEXA_WINDOW_SIZE);
inline constexpr size_t REGWIN_FILE_SIZE = (sizeof(regwinShared) + 4095) & ~size_t(4095);

// Tiles queued and not yet released (the latched one included).
inline uint32_t regwinQueued(const regwinShared& w) {
  return w.head.load(std::memory_order_acquire) - w.tail.load(std::memory_order_acquire);
}
