// /var/snmp-settings.conf: the SNMP agent's settings, including the
// registration of the unit's own subtree served by "setup -S".
#include <cctype>
#include <cstdio>
#include <string>

#include "common/log.h"
#include "common/tf.h"
#include "common/util.h"
#include "hw/oem.h"
#include "hw/sysfiles.h"
#include "sysfiles/sysfiles_out.h"

namespace {
constexpr const char* kFixedBlock =
    "\n"
    "authtrapenable 1\n"
    "proc rfbs 20 1\n"
    "proc thttpd 8 0\n"
    "proc setup 2 0\n"
    "procfix rfbs /bin/reboot\n"
    "procfix thttpd /bin/reboot\n"
    "procfix setup /bin/reboot\n"
    "exec .1.3.6.1.4.1.2021.50 system-log /bin/cat /var/log/messages\n"
    "exec .1.3.6.1.4.1.2021.51 ps /bin/sh -c ps \n";

// ".1.3.6..." : a leading dot, then numbers separated by single dots.
bool isNumericOID(std::string_view oid) {
  if (oid.size() < 2 || oid.front() != '.') return false;
  bool digitBefore = false;
  for (size_t i = 1; i < oid.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(oid[i]);
    if (std::isdigit(c)) {
      digitBefore = true;
    } else if (c == '.' && digitBefore) {
      digitBefore = false;
    } else {
      return false;
    }
  }
  return digitBefore;
}

// The agent reads one directive per line. A word setting (community, trap
// sink) with a control character in it is refused: the line is left out.
void putWord(SysFile& file, const char* directive, const char* key) {
  const char* value = cfgGet(key);
  if (hasControlChar(value)) {
    logIt(LOG_PRIO_LOCAL0_ERR, "updateSNMP: %s holds a control character; '%s' left out", key, directive);
    return;
  }
  file.putf("%s %s\n", directive, value);
}

// Free text (location, contact) runs to the line's end: each control
// character becomes a blank.
void putText(SysFile& file, const char* directive, const char* key) {
  std::string value = cfgGet(key);
  for (char& c : value)
    if (hasControlChar(std::string_view(&c, 1))) c = ' ';
  file.putf("%s %s\n", directive, value.c_str());
}
}  // namespace

std::string snmpBaseOID() {
  const char* oid = tfGet(oemDB, "snmpOID");
  if (!tfIsDefined(oemDB, "snmpOID")) return SNMP_DEFAULT_BASE_OID;
  if (!isNumericOID(oid)) {
    logIt(LOG_PRIO_LOCAL0_ERR, "snmpOID of the brand is not a numeric identifier; using %s",
          SNMP_DEFAULT_BASE_OID);
    return SNMP_DEFAULT_BASE_OID;
  }
  return oid;
}

int updateSNMP() {
  SysFile file(SYSFILE_SNMP, 0600);
  if (!file.isOpen()) return -1;
  file.put("# auto-generated from Flash values.\n");
  file.put(kFixedBlock);
  file.putf("pass_persist %s /bin/setup -S\n", snmpBaseOID().c_str());

  if (*cfgGet("snmpROCommunity")) putWord(file, "rocommunity", "snmpROCommunity");
  if (*cfgGet("snmpRWCommunity")) putWord(file, "rwcommunity", "snmpRWCommunity");
  putText(file, "syslocation", "location");
  putText(file, "syscontact", "contact");
  putWord(file, "trapcommunity", "snmpTrapCommunity");

  for (int n = 1; n <= 9; ++n) {
    char key[32];
    std::snprintf(key, sizeof key, "snmpTrapSink%d", n);
    const char* sink = cfgGet(key);
    if (!*sink) continue;
    if (hasControlChar(sink)) {
      logIt(LOG_PRIO_LOCAL0_ERR, "updateSNMP: %s holds a control character; its sinks left out", key);
      continue;
    }
    file.putf("trapsink %s\ntrap2sink %s\ninformsink %s\n", sink, sink, sink);
  }

  std::string addresses;
  if (uint32_t port = cfgGetN("snmpPort")) addresses += std::to_string(port) + ",";
  if (hasEthernetOption) {
    if (uint32_t port = cfgGetN("snmp2Port"))
      addresses += std::to_string(port) + "@" + ipToStr(cfgGetN("ip2")) + ",";
  }
  addresses += "161@127.0.0.1";
  file.putf("agentaddress %s\n", addresses.c_str());
  return file.finish();
}
