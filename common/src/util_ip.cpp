// IPv4 addresses as text ("10.0.0.1") and as host-order 32-bit numbers.
#include "common/util.h"

#include <cstdio>

uint32_t strToIPDefault(const char* text, uint32_t fallback, uint8_t* error) {
  constexpr uint32_t kTooBig = 256;  // any part above 255 is bad; saturate here
  uint32_t parts[4] = {};
  int count = 0;         // parts ended by a dot so far
  uint32_t current = 0;  // the part being read
  bool digits = false;   // the current part has digits
  bool bad = false;

  for (const char* p = text; *p && count < 4; ++p) {
    char c = *p;
    if (c >= '0' && c <= '9') {
      current = current * 10 + static_cast<uint32_t>(c - '0');
      if (current > kTooBig) current = kTooBig;  // no wrap on long digit runs
      digits = true;
    } else if (c == ' ') {
      if (digits) break;  // a blank after digits ends the address
    } else if (c == '.') {
      if (current > 255) {
        bad = true;
        break;
      }
      parts[count++] = current;
      current = 0;
      digits = false;
    } else {
      break;
    }
  }

  uint32_t address = 0;
  if (!bad && current > 255) bad = true;
  if (!bad) {
    if (count == 3) {
      parts[3] = current;
      address = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
    } else if (count == 0 && current == 0) {
      address = 0;  // empty text, "0", or text that is no address at all
    } else {
      bad = true;
    }
  }

  if (error) *error = bad ? 255 : 0;
  return bad ? fallback : address;
}

int strToIP(const char* text, uint32_t* address) {
  uint8_t error = 0;
  uint32_t value = strToIPDefault(text, 0, &error);
  if (error) return -1;
  *address = value;
  return 0;
}

const char* ipToStr(uint32_t address) {
  static char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, address >> 16 & 0xff, address >> 8 & 0xff,
                address & 0xff);
  return text;
}
