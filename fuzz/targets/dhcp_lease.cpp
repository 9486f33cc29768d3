// The lease file the outside DHCP client writes from any DHCP server's answer,
// applied to the live configuration. Whatever it holds, every value taken
// passes the checks a value typed into the settings must pass.
#include <cstdlib>
#include <string>

#include "common/tf.h"
#include "fuzz_util.h"
#include "hw/cfgcheck.h"
#include "hw/netcfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz::unitRootOnce({"/var/run", "/etc", "/setup/brand"});
  fuzz::quietLog();
  fuzz::writeFile(root + DHCP_LEASE_ETH0, std::string_view(reinterpret_cast<const char*>(data), size));
  cfgResetAll();
  cfgSetN("dhcpEnable", 1);
  dhcpUpdate(0);
  for (const char* key : {"dnsDomain", "syslog"})
    if (cfgCheckValue(key, cfgGet(key))) abort();
  cfgResetAll();
  return 0;
}
