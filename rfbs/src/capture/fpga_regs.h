// The capture engine's view of the FPGA register window of its instance: the
// video block's words through the register accessor (the one place that
// differs between the board and the simulator).
#pragma once
#include <cstdint>

#include "vexa/regwin.h"
#include "rfbs/screen.h"

// Offsets of this instance's video block and tile data from the window base.
inline uint32_t videoBlock(const screen_t* s) { return VEXA_VIDEO0 + (s->adcIdx & 1) * (VEXA_VIDEO1 - VEXA_VIDEO0); }
inline uint32_t tileDataBlock(const screen_t* s) { return (s->adcIdx & 1) ? VEXA_TILE_DATA1 : VEXA_TILE_DATA0; }

inline uint32_t fpgaStatus(const screen_t* s) { return regRead32(videoBlock(s) + VIDEO_STATUS); }
inline void fpgaCommand(const screen_t* s, uint32_t v) { regWrite32(videoBlock(s) + VIDEO_STATUS, v); }
inline uint32_t fpgaPopTile(const screen_t* s) { return regRead32(videoBlock(s) + VIDEO_FIFO); }
inline uint32_t fpgaControl(const screen_t* s) { return regRead32(videoBlock(s) + VIDEO_CONTROL); }
inline void fpgaSetControl(const screen_t* s, uint32_t v) { regWrite32(videoBlock(s) + VIDEO_CONTROL, v); }

// Command words of the capture.
inline constexpr uint32_t FPGA_CMD_MODE_SET = 0xDC0000;  // clear, restart, flush, reload, latch
inline constexpr uint32_t FPGA_CMD_RESTART = 0x400000;
inline constexpr uint32_t FPGA_CMD_ACK = 0x200000;
inline constexpr uint32_t FPGA_CMD_CLEAR = 0x800000;
