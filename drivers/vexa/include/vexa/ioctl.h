// Requests of the main FPGA driver's nodes "/dev/vexa/0" (video, host power,
// hardware facts) and "/dev/vexa/1" (local console), built with this machine's
// ioctl macros from type 'z', the request number and the record's size. The
// driver is outside this tree; this header is its user-space interface, and
// the board simulator's FPGA model implements the same requests.
#pragma once
#include <cstdint>
#include <sys/ioctl.h>

#define VEXA_IOC_TYPE 'z'
#define VEXA_ARM_IRQ _IO(VEXA_IOC_TYPE, 0x00)
#define VEXA_SET_VIDEO_FLAG _IOW(VEXA_IOC_TYPE, 0x0b, int)
#define VEXA_TEST_ATX _IO(VEXA_IOC_TYPE, 0x0c)
#define VEXA_SET_OVERLAY _IOW(VEXA_IOC_TYPE, 0x0c, int)
#define VEXA_GET_HW_INFO _IOWR(VEXA_IOC_TYPE, 0x35, int)
// The record is the image's address in the caller's memory: pointer-sized.
#define VEXA_LOAD_FPGA _IOW(VEXA_IOC_TYPE, 0x36, void*)
#define VEXA_SETUP_WATCH _IOR(VEXA_IOC_TYPE, 0x38, int)
#define VEXA_GET_POWER_IN _IOR(VEXA_IOC_TYPE, 0x3b, uint8_t)
#define VEXA_GET_BUTTON _IOR(VEXA_IOC_TYPE, 0x3c, int)
// Bare numbers; the int argument is passed by value.
#define VEXA_POWER_ON 0x6e
#define VEXA_POWER_OFF 0x66
#define VEXA_POWER_CYCLE 0x63
#define VEXA_POWER_RESET 0x72

// VEXA_GET_HW_INFO indexes.
enum vexaHwInfo : int {
  HWINFO_FPGA_VERSION = 0,
  HWINFO_PCI_DEV = 1,
  HWINFO_CPLD = 2,
  HWINFO_SERIAL = 3,
  HWINFO_UID_L24 = 4,
  HWINFO_UID_H24 = 5,
  HWINFO_NUM_ADCS = 6,
  HWINFO_NUM_INPUTS = 7,
};

// VEXA_GET_POWER_IN bits.
inline constexpr uint8_t POWER_IN_RUNNING = 0x80;  // host supply delivers power
inline constexpr uint8_t POWER_IN_STANDBY = 0x40;  // host has standby power (plugged in)
