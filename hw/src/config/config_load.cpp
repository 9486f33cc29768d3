// Filling the live configuration table from its layers, reloading it when
// another process saved, and the factory and network-recovery resets.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "config/config_store.h"
#include "hw/boardio.h"
#include "hw/config.h"

namespace {
constexpr const char* defaultLayers[] = {CFG_DEFAULT_SOFTWARE, CFG_DEFAULT_BRAND, CFG_DEFAULT_UNIT};

constexpr const char* serviceKeys[] = {
    "radiusEnable", "firewallEnable", "bridgeEnable", "snmpEnabled", "sshdPort",  "httpPort",
    "httpsPort",    "snmpPort",       "vncPort",      "rfbsPort",    "sshd2Port", "http2Port",
    "https2Port",   "vnc2Port",       "rfbs2Port",    "snmp2Port",
};
constexpr const char* addressKeys[] = {
    "ip", "ip2", "netmask", "netmask2", "gateway1", "gateway2", "gateway",
    "dhcpEnable", "bcast", "bcast2", "dnsDomain", "dns", "syslog",
};
constexpr const char* ipAddressKeys[] = {
    "ip",     "netmask", "gateway",  "bcast",  "gateway1",      "ip2",           "netmask2",
    "gateway2", "bcast2", "syslog", "radiusServer1", "radiusServer2", "radiusServer3",
};

// What the mirror was when the table was last loaded. A save replaces the
// mirror by rename, so a new inode shows a save even within one tick of the
// file-time clock; the full-precision time covers a rewrite in place.
struct MirrorStamp {
  bool valid = false;
  timespec mtime{};
  ino_t inode = 0;
  dev_t device = 0;

  bool matches(const struct stat& st) const {
    return valid && st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec &&
           st.st_ino == inode && st.st_dev == device;
  }
};
MirrorStamp lastLoad;

void readDefaultLayers(tfTable_t table) {
  for (const char* layer : defaultLayers) tfReadFile(table, unitPath(layer).c_str());
}

// The EEPROM text into the current table; 0, or -1 when the chip cannot be read.
int readEepromText() {
  std::vector<uint8_t> image(EEPROM_SIZE + 1, 0);  // room for the terminator
  {
    CfgLock lock(false);
    eepromSetup();
    if (eepromRead(image.data()) < 0) return -1;
  }
  image[cfgEepromTextLength(image.data(), EEPROM_SIZE)] = 0;
  cfgReadText(reinterpret_cast<const char*>(image.data()));
  return 0;
}

// The current table itself (the facade has no getter).
tfEntry_t** currentTable() {
  static tfTable_t probe{};
  tfEntry_t** current = cfgChangeDB(probe);
  cfgChangeDB(current);
  return current;
}
}  // namespace

int readConfig() {
  if (::access(unitPath(CFG_UNDO_FILE).c_str(), F_OK) == 0) {
    CfgLock lock(true);  // waits for a save that is still running
    cfgFinishInterruptedSave();
  }
  cfgResetAll();
  readDefaultLayers(currentTable());

  const std::string mirror = unitPath(VAR_CONFIG_FILE);
  struct stat st;
  // Taken before the mirror is read, so that a save landing meanwhile is
  // seen by the next readConfigUpdate.
  if (::lstat(mirror.c_str(), &st) == 0)
    lastLoad = {true, st.st_mtim, st.st_ino, st.st_dev};
  else
    lastLoad = {};

  if (cfgReadFile(mirror.c_str()) == 0) return 0;
  if (readEepromText() == 0) return 0;
  logIt(LOG_PRIO_LOCAL0_ERR, "Unable to read EEPROM for settings.");
  return -1;
}

int readConfigUpdate() {
  const std::string mirror = unitPath(VAR_CONFIG_FILE);
  struct stat st;
  if (::lstat(mirror.c_str(), &st) < 0)
    perror("stat VAR_CONFIG_FILE");
  else if (lastLoad.matches(st))
    return 0;
  readConfig();
  return 1;
}

int factoryDefaults() {
  const char* lease = cfgGetN("bridgeEnable") ? "/var/run/dhcp-br0.info" : "/var/run/dhcp-eth0.info";
  ::unlink(unitPath(lease).c_str());
  cfgResetAll();
  readDefaultLayers(currentTable());
  return 0;
}

void netRecover(int all) {
  static tfTable_t defaults{};
  tfResetAll(defaults);
  readDefaultLayers(defaults);
  for (const char* key : serviceKeys) cfgSet(key, tfGet(defaults, key));
  if (all)
    for (const char* key : addressKeys) cfgSet(key, tfGet(defaults, key));
  tfResetAll(defaults);
}

int cfgIsIPAddress(const char* key) {
  for (const char* k : ipAddressKeys)
    if (std::strcmp(k, key) == 0) return 1;
  return 0;
}
