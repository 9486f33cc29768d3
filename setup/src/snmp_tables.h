// The tables of the SNMP subtree: configuration keys by row, network services
// and the video state texts.
#pragma once
#include <cstdint>

inline constexpr int SNMP_CONFIG_ROWS = 87;
extern const char* const snmpConfigKeys[SNMP_CONFIG_ROWS];

struct snmpService_t {
  int interface;        // 0 LAN, 1 WAN, 2 local
  const char* name;
  const char* description;
  int defaultPort;
  const char* key;      // null: the port is fixed
  int protocol;         // 0 TCP, 1 UDP
};
inline constexpr int SNMP_SERVICE_ROWS = 15;
extern const snmpService_t snmpServices[SNMP_SERVICE_ROWS];

// Texts of the video states 1..7 (index 0 unused).
extern const char* const snmpVideoTexts[8];
