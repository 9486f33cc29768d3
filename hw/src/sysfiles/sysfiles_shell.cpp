// /var/cur-config.sh: the whole configuration as shell variables, sourced by
// the start-up scripts, plus a few facts about the unit itself.
#include <cctype>
#include <cstdio>
#include <string>

#include "common/log.h"
#include "common/tf.h"
#include "common/util.h"
#include "hw/config.h"
#include "hw/oem.h"
#include "hw/sysfiles.h"
#include "sysfiles/sysfiles_out.h"

namespace {
constexpr size_t kMaxQuoted = 1023;  // characters between the outer quotes

// Secrets that are not named by cfgIsSensitive but are treated as such
// wherever the table is listed.
bool isSecret(const char* key) {
  std::string_view k(key);
  return cfgIsSensitive(key) || k == "ipmisPassword" || k == "dyndnsPasswd";
}

// Only keys that make a valid shell variable name can be written: any other
// character would turn the assignment into a command.
bool isShellName(std::string_view key) {
  if (key.empty()) return false;
  for (unsigned char c : key)
    if (!std::isalnum(c) && c != '_') return false;
  return true;
}

// The board and product letters come from the brand file and the kernel
// command line; anything but a letter or digit is quoted.
std::string letterValue(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return std::string(1, c);
  return sysfilesShellValue(c ? std::string_view(&c, 1) : std::string_view());
}

std::string macText(const uint8_t* mac) {
  char text[32];
  std::snprintf(text, sizeof text, "\"%02x:%02x:%02x:%02x:%02x:%02x\"", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}
}  // namespace

// Single quotes keep every byte literally, line breaks included; an embedded
// single quote closes the quotes, adds an escaped quote and reopens them.
// Long values are cut, never in the middle of that four-character escape.
std::string sysfilesShellValue(std::string_view value) {
  std::string out = "'";
  size_t used = 0;
  for (char c : value) {
    size_t need = c == '\'' ? 4 : 1;
    if (used + need > kMaxQuoted) break;
    out += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
    used += need;
  }
  out += '\'';
  return out;
}

int updateCfgShell() {
  SysFile file(SYSFILE_SHELL, 0600);
  if (!file.isOpen()) return -1;
  file.put("#!/bin/sh\n# auto-generated from stored values.\n");

  tfEntry_t* cursor = nullptr;
  const char* key = nullptr;
  const char* value = nullptr;
  while (cfgWalk(&cursor, &key, &value) == 0) {
    if (isSecret(key)) continue;
    if (!isShellName(key)) {
      logIt(LOG_PRIO_LOCAL0_ERR, "updateCfgShell: key '%s' is not a shell name; left out", key);
      continue;
    }
    if (cfgIsIPAddress(key))
      file.putf("CFG_%s=%s\n", key, cfgAddressText(key).c_str());
    else
      file.putf("CFG_%s=%s\n", key, sysfilesShellValue(value).c_str());
  }

  file.putf("OEM_etheroption=%d\n", hasEthernetOption);
  if (hasEthernetOption) file.putf("OEM_eth1_MAC=%s\n", macText(unitMacAddress2).c_str());
  file.putf("OEM_eth0_MAC=%s\n", macText(unitMacAddress).c_str());
  file.putf("OEM_product=%s\n", letterValue(oem->code).c_str());
  file.putf("OEM_board=%s\n", letterValue(oem->board).c_str());
  file.put("OEM_generation=2\nOEM_micro=405ep\n");
  file.putf("CFG_x_net=%s\n", ipToStr(cfgGetN("ip") & cfgGetN("netmask")));
  file.putf("CFG_x_net2=%s\n", ipToStr(cfgGetN("ip2") & cfgGetN("netmask2")));
  file.put("# EOF\n");
  return file.finish();
}
