// The checks of web/guard.h.
#include "web/guard.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/tf.h"
#include "common/util.h"
#include "hw/oem.h"

namespace {
// Answers yes-or-no questions about a request: whether its host name is this unit's, whether its
// text holds an encoded NUL, and whether its page is for administrators. Host names are compared
// in lower case, without port or trailing dot, and numeric ones go on to the address check.
std::string lower(std::string_view text) {
  std::string out;
  for (const char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ownAddress(uint32_t ip) {
  if ((ip >> 24) == 127) return true;
  // Refused before the comparisons, so a setting that is 0 cannot match it.
  if (ip == 0) return false;
  if (ip == oemGetEth0Addr() || ip == cfgGetN("ip") || ip == cfgGetN("ip2")) return true;
  // The address the web server took the connection on.
  uint32_t local = 0;
  const char* server = std::getenv("SERVER_ADDR");
  return server && strToIP(server, &local) == 0 && local == ip;
}
}  // namespace

bool hostIsOwn(std::string_view host) {
  if (host.empty()) return false;
  std::string name;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // In brackets only the IPv6 loopback is accepted; a port after them is ignored.
    return lower(host.substr(1, close - 1)) == "::1";
  }
  name = lower(host.substr(0, host.find(':')));
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  if (name == "localhost") return true;
  uint32_t ip = 0;
  if (name.find_first_not_of("0123456789.") == std::string::npos) return strToIP(name.c_str(), &ip) == 0 && ownAddress(ip);
  const std::string own = lower(cfgGet("hostname"));
  const std::string domain = lower(cfgGet("dnsDomain"));
  // With host "panel" and domain "lan", both "panel" and "panel.lan" match.
  return !own.empty() && (name == own || (!domain.empty() && name == own + "." + domain));
}

bool hasEncodedNul(std::string_view text) {
  // The bound leaves room for two characters after the percent sign.
  for (size_t at = text.find('%'); at != std::string_view::npos && at + 2 < text.size(); at = text.find('%', at + 1))
    if (text[at + 1] == '0' && text[at + 2] == '0') return true;
  return false;
}

bool adminOnlyPage(std::string_view file) {
  // Normalising makes "./users.html" compare equal to "users.html".
  const std::string name = std::filesystem::path(file).lexically_normal().string();
  for (const char* page : {"users.html", "ident.html", "network.html", "ports.html", "snmp.html", "date.html",
                           "actions.html", "upgrade.html"})
    if (name == page) return true;
  return false;
}
