// The "mem" node: physical memory as far as the flash verification needs it.
// Reading at an offset reads that physical address; the flash window shows
// the flash's bytes, all other addresses read as 0. Read-only.
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "flash_internal.h"

namespace {
constexpr size_t CHUNK = 1 << 20;

int memOpen(kFile* f) { return (f->f_flags & O_ACCMODE) == O_RDONLY ? 0 : -EACCES; }

ssize_t memRead(kFile*, char* buf, size_t count, loff_t* ppos) {
  if (*ppos < 0) return -EINVAL;
  std::vector<uint8_t> bounce(std::min(count, CHUNK));
  for (size_t done = 0; done < count;) {
    size_t n = std::min(count - done, CHUNK);
    flashMemRead(static_cast<uint64_t>(*ppos) + done, {bounce.data(), n});
    if (copy_to_user(buf + done, bounce.data(), n)) return -EFAULT;
    done += n;
  }
  *ppos += static_cast<loff_t>(count);
  return static_cast<ssize_t>(count);
}

const file_operations memFops = [] {
  file_operations ops;
  ops.open = memOpen;
  ops.read = memRead;
  ops.seekable = true;
  return ops;
}();
}  // namespace

int devmemRegister() { return kRegisterNodeMinor("mem", &memFops, nullptr, S_IFCHR | 0440, 1); }
void devmemUnregister() { kUnregisterNode("mem"); }
