// The system files generated from the configuration table: shell variables,
// SNMP agent settings, TLS front-end settings, packet filter, resolver,
// password file, and the link-speed settings of the network interfaces.
#pragma once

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
