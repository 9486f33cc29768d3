// Lightpen calibration on the OSD: the adapter is polled four times a
// second; method 'l' takes the extremes of the pen rubbed over the screen's
// top corners, method 'p' two clicked points on a test pattern's squares.
// Arrow keys fine-tune the virtual pen; the result is stored as lightpenCal.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "common/mux.h"
#include "common/tf.h"
#include "hw/config.h"
#include "hw/osd.h"
#include "keymap/keysyms.h"
#include "lightpen.h"
#include "localcon.h"
#include "screens.h"

// Turns adapter readings into the lpiCal values that place the virtual pen. Starting draws the
// instructions and registers a timer tick; the tick polls the adapter and feeds lpiTakeReading,
// which collects extremes or points in lpiCalState. The second point, or the space bar in method
// 'l', leads to lpiCompute, and an accepted result is used at once and stored. The key handler and
// the tick share the running flag: keys are taken only while it is set, and the tick removes its
// own timer once it is cleared or the OSD has closed.
lpiCalState_t lpiCalState;

namespace {
constexpr int TICK_MS = 250;
constexpr int MSG_ROW = 14;

// Padding to 29 columns wipes what is left of a longer earlier message.
void say(const char* text, bool error = false) { mtvDraw(0, 0, MSG_ROW, error ? 4 : 2, "%-29s", text); }

char sign(int v) { return v < 0 ? '-' : '+'; }
int magnitude(int v) { return v < 0 ? -v : v; }

// The sign is drawn apart from the digits so that the field stays four columns wide and a new
// value covers the old: -7 over +12 leaves no stray digit.
void showFine() {
  mtvDraw(0, 23, 8, 7, "%c%-3d", sign(lpiCal.fineX), magnitude(lpiCal.fineX));
  mtvDraw(0, 23, 9, 7, "%c%-3d", sign(lpiCal.fineY), magnitude(lpiCal.fineY));
}

void store(const char* key, const std::string& value) {
  readConfigUpdate();
  cfgSet(key, value.c_str());
  updateCfgSave();
}
}  // namespace

// Works on a copy, so a refusal at any step leaves *cal as it was.
const char* lpiCompute(const lpiCalState_t& st, int width, int height, lpiCal_t* cal) {
  lpiCal_t c = *cal;
  if (st.method == 'p') {
    if (st.count < 2) return "Need 2 points";
    lpiReading_t a = st.points[0], b = st.points[1];
    // The points may be taken in either order: the one further left becomes a. The other must then
    // also lie lower, because a negative yDiff is refused below.
    if (b.hStart < a.hStart) std::swap(a, b);
    const int xDiff = b.hStart - a.hStart, yDiff = b.vStart - a.vStart;
    if (xDiff < 1) return "Bad X values.";
    if (xDiff < 500) return "X diff too small";
    // These minimums also keep the divisions below valid: xDiff of 500 gives a scaleX of 104, and
    // yDiff of 100 a scaleY of 43, never zero.
    if (yDiff < 100) return "Y diff too small";
    if (width <= 0 || height <= 0) return "No video mode known.";
    c.lenX = ((a.hEnd - a.hStart) + (b.hEnd - b.hStart)) / 2;
    c.lenY = ((a.vEnd - a.vStart) + (b.vEnd - b.vStart)) / 2;
    // The points are 480 by 230 pixels apart, being 10 pixels inside opposite corners of a
    // centered 500 by 250 area. An xDiff of 1200 counts gives 250 counts per 100 pixels.
    c.scaleX = xDiff * 100 / 480;
    c.scaleY = yDiff * 100 / 230;
    // Pixel position of the upper left point: on a 1024 x 768 screen, 262 + 10 = 272 across and
    // 259 + 10 = 269 down.
    const int ax = (width - 500) / 2 + 10, by = (height - 250) / 2 + 10;
    c.offY = a.vStart - by * 100 / c.scaleY;
    c.offX = a.hStart - ax * 100 / c.scaleX - 200;
  } else {
    // With no reading taken the extremes still have their starting values, so this is 0 - 65535
    // and is refused just below.
    const int xDiff = st.maxH - st.minH;
    if (xDiff < 1) return "Bad X values.";
    if (xDiff < 500) return "Rub more, better!";
    // The scale is per screen pixel: without a known mode there is none.
    if (width <= 0) return "No video mode known.";
    c.lenX = st.maxLenH;
    c.lenY = st.maxLenV;
    // The rubbed corners span the full width: 2048 counts on 1024 pixels give 200. Both corners
    // are at the top, so there is no vertical distance to measure and scaleY is fixed at one count
    // per pixel.
    c.scaleX = xDiff * 100 / width;
    c.scaleY = 100;
    c.offX = st.minH;
    c.offY = st.minV - 10;
  }
  // Reached by both methods. In method 'l' a minV below 10 ends here, for example 5 - 10 = -5.
  if (c.offX < 0) return "Bad offX value.";
  if (c.offY < 0) return "Bad offY value.";
  *cal = c;
  return nullptr;
}

