// /var/config/resolv.conf: the resolver's domain and name servers when the
// addresses are static (with DHCP the DHCP client writes this file).
#include <string>

#include "common/log.h"
#include "common/tf.h"
#include "hw/sysfiles.h"
#include "sysfiles/sysfiles_out.h"

int updateDNS() {
  if (cfgGetN("dhcpEnable") != 0) return 0;
  SysFile file(SYSFILE_RESOLV, 0644);
  if (!file.isOpen()) return -1;
  file.put("# auto-generated\n");

  // One line per setting: a domain with a blank or a line break would add
  // settings of its own.
  std::string_view domain = cfgGet("dnsDomain");
  if (domain.find_first_of(" \t") != std::string_view::npos || hasControlChar(domain))
    logIt(LOG_PRIO_LOCAL0_ERR, "updateDNS: dnsDomain is not one name; left out");
  else if (!domain.empty())
    file.putf("domain %s\n", cfgGet("dnsDomain"));

  // Items as the settings forms accept them: leading blanks dropped, the
  // first empty item ends the list, each a dotted quad.
  std::string_view list = cfgGet("dns");
  while (true) {
    size_t comma = list.find(',');
    std::string item(list.substr(0, comma));
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item.empty()) break;
    if (sysfilesIsAddressItem(item) && item.find('/') == std::string::npos)
      file.putf("nameserver %s\n", item.c_str());
    else
      logIt(LOG_PRIO_LOCAL0_ERR, "updateDNS: name server '%s' is not an address; skipped", item.c_str());
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return file.finish();
}
