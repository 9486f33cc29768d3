// The network housekeeping the menu and the DHCP take-over call on (lease
// handling, broadcast recalculation, gateway checks) belongs to the network
// services, which are not built yet: each call here goes through the seam.
#pragma once
#include <string>

// Per-redraw housekeeping; nothing yet.
void menuHouseKeeping();
// Applies the current DHCP lease to the live table (save != 0: and saves); -1 while not built.
int menuDhcpUpdate(int save);
// Recalculates the broadcast address of the interface (0 LAN, 1 WAN); -1 while not built.
int menuRecalcBCast(int wan);
// Checks the gateways; 0 when they fit, else -1 with the reason in *message.
// While the check is not built it says so in the log and reports "not checked" (1).
int menuVerifyNetworkConfig(std::string* message);
