// copy_to_user / copy_from_user: the daemon's request buffer, or the caller's
// memory reached through its pid.
#include <cstring>
#include <sys/uio.h>
#include "ksvc_internal.h"

namespace {
// Head of this thread's chain of open buffer scopes, linked through outer. Scopes must end in
// reverse order of creation.
thread_local kUserBufferScope* innermost = nullptr;

bool insideScope(const void* p, unsigned long n) {
  auto a = reinterpret_cast<uintptr_t>(p);
  for (kUserBufferScope* s = innermost; s; s = s->outer) {
    auto b = reinterpret_cast<uintptr_t>(s->base);
    // Written with subtractions so that no sum can overflow. For a 4-byte buffer, 3 bytes at
    // offset 1 fit (1 <= 1), 4 bytes do not (1 <= 0).
    if (a >= b && n <= s->len && a - b <= s->len - n) return true;
  }
  return false;
}
}  // namespace

kUserBufferScope::kUserBufferScope(const void* b, size_t l)
    : base(static_cast<const char*>(b)), len(l), outer(innermost) {
  innermost = this;
}
kUserBufferScope::~kUserBufferScope() { innermost = outer; }

// Returns the number of bytes not copied, so 0 is success. Outside the scopes the kernel does the
// copy into the current task's process, and a bad address comes back as an error instead of a
// crash.
unsigned long copy_to_user(void* to, const void* from, unsigned long n) {
  if (n == 0) return 0;
  if (insideScope(to, n)) {
    memcpy(to, from, n);
    return 0;
  }
  iovec local{const_cast<void*>(from), n};
  iovec remote{to, n};
  ssize_t done = process_vm_writev(kCurrent()->pid, &local, 1, &remote, 1, 0);
  return done < 0 ? n : n - static_cast<unsigned long>(done);
}

unsigned long copy_from_user(void* to, const void* from, unsigned long n) {
  if (n == 0) return 0;
  if (insideScope(from, n)) {
    memcpy(to, from, n);
    return 0;
  }
  iovec local{to, n};
  iovec remote{const_cast<void*>(from), n};
  ssize_t done = process_vm_readv(kCurrent()->pid, &local, 1, &remote, 1, 0);
  return done < 0 ? n : n - static_cast<unsigned long>(done);
}
