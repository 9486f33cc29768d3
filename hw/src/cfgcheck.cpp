// Value checks of text settings, one table for every path that stores them.
#include "hw/cfgcheck.h"

#include <cctype>
#include <string>

#include "hw/sysfiles.h"

namespace {

enum class textKind { hostName, addressList, word };
struct textRule_t {
  std::string_view key;
  textKind kind;
};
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
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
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
  if (!key.starts_with(head) || !key.ends_with(tail) || key.size() <= head.size() + tail.size()) return false;
  const std::string_view digits = key.substr(head.size(), key.size() - head.size() - tail.size());
  return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool cfgTextIsHostName(std::string_view text) {
  for (const char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("-./+_=:").find(c) == std::string_view::npos)
      return false;
  return true;
}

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
  if (text.empty() || text.size() > 31 || cfgTextHasControl(text) || text.find(':') != std::string_view::npos)
    return false;
  return !std::isspace(static_cast<unsigned char>(text.front())) && !std::isspace(static_cast<unsigned char>(text.back()));
}

const char* cfgCheckValue(std::string_view key, std::string_view value) {
  if (cfgTextHasControl(value)) return "Value holds control characters.";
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
