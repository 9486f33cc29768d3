// Reads the fields the pages show from the server's 252-byte status file.
#include "screen_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "common/unitroot.h"
#include "rfbs/screen.h"

namespace {
bool haveRead = false;
webScreenStatus_t record{};

template <typename T>
T field(const uint8_t* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}
}  // namespace

const webScreenStatus_t& screenStatusRead() {
  if (haveRead) return record;
  haveRead = true;
  uint8_t bytes[SCREEN_STATUS_SIZE] = {};
  const int fd = open(unitPath(SCREEN_STATUS_FILE).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    size_t got = 0;
    for (ssize_t n; got < sizeof bytes && (n = read(fd, bytes + got, sizeof bytes - got)) > 0;) got += static_cast<size_t>(n);
    close(fd);
  }
  record.status = field<int32_t>(bytes, offsetof(screen_t, status));
  record.width = field<int32_t>(bytes, offsetof(screen_t, vmode) + offsetof(vmode_t, width));
  record.height = field<int32_t>(bytes, offsetof(screen_t, vmode) + offsetof(vmode_t, height));
  record.refresh = field<int32_t>(bytes, offsetof(screen_t, vmode) + offsetof(vmode_t, refresh));
  record.thumbW = field<int32_t>(bytes, offsetof(screen_t, thumbW));
  record.thumbH = field<int32_t>(bytes, offsetof(screen_t, thumbH));
  record.thumbTime = field<int32_t>(bytes, offsetof(screen_t, thumbTime));
  record.channel = bytes[offsetof(screen_t, channel)];
  record.hostAlive = bytes[offsetof(screen_t, indev) + offsetof(indevState_t, hostAlive)];
  return record;
}

void screenStatusForget() {
  haveRead = false;
  record = {};
}

int setupStatus() {
  const auto& s = screenStatusRead();
  if (s.hostAlive != 0) return s.hostAlive;
  return s.status == 0 ? 1 : 0;
}
