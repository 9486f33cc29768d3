// The OSD character chip of the local monitor: a 30 x 15 text grid laid over
// the host's picture. The driver turns drawing requests into command packets
// and keeps shadows of the registers it must know; it does not talk to the
// chip itself. The program installs the two hooks before mtvSetup.
// Caller errors (coordinates out of range, a missing hook, a framed title
// outside row 0) are broken invariants and end the process (__my_assert).
#pragma once
#include <cstdint>

inline constexpr int OSD_W = 30;  // columns 0..29; column 30 is the row attribute
inline constexpr int OSD_H = 15;  // rows 0..14
inline constexpr int MTV_MAX_CHANNELS = 4;

// A glyph code: 0..255 low bank, 256..511 high bank (bit 8), low byte the glyph.
using osdGlyph_t = uint16_t;

// Glyphs the programs use by number.
inline constexpr osdGlyph_t OSD_GLYPH_BAR_LEFT = 128;
inline constexpr osdGlyph_t OSD_GLYPH_BAR_FULL = 129;   // 129..133: full .. empty
inline constexpr osdGlyph_t OSD_GLYPH_BAR_EMPTY = 133;
inline constexpr osdGlyph_t OSD_GLYPH_BAR_RIGHT = 134;
inline constexpr osdGlyph_t OSD_GLYPH_CARET = 136;      // the editor's empty caret cell
inline constexpr osdGlyph_t OSD_GLYPH_UNKNOWN = 182;    // a character without a glyph

// mtvDraw attribute bits beyond the chip's attribute byte.
inline constexpr int MTV_FRAME_OPEN = 0x100;   // framed title (row 0): closed left end
inline constexpr int MTV_FRAME = 0x200;        // framed title, open left end
inline constexpr int MTV_NOWRAP = 0x400;       // never break the text into lines

// Hooks, set by the program before mtvSetup.
// Delivers one packet; byte 0 is the channel, then the chip's command bytes.
extern void (*mtvCommSend)(const uint8_t* packet, int length);
// Switches the overlay of a channel on the monitor on (1) or off (0).
extern void (*mtvOSDEnable)(int chan, int on);

// ---- Set-up and state ----
// Sets up channels 0..channels-1 (at most 4); both hooks must be set.
void mtvSetup(int channels);
// The full register set-up of one channel; the channel stays closed.
void mtvSetupChan(int chan);
// Overlay on, channel shown.
void mtvOpen(int chan);
// Channel hidden; the overlay goes off at once, or with delayed 2 s later
// unless the channel was opened again meanwhile (an event-loop timer).
void mtvClose(int chan, int delayed);
// 1 while the channel is open, else 0.
int mtvIsActive(int chan);
// Adapts height and speed registers to a host video mode (refresh <= 0: 75).
void mtvNewVMode(int chan, int width, int height, int refresh);
// Speed band 0..3; written only when it changes.
void mtvSetSpeedMode(int chan, int band);
// Transparency (mode) bit: 1 lets the picture show between glyphs.
void mtvSetTransparent(int chan, int on);
void mtvSetBackground(int chan, int colour);
// Switches between the full OSD (on 0: set up again and cleared) and the
// two-cell icon at chip position (x, y).
void mtvSetupIconMode(int chan, int on, int x, int y);
// The icon's chip position for a position in percent on a screen resolution.
void mtvCalcXY4Rez(int* x, int* y, int posX, int posY, int width, int height);

// ---- Drawing ----
// Clears the screen and resets the row attributes (row 0 framed, others 0).
void mtvClear(int chan);
void mtvSetupLayout(int chan);
void mtvWriteRowAttr(int chan, int row, int value);
// Rows first.. (up to row 14): spaces with `attr`, row attribute 0.
void mtvClearLines(int chan, int first, int rows, int attr);
// One glyph run of count bytes at (x 0..29, y 0..14) in the low or high bank.
void mtvWriteTextB(int chan, int x, int y, const uint8_t* glyphs, int count, int highBank);
// Glyph codes at (x, y): low-bank codes in runs, high-bank codes one by one.
void mtvWriteText(int chan, int x, int y, const osdGlyph_t* codes, int count);
// The same attribute on count cells from (x 0..31, y 0..16).
void mtvWriteAttr(int chan, int x, int y, int attr, int count);
// One byte of attribute memory; row 15 is the register row, whose registers
// 0x11, 0x0E and 0x12 are shadowed.
void mtvWriteReg(int chan, int row, int col, int value);

// A character's glyph code, or -1 for the characters that have none (' _ ,).
int asciiToOSD(int c);
// Converts text into codes (with interleave a 0 after each); out must hold
// twice the text's length. Returns the number of codes written.
int asciiToOSDString(const char* text, osdGlyph_t* out, int interleave);

// Formatted text at (x, y) (x < 0: centred) with attribute attr (chip byte
// plus the MTV_ bits), broken into lines at newlines and, unless MTV_NOWRAP,
// at spaces so that lines fit; a line never runs past column 29. Returns the
// row it ended on; a row beyond 14 is refused with a message on standard error.
int mtvDraw(int chan, int x, int y, int attr, const char* format, ...) __attribute__((format(printf, 5, 6)));
// The framed title in row 0: left text and right text within 28 columns.
// Both are data (never formats); a right text longer than 28 is cut.
void mtvTitleLine(int chan, const char* left, const char* right);
// A 22-cell bar at column 4 of row y: busy animation step, or percent.
void mtvProgressBar(int chan, int y, int attr, int busy, int value);
// One glyph (high bank when bit 8 is set) and its attribute cell.
void mtvDraw1(int chan, int x, int y, int attr, osdGlyph_t glyph);
// A glyph and the next one in two cells.
void mtvDraw2(int chan, int x, int y, int attr, osdGlyph_t glyph);

// ---- The one-line field and choice-list editor ----
struct mtvField_t {
  int32_t chan;
  int32_t x, y;            // first cell; y at most 14
  int32_t w;               // width in cells (text field); computed for a list
  uint32_t isList : 1;
  uint32_t : 31;
  union {
    char value[31];        // text field: up to 30 characters
    struct {
      int32_t index;       // selected item, from 0
      const char* items;   // first character is the separator
      int32_t count;       // computed at start
    };
  };
  uint32_t password : 1;   // shown as one "X" per character
  uint32_t : 31;
  int32_t charset;         // 0: "0123456789./", 2: digits, other: anything
  int32_t cursor;          // caret: end of the text, or the last cell when full
};

// Prepares and draws a field: the text is cut to fit its width.
void mtvEditStart(mtvField_t* f);
// Applies one key (X11 keysym); returns the keysym of a leaving key (Return,
// Tab, ISO_Left_Tab, Escape, KP_Enter), else 0. Released keys do nothing.
int mtvEditKey(mtvField_t* f, int keysym, int released);
// Draws the field in its editing form, showing `value` (the field's current value).
void mtvEditRedraw(mtvField_t* f, const char* value);
// Draws the final value in the normal form.
void mtvEditDone(mtvField_t* f);
// The current value: the text, or the selected item (a buffer the next call reuses).
const char* mtvEditValue(mtvField_t* f);
