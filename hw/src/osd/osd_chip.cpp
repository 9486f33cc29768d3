// The OSD driver's packets and channel state: registers with their shadows,
// set-up, open and close, icon mode and the video-mode adaptation.
#include <algorithm>
#include <array>
#include <cstdint>

#include "common/log.h"
#include "common/mux.h"
#include "hw/osd.h"
#include "osd/osd_internal.h"

// Drives the on-screen display chip by building short packets of channel, row, column and data
// bytes and handing them to mtvCommSend. Both hooks must be set before mtvSetup, which asserts
// them and then initialises the channels. Register writes go through mtvWriteReg, which also keeps
// shadows of three registers per channel; clearing, transparency and speed selection depend on
// those shadows. Opening and closing change the control register and call mtvOSDEnable, a delayed
// close doing so from a timer.
void (*mtvCommSend)(const uint8_t* packet, int length) = nullptr;
void (*mtvOSDEnable)(int chan, int on) = nullptr;

namespace {
// Registers (attribute row 15).
constexpr int REG_ROWS = 0x00, REG_01 = 0x01, REG_BACKGROUND = 0x02, REG_VPOS = 0x0C, REG_HPOS = 0x0D,
              REG_HEIGHT = 0x0E, REG_0F = 0x0F, REG_CONTROL = 0x11, REG_SPEED = 0x12, REG_15 = 0x15, REG_16 = 0x16;
constexpr int CTL_CLEAR = 0x02, CTL_SETUP = 0x28, CTL_OPEN = 0xA0, CTL_CLOSED = 0x20, CTL_CLOSED_LATER = 0x30,
              CTL_ICON = 0xA1;
constexpr int ROW_REGS = 15, ROW_SETUP = 16, COL_PROBE = 4;

// The shadows start at 0 and follow what mtvWriteReg sends to row 15; they stand in for reading
// the chip back.
struct mtvChannel {
  uint32_t openMask;  // only bit `chan` is used: the channel is shown
  uint8_t control, height, speed;  // shadows of registers 0x11, 0x0E, 0x12
  uint8_t modeBits;                // bit 0: transparency
};
std::array<mtvChannel, MTV_MAX_CHANNELS> channels{};

mtvChannel& ch(int chan) {
  my_assert(chan >= 0 && chan < MTV_MAX_CHANNELS);
  return channels[static_cast<size_t>(chan)];
}

void setControl(int chan, int value) { mtvWriteReg(chan, ROW_REGS, REG_CONTROL, value); }

// arg is the channel number itself cast to a pointer. A channel opened again in the meantime is
// left on.
void mtvCloseTimer(void* arg) {
  const int chan = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  if (!mtvIsActive(chan)) mtvOSDEnable(chan, 0);
}
}  // namespace

void mtvSend(const uint8_t* packet, int length) {
  my_assert(length < 63);  // "sizeof(tmp) < 63": 3 header bytes and at most 59 data bytes
  mtvCommSend(packet, length);
}

void mtvWriteReg(int chan, int row, int col, int value) {
  my_assert(col <= 31);
  my_assert(row <= 16);
  my_assert(row >= 0 && col >= 0);
  const uint8_t p[4] = {static_cast<uint8_t>(chan), static_cast<uint8_t>(0xA0 | row), static_cast<uint8_t>(0x40 | col),
                        static_cast<uint8_t>(value)};
  mtvSend(p, 4);
  // The shadowed registers are in row 15, so the same columns in other rows must not touch the
  // shadows.
  if (row != ROW_REGS) return;
  mtvChannel& c = ch(chan);
  if (col == REG_CONTROL) c.control = p[3];
  if (col == REG_HEIGHT) c.height = p[3];
  if (col == REG_SPEED) c.speed = p[3];
}

void mtvSetup(int n) {
  my_assert(mtvCommSend);
  my_assert(mtvOSDEnable);
  my_assert(n >= 0 && n <= MTV_MAX_CHANNELS);
  for (int c = 0; c < n; c++) mtvSetupChan(c);
}

void mtvSetSpeedMode(int chan, int band) {
  const int v = 0x9C | (band & 3);
  // Written on a change only; the shadow's initial 0 differs from all four values, 0x9C to 0x9F,
  // so the first call does write.
  if (ch(chan).speed != v) mtvWriteReg(chan, ROW_REGS, REG_SPEED, v);
}

