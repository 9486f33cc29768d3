// The RFB session as the server process meets it: process-wide set-up, one
// viewer connection's whole life, and the once-a-second control check.
#pragma once
#include <netinet/in.h>

// Once in the server process before any fork.
void vncInit();
// Serves one viewer connection on fd (peer address, scale divisor 0/2/4/8/16)
// and closes it.
void vncStart(int fd, const sockaddr_in* peer, int scale);
// Applies the idle time-out; 1 with *slot the slot holding control, or 0.
int vncIdleCheck(int* slot);
