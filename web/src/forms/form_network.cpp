// The network form with its gateway checks, and the service-ports form.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/tf.h"
#include "common/util.h"
#include "hw/netcfg.h"
#include "hw/oem.h"
#include "hw/sysfiles.h"
#include "web/form.h"
#include "web/forms.h"
#include "web/request.h"

namespace {
// Stores the network settings and the service ports from their two forms. doNetworkForm() starts
// from the stored values, lays the fields of the form over them, checks addresses and names, and
// then writes and saves; doPortsForm() checks and stores one pair at a time and saves after the
// last. Input refused for its value returns 0 with a message for the user, while a ports form that
// is empty or names an unknown key returns -1 with formError set. A network restart is scheduled
// after a successful save, and only when the form asks for it.
std::string badDots(const std::string& text) {
  char message[400];
  std::snprintf(message, sizeof message,
                "Bad dot notation: '%s'. Only numeric addresses are accepted. Nothing changed.", text.c_str());
  return message;
}

// An address field: absent leaves *value alone; false for a bad one.
bool addressField(const char* form, const char* name, uint32_t& value, std::string& bad) {
  if (!formHas(form, name)) return true;
  const std::string text = formField(form, name);
  if (strToIP(text.c_str(), &value) != 0) {
    bad = text;
    return false;
  }
  return true;
}

// Three outcomes: an absent field gives the fallback, a valid one its address, and an unreadable
// one 0, which doNetworkForm() takes as a request to compute the broadcast address.
uint32_t broadcastField(const char* form, const char* name, uint32_t fallback) {
  if (!formHas(form, name)) return fallback;
  uint32_t value = 0;
  return strToIP(formField(form, name).c_str(), &value) == 0 ? value : 0;
}

bool dnsListOk(const std::string& list) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(start, comma - start);
    // Blanks after a comma are allowed. For an item of blanks alone the search finds nothing and
    // erase() empties it.
    item.erase(0, item.find_first_not_of(" \t"));
    // An empty item ends the check, so an empty list and a list with a trailing comma are
    // accepted.
    if (item.empty()) break;
    uint32_t address = 0;
    // An address of zero parses but is refused as a name server.
    if (strToIP(item.c_str(), &address) != 0 || address == 0) return false;
    start = comma + 1;
  }
  return true;
}

// The keys the ports form may set.
constexpr const char* portKeys[] = {"sshdPort",  "httpPort",  "httpsPort",  "snmpPort", "vncPort",  "rfbsPort",
                                    "sshd2Port", "http2Port", "https2Port", "vnc2Port", "rfbs2Port", "snmp2Port"};
// Field names of the ports form are used directly as configuration keys, so this list is what
// keeps the form from setting other keys.
bool isPortKey(const std::string& name) {
  for (const char* key : portKeys)
    if (name == key) return true;
  return false;
}

std::string committed(bool now) {
  return now ? "Changes committed. They will be applied in a few seconds." : "";
}
}  // namespace