std::string lpiTakeReading(lpiCalState_t* st, const lpiReading_t& r) {
  if (st->method == 'l') {
    // Small values are dropped before they touch the extremes; a single reading of 0 would pull
    // minH down for the rest of the run.
    if (r.hStart < 100) return "";
    st->minH = std::min(st->minH, r.hStart);
    st->maxH = std::max(st->maxH, r.hStart);
    st->minV = std::min(st->minV, r.vStart);
    st->maxV = std::max(st->maxV, r.vStart);
    st->maxLenH = std::max(st->maxLenH, r.hEnd - r.hStart);
    st->maxLenV = std::max(st->maxLenV, r.vEnd - r.vStart);
    return "";
  }
  if (!r.clicks) return "";
  // A click at least 500 counts across from the last point is a new point, a nearer one corrects
  // it: clicks at 1000, 1200 and 1900 leave 1200 and 1900. The distance matches the minimum in
  // lpiCompute. The tick resets count after two points, which keeps the index inside the array.
  if (st->count == 0) {
    st->points[st->count++] = r;
  } else if (std::abs(r.hStart - st->points[st->count - 1].hStart) >= 500) {
    st->points[st->count++] = r;
  } else {
    st->points[st->count - 1] = r;
  }
  return st->count == 1 ? "Got 1st point." : "Got 2nd pt.";
}

void lpiStartCalibrate() {
  lpiCalState_t& st = lpiCalState;
  // These three outlive the reset: the method chosen by key, unsaved arrow adjustments, and the
  // running flag, without which a restart would register the timer a second time.
  const char method = st.method;
  const bool running = st.running;
  const bool fineChanged = st.fineChanged;
  st = lpiCalState_t{};
  st.method = method;
  st.running = running;
  st.fineChanged = fineChanged;
  mtvClear(0);
  mtvSetBackground(0, 0);
  mtvSetTransparent(0, 1);
  if (method == 'p')
    mtvDraw(0, 1, 0, 4, "1-Load test pattern fullscreen+centered.\n\n2-Touch pen to the center of each white square and "
                        "press side button");
  else
    mtvDraw(0, 1, 0, 4, "1-Rub pen over top left corner of screen.\n2-Rub on top right corner.\n3-Press space bar.\n\n"
                        "Arrow keys to fine tune.");
  mtvDraw(0, 1, 7, 6, "   Start End   Length Fine");
  mtvDraw(0, 1, 8, 6, "H: ");
  mtvDraw(0, 1, 9, 6, "V: ");
  mtvDraw(0, 2, 11, 6, "Butt Clicks Edges Beams");
  if (!st.running) {
    st.running = true;
    muxTimer(TICK_MS, 0, lpiCalibrateTick, nullptr);
  }
}

void lpiCalibrateTick(void*) {
  lpiCalState_t& st = lpiCalState;
  // The timer is removed here and nowhere else, so this also covers an OSD closed by other means
  // than Escape.
  if (!st.running || !lcOsd.open) {
    st.running = false;
    muxTimerDel(0, lpiCalibrateTick, nullptr);
    return;
  }
  lpcMsg_t poll{};
  poll.len = 2;
  poll.cmd = 'o';
  uint8_t answer[LPC_READING_LEN];
  int len = sizeof answer;
  // A reading needs 14 bytes, two of header and twelve of values. On failure the points and
  // extremes collected so far are kept, and the next tick tries again.
  if (lpiFd < 0 || sendReceiveX(&poll, lpiFd, answer, &len) != 0 || len < 14) {
    const uint8_t broken = 0xD3;
    mtvWriteTextB(0, 29, 0, &broken, 1, 0);
    mtvWriteAttr(0, 29, 0, 4, 1);
    return;
  }
  const lpiReading_t r = lpiParseReading(answer + 2);
  const std::string said = lpiTakeReading(&st, r);
  if (st.method == 'p') {
    mtvDraw(0, 4, 8, 7, "%-5d %-5d %-5d  ", r.hStart, r.hEnd, r.hEnd - r.hStart);
    mtvDraw(0, 4, 9, 7, "%-5d %-5d %-5d  ", r.vStart, r.vEnd, r.vEnd - r.vStart);
  } else if (st.maxH >= st.minH) {
    mtvDraw(0, 4, 8, 7, "%-5d %-5d %-6d %c%-3d", st.minH, st.maxH, st.maxH - st.minH, sign(lpiCal.fineX),
            magnitude(lpiCal.fineX));
    mtvDraw(0, 4, 9, 7, "%-5d %-5d %-6d %c%-3d", st.minV, st.maxV, st.maxV - st.minV, sign(lpiCal.fineY), magnitude(lpiCal.fineY));
  }
  mtvDraw(0, 3, 12, 7, "%2d   %2d     %2d   %2d", r.button, r.clicks, r.edges, r.beams);
  // Cycles from 0x85 down to 0x81, one step for each answered poll, so the mark moves only while
  // the adapter replies.
  const uint8_t spin = static_cast<uint8_t>(0x85 - st.spinner++ % 5);
  mtvWriteTextB(0, 29, 0, &spin, 1, 0);
  if (!said.empty()) say(said.c_str());
  if (st.method == 'p' && st.count == 2) {
    lpiCalcCalibration();
    // Reset after the calculation, which needs both points, and even if it was refused: the next
    // click starts a new pair.
    st.count = 0;
  }
}

