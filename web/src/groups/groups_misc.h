// Services of the misc group that other groups and pages use.
#pragma once
#include <cstdio>
#include <ctime>

// The viewer port for this client (encrypted nonzero: the encrypted port).
int vncPortForClient(int encrypted);
// 1 when this client should use the encrypted viewer port.
int useEncryptedVnc();
// 1 for a time before the clock was ever set.
int timeIsInvalid(time_t when);
void printDhcpInfo(FILE* out);
