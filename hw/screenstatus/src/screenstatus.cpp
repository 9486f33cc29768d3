// Decoding the screen status file.
#include "screenstatus/screenstatus.h"

#include <cstring>
#include <string>

#include "common/fileio.h"
#include "common/unitroot.h"

namespace {
// Copies through memcpy because the bytes carry no alignment promise for T: a cast pointer at
// offset 28 could be misaligned for vmode_t. Nothing checks the range here, so offset + sizeof(T)
// must stay within 252; the mode, for example, takes bytes 28 to 67.
template <typename T>
T field(std::span<const uint8_t, SCREEN_STATUS_SIZE> bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}
}  // namespace

screenStatusFields_t screenStatusDecode(std::span<const uint8_t, SCREEN_STATUS_SIZE> bytes) {
  screenStatusFields_t out{};
  out.status = field<int32_t>(bytes, SCREEN_STATUS_AT_STATUS);
  out.vmode = field<vmode_t>(bytes, SCREEN_STATUS_AT_VMODE);
  out.thumbW = field<int32_t>(bytes, SCREEN_STATUS_AT_THUMB_W);
  out.thumbH = field<int32_t>(bytes, SCREEN_STATUS_AT_THUMB_H);
  out.thumbTime = field<int32_t>(bytes, SCREEN_STATUS_AT_THUMB_TIME);
  out.channel = bytes[SCREEN_STATUS_AT_CHANNEL];
  out.hostAlive = bytes[SCREEN_STATUS_AT_HOST_ALIVE];
  return out;
}

screenStatusRead_t screenStatusReadFile(screenStatusFields_t* out) {
  *out = {};
  std::string text;
  if (!readWholeFile(unitPath(SCREEN_STATUS_FILE), &text)) return SCREEN_STATUS_MISSING;
  // A longer file passes and only its first 252 bytes are decoded; at 251 bytes this returns with
  // *out still as zeroed above.
  if (text.size() < SCREEN_STATUS_SIZE) return SCREEN_STATUS_SHORT;
  *out = screenStatusDecode(std::span<const uint8_t, SCREEN_STATUS_SIZE>(reinterpret_cast<const uint8_t*>(text.data()), SCREEN_STATUS_SIZE));
  return SCREEN_STATUS_READ;
}
