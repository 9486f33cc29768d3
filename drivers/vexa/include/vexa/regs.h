// Register map of the main FPGA's 2048-byte register window: offsets from the
// window base, the video block's words and their bits, and the PS/2 port
// words. The programs' accessor (vexa/regwin.h), the ps2emu module and the
// board simulator's FPGA and PS/2 models all read them from here.
#pragma once
#include <cstdint>

inline constexpr uint32_t VEXA_WINDOW_SIZE = 2048;

// Current tile's pixels (256 pixels, 2 bytes each) of instance 0 / 1.
inline constexpr uint32_t VEXA_TILE_DATA0 = 0x000;
inline constexpr uint32_t VEXA_TILE_DATA1 = 0x200;
inline constexpr uint32_t VEXA_TILE_BYTES = 512;
// Video blocks of instance 0 / 1.
inline constexpr uint32_t VEXA_VIDEO0 = 0x400;
inline constexpr uint32_t VEXA_VIDEO1 = 0x420;

// Words of a video block (offsets from the block).
inline constexpr uint32_t VIDEO_FIFO = 0x00;      // read: pops the next tile descriptor (vexa/tile.h)
inline constexpr uint32_t VIDEO_STATUS = 0x04;    // read: status; write: command
inline constexpr uint32_t VIDEO_CONTROL = 0x0C;
inline constexpr uint32_t VIDEO_VMEASURE = 0x10;  // 16 bits: lines per frame, bit 15 = vsync positive
inline constexpr uint32_t VIDEO_HMEASURE = 0x12;  // 16 bits: line period in 10 ns, bit 15 = hsync positive
inline constexpr uint32_t VIDEO_GEOMETRY = 0x14;  // band << 30 | height << 16 | width
inline constexpr uint32_t VIDEO_WINSTART = 0x18;  // y << 16 | x (lines / pixels from the syncs)
inline constexpr uint32_t VIDEO_FPS = 0x1C;       // 8 bits: frames with tiles in the last second

// Words outside the video blocks (offsets from the window base).
inline constexpr uint32_t VEXA_VSYNC_WIDTH = 0x440;  // 16 bits: vsync width in lines (instance 0)
inline constexpr uint32_t VEXA_PS2_HOST_KBD = 0x450;
inline constexpr uint32_t VEXA_PS2_HOST_MOUSE = 0x454;
inline constexpr uint32_t VEXA_PS2_LOCAL_KBD = 0x458;
inline constexpr uint32_t VEXA_PS2_LOCAL_MOUSE = 0x45C;
inline constexpr uint32_t VEXA_IRQ_ENABLE = 0x468;   // bits 8..11: PS/2 port interrupt enables
inline constexpr uint32_t VEXA_PHASE_Q0 = 0x478;     // phase quality of instance 0
inline constexpr uint32_t VEXA_PHASE_Q1 = 0x47C;

inline constexpr uint32_t VEXA_IRQ_PS2_PORTS = 0xF00;  // VEXA_IRQ_ENABLE: the four PS/2 ports

// Bits of a PS/2 port word.
inline constexpr uint32_t PSR_DATA = 0xFF;
inline constexpr uint32_t PSR_TX_READY = 0x100;     // read; written with a byte: send it
inline constexpr uint32_t PSR_RX_READY = 0x200;     // read; written alone: consume the byte
inline constexpr uint32_t PSR_HELD = 0x400;         // the other side holds the line
inline constexpr uint32_t PSR_TX_DONE = 0x800;      // written alone: nothing more to send
inline constexpr uint32_t PSR_TX_ERROR = 0x1000;
inline constexpr uint32_t PSR_MARK = 0x2000;        // start-of-packet mark with the byte
inline constexpr uint32_t PSR_RX_ERROR_B = 0x4000;
inline constexpr uint32_t PSR_RX_ERROR_C = 0x8000;
inline constexpr uint32_t PSR_RX_ERROR_A = 0x10000;
inline constexpr uint32_t PSR_CLOCK = 0x40000;
inline constexpr uint32_t PSR_HOST_PRESENT = 0x80000;

// Status bits (read of VIDEO_STATUS).
inline constexpr uint32_t VST_VALID = 1u << 31;          // timing measured and stable
inline constexpr uint32_t VST_NO_VSYNC = 1u << 27;       // sync field (bits 27..26): 1 standby,
inline constexpr uint32_t VST_NO_HSYNC = 1u << 26;       //   2 suspend/power-down, 3 no signal
inline constexpr uint32_t VST_UNSTABLE = 1u << 25;       // timing changing
inline constexpr uint32_t VST_TIMING_CHANGED = 1u << 23; // differs from the timing latched at capture start
inline constexpr uint32_t VST_FRESH_DONE = 1u << 22;     // the full frame after a restart is queued
inline constexpr uint32_t VST_FIFO_NOT_EMPTY = 1u << 21;
inline constexpr uint32_t VST_OVERFLOW = 1u << 18;       // FIFO was full (sticky; tiles were deferred)
inline constexpr uint32_t VST_FRAME_MASK = 0xFFFFu;      // frame counter

// Command bits (write of VIDEO_STATUS).
inline constexpr uint32_t VCMD_CLEAR = 1u << 23;         // clear sticky bits (overflow)
inline constexpr uint32_t VCMD_RESTART = 1u << 22;       // next frame queues every tile
inline constexpr uint32_t VCMD_ACK = 1u << 21;           // release the current tile
inline constexpr uint32_t VCMD_FLUSH = 1u << 20;         // drop every queued tile
inline constexpr uint32_t VCMD_RELOAD = 1u << 19;        // take geometry and window start now
inline constexpr uint32_t VCMD_LATCH = 1u << 18;         // latch the current timing as the reference

// Control bits (VIDEO_CONTROL).
inline constexpr uint32_t VCTL_8BIT = 1u << 31;          // BGR233 capture
inline constexpr uint32_t VCTL_QUIET = 1u << 30;         // frames without changes send nothing
inline constexpr uint32_t VCTL_PHASE_MEASURE = 1u << 5;  // update the phase quality every frame
inline constexpr uint32_t VCTL_FILTER_MASK = 0x1Fu;      // noise filter 0..31
inline constexpr uint32_t VCTL_FLATNESS_SHIFT = 6;       // flatness 0..15 in bits 6..9
