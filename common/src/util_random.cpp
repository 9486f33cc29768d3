// Random bytes from the kernel's generator, for cookies, one-time passwords
// and RADIUS authenticators.
#include "common/log.h"
#include "common/util.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

int randomBytes(void* buffer, size_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = getrandom(out + done, count - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No fallback to a seeded generator: its output could be guessed.
      logIt(LOG_PRIO_LOCAL0_ERR, "randomBytes: getrandom failed: %s", std::strerror(errno));
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}
