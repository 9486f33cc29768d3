// Which keys the unit's programs read and what values suit them.
#include "hw/cfgcheck.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "common/util.h"
#include "hw/config.h"
#include "hw/sysfiles.h"

namespace {
// Decides whether a setting's key is known, finds the closest known key for a misspelt one, and
// tests a value against what its key calls for. cfgCheckValue picks the test from the key alone:
// address keys first, then the Port, Enable and Disable endings, while the remaining keys go to
// cfgTextProblem and its rule table. A refusal is reported as a message in problem, and numeric
// kinds also come back converted. The tables are constant, so calls share no changing state and
// may come in any order.
constexpr size_t MAX_TEXT = 256;

// Texts that end up in generated files are checked by what they are.
enum class textKind { hostName, addressList, word };
struct textRule_t {
  const char* key;
  textKind kind;
};
// cfgCheckValue treats syslog as an address before it gets to this table, so the syslog row counts
// only for direct calls of cfgTextProblem.
constexpr textRule_t textRules[] = {
    {"hostname", textKind::hostName},          {"dnsDomain", textKind::hostName},
    {"sourceAccept", textKind::addressList},   {"sourceReject", textKind::addressList},
    {"snmpROCommunity", textKind::word},       {"snmpRWCommunity", textKind::word},
    {"snmpTrapCommunity", textKind::word},     {"snmpTrapSink1", textKind::hostName},
    {"snmpTrapSink2", textKind::hostName},     {"syslog", textKind::hostName},
};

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
    {"radiusServer", ""},  {"radiusSecret", ""},   {"radiusPort", ""},  {"snmpTrapSink", ""},
    {"adcPreset", ""},     {"serial", ""},
};

// The number must have one to three digits: user_12_name matches, while user__name and
// user_1000_name do not.
bool inFamily(std::string_view key, const keyFamily_t& f) {
  // The length test comes first because the subtractions below it would wrap on a key shorter than
  // head and tail together. It also keeps the two from overlapping, as they would in user_name.
  if (key.size() <= f.head.size() + f.tail.size() || key.substr(0, f.head.size()) != f.head ||
      key.substr(key.size() - f.tail.size()) != f.tail)
    return false;
  const std::string_view number = key.substr(f.head.size(), key.size() - f.head.size() - f.tail.size());
  return number.size() <= 3 && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Blank items are skipped, so an empty text, a doubled comma and a trailing comma all pass.
bool addressListOk(const std::string& text) {
  size_t start = 0;
  // The bound includes text.size() so that the piece after a trailing comma still gets its turn.
  // The last piece sets start to size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    const size_t first = item.find_first_not_of(" \t");
    if (first != std::string::npos) {
      item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
      if (!sysfilesIsAddressItem(item)) return false;
    }
    start = comma + 1;
  }
  return true;
}

// The text must be longer than the tail, so a key that is just "Port" does not count as a port
// key.
bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() > tail.size() && text.substr(text.size() - tail.size()) == tail;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Edits from one word to the other; a change of case alone costs nothing.
size_t distance(std::string_view a, std::string_view b) {
  // One row of the edit table is enough: before pass i, row[j] holds the cost of turning the first
  // i - 1 characters of a into the first j of b. "HTPPORT" against "httpPort" gives 1, for the
  // missing t.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      // The old row[j] is saved before it is overwritten, since the next column needs it as its
      // diagonal.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Signs, blanks and the empty text fail here, which strtoul alone would let through. The limit of
// ten characters counts leading zeros too.
bool isDecimal(const std::string& text) {
  return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
}
}  // namespace

// An empty text passes, so the setting can be cleared.
bool isHostName(const std::string& text) {
  static constexpr char allowedChars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-./+_=:";
  return text.find_first_not_of(allowedChars) == std::string::npos;
}

// isgraph already turns down blanks and control characters; the characters named besides are those
// a shell uses for quoting and expansion. An empty text passes.
bool isPlainWord(const std::string& text) {
  for (const char c : text)
    if (!std::isgraph(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '\\' || c == '`' || c == '$')
      return false;
  return true;
}

bool textHasControl(const std::string& text) {
  for (const char c : text)
    if (std::iscntrl(static_cast<unsigned char>(c))) return true;
  return false;
}

std::string cfgTextProblem(const std::string& key, const std::string& value) {
  // This runs before the table lookup, so it also covers keys that have no rule, and no line break
  // gets through in their values.
  if (textHasControl(value)) return "Value holds control characters.";
  for (const textRule_t& rule : textRules) {
    if (key != rule.key) continue;
    bool ok = true;
    switch (rule.kind) {
      case textKind::hostName: ok = isHostName(value); break;
      case textKind::addressList: ok = addressListOk(value); break;
      case textKind::word: ok = isPlainWord(value); break;
    }
    if (!ok) return "Bad characters in value. Try again.";
  }
  return "";
}

bool cfgIsKnownKey(std::string_view key) {
  if (std::find(std::begin(knownKeys), std::end(knownKeys), key) != std::end(knownKeys)) return true;
  return std::any_of(std::begin(keyFamilies), std::end(keyFamilies), [&](const keyFamily_t& f) { return inFamily(key, f); });
}

// Only the fixed names are compared, not the numbered families. On a tie the earlier table entry
// stays: "ip3" is one edit from both "ip" and "ip2" and yields "ip".
std::string cfgNearestKey(std::string_view key) {
  std::string_view best;
  size_t bestDistance = SIZE_MAX;
  for (std::string_view known : knownKeys) {
    const size_t d = distance(key, known);
    if (d < bestDistance) best = known, bestDistance = d;
  }
  return std::string(best);
}

// The key is not checked against the known ones here; an unknown key without a special ending only
// gets the control character test.
cfgValueCheck cfgCheckValue(const std::string& key, const std::string& value) {
  cfgValueCheck check;
  // A value of exactly 256 characters still passes.
  if (value.size() > MAX_TEXT) {
    check.problem = "Value is too long.";
  } else if (cfgIsIPAddress(key.c_str())) {
    // A dotted quad, as the address fields take it; the number is stored.
    if (!value.empty() && (value.find('/') != std::string::npos || !sysfilesIsAddressItem(value) ||
                           strToIP(value.c_str(), &check.number) != 0))
      check.problem = "Bad syntax for dotted quad IP address.";
    // Set even when the address was refused, so problem has to be looked at before number is used.
    check.isNumber = true;
  } else if (endsWith(key, "Port")) {
    // The port is converted only after isDecimal has passed it, so "080" becomes 80 and an empty
    // value is refused, unlike an empty address.
    if (!isDecimal(value) || std::strtoul(value.c_str(), nullptr, 10) > 65535)
      check.problem = "Port number is out of range (0..65535). Try again.";
    else
      check.isNumber = true, check.number = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
  } else if (endsWith(key, "Enable") || endsWith(key, "Disable")) {
    if (value != "0" && value != "1")
      check.problem = "Value is out of range (0..1). Try again.";
    else
      check.isNumber = true, check.number = value == "1";
  } else {
    check.problem = cfgTextProblem(key, value);
  }
  return check;
}
