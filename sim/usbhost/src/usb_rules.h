// What USB 2.0 allows for packet sizes and polling intervals, per speed and
// transfer type; the rows are in usb_rules.cpp.
#pragma once
#include <cstdint>
#include <string>

#include "usbbus/usbbus.h"

enum : uint8_t { EP_CONTROL = 0, EP_ISOCHRONOUS = 1, EP_BULK = 2, EP_INTERRUPT = 3 };

const char* usbSpeedName(usbSpeed_t speed);
const char* usbEndpointTypeName(uint8_t type);

// "" when wMaxPacketSize (as read, with its high-bandwidth bits) is legal for
// an endpoint of this type at this speed; otherwise why not.
std::string usbMaxPacketProblem(usbSpeed_t speed, uint8_t type, uint16_t wMaxPacketSize);
// The same for bInterval.
std::string usbIntervalProblem(usbSpeed_t speed, uint8_t type, uint8_t bInterval);
// Time between two polls of an interrupt endpoint, in microseconds.
uint64_t usbInterruptPeriodUs(usbSpeed_t speed, uint8_t bInterval);
