// The OSD character chip of the simulated board (I2C bus 0, address 0x3d):
// character memory (15 rows of 30 glyph cells with a bank bit, column 30 the
// row attribute), attribute memory, 32 registers, the screen clear and the
// set-up probe, with a fault that leaves every transfer unacknowledged. What
// the local monitor shows is read back as text and as a PNG.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

inline constexpr uint8_t OSD_CHIP_ADDRESS = 0x3d;
inline constexpr int OSD_CHIP_BUS = 0;
inline constexpr int OSD_CHIP_COLS = 30;  // glyph cells per row
inline constexpr int OSD_CHIP_ROWS = 15;

// Attaches a fresh chip (memory and registers zero, not yet probed) to bus 0.
// 0 or a negative errno. Safe to unload when not loaded.
int osdModelLoad();
bool osdModelLoad(std::string* err);
void osdModelUnload();

// One write message as the chip receives it (the bytes after its address):
// 0, or -EREMOTEIO when the chip does not acknowledge. The first set-up probe
// after power-up is not acknowledged (the chip wakes on it); the "nack" fault
// refuses everything. Works also when the chip is not attached to a bus, for
// tests of the driver.
int osdChipWrite(std::span<const uint8_t> bytes);
// Back to power-up state (memory, registers, asleep, no fault).
void osdChipReset();

// What the chip holds, for tests and pictures.
struct osdChipState {
  uint16_t glyph[OSD_CHIP_ROWS][OSD_CHIP_COLS];  // bit 8: high bank
  uint8_t rowAttr[OSD_CHIP_ROWS];
  uint8_t attr[17][32];                          // rows 15 and 16 are registers and set-up
  uint8_t reg[32];
  int probes;       // set-up probes acknowledged
  int clears;       // screen clears
  bool awake;
  bool nack;        // fault: nothing is acknowledged
};
osdChipState osdChipSnapshot();

// The chip shows its screen when register 0x11 has bit 7 set.
bool osdChipShowing(const osdChipState& s);
// The displayed rows as text, one line per row (trailing blanks cut), ""
// when the chip shows nothing or `overlay` (the FPGA's overlay mode) is 0.
std::string osdChipText(const osdChipState& s, int overlay);
// The character a glyph stands for in text ("" for none; UTF-8 for the
// special glyphs: bar ends and fills, caret, watcher icon).
std::string osdGlyphText(uint16_t glyph);

// Renders the local monitor into a PNG at `path`: with overlay mode 2 the
// host picture (pixel(x, y) -> 0xRRGGBB, of width x height) with the OSD over
// it; with mode 1 the OSD on black; with 0 the picture alone. With the
// transparency bit (register 0x11 bit 0) the picture shows between the
// glyphs. false with *err on failure.
bool osdChipPicture(const osdChipState& s, int overlay, int width, int height,
                    const std::function<uint32_t(int, int)>& pixel, const std::string& path, std::string* err);

// Control command words after "osd" that act on the chip alone:
//   fault nack | fault clear | status
bool osdChipCommand(const std::vector<std::string>& args, std::string& text);
