// Posted requests with atomic operations on the shared bytes.
#include "hw/unitposted.h"

#include <atomic>

namespace {
// Keeps the request fields of a shared unit record consistent under concurrent use. pendingCtl is
// a bit mask changed by atomic or/and, while pendingNv and pendingIpmi are counters moved by the
// compare-and-swap loops below. Each access goes through at(), which casts const away so that the
// getters can share it.
std::atomic_ref<uint8_t> at(const uint8_t& field) { return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(field)); }

void increment(uint8_t& field) {
  auto a = at(field);
  uint8_t v = a.load();
  // A failed exchange reloads v, so the limit is checked again on each try; at 255 the post is
  // dropped instead of wrapping to 0.
  while (v < 255 && !a.compare_exchange_weak(v, static_cast<uint8_t>(v + 1))) {
  }
}

uint8_t take(uint8_t& field) {
  auto a = at(field);
  uint8_t v = a.load();
  while (v > 0 && !a.compare_exchange_weak(v, static_cast<uint8_t>(v - 1))) {
  }
  // The count before the decrement: with 3 posted it returns 3 and leaves 2, and 0 means nothing
  // was waiting.
  return v;
}
}  // namespace

void unitPostCtl(unitInfo_t* unit, uint8_t bits) { at(unit->pendingCtl).fetch_or(bits); }
uint8_t unitPendingCtl(const unitInfo_t* unit) { return at(unit->pendingCtl).load(); }
void unitClearCtl(unitInfo_t* unit, uint8_t bits) { at(unit->pendingCtl).fetch_and(static_cast<uint8_t>(~bits)); }

void unitPostNv(unitInfo_t* unit) { increment(unit->pendingNv); }
void unitPostIpmi(unitInfo_t* unit) { increment(unit->pendingIpmi); }
uint8_t unitTakeNv(unitInfo_t* unit) { return take(unit->pendingNv); }
uint8_t unitTakeIpmi(unitInfo_t* unit) { return take(unit->pendingIpmi); }
uint8_t unitPendingNv(const unitInfo_t* unit) { return at(unit->pendingNv).load(); }
uint8_t unitPendingIpmi(const unitInfo_t* unit) { return at(unit->pendingIpmi).load(); }
