// .blt image files: a file of any bytes loads as a sound image or not at all;
// a loaded image is drawn into a window-sized canvas and saved and loaded
// again unchanged.
#include <cstdlib>
#include <cstring>

#include "fuzz_util.h"
#include "rfbs/blt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz::unitRootOnce({"/setup/brand"});
  fuzz::quietLog();
  fuzz::writeFile(root + "/setup/brand/osd-logo.blt", std::string_view(reinterpret_cast<const char*>(data), size));
  blt_t* img = bltLoad("/setup/brand/osd-logo.blt");
  if (!img) return 0;
  if (img->w < 1 || img->h < 1 || img->w > BLT_MAX_SIDE || img->h > BLT_MAX_SIDE ||
      12 + static_cast<size_t>(img->w) * static_cast<size_t>(img->h) > size)
    abort();  // a loaded image must be one the file really holds
  static blt_t* canvas = nullptr;
  bltCreate(&canvas, 300, 200, 0x40);
  bltCopy(canvas, img, 10, 10);
  bltAdd(canvas, img, -5, 150);
  if (bltSave("/setup/brand/again.blt", img) != 0) abort();
  blt_t* again = bltLoad("/setup/brand/again.blt");
  if (!again || again->w != img->w || again->h != img->h ||
      std::memcmp(again->pixels, img->pixels, static_cast<size_t>(img->w) * static_cast<size_t>(img->h)) != 0)
    abort();
  free(again);
  free(img);
  return 0;
}
