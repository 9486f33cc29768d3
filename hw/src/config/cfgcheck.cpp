// Value checks of text settings, one table for every path that stores them.
#include "hw/cfgcheck.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/util.h"
#include "hw/config.h"
#include "hw/sysfiles.h"

namespace {
// Tests values by the kind of their key, and answers which keys are known and which known key lies
// closest to a misspelt one. cfgCheckSetting is the wide entry: it limits the length, handles
// addresses, ports and switches itself and converts them to numbers, and passes other keys to
// cfgCheckValue. That function covers text alone, with user names first and then the rule table,
// and can also be called directly, but then without the length limit or the numeric tests. The
// tables are constant, so no call depends on an earlier one.
constexpr size_t MAX_TEXT = 256;


enum class textKind { hostName, addressList, word };
struct textRule_t {
  std::string_view key;
  textKind kind;
};
// A key should appear once, because cfgCheckValue returns at the first row that matches. Keys
// without a row are held only to the control character test, user names aside.
constexpr textRule_t textRules[] = {
    {"hostname", textKind::hostName},          {"dnsDomain", textKind::hostName},
    {"sourceAccept", textKind::addressList},   {"sourceReject", textKind::addressList},
    {"snmpROCommunity", textKind::word},       {"snmpRWCommunity", textKind::word},
    {"snmpTrapCommunity", textKind::word},     {"snmpTrapSink1", textKind::hostName},
    {"snmpTrapSink2", textKind::hostName},     {"syslog", textKind::hostName},
    {"dyndnsUsername", textKind::word},        {"dyndnsPasswd", textKind::word},
};

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  // A text of blanks alone has no first character to cut from, and substr at npos would throw.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Every key a program of the unit reads by name.
constexpr std::string_view knownKeys[] = {
    "absMDisable", "aclDefault", "adcOffsets", "admin_prefs", "allShared", "bcast", "bcast2", "bridgeEnable",
    "cdromUrl", "contact", "description", "dhcpEnable", "diskType", "dns", "dnsDomain", "dyndnsEnable",
    "dyndnsPasswd", "dyndnsUsername", "externalKvm", "fancyLogin", "firewallEnable", "flatness", "gateway",
    "gateway1", "gateway2", "hostname", "http2Port", "httpPort", "https2Port", "httpsPort", "idleTimeout",
    "ip", "ip2", "ipmbAddr", "ipmiEnable", "ipmisBaud", "ipmisPassword", "ipmisPort", "kbdLocale", "kickable",
    "lightpenCal", "link", "link2", "localLockout", "location", "lpiDetected", "modemInit", "netaddr",
    "netmask", "netmask2", "noSharing", "numusers", "osdBlank", "osdVeto", "passwd", "pngCache", "pppBaud",
    "pppEnable", "pwlockout", "pwrAnyone", "pwrDevice", "radiusEnable", "radiusRetries", "radiusTimeout",
    "rfbs2Port", "rfbsPort", "setupKey", "snmp2Port", "snmpEnabled", "snmpPort", "snmpROCommunity",
    "snmpRWCommunity", "snmpTrapCommunity", "sourceAccept", "sourceReject", "sshBypass", "sshd2Port",
    "sshdPort", "syslog", "touchCal", "udiskDisable", "ukmDisable", "upgradeServer", "usbHSDisable",
    "usbMSDisable", "vidFilterD", "vidFilterN", "vnc2Port", "vncIdleTimeout", "vncPort", "vncSizes",
    "watcherChar", "watcherPos",
};

// Numbered keys: the text before the number, and what follows it.
struct keyFamily_t {
  std::string_view head, tail;
};
constexpr keyFamily_t keyFamilies[] = {
    {"user_", "_name"},    {"user_", "_pass"},     {"user_", "_class"}, {"user_", "_prefs"},
    {"user_", "_acl"},
    {"radiusServer", ""},  {"radiusSecret", ""},   {"radiusPort", ""},  {"snmpTrapSink", ""},
    {"adcPreset", ""},     {"serial", ""},
};

// A family matches with one to three digits in the gap, so serial1 is known while plain serial and
// serial1000 are not.
bool inFamily(std::string_view key, const keyFamily_t& f) {
  // Must come before the substr calls: with a key shorter than its tail, the start position would
  // wrap and substr would throw.
  if (key.size() <= f.head.size() + f.tail.size() || key.substr(0, f.head.size()) != f.head ||
      key.substr(key.size() - f.tail.size()) != f.tail)
    return false;
  const std::string_view number = key.substr(f.head.size(), key.size() - f.head.size() - f.tail.size());
  return number.size() <= 3 && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Comma-separated addresses or networks; empty items are allowed.
bool isAddressList(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = trimmed(text.substr(start, comma - start));
    if (!item.empty() && !sysfilesIsAddressItem(item)) return false;
    start = comma + 1;
  }
  return true;
}

// "user_<digits>_name".
bool isUserNameKey(std::string_view key) {
  constexpr std::string_view head = "user_", tail = "_name";
  // The length test matters even after both ends matched: user_name starts with user_ and ends
  // with _name by sharing one underscore, and the digit count below would wrap.
  if (!key.starts_with(head) || !key.ends_with(tail) || key.size() <= head.size() + tail.size()) return false;
  const std::string_view digits = key.substr(head.size(), key.size() - head.size() - tail.size());
  // Any count of digits is taken, unlike in inFamily, so user_1000_name gets the user name test
  // although cfgIsKnownKey does not know it.
  return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() > tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The cast is needed because tolower is undefined for negative values, which a plain char above
// 127 may have.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Edits from one word to the other; a change of case alone costs nothing.
size_t distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  // Reaching the first j characters of b from nothing takes j insertions. For "ip3" against "ip"
  // the row goes from 0 1 2 through 1 0 1 and 2 1 0 to 3 2 1, and the last cell, 1, is the answer.
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      const size_t above = row[j];
      // The three choices are dropping a character of a, adding one of b, and replacing one by the
      // other, which is free when they differ in case only.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Ten digits can exceed 32 bits, but strtoul then still yields a value far above 65535, so the
// port test refuses it.
bool isDecimal(const std::string& text) {
  return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
}
}  // namespace

bool cfgTextIsHostName(std::string_view text) {
  for (const char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("-./+_=:").find(c) == std::string_view::npos)
      return false;
  return true;
}

// An empty text passes, as it does in cfgTextIsHostName; only user names must not be empty.
bool cfgTextIsPlainWord(std::string_view text) {
  for (const char c : text)
    if (!std::isgraph(static_cast<unsigned char>(c)) || std::string_view("\"'\\`$").find(c) != std::string_view::npos)
      return false;
  return true;
}

bool cfgTextHasControl(std::string_view text) {
  for (const char c : text)
    if (std::iscntrl(static_cast<unsigned char>(c))) return true;
  return false;
}

bool cfgTextIsUserName(std::string_view text) {
  // The empty test also protects front() and back() below, which are undefined on an empty view.
  // Blanks inside a name are allowed, so "a b" passes.
  if (text.empty() || text.size() > 31 || cfgTextHasControl(text) || text.find(':') != std::string_view::npos)
    return false;
  return !std::isspace(static_cast<unsigned char>(text.front())) && !std::isspace(static_cast<unsigned char>(text.back()));
}

// Returns nullptr for an accepted value, otherwise a string literal that the caller must not free.
const char* cfgCheckValue(std::string_view key, std::string_view value) {
  if (cfgTextHasControl(value)) return "Value holds control characters.";
  // User name keys carry a number and so cannot be matched by the exact comparison with the
  // table's keys.
  if (isUserNameKey(key))
    return cfgTextIsUserName(value) ? nullptr : "Bad user name: 1 to 31 characters, no colon, no blank at either end.";
  for (const textRule_t& rule : textRules) {
    if (key != rule.key) continue;
    bool ok = true;
    switch (rule.kind) {
      case textKind::hostName: ok = cfgTextIsHostName(value); break;
      case textKind::addressList: ok = isAddressList(value); break;
      case textKind::word: ok = cfgTextIsPlainWord(value); break;
    }
    return ok ? nullptr : "Bad characters in value. Try again.";
  }
  return nullptr;
}

bool cfgIsKnownKey(std::string_view key) {
  if (std::find(std::begin(knownKeys), std::end(knownKeys), key) != std::end(knownKeys)) return true;
  return std::any_of(std::begin(keyFamilies), std::end(keyFamilies), [&](const keyFamily_t& f) { return inFamily(key, f); });
}

// The result is never empty, however far off the key is, since any distance is below the starting
// SIZE_MAX; callers cannot read it as a sign of a close match.
std::string cfgNearestKey(std::string_view key) {
  std::string_view best;
  size_t bestDistance = SIZE_MAX;
  for (std::string_view known : knownKeys) {
    const size_t d = distance(key, known);
    // Strictly less keeps the earlier entry on a tie: "vnc3Port" is one edit from both vnc2Port
    // and vncPort, and vnc2Port comes first in the table.
    if (d < bestDistance) best = known, bestDistance = d;
  }
  return std::string(best);
}

// The order of the branches decides: address keys are matched by exact name before any ending is
// looked at, and what matches none of them is text.
cfgValueCheck cfgCheckSetting(const std::string& key, const std::string& value) {
  cfgValueCheck check;
  if (value.size() > MAX_TEXT) {
    check.problem = "Value is too long.";
  } else if (cfgIsIPAddress(key.c_str())) {
    // A dotted quad, as the address fields take it; the number is stored.
    if (!value.empty() && (value.find('/') != std::string::npos || !sysfilesIsAddressItem(value) ||
                           strToIP(value.c_str(), &check.number) != 0))
      check.problem = "Bad syntax for dotted quad IP address.";
    // An empty address passes without strToIP being called, so number keeps the value it was
    // created with.
    check.isNumber = true;
  } else if (endsWith(key, "Port")) {
    if (!isDecimal(value) || std::strtoul(value.c_str(), nullptr, 10) > 65535)
      check.problem = "Port number is out of range (0..65535). Try again.";
    else
      check.isNumber = true, check.number = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
  } else if (endsWith(key, "Enable") || endsWith(key, "Disable")) {
    // Only the exact texts "0" and "1" are taken; an empty value, "01" or "yes" is refused.
    if (value != "0" && value != "1")
      check.problem = "Value is out of range (0..1). Try again.";
    else
      check.isNumber = true, check.number = value == "1";
  } else {
    // problem is assigned only on a refusal, because nullptr stands for an accepted text and must
    // not be turned into a string.
    if (const char* bad = cfgCheckValue(key, value)) check.problem = bad;
  }
  return check;
}