void lpiCalcCalibration() {
  say("Calibrating...");
  lpiCal_t cal = lpiCal;
  if (const char* refused = lpiCompute(lpiCalState, lpiVideoWidth(), lpiVideoHeight(), &cal)) {
    say(refused, true);
    return;
  }
  // Takes effect only once accepted; until then the virtual pen keeps the old calibration. The
  // stored text includes the current fine corrections.
  lpiCal = cal;
  const std::string text = lpiCalText(cal);
  logIt(LOG_PRIO_LOCAL0_NOTICE, "Lightpen calibrated: %s", text.c_str());
  store("lightpenCal", text);
  say("Done calibration. Saved.");
}

// Without the flag, leaving or switching method would rewrite the configuration even when no arrow
// key had been pressed.
void lpiSaveFine() {
  if (!lpiCalState.fineChanged) return;
  logIt(LOG_PRIO_LOCAL0_NOTICE, "Lightpen fine adjust saved: %d,%d", lpiCal.fineX, lpiCal.fineY);
  say("Saving fine adjustment...");
  store("lightpenCal", lpiCalText(lpiCal));
  say("Fine adjustment saved.");
  lpiCalState.fineChanged = false;
}

int lpiCalibrateKey(uint32_t keysym, int down, int repeat) {
  lpiCalState_t& st = lpiCalState;
  if (!st.running) return 0;
  // Releases and repeats are swallowed, so a held arrow key moves one pixel and nothing reaches
  // the menus underneath.
  if (!down || repeat) return 1;
  int dx = 0, dy = 0;
  switch (keysym) {
    case 'p': case 'P': case 'l': case 'L':
      lpiSaveFine();
      // Setting bit 0x20 makes the letter lower case: 'P' 0x50 becomes 'p' 0x70. It must precede
      // the restart, which draws the instructions for st.method.
      st.method = static_cast<char>(keysym | 0x20);
      lpiStartCalibrate();
      return 1;
    case KEYSYM_SPACE:
      lpiSaveFine();
      // Method 'p' calculates by itself at the second point, so there the space bar only saves the
      // fine corrections.
      if (st.method == 'l') lpiCalcCalibration();
      return 1;
    case KEYSYM_ESCAPE:
      // As Escape on a screen that closes the OSD: the login ends with it.
      lpiSaveFine();
      // Only the flag is cleared here; the next tick sees it and removes the timer.
      st.running = false;
      lcOsd.loginTimeMs = 0;
      osdMenu.cur = NO_SCREEN;
      osdClose();
      return 1;
    case KEYSYM_LEFT: case KEYSYM_KP_LEFT: dx = -1; break;
    case KEYSYM_RIGHT: case KEYSYM_KP_RIGHT: dx = 1; break;
    case KEYSYM_UP: case KEYSYM_KP_UP: dy = -1; break;
    case KEYSYM_DOWN: case KEYSYM_KP_DOWN: dy = 1; break;
    default:
      return 1;
  }
  // Applied to the live calibration and shown by resending the pen, but kept in memory until a
  // method key, the space bar or Escape saves it.
  lpiCal.fineX += dx;
  lpiCal.fineY += dy;
  showFine();
  lpiMoveAgain();
  st.fineChanged = true;
  return 1;
}
