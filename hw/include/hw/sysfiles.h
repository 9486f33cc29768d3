// The system files generated from the configuration table: shell variables,
// SNMP agent settings, TLS front-end settings, packet filter, resolver,
// password file, and the link-speed settings of the network interfaces.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Writes every generated file; with runNetwork != 0 then runs /etc/rc.network.
// 0 when every file was written, -1 when any writer failed (each failure is
// reported as it happens).
int updateCfgFiles(int runNetwork);
// The password file alone; 0 or -1.
int updateCfgPasswd();
// The resolver file alone; 0 or -1.
int updateDNS();
// Applies the configured link modes to the Ethernet interfaces.
void updateSetLinkSpeeds();

// Unit paths of the generated files, and of what they refer to.
inline constexpr const char* SYSFILE_SHELL = "/var/cur-config.sh";
inline constexpr const char* SYSFILE_SNMP = "/var/snmp-settings.conf";
inline constexpr const char* SYSFILE_STUNNEL = "/var/stunnel.conf";
inline constexpr const char* SYSFILE_FIREWALL = "/var/iptables.conf";
inline constexpr const char* SYSFILE_RESOLV = "/var/config/resolv.conf";
inline constexpr const char* SYSFILE_PASSWD = "/var/passwd";
inline constexpr const char* STUNNEL_TEMPLATE = "/etc/stunnel.conf";
inline constexpr const char* RC_NETWORK = "/etc/rc.network";
inline constexpr const char* CERT_CUSTOM = "/setup/certs/custom.pem";
inline constexpr const char* CERT_DEFAULT = "/setup/certs/stunnel.pem";
inline constexpr const char* USER_HOMES = "/setup/home";

// Base object identifier of the unit's SNMP subtree when the brand gives none:
// private enterprise 32473 (the number set aside for examples), subtree 2.
#ifndef SNMP_ENTERPRISE_OID
#define SNMP_ENTERPRISE_OID ".1.3.6.1.4.1.32473"
#endif
inline constexpr const char* SNMP_DEFAULT_BASE_OID = SNMP_ENTERPRISE_OID ".2";
// The brand's `snmpOID` when it is a dotted numeric identifier, else the default.
std::string snmpBaseOID();

// The single writers, each 0 or -1 (reported on standard error). They read
// the current configuration table.
int updateCfgShell();
int updateSNMP();
int updateStunnel();
int updateFirewall();

// One account line of the password file: "name:hash:uid:gid:description:home:shell".
// An empty password gives a locked account; a name that would break the
// file's lines (":" or a control character, or empty) gives "" (nothing to write).
std::string passwdAddUser(std::string_view name, std::string_view password, int uid, int userClass);
// The "$1$" setting with a salt from 8 random bytes; "" when no random bytes.
std::string passwdMakeSalt();

// A value quoted for a POSIX shell: the shell reads back exactly the text.
std::string sysfilesShellValue(std::string_view value);
// 1 when the text is a dotted quad with an optional "/0".."/32" prefix length.
int sysfilesIsAddressItem(std::string_view item);

// Link modes of the Ethernet PHYs. On the board the kernel's ethtool request
// sets them; under the simulator (a unit root is set) the veth interfaces
// cannot, so the requested mode is recorded in a file under the root instead.
struct netphyLink_t {
  uint8_t autoneg;       // 1: negotiate; 0: forced
  uint16_t speed;        // 10 or 100 (Mbit/s)
  uint8_t fullDuplex;    // 1 full, 0 half
  uint32_t advertising;  // ethtool ADVERTISED_* bits
};
// The mode a `link`/`link2` value asks for.
netphyLink_t netphyLinkFromConfig(uint32_t value);
// A channel to the PHYs (a datagram socket); -1 with errno set on failure.
int netphyOpen();
void netphyClose(int channel);
// Applies a mode to the named interface; 0, or -1 with errno set.
int netphySet(int channel, const char* ifname, const netphyLink_t& link);
// Under the simulator: the unit path of the file recording the mode of ifname.
std::string netphyRecordPath(const char* ifname);
