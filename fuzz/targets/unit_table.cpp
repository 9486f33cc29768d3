// The serial-unit table file as another process (or a damaged daemon) may
// leave it: any bytes are mapped by a client, and the finders and every
// rendering run on them reading only inside the fields.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "fuzz_util.h"
#include "hw/unittable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz::unitRootOnce({"/var"});
  static FILE* sink = [] {
    fuzz::quietLog();
    if (!freopen("/dev/null", "w", stdout)) abort();  // unitDump's lines
    return fopen("/dev/null", "w");
  }();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // The server named in the file runs: ourselves.
  const uint32_t pid = static_cast<uint32_t>(getpid());
  if (bytes.size() < sizeof pid) bytes.resize(sizeof pid);
  std::memcpy(bytes.data(), &pid, sizeof pid);
  fuzz::writeFile(root + UNIT_TABLE_PATH, bytes);
  if (unitSetup(1) != 0) abort();
  for (const unitInfo_t& u : sharedData->units) {
    if (unitGetLogSize(&u) < 0 || unitGetLogSize(&u) > UNIT_LOG_LINES) abort();
    unitDumpLog(&u, -1, 0, 1, sink);
    unitDumpLog(&u, 3, 0, 0, sink);
    unitDumpLog(&u, -1, 1, 0, sink);
    std::fputs(unitTextName(&u), sink);
    std::fputs(unitTextBaud(&u, 1, 1), sink);
  }
  unitDump();
  for (const char* id : {"0000000100000002", "7", "printer", "(none)"}) unitFindInteractive(id);
  return 0;
}
