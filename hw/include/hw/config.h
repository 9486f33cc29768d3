// Loading the configuration table from its layers (software, brand and unit
// defaults, then the mirror file or the EEPROM), noticing other processes'
// saves, saving back to the EEPROM and the mirror, and the default resets.
#pragma once

// Unit paths of the layers and the mirror.
inline constexpr const char* CFG_DEFAULT_SOFTWARE = "/etc/default-config.cfg";
inline constexpr const char* CFG_DEFAULT_BRAND = "/setup/brand/brand-default.cfg";
inline constexpr const char* CFG_DEFAULT_UNIT = "/setup/default-config.cfg";
inline constexpr const char* VAR_CONFIG_FILE = "/var/cur-config.txt";

// Empties the current table and reads the layers; 0 when the mirror or the
// EEPROM text was parsed, -1 when neither could be read.
int readConfig();
// 0 when nothing changed since the last load; otherwise reloads and gives 1.
int readConfigUpdate();
// Saves the table to the EEPROM (read back and compared), then the mirror.
int updateCfgSave();
// updateCfgSave, then the generated system files and the network start script.
int commitCfgChanges();
// Removes the DHCP lease file and reloads only the default layers (no save).
int factoryDefaults();
// Restores the service keys (and with all != 0 the address keys) from the defaults.
void netRecover(int all);
// 1 for the keys whose values are host-order IPv4 addresses stored as numbers.
int cfgIsIPAddress(const char* key);
