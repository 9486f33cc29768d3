// Requests of the Tavlo bus driver's node "/dev/tavlo", built with this
// machine's ioctl macros. The driver is outside this tree; this header is its
// user-space interface, and the board simulator's bus model implements it.
//
// A write sends one whole frame on the bus; a read returns one whole frame
// (frame boundaries are kept; a read shorter than the frame loses its rest).
// The bus is multi-drop: every open file hears every frame on it, the
// transmitter's own frames included. poll/select report a waiting frame.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/ioctl.h>

// The longest frame a read or write carries.
inline constexpr size_t TAVLO_MAX_FRAME = 128;

// TAVLO_GET_STATUS: the driver's state and counters (native byte order).
struct tavloStatus_t {
  uint8_t powerOkay;      // the bus supply delivers power
  uint8_t powerDisabled;  // switched off by TAVLO_POWER_CYCLE, not back yet
  uint8_t rxBacklog;      // frames waiting to be read on this open file
  uint8_t reserved;
  uint32_t rxPackets;     // frames heard on the bus
  uint32_t txPackets;     // frames sent
  uint32_t rxOverflow;    // frames dropped because a reader's queue was full
  uint32_t rxTooLong;     // frames cut short by a read that was too small
  uint32_t rxParitial;    // frames that did not make a whole frame
};
static_assert(sizeof(tavloStatus_t) == 24);
static_assert(offsetof(tavloStatus_t, rxPackets) == 4);
static_assert(offsetof(tavloStatus_t, rxParitial) == 20);

#define TAVLO_IOC_TYPE 'B'
// Turns the bus around for sending: frames still waiting on this open file
// (late or unclaimed replies) are dropped. Always 0.
#define TAVLO_TX_PREPARE _IO(TAVLO_IOC_TYPE, 0x40)
// Switches the bus supply on; 0 when the bus has power, -1 (EIO) when not.
#define TAVLO_POWER_ON _IO(TAVLO_IOC_TYPE, 0x41)
// Cuts the bus supply for one second; the units restart without an address.
// 0, or -1 (EIO) when the supply does not come back.
#define TAVLO_POWER_CYCLE _IO(TAVLO_IOC_TYPE, 0x42)
#define TAVLO_GET_STATUS _IOR(TAVLO_IOC_TYPE, 0x43, tavloStatus_t)
#define TAVLO_CLEAR_STATS _IO(TAVLO_IOC_TYPE, 0x44)
// Switches the bus supply off until the next TAVLO_POWER_ON (the production
// self test); the units lose power. Always 0.
#define TAVLO_POWER_OFF _IO(TAVLO_IOC_TYPE, 0x45)
