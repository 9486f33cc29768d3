// The server's screen status file as the web pages read it: once per request.
#pragma once
#include "screenstatus/screenstatus.h"

// The record (all zero when the file is missing); read at the first call of a request.
const screenStatusFields_t& screenStatusRead();
void screenStatusForget();  // tests: read again next time
// Host power: the host-alive byte when set, else 1 for a valid video mode.
int setupStatus();
