// The lightpen adapter's readings (the 12 bytes after an answer's length and
// command) taken by the OSD calibration, then the calibration computed from
// them for the screen. The first byte picks the method ('p' or else 'l'), the
// next two the screen's width and height in 8-pixel steps. A calibration
// taken never has a negative offset nor a zero scale.
#include <cstdlib>

#include "fuzz_util.h"
#include "lightpen.h"

namespace {
constexpr size_t READING_SIZE = 12;

void computed(const lpiCalState_t& st, int width, int height) {
  lpiCal_t cal{};
  if (lpiCompute(st, width, height, &cal) != nullptr) return;
  if (cal.offX < 0 || cal.offY < 0 || cal.scaleX <= 0 || cal.scaleY <= 0) abort();
  lpiCal_t back{};
  if (!lpiParseCal(lpiCalText(cal).c_str(), &back) || back.offX != cal.offX || back.scaleX != cal.scaleX ||
      back.lenY != cal.lenY || back.fineY != cal.fineY)
    abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 4096) return 0;
  fuzz::quietLog();
  lpiCalState_t st{};
  st.method = data[0] == 'p' ? 'p' : 'l';
  const int width = data[1] * 8, height = data[2] * 8;
  for (size_t at = 3; at + READING_SIZE <= size; at += READING_SIZE) {
    (void)lpiTakeReading(&st, lpiParseReading(data + at));
    // The OSD computes after the second point and starts the points over.
    if (st.method == 'p' && st.count == 2) {
      computed(st, width, height);
      st.count = 0;
    }
  }
  if (st.method == 'l') computed(st, width, height);
  return 0;
}
