// Shared by the OSD driver's files.
#pragma once
#include <cstdint>

// Hands one packet to the transport hook (at most 62 bytes).
void mtvSend(const uint8_t* packet, int length);
