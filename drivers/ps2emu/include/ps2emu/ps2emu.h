// The PS/2 emulation driver's nodes /dev/ps2/0../dev/ps2/3 and their device
// requests: the local keyboard and mouse (0, 1) and the host keyboard and
// mouse cables (2, 3). User programs include this header; the pointer record
// mouseEvent_t is the USB emulation driver's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/ioctl.h>

#include "usbemu/usbemu.h"

// Minors of the four ports.
inline constexpr int PS2_PORT_LOCAL_KBD = 0;
inline constexpr int PS2_PORT_LOCAL_MOUSE = 1;
inline constexpr int PS2_PORT_HOST_KBD = 2;
inline constexpr int PS2_PORT_HOST_MOUSE = 3;
inline constexpr int PS2_PORTS = 4;
inline constexpr const char* PS2EMU_DEVICE_FMT = "/dev/ps2/%d";

// Statistics of one port (PS2EMU_GET_PORT_STATS).
struct ps2PortStats_t {
  uint32_t rxErrorsA;  // receive errors flagged by register bit 16
  uint32_t rxErrorsB;  // ... bit 14
  uint32_t rxErrorsC;  // ... bit 15
  uint32_t reserved[2];
  uint32_t txErrors;   // transmissions that failed
  uint32_t blocked;    // PS2_PORT_BLOCKED while the port's output is stuck
};
static_assert(sizeof(ps2PortStats_t) == 28);
static_assert(offsetof(ps2PortStats_t, txErrors) == 20 && offsetof(ps2PortStats_t, blocked) == 24);
inline constexpr uint32_t PS2_PORT_BLOCKED = 0x01000000u;

// One trace event (PS2EMU_GET_TRACE): code port|0x80 with a received byte,
// port|0x40 with a byte written to the port, port|0x20 with a PS2_EV_ number,
// PS2_TRACE_DROPPED with the number of events lost (at most 255).
struct ps2TraceEvent_t {
  uint8_t code;
  uint8_t value;
};
static_assert(sizeof(ps2TraceEvent_t) == 2);
inline constexpr uint8_t PS2_TRACE_RX = 0x80;
inline constexpr uint8_t PS2_TRACE_TX = 0x40;
inline constexpr uint8_t PS2_TRACE_EVENT = 0x20;
inline constexpr uint8_t PS2_TRACE_DROPPED = 0xFF;

// Event numbers of PS2_TRACE_EVENT.
inline constexpr uint8_t PS2_EV_UNBLOCKED = 1;       // a blocked port's line is free again
inline constexpr uint8_t PS2_EV_TX_ERROR = 2;
inline constexpr uint8_t PS2_EV_BLOCKED = 3;         // transmitter busy, queue nearly full, line held
inline constexpr uint8_t PS2_EV_RX_ERROR_A = 4;      // receive error of bit 16
inline constexpr uint8_t PS2_EV_RX_ERROR_C = 5;      // ... bit 15
inline constexpr uint8_t PS2_EV_RX_ERROR_B = 6;      // ... bit 14
inline constexpr uint8_t PS2_EV_LINE_HELD = 9;
inline constexpr uint8_t PS2_EV_CHECKPOINT = 10;
inline constexpr uint8_t PS2_EV_TX_DROPPED = 11;     // host port: the failed byte is dropped
inline constexpr uint8_t PS2_EV_TX_REWRITTEN = 12;   // host port: the failed byte is written again
inline constexpr uint8_t PS2_EV_TX_REQUEUED = 13;    // host port: the failed byte is queued again

// Status (PS2EMU_GET_STATUS).
struct ps2Status_t {
  uint8_t flags;    // PS2_STATUS_ bits
  uint8_t leds;     // the emulated keyboard's LEDs (PS2_LED_ bits)
  uint8_t scanSet;  // its scan-code set, 1..3
};
static_assert(sizeof(ps2Status_t) == 3);
inline constexpr uint8_t PS2_STATUS_MOUSE_REPORTING = 0x80;  // the host enabled the emulated mouse
inline constexpr uint8_t PS2_STATUS_LOCAL_MOUSE_OK = 0x40;   // the local mouse is set up and present
inline constexpr uint8_t PS2_STATUS_KBD_ACTIVE = 0x20;       // the host sent the keyboard a command
inline constexpr uint8_t PS2_STATUS_FORWARDING = 0x10;
inline constexpr uint8_t PS2_STATUS_LOCKOUT = 0x08;
inline constexpr uint8_t PS2_STATUS_HOST_PRESENT = 0x04;