void mtvSetupChan(int chan) {
  mtvChannel& c = ch(chan);
  mtvWriteReg(chan, ROW_SETUP, COL_PROBE, 0x95);  // the chip may leave this one unacknowledged
  mtvWriteReg(chan, ROW_SETUP, COL_PROBE, 0x2A);
  setControl(chan, CTL_CLEAR);
  setControl(chan, 0);
  mtvSetSpeedMode(chan, 1);
  setControl(chan, c.modeBits | CTL_SETUP);
  const std::pair<int, int> regs[] = {{REG_VPOS, 20}, {REG_HPOS, 40}, {REG_HEIGHT, c.height}, {REG_0F, 0x50},
                                      {REG_ROWS, 14},  {REG_01, 7},    {REG_BACKGROUND, 0xF1},  {REG_15, 0},
                                      {REG_16, 1}};
  for (const auto& [reg, value] : regs) mtvWriteReg(chan, ROW_REGS, reg, value);
  // For 1024x768 at 75 this sets height 10, from (768 - 400) / 36, and band 2, replacing the
  // height and the band 1 written above.
  mtvNewVMode(chan, 1024, 768, 75);
  mtvSetupLayout(chan);
}

void mtvOpen(int chan) {
  // A delayed close still pending must not switch the channel off later.
  muxTimerDel(1, mtvCloseTimer, reinterpret_cast<void*>(static_cast<intptr_t>(chan)));
  mtvOSDEnable(chan, 1);
  mtvChannel& c = ch(chan);
  c.openMask |= 1u << chan;
  setControl(chan, c.modeBits | CTL_OPEN);
}

void mtvClose(int chan, int delayed) {
  mtvChannel& c = ch(chan);
  // Cleared before the timer is armed, as mtvCloseTimer disables only a channel that is not
  // active.
  c.openMask &= ~(1u << chan);
  setControl(chan, delayed ? CTL_CLOSED_LATER : CTL_CLOSED);
  void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(chan));
  // Removes an earlier timer, so a repeated delayed close starts the wait anew instead of arming a
  // second one.
  muxTimerDel(1, mtvCloseTimer, arg);
  if (delayed)
    muxTimer(2000, 1, mtvCloseTimer, arg);
  else
    mtvOSDEnable(chan, 0);
}

int mtvIsActive(int chan) { return (ch(chan).openMask >> chan) & 1; }

void mtvNewVMode(int chan, int width, int height, int refresh) {
  mtvWriteReg(chan, ROW_REGS, REG_HEIGHT, std::clamp((height - 400) / 36, 0, 71));
  if (refresh <= 0) refresh = 75;
  // 1280x1024 at 60 gives 1310 * 60 / 909 = 86, so band 2; 640x480 at 60 gives 20 and band 0.
  // Dividing by 1000 first keeps the products small.
  const long rate = static_cast<long>(width) * height / 1000 * refresh / 909;
  mtvSetSpeedMode(chan, rate < 29 ? 0 : rate <= 56 ? 1 : rate <= 112 ? 2 : 3);
}

void mtvSetTransparent(int chan, int on) {
  mtvChannel& c = ch(chan);
  setControl(chan, c.control);
  c.modeBits = static_cast<uint8_t>(on ? 1 : 0);
  // Bit 0 alone changes: 0xA0 becomes 0xA1 when on, and 0xA0 again when off.
  setControl(chan, c.modeBits | (c.control & ~1));
}

void mtvSetBackground(int chan, int colour) { mtvWriteReg(chan, ROW_REGS, REG_BACKGROUND, colour | 0xF0); }

void mtvSetupIconMode(int chan, int on, int x, int y) {
  mtvChannel& c = ch(chan);
  if (!on) {
    // Reset first, because mtvSetupChan mixes modeBits into the control value.
    c.modeBits = 0;
    mtvSetupChan(chan);
    mtvClear(chan);
    return;
  }
  const std::pair<int, int> regs[] = {{REG_VPOS, y}, {REG_HPOS, x}, {REG_0F, 0x50},
                                      {REG_ROWS, 1}, {REG_01, 7},   {REG_BACKGROUND, 0x20}};
  for (const auto& [reg, value] : regs) mtvWriteReg(chan, ROW_REGS, reg, value);
  // Saved by value before the clear, since setControl overwrites the shadow.
  const int previous = c.control;
  setControl(chan, CTL_CLEAR);
  setControl(chan, previous);
  mtvWriteRowAttr(chan, 0, 3);
  mtvWriteAttr(chan, 0, 0, 4, 2);
  // Makes a later mtvOpen write CTL_OPEN | 1, the same value as CTL_ICON.
  c.modeBits = 1;
  setControl(chan, CTL_ICON);
}

