// The status pictures shown in place of the host's picture when there is no
// usable video: two centred lines of red text on black.
#include <algorithm>

#include "rfbs/colours.h"
#include "rfbs/screen.h"
#include "rfbs/snapshot.h"

namespace {
// Draws a two-line message for a video status into a new picture that the caller must free.
// statusMessageBlt looks the words up with videoStatusText and passes them to pngStatusBlt, which
// renders both lines, sizes the canvas and copies them in. Without fitting the canvas has a fixed
// size; with it, the canvas follows the text.
constexpr int STATUS_FACE = 0;
constexpr int STATUS_TEXT_SIZE = 24;
constexpr int PLAIN_W = 256, PLAIN_H = 192, PLAIN_TOP = 48;
}  // namespace

videoStatusText_t videoStatusText(int status) {
  switch (status) {
    case VIDEO_NO_SIGNAL: return {"No input", "video signal"};
    case VIDEO_UNSUPPORTED: return {"Unsupported", "video mode"};
    case VIDEO_DPMS_STANDBY: return {"D.P.M.S", "Standby mode"};
    case VIDEO_DPMS_OFF: return {"D.P.M.S", "Powerdown mode"};
    case VIDEO_HOST_OFF: return {"System power", "is OFF"};
    case VIDEO_CHANGING: return {"Video", "changing"};
    case VIDEO_DENIED: return {"Viewing permission", "denied"};
    default: return {"Unknown problem", " "};
  }
}

int pngStatusBlt(blt_t** img, const char* first, const char* second, int fit) {
  blt_t* line[2] = {nullptr, nullptr};
  const char* text[2] = {first, second};
  int result = 0;
  for (int i = 0; i < 2; i++)
    if (bltRenderText(&line[i], STATUS_FACE, STATUS_TEXT_SIZE, COLOUR_BLACK, COLOUR_RED, 0, text[i]) != 0) result = -1;
  const int wide = std::max(line[0]->w, line[1]->w);
  const int tall = std::max(line[0]->h, line[1]->h);
  int w = PLAIN_W, h = PLAIN_H, top = PLAIN_TOP;
  if (fit) {
    // Rounds down to a multiple of 16 after adding the margin, so the picture covers whole tiles,
    // which videoRenderNoVideo asserts. Text 100 wide gives 128; two lines of 24 give a height of
    // 64 and a top of 8.
    w = std::max((wide + 35) & ~15, 16);
    h = std::max((2 * tall + 25) & ~15, 16);
    top = (h - 2 * tall) / 2;
  }
  bltCreate(img, w, h, COLOUR_BLACK);
  bltCopy(*img, line[0], w / 2 - line[0]->w / 2, top);
  bltCopy(*img, line[1], w / 2 - line[1]->w / 2, top + tall);
  bltFree(&line[0]);
  bltFree(&line[1]);
  return result;
}

int statusMessageBlt(blt_t** img, int status, int fit) {
  videoStatusText_t t = videoStatusText(status);
  return pngStatusBlt(img, t.first, t.second, fit);
}
