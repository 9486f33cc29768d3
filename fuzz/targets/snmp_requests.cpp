// Requests of the SNMP agent to the pass-persist back-end: any lines are
// read, looked up and set without fault. A set of the two system objects
// with their guard values restarts the unit: such inputs are skipped.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/clock.h"
#include "fuzz_util.h"
#include "setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::unitRootOnce({"/var", "/var/run", "/etc", "/setup"});
  fuzz::quietLog();
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const int32_t given = std::atoi(text.substr(start, end - start).c_str());
    if (given == SNMP_REBOOT_GUARD || given == SNMP_RESTART_GUARD) return 0;
    start = end + 1;
  }
  FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  FILE* out = std::fopen("/dev/null", "w");
  if (!in || !out) abort();
  snmpServe(in, out);
  std::fclose(in);
  std::fclose(out);
  return 0;
}
