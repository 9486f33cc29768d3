// The server's screen status file as the web pages read it: once per request.
#pragma once
#include <cstdint>

struct webScreenStatus_t {
  int32_t status;     // videoStatus_t
  int32_t width, height, refresh;
  int32_t thumbW, thumbH, thumbTime;
  uint8_t channel;
  uint8_t hostAlive;
};
// The record (all zero when the file is missing); read at the first call of a request.
const webScreenStatus_t& screenStatusRead();
void screenStatusForget();  // tests: read again next time
// Host power: the host-alive byte when set, else 1 for a valid video mode.
int setupStatus();
