// The SNMP subtree's tables (see snmp_tables.h).
#include "snmp_tables.h"

// The position is part of the OID: index 0 is row 1, and "vncIdleTimeout" is row 87. A key
// inserted in the middle would move every later row for the managers, so new keys belong at the
// end, with SNMP_CONFIG_ROWS raised. Too few entries would leave null pointers that configObject
// hands on as keys.
const char* const snmpConfigKeys[SNMP_CONFIG_ROWS] = {
    "dhcpEnable",    "ip",           "gateway",          "gateway1",       "netmask",
    "bcast",         "ip2",          "gateway2",         "netmask2",       "bcast2",
    "passwd",        "idleTimeout",  "snmpEnabled",      "snmpROCommunity", "snmpRWCommunity",
    "snmpTrapCommunity", "snmpTrapSink1", "snmpTrapSink2", "sshdPort",     "httpPort",
    "httpsPort",     "snmpPort",     "vncPort",          "rfbsPort",       "vncSizes",
    "sshd2Port",     "http2Port",    "https2Port",       "vnc2Port",       "rfbs2Port",
    "snmp2Port",     "hostname",     "location",         "contact",        "description",
    "netaddr",       "pwlockout",    "numusers",         "sshBypass",      "fancyLogin",
    "radiusEnable",  "radiusServer1", "radiusSecret1",   "radiusPort1",    "radiusServer2",
    "radiusSecret2", "radiusPort2",  "radiusServer3",    "radiusSecret3",  "radiusPort3",
    "radiusRetries", "radiusTimeout", "bridgeEnable",    "diskType",       "cdromUrl",
    "externalKvm",   "firewallEnable", "sourceAccept",   "sourceReject",   "dns",
    "dnsDomain",     "syslog",       "kbdLocale",        "ipmiEnable",     "ipmbAddr",
    "ipmisPassword", "ipmisPort",    "ipmisBaud",        "pppEnable",      "pppBaud",
    "modemInit",     "pwrDevice",    "ukmDisable",       "absMDisable",    "localLockout",
    "noSharing",     "pwrAnyone",    "usbHSDisable",     "udiskDisable",   "usbMSDisable",
    "vidFilterD",    "dyndnsEnable", "dyndnsUsername",   "dyndnsPasswd",   "aclDefault",
    "osdBlank",      "vncIdleTimeout",
};

// Rows follow the order here, so index 0 is row 1 and row 7 is the WAN side's ssh. The default
// port is answered in its own column; the port in use comes from the key. A null key makes the
// default the port in use and has setServices refuse a change.
const snmpService_t snmpServices[SNMP_SERVICE_ROWS] = {
    {0, "ssh", "Secure Shell", 22, "sshdPort", 0},
    {0, "http", "Web redirector (to https)", 80, "httpPort", 0},
    {0, "snmp", "SNMP Agent", 161, "snmpPort", 1},
    {0, "https", "SSL Encrypted web control", 443, "httpsPort", 0},
    {0, "vnc", "VNC/RFB Protocol Server", 5900, "vncPort", 0},
    {0, "rfbs", "SSL-tunnelled VNC", 15900, "rfbsPort", 0},
    {1, "ssh", "Secure Shell", 22, "sshd2Port", 0},
    {1, "http", "Web redirector (to https)", 0, "http2Port", 0},
    {1, "snmp", "SNMP Agent (UDP)", 0, "snmp2Port", 0},
    {1, "https", "SSL Encrypted web control", 0, "https2Port", 0},
    {1, "vnc", "VNC/RFB Protocol Server", 0, "vnc2Port", 0},
    {1, "rfbs", "SSL-tunnelled VNC", 0, "rfbs2Port", 0},
    {2, "http", "The real web server", 80, nullptr, 0},
    {2, "snmp", "SNMP Agent", 161, nullptr, 1},
    {2, "vnc", "VNC/RFB Protocol Server", 5900, nullptr, 0},
};

// The state is the index, so the order must stay. State 1 is shown as "No signal", while the
// number answered beside it is 2, because systemObject adds one there.
const char* const snmpVideoTexts[8] = {
    "",
    "No signal",
    "Bad mode",
    "DPMS Standby",
    "DPMS Power down",
    "No power",
    "Unstable video",
    "Viewing permission Denied",
};
