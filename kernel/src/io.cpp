// readl/writel: register blocks of hardware models, plain memory elsewhere.
#include <cstring>
#include <vector>
#include "ksvc_internal.h"

namespace {
// One register block of a model, covering base up to but not including base + len. Accesses inside
// it go to ops, the rest to plain memory.
struct region {
  uintptr_t base;
  size_t len;
  kIoOps ops;
};
std::mutex regionsMutex;
std::vector<region> regions;

// The region holding addr (copied out) and the offset in it.
bool find(const volatile void* addr, uint32_t* off, region* out) {
  auto a = reinterpret_cast<uintptr_t>(addr);
  // The lock covers just the search. Handing out a copy lets the model's callback run without
  // regionsMutex, so it may itself use readl or writel.
  std::lock_guard<std::mutex> lk(regionsMutex);
  for (const region& r : regions)
    if (a >= r.base && a < r.base + r.len) {
      *off = static_cast<uint32_t>(a - r.base);
      *out = r;
      return true;
    }
  return false;
}

template <class T>
T readSub(const volatile void* addr) {
  uint32_t off;
  region r;
  if (find(addr, &off, &r)) {
    // Models are asked for whole aligned words, and the wanted bytes are cut out: offset 0x11
    // reads word 0x10 and takes byte 1.
    uint32_t word = r.ops.read32(r.ops.ctx, off & ~3u);
    T v;
    memcpy(&v, reinterpret_cast<const char*>(&word) + (off & 3u), sizeof v);
    return v;
  }
  return *static_cast<const volatile T*>(addr);
}

template <class T>
void writeSub(T value, volatile void* addr) {
  uint32_t off;
  region r;
  if (find(addr, &off, &r)) {
    // A narrow write reads the word first so that its neighbouring bytes survive. A 32-bit write
    // replaces all four bytes and needs no read.
    uint32_t word = sizeof(T) == 4 ? 0 : r.ops.read32(r.ops.ctx, off & ~3u);
    memcpy(reinterpret_cast<char*>(&word) + (off & 3u), &value, sizeof value);
    r.ops.write32(r.ops.ctx, off & ~3u, word);
    return;
  }
  *static_cast<volatile T*>(addr) = value;
}
}  // namespace

int kRegisterIoRegion(volatile void* base, size_t len, const kIoOps* ops) {
  std::lock_guard<std::mutex> lk(regionsMutex);
  auto b = reinterpret_cast<uintptr_t>(base);
  // Half-open ranges: a block starting exactly where another ends is accepted.
  for (const region& r : regions)
    if (b < r.base + r.len && r.base < b + len) return -EEXIST;
  // The callbacks are copied, so the caller's kIoOps need not outlive this call.
  regions.push_back(region{b, len, *ops});
  return 0;
}

void kUnregisterIoRegion(volatile void* base) {
  std::lock_guard<std::mutex> lk(regionsMutex);
  auto b = reinterpret_cast<uintptr_t>(base);
  for (auto it = regions.begin(); it != regions.end(); ++it)
    if (it->base == b) {
      regions.erase(it);
      return;
    }
}

uint32_t readl(const volatile void* addr) { return readSub<uint32_t>(addr); }
uint16_t readw(const volatile void* addr) { return readSub<uint16_t>(addr); }
uint8_t readb(const volatile void* addr) { return readSub<uint8_t>(addr); }
void writel(uint32_t value, volatile void* addr) { writeSub<uint32_t>(value, addr); }
void writew(uint16_t value, volatile void* addr) { writeSub<uint16_t>(value, addr); }
void writeb(uint8_t value, volatile void* addr) { writeSub<uint8_t>(value, addr); }