// LED bits in PS/2 order.
inline constexpr uint8_t PS2_LED_SCROLL = 0x01;
inline constexpr uint8_t PS2_LED_NUM = 0x02;
inline constexpr uint8_t PS2_LED_CAPS = 0x04;

// Work bits of PS2EMU_DELAY_CMD (run by the driver's thread in this order).
inline constexpr uint16_t PS2_WORK_RESET_EMULATIONS = 0x20;
inline constexpr uint16_t PS2_WORK_HOST_KBD_SELFTEST = 0x01;    // 0xAA to the host after 300 ms
inline constexpr uint16_t PS2_WORK_HOST_MOUSE_SELFTEST = 0x04;  // 0xAA 0x00 to the host
inline constexpr uint16_t PS2_WORK_LOCAL_MOUSE_SETUP = 0x08;
inline constexpr uint16_t PS2_WORK_LOCAL_MOUSE_LATER = 0x10;    // set-up after 250 ms
inline constexpr uint16_t PS2_WORK_LOCAL_KBD_SETUP = 0x02;

// The record read from /dev/ps2/1: mouseEvent_t with sums since the last read
// (x, y, wheel; y positive upward), buttons now, buttonsSeen every button
// pressed since the last read.

#define PS2EMU_IOC_TYPE 'z'
#define PS2EMU_DELAY_CMD _IOW(PS2EMU_IOC_TYPE, 0x00, uint32_t)
#define PS2EMU_GET_PORT_STATS _IOR(PS2EMU_IOC_TYPE, 0x01, ps2PortStats_t)
#define PS2EMU_GET_LEDS _IOR(PS2EMU_IOC_TYPE, 0x02, uint8_t)
#define PS2EMU_GET_SCAN_SET _IOR(PS2EMU_IOC_TYPE, 0x03, uint8_t)
#define PS2EMU_RESYNC_MOUSE _IOW(PS2EMU_IOC_TYPE, 0x04, uint32_t)
#define PS2EMU_SET_VMODE _IOW(PS2EMU_IOC_TYPE, 0x05, mouseEvent_t)
#define PS2EMU_MOVE_REL _IOW(PS2EMU_IOC_TYPE, 0x06, mouseEvent_t)
#define PS2EMU_MOVE_ABS _IOW(PS2EMU_IOC_TYPE, 0x07, mouseEvent_t)
#define PS2EMU_RESERVED_08 _IOW(PS2EMU_IOC_TYPE, 0x08, uint32_t)
#define PS2EMU_GET_TRACE _IOR(PS2EMU_IOC_TYPE, 0x09, ps2TraceEvent_t)
#define PS2EMU_SET_EXTERNAL_KVM _IOW(PS2EMU_IOC_TYPE, 0x0b, uint32_t)
#define PS2EMU_SET_LEDS _IOW(PS2EMU_IOC_TYPE, 0x0c, uint8_t)
#define PS2EMU_GET_STATUS _IOR(PS2EMU_IOC_TYPE, 0x0d, ps2Status_t)
#define PS2EMU_SET_FORWARDING _IOW(PS2EMU_IOC_TYPE, 0x0e, uint32_t)
#define PS2EMU_DEBUG _IO(PS2EMU_IOC_TYPE, 0x0f)
#define PS2EMU_GET_MOUSE_POS _IOR(PS2EMU_IOC_TYPE, 0x10, mouseEvent_t)
#define PS2EMU_SET_LOCKOUT _IOW(PS2EMU_IOC_TYPE, 0x11, uint32_t)

// Each request code carries its record's size.
static_assert(_IOC_SIZE(PS2EMU_DELAY_CMD) == 4 && _IOC_SIZE(PS2EMU_GET_PORT_STATS) == 28 &&
              _IOC_SIZE(PS2EMU_GET_LEDS) == 1 && _IOC_SIZE(PS2EMU_SET_VMODE) == 16 &&
              _IOC_SIZE(PS2EMU_GET_TRACE) == 2 && _IOC_SIZE(PS2EMU_GET_STATUS) == 3 &&
              _IOC_SIZE(PS2EMU_DEBUG) == 0 && _IOC_SIZE(PS2EMU_GET_MOUSE_POS) == 16);
static_assert(_IOC_TYPE(PS2EMU_SET_LOCKOUT) == 'z' && _IOC_NR(PS2EMU_SET_LOCKOUT) == 0x11);
