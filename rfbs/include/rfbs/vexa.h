// Requests of the main FPGA driver (an outside kernel driver) that the server
// uses on "/dev/vexa/N", built with this machine's ioctl macros from type 'z',
// the request number and the record's size, as the driver's own header does.
#pragma once
#include <cstdint>
#include <sys/ioctl.h>

#define VEXA_IOC_TYPE 'z'
#define VEXA_ARM_IRQ _IO(VEXA_IOC_TYPE, 0x00)
#define VEXA_SET_VIDEO_FLAG _IOW(VEXA_IOC_TYPE, 0x0b, int)
#define VEXA_GET_HW_INFO _IOWR(VEXA_IOC_TYPE, 0x35, int)
// The record is the image's address in the caller's memory: pointer-sized.
#define VEXA_LOAD_FPGA _IOW(VEXA_IOC_TYPE, 0x36, void*)
#define VEXA_GET_POWER_IN _IOR(VEXA_IOC_TYPE, 0x3b, uint8_t)

// VEXA_GET_HW_INFO index of the FPGA version.
inline constexpr int VEXA_HWINFO_FPGA_VERSION = 0;
