// Shared by the session's message, input, control and idle files: the clock
// of the session table and the reset of the input files' state.
#pragma once
#include <cstdint>

struct vncClient_t;

// Seconds as the session table counts them (lastActive, the idle rule).
int64_t sessionNowSeconds();
// Forgets the held menu key, the modifier and AltGr state, M-AutoSync's state
// and the account of what is held on the host.
void vncInputStateReset(vncClient_t* cl);