int doNetworkForm(const char* form, std::string& message) {
  // The stored values are the starting point, so a field the form does not carry keeps its
  // setting.
  uint32_t ip = cfgGetN("ip"), netmask = cfgGetN("netmask"), gateway1 = cfgGetN("gateway1");
  uint32_t gateway = cfgGetN("gateway");
  std::string bad;
  // Read in base 0; a number other than 0 is stored as 1, and text that is not a number as 0.
  if (formHas(form, "dhcp")) cfgSetN("dhcpEnable", std::strtol(formField(form, "dhcp").c_str(), nullptr, 0) ? 1 : 0);
  // The chain stops at the first bad address, so bad holds that one for the message.
  bool ok = addressField(form, "ip", ip, bad) && addressField(form, "netmask", netmask, bad) &&
            addressField(form, "gateway1", gateway1, bad) && addressField(form, "gateway", gateway, bad);
  const uint32_t bcast = broadcastField(form, "bcast", cfgGetN("bcast"));
  const std::string dns = formHas(form, "dns") ? formField(form, "dns") : cfgGet("dns");
  // Tested only while ok still holds, so that a bad address found earlier is not replaced in bad.
  if (ok && !dnsListOk(dns)) ok = false, bad = dns;
  uint32_t ip2 = cfgGetN("ip2"), netmask2 = cfgGetN("netmask2"), gateway2 = cfgGetN("gateway2");
  if (ok && hasEthernetOption)
    ok = addressField(form, "ip2", ip2, bad) && addressField(form, "netmask2", netmask2, bad) &&
         addressField(form, "gateway2", gateway2, bad);
  if (!ok) {
    message = badDots(bad);
    return 0;
  }
  const std::string domain = formHas(form, "domain") ? formField(form, "domain") : cfgGet("dnsDomain");
  const std::string host = formHas(form, "host") ? formField(form, "host") : cfgGet("hostname");
  if (!cfgTextIsHostName(domain) || !cfgTextIsHostName(host)) {
    char text[400];
    // When both names are bad, the host is the one shown.
    std::snprintf(text, sizeof text, "Bad characters in hostname: '%s'. Nothing changed.",
                  (!cfgTextIsHostName(host) ? host : domain).c_str());
    message = text;
    return 0;
  }
  // The dynamic-DNS account is kept when the form does not carry it.
  if (formHas(form, "dyndnsEnable"))
    cfgSetN("dyndnsEnable", std::strtol(formField(form, "dyndnsEnable").c_str(), nullptr, 0) ? 1 : 0);
  for (const char* key : {"dyndnsUsername", "dyndnsPasswd"}) {
    if (!formHas(form, key)) continue;
    const std::string value = formField(form, key);
    // The page never shows the password: left empty it stays as it is.
    if (value.empty() && std::strcmp(key, "dyndnsPasswd") == 0) continue;
    if (!cfgTextIsPlainWord(value)) {
      message = "Bad characters in the dynamic DNS account. Nothing changed.";
      return 0;
    }
    cfgSet(key, value.c_str());
  }
  if (hasEthernetOption) {
    cfgSetN("ip2", ip2);
    cfgSetN("netmask2", netmask2);
    cfgSetN("gateway2", gateway2);
    const uint32_t bcast2 = broadcastField(form, "bcast2", cfgGetN("bcast2"));
    // A zero broadcast is computed by setting the host bits of the address: 0x0A000105 with mask
    // 0xFFFFFF00 gives 0x0A0001FF.
    cfgSetN("bcast2", bcast2 ? bcast2 : (ip2 | ~netmask2));
    if (formHas(form, "link2")) cfgSetN("link2", std::strtoul(formField(form, "link2").c_str(), nullptr, 0));
  }
  if (formHas(form, "link")) cfgSetN("link", std::strtoul(formField(form, "link").c_str(), nullptr, 0));
  // The addresses are stored ahead of checkGateways() because it is handed only the reason
  // pointer, not the new values. When it fails, the function returns before the save.
  cfgSetN("ip", ip);
  cfgSetN("netmask", netmask);
  cfgSetN("gateway1", gateway1);
  cfgSetN("gateway", gateway);
  const char* reason = nullptr;
  if (checkGateways(&reason) != 0) {
    message = reason;
    return 0;
  }
  // Same rule as for bcast2: an unreadable or zero broadcast is computed from ip and netmask.
  cfgSetN("bcast", bcast ? bcast : (ip | ~netmask));
  cfgSet("dns", dns.c_str());
  cfgSet("dnsDomain", domain.c_str());
  cfgSet("hostname", host.c_str());
  const std::string failure = saveConfigAndFiles();
  if (!failure.empty()) {
    message = failure;
    return 0;
  }
  // Without cmdNow the settings are saved but the running network is left alone.
  if (!formHas(form, "cmdNow")) {
    message = "Changes committed. They will take effect at next reset.";
    return 0;
  }
  // Reached only after a successful save, so the delayed restart finds the new files in place.
  updateSetLinkSpeeds();
  runLater(RC_NETWORK, 5);
  message = committed(true);
  return 0;
}

int doPortsForm(const char* form, std::string& message) {
  formPair_t pairs[100];
  // At most 100 pairs are asked for, the size of the array.
  const int count = splitFormPairs(form, pairs, 100);
  // The destructor releases the pairs on each way out, including the early returns inside the
  // loop.
  struct cleanup_t {
    formPair_t* p;
    int n;
    ~cleanup_t() { freeFormPairs(p, n); }
  } cleanup{pairs, count};
  if (count == 0) {
    formError = "No values at all?";
    return -1;
  }
  bool restart = false;
  for (int i = 0; i < count; i++) {
    const std::string name = pairs[i].name ? pairs[i].name : "";
    // Names that begin with "cmd" are commands, not settings; only cmdRestart has an effect, and
    // the others are skipped without an error.
    if (name.rfind("cmd", 0) == 0) {
      if (name == "cmdRestart") restart = true;
      continue;
    }
    if (name == FORM_TOKEN_FIELD) continue;
    if (!isPortKey(name)) {
      formError = "Undefined cfg variable.";
      return -1;
    }
    std::string value = pairs[i].value ? pairs[i].value : "";
    // '+' is trimmed together with blanks because form encoding writes a space as '+'.
    const size_t first = value.find_first_not_of(" \t+");
    value = first == std::string::npos ? "" : value.substr(first, value.find_last_not_of(" \t+") - first + 1);
    const bool digits = value.find_first_not_of("0123456789") == std::string::npos;
    // An empty value passes the digit test, since it holds no other character, and is stored as
    // port 0.
    const unsigned long port = digits && !value.empty() ? std::strtoul(value.c_str(), nullptr, 10) : 0;
    // Both limits are needed for the range: "70000" has five digits but is above 65535, and
    // "000080" is refused for its length although it means 80.
    if (!digits || value.size() > 5 || port > 65535) {
      char text[300];
      std::snprintf(text, sizeof text, "Bad characters in value: '%s'. Nothing changed.", value.c_str());
      // With digits alone in the value, it was the length or the range that failed, so the first
      // text is replaced.
      if (digits) std::snprintf(text, sizeof text, "Port number is out of range (0..65535): '%s'. Nothing changed.", value.c_str());
      message = text;
      return 0;
    }
    cfgSetN(name.c_str(), static_cast<uint32_t>(port));
  }
  // One save covers the whole form, after the last pair has been accepted.
  const std::string failure = saveConfigAndFiles();
  if (!failure.empty()) {
    message = failure;
    return 0;
  }
  if (restart) {
    runLater(RC_NETWORK, 5);
    message = "Changes committed. They will be applied in a few seconds.";
  } else {
    message = "Changes committed. They will take effect at next restart.";
  }
  return 0;
}
