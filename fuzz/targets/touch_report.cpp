// The touch screen's calibration text (the first line) and the remote
// pointer's absolute positions (5 bytes each: buttons, x and y high byte
// first) turned into the sensor's reports for the host; the screen is
// 1024x768. With no host line open the reports go nowhere.
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "indev/indev.h"
#include "indev/touch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  fuzz::quietLog();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t lineEnd = std::min(input.find('\n'), input.size());
  loX = loY = 0;
  hiX = hiY = 4000;
  touchParseCal(std::string(input.substr(0, lineEnd)).c_str());
  indevState_t state{};
  state.maxX = 1023;
  state.maxY = 767;
  for (size_t at = lineEnd + 1; at + 5 <= size; at += 5) {
    const int x = static_cast<int16_t>(data[at + 1] << 8 | data[at + 2]);
    const int y = static_cast<int16_t>(data[at + 3] << 8 | data[at + 4]);
    touchMouseXY(&state, data[at], x, y);
  }
  return 0;
}