void mtvCalcXY4Rez(int* x, int* y, int posX, int posY, int width, int height) {
  // The + 200 rounds y to the nearest. Position 50, 50 at 1280x1024 gives 72 and 128, then 86 and
  // 128 with the 1280 correction; widths not listed get none.
  int cx = posX * 145 / 100, cy = (height * posY + 200) / 400;
  if (width == 1280) {
    cx += 14;
  } else if (width == 800) {
    cx += 15;
    cy += 1;
  } else if (width == 640 || width == 720) {
    cx -= 3;
    cy += 4;
  }
  *x = cx;
  *y = cy;
}

void mtvClear(int chan) {
  const int previous = ch(chan).control;
  setControl(chan, CTL_CLEAR);
  setControl(chan, previous);
  mtvSetupLayout(chan);
}

void mtvSetupLayout(int chan) {
  for (int row = 0; row < OSD_H; row++) mtvWriteRowAttr(chan, row, row == 0 ? 0x10 : 0);
}

void mtvWriteRowAttr(int chan, int y, int value) {
  my_assert(y <= 14);
  my_assert(y >= 0);
  // 0x5E is 0x40 | 30, the column after the last one mtvWriteTextB accepts.
  const uint8_t p[4] = {static_cast<uint8_t>(chan), static_cast<uint8_t>(0x80 | y), 0x5E, static_cast<uint8_t>(value)};
  mtvSend(p, 4);
}

void mtvClearLines(int chan, int first, int rows, int attr) {
  static constexpr uint8_t spaces[OSD_W] = {};
  for (int row = first; row < first + rows && row < OSD_H; row++) {
    mtvWriteRowAttr(chan, row, 0);
    mtvWriteAttr(chan, 0, row, attr, OSD_W);
    mtvWriteTextB(chan, 0, row, spaces, OSD_W, 0);
  }
}

void mtvWriteTextB(int chan, int x, int y, const uint8_t* glyphs, int count, int highBank) {
  my_assert(x <= 29);
  my_assert(y <= 14);
  my_assert(x >= 0 && y >= 0 && count >= 0 && count <= OSD_W);
  uint8_t p[3 + OSD_W];
  p[0] = static_cast<uint8_t>(chan);
  p[1] = static_cast<uint8_t>(0x80 | y);
  p[2] = static_cast<uint8_t>((highBank ? 0x60 : 0x40) | x);
  std::copy(glyphs, glyphs + count, p + 3);
  mtvSend(p, 3 + count);
}

// Codes below 0x100 go out in runs, the others one at a time from the high bank: 0x41, 0x42,
// 0x105, 0x43 become three packets, at x, x + 2 and x + 3.
void mtvWriteText(int chan, int x, int y, const osdGlyph_t* codes, int count) {
  int i = 0;
  while (i < count) {
    if (codes[i] >= 0x100) {
      const uint8_t low = static_cast<uint8_t>(codes[i]);
      mtvWriteTextB(chan, x, y, &low, 1, 1);
      x++;
      i++;
      continue;
    }
    uint8_t run[OSD_W];
    int n = 0;
    while (i < count && codes[i] < 0x100 && n < OSD_W) run[n++] = static_cast<uint8_t>(codes[i++]);
    mtvWriteTextB(chan, x, y, run, n, 0);
    x += n;
  }
}

// Rows 15 and 16 are accepted too, but nothing written here reaches the shadows; registers that
// have one belong to mtvWriteReg.
void mtvWriteAttr(int chan, int x, int y, int attr, int count) {
  my_assert(x <= 31);
  my_assert(y <= 16);
  my_assert(x >= 0 && y >= 0 && count >= 0 && count <= 32);
  uint8_t p[3 + 32];
  p[0] = static_cast<uint8_t>(chan);
  p[1] = static_cast<uint8_t>(0xA0 | y);
  p[2] = static_cast<uint8_t>(0x40 | x);
  std::fill(p + 3, p + 3 + count, static_cast<uint8_t>(attr));
  mtvSend(p, 3 + count);
}
