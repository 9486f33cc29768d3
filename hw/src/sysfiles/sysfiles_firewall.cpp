// /var/iptables.conf: the packet filter as a script of iptables commands,
// run as root by the network start script.
#include <cctype>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/tf.h"
#include "hw/sysfiles.h"
#include "sysfiles/sysfiles_out.h"

namespace {
constexpr size_t kMaxItem = 79;

// The items of a comma list: each cut to 79 characters and trimmed of blanks;
// the first empty item ends the list.
std::vector<std::string> listItems(std::string_view list) {
  std::vector<std::string> items;
  while (true) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma).substr(0, kMaxItem);
    size_t first = item.find_first_not_of(" \t");
    if (first == std::string_view::npos) break;
    item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
    items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return items;
}

// Writes one rule per acceptable item; the number written.
int putRules(SysFile& file, const char* key, const char* target) {
  int written = 0;
  for (const std::string& item : listItems(cfgGet(key))) {
    if (!sysfilesIsAddressItem(item)) {
      logIt(LOG_PRIO_LOCAL0_ERR, "updateFirewall: %s item '%s' is not an address; skipped", key, item.c_str());
      continue;
    }
    file.putf("iptables -A INPUT -s %s -j %s\n", item.c_str(), target);
    ++written;
  }
  return written;
}

// A decimal number of 1 to 3 digits not above max, consumed from the text.
// A leading zero is refused: some address parsers read it as octal.
bool takeNumber(std::string_view& text, unsigned max) {
  size_t digits = 0;
  unsigned value = 0;
  while (digits < text.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(text[digits])))
    value = value * 10 + static_cast<unsigned>(text[digits++] - '0');
  if (digits == 0 || value > max || (digits > 1 && text[0] == '0')) return false;
  text.remove_prefix(digits);
  return true;
}
}  // namespace

// Only plain addresses and networks reach the root script: no option, no
// blank, no shell character can come through.
int sysfilesIsAddressItem(std::string_view item) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (item.empty() || item.front() != '.') return 0;
      item.remove_prefix(1);
    }
    if (!takeNumber(item, 255)) return 0;
  }
  if (item.empty()) return 1;
  if (item.front() != '/') return 0;
  item.remove_prefix(1);
  return takeNumber(item, 32) && item.empty();
}

int updateFirewall() {
  SysFile file(SYSFILE_FIREWALL, 0700);
  if (!file.isOpen()) return -1;
  file.put("#!/bin/sh\n# auto generated. Add to /setup/iptables.conf if desired\n");
  if (cfgGetN("firewallEnable") == 0) {
    file.put("# firewall features disabled.\niptables -P INPUT ACCEPT\niptables -F INPUT\n");
  } else {
    file.put("iptables -F INPUT\niptables -A INPUT -d 127.0.0.0/8 -j ACCEPT\n");
    int accepted = putRules(file, "sourceAccept", "ACCEPT");
    int dropped = putRules(file, "sourceReject", "DROP");
    file.put(accepted > 0 && dropped == 0 ? "iptables -P INPUT DROP\n" : "iptables -P INPUT ACCEPT\n");
  }
  file.put("if [ -f /setup/iptables.conf ]; then\n\t. /setup/iptables.conf\nfi\n");
  return file.finish();
}
