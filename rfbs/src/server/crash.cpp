// The crash report of a segmentation fault: who failed, and a dump of the
// stack around the handler, before the process ends as a broken invariant.
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "common/log.h"
#include "rfbs/server.h"

namespace {
constexpr int DUMP_LINES = 64;  // of 8 bytes: 512 bytes of stack
}

// Reads the stack above its own frame on purpose.
__attribute__((no_sanitize("address"))) void sigSegfault(int sig) {
  const volatile uint8_t* stack = static_cast<const volatile uint8_t*>(__builtin_frame_address(0));
  const char* title = processTitleText();
  fprintf(stderr, "%s (%d) failing w/ code %d.\n", title, static_cast<int>(getpid()), sig);
  logIt(LOG_PRIO_LOCAL0_ERR, "%s (%d) failing w/ code %d.", title, static_cast<int>(getpid()), sig);
  logIt(LOG_PRIO_LOCAL0_ERR, "%s (%d) Stack Dump 0x%.8llX", title, static_cast<int>(getpid()),
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(stack)));
  for (int i = 0; i < DUMP_LINES; i++) {
    const volatile uint8_t* b = stack + 8 * i;
    logIt(LOG_PRIO_LOCAL0_ERR, "%.2X %.2X %.2X %.2X %.2X %.2X %.2X %.2X", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
  }
  __my_assert("Seg fault", "main", "sigSegfault", __LINE__);
}
