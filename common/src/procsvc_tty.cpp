// Serial speed codes and typed lines for the console programs.
#include <termios.h>

#include <cstdio>

#include "common/procsvc.h"

namespace {

struct BaudCode {
  int bitsPerSecond;
  unsigned code;
};

constexpr BaudCode BAUD_CODES[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

}  // namespace

unsigned baudToTermios(int bitsPerSecond) {
  for (const auto& b : BAUD_CODES)
    if (b.bitsPerSecond == bitsPerSecond) return b.code;
  return 0;
}

int readline(char* buf, int max) {
  if (!buf || max < 0) return -1;
  int length = 0;
  int c;
  while ((c = getchar()) != EOF && c != '\n') {
    if (length < max) buf[length++] = char(c);
  }
  // A line typed on a terminal in raw-ish mode may end in CR LF.
  if (length > 0 && buf[length - 1] == '\r') --length;
  buf[length] = '\0';
  if (c == EOF && length == 0) return -1;
  return length;
}
