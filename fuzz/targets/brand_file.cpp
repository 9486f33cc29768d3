// The brand file: any bytes read as the brand's table as the unit reads it at
// start; its texts, USB ids, check sum and SNMP base identifier are taken and
// the files made from them (the shell settings, the SNMP agent's
// configuration) are written without fault.
#include <cstdlib>
#include <string>

#include "common/tf.h"
#include "common/unitroot.h"
#include "fuzz_util.h"
#include "hw/oem.h"
#include "hw/sysfiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz::unitRootOnce({"/setup/brand", "/var/config", "/etc", "/var/run"});
  fuzz::quietLog();
  fuzz::writeFile(root + OEM_BRAND_FILE, std::string_view(reinterpret_cast<const char*>(data), size));
  tfResetAll(oemDB);
  if (tfReadFile(oemDB, unitPath(OEM_BRAND_FILE).c_str()) != 0) abort();
  oemInfo_t record{};
  oemReadValues(&record);
  oemInfoIsGood = tfIsDefined(oemDB, "check") && tfGetN(oemDB, "check") == static_cast<uint32_t>(oemCalcChecksum());
  record.board = 'R';
  *oem = record;  // its texts live in the table until the next input
  const std::string oid = snmpBaseOID();
  if (oid.empty() || oid[0] != '.') abort();
  updateCfgShell();
  updateSNMP();
  return 0;
}
