// The network facts of the configuration: a DHCP lease into the live table,
// gateway checks against the subnets, broadcast addresses, the network
// summary page of the local OSD, and the log-size chore.
#pragma once
#include <cstddef>
#include <cstdint>

// The default router of the current lease, 0 when none or DHCP is off.
extern uint32_t dhcpDefGateway;

// Unit paths of the lease files the outside DHCP client writes.
inline constexpr const char* DHCP_LEASE_ETH0 = "/var/run/dhcp-eth0.info";
inline constexpr const char* DHCP_LEASE_BR0 = "/var/run/dhcp-br0.info";
inline constexpr uint32_t LOG_TRUNCATE_SIZE = 16384;

// Applies the lease to the live configuration; with save nonzero then saves.
// -1 when no lease was found or the save failed (nothing changed without a
// lease), else 0.
int dhcpUpdate(int save);
// 1 when the gateways fit the subnets; else 0, and when message is given the
// reason in it (size bytes).
int verifyNetworkConfig(char* message, size_t size = 160);
// The web form's gateway checks on the stored values: 0, or -1 with the
// reason in *reason (a static text).
int checkGateways(const char** reason);
// bcast = ip | ~netmask; with second nonzero also bcast2 from ip2, netmask2.
void recalcBCast(int second);
// Draws the network summary on an OSD channel from row y on.
void genNetworkSummary(int chan, int y);
// Runs truncate-log when /var/log/messages has reached LOG_TRUNCATE_SIZE.
void houseKeeping();

// The gratuitous ARP reply on eth0 (42 bytes), with the PHY in loopback for
// the sending when it reports the link down.
inline constexpr size_t ARP_FRAME_SIZE = 42;
void arpSend();
// Sends the gratuitous ARP on the first call in a process and then whenever
// 1500 seconds have passed since the last sending; the server's tick.
void houseKeepingSecond();
// The same on a given clock (seconds).
void houseKeepingSecondAt(long now);
