// The standard (chapter 9) device requests. Each handler checks the
// direction bit first, then its fields; anything not listed stalls.
#include <cstring>

#include "usbemu_priv.h"

namespace usbemu {

namespace {
// Answers the host's standard control requests on endpoint 0. The request dispatcher picks a
// handler from StandardDeviceRequest by bRequest, and the handler takes its whole input from the
// setup packet in the shared wsInstance. After the checks a handler ends in one way: it sends
// data, acknowledges the status stage, or stalls endpoint 0. The handlers that change state do so
// before they acknowledge, touching the wsInstance flags, the controller's registers or the
// worker's configuration.
enum : uint8_t { DESC_DEVICE = 1, DESC_CONFIGURATION = 2, DESC_STRING = 3, DESC_QUALIFIER = 6,
                 DESC_OTHER_SPEED = 7, DESC_HID = 0x21, DESC_REPORT = 0x22 };
enum : uint8_t { RECIPIENT_DEVICE = 0, RECIPIENT_INTERFACE = 1, RECIPIENT_ENDPOINT = 2 };
constexpr uint16_t FEATURE_ENDPOINT_HALT = 0;
constexpr uint16_t FEATURE_REMOTE_WAKEUP = 1;

// The handlers have no parameters, so this packet must stay unchanged until the running handler
// has finished with it.
const setupPacket_t& req() { return wsInstance->setup; }
bool deviceToHost() { return req().bmRequestType & 0x80; }
// The low five bits name the recipient: a bmRequestType of 0x82 is a device-to-host request for an
// endpoint (2).
int recipient() { return req().bmRequestType & 0x1F; }
// An endpoint named in wIndex as the controller indexes it.
int endpointIndex(uint16_t wIndex) { return (wIndex & 0x0F) * 2 + ((wIndex & 0x80) ? 1 : 0); }

// The answer is two bytes with the second one zero. A device reports remote wakeup in bit 1, an
// endpoint reports its stall in bit 0, and an interface has nothing to report.
void Chap9_GetStatus() {
  if (!deviceToHost() || req().wValue != 0 || req().wLength != 2) return Chap9_StallEP0();
  uint8_t status[2] = {0, 0};
  switch (recipient()) {
    case RECIPIENT_DEVICE: status[0] = (wsInstance->flags & WS_REMOTE_WAKEUP) ? 2 : 0; break;
    case RECIPIENT_INTERFACE: break;
    case RECIPIENT_ENDPOINT: status[0] = ispStalled(endpointIndex(req().wIndex)) ? 1 : 0; break;
    default: return Chap9_StallEP0();
  }
  Chap9_SingleTransmitEP0(status, 2);
}

void Chap9_ClearFeature() {
  if (deviceToHost() || req().wLength != 0) return Chap9_StallEP0();
  if (recipient() == RECIPIENT_DEVICE && req().wValue == FEATURE_REMOTE_WAKEUP) {
    wsInstance->flags &= ~WS_REMOTE_WAKEUP;
  } else if (recipient() == RECIPIENT_ENDPOINT && req().wValue == FEATURE_ENDPOINT_HALT) {
    // The stall is lifted and the endpoint set up again before the mass-storage code hears of it,
    // so that code finds an endpoint it can use.
    int index = endpointIndex(req().wIndex);
    ispSetStall(index, 0);
    ispToggleEnable(index);
    mscEndpointCleared(index);
  } else {
    return Chap9_StallEP0();
  }
  Chap9_AckStatus();
}

void Chap9_SetFeature() {
  if (deviceToHost() || req().wLength != 0) return Chap9_StallEP0();
  if (recipient() == RECIPIENT_DEVICE && req().wValue == FEATURE_REMOTE_WAKEUP)
    wsInstance->flags |= WS_REMOTE_WAKEUP;
  else if (recipient() == RECIPIENT_ENDPOINT && req().wValue == FEATURE_ENDPOINT_HALT)
    ispSetStall(endpointIndex(req().wIndex), 1);
  else
    return Chap9_StallEP0();  // test mode is not supported
  Chap9_AckStatus();
}

void Chap9_SetAddress() {
  if (deviceToHost()) return Chap9_StallEP0();
  unsigned long flags;
  spin_lock_irqsave(&usbemuLock, flags);
  // The enable bit has to go in with every address, as both share one register. Only the low byte
  // of wValue counts.
  ispWrite(ISP_ADDRESS, static_cast<uint16_t>(ADDRESS_DEVEN | (req().wValue & 0xFF)));
  spin_unlock_irqrestore(&usbemuLock, flags);
  Chap9_AckStatus();
}

// The high byte of wValue selects the descriptor type and the low byte its index, so 0x0302 asks
// for string 2. Fixed descriptors are sent straight from their tables, while the others are built
// in buf. A length still at -1 after the switch means no such descriptor.
void Chap9_GetDescriptor() {
  if (!deviceToHost()) return Chap9_StallEP0();
  const int type = req().wValue >> 8;
  const int index = req().wValue & 0xFF;
  const bool highSpeed = wsInstance->flags & WS_HIGHSPEED;
  // Sized for the larger of the two kinds built here, a string or a full configuration.
  uint8_t buf[STRING_BUFFER > CONFIG_LENGTH_FULL ? STRING_BUFFER : CONFIG_LENGTH_FULL];
  int length = -1;
  const uint8_t* data = buf;
  switch (type) {
    case DESC_DEVICE:
      data = deviceDescriptor;
      length = sizeof deviceDescriptor;
      break;
    case DESC_QUALIFIER:
      data = deviceQualifier;
      length = sizeof deviceQualifier;
      break;
    case DESC_CONFIGURATION: length = tablesConfiguration(buf, highSpeed, DESC_CONFIGURATION); break;
    // The other-speed descriptor describes the speed not in use now, hence the inverted flag.
    case DESC_OTHER_SPEED: length = tablesConfiguration(buf, !highSpeed, DESC_OTHER_SPEED); break;
    case DESC_STRING:
      length = tablesString(index, buf);
      // A missing string stalls here, without the log line that unknown descriptors get below.
      if (length < 0) return Chap9_StallEP0();
      break;
    case DESC_HID:
      // Interface 0 is the keyboard and 1 the mouse; another interface leaves length at -1 and
      // stalls.
      if (index == 0 && req().wIndex <= 1) {
        tablesHidDescriptor(req().wIndex, buf);
        length = 9;
      }
      break;
    case DESC_REPORT:
      if (index == 0 && req().wIndex == 0) {
        data = kbdReportDescriptor;
        length = sizeof kbdReportDescriptor;
      } else if (index == 0 && req().wIndex == 1) {
        data = msGetReportDescriptor(&length);
      }
      break;
    default: break;
  }
  if (length < 0) {
    printk("Chap9_GetDescriptor: UNKNOWN: desc=0x%d stringIdx=%d wValue=%04x maxLen=%d\n", type, index,
           req().wValue, req().wLength);
    return Chap9_StallEP0();
  }
  // The full descriptor length is handed over; wLength is not applied in this function.
  Chap9_BurstTransmitEP0(data, length);
}

void Chap9_GetConfiguration() {
  if (!deviceToHost() || req().wValue != 0 || req().wIndex != 0 || req().wLength != 1) return Chap9_StallEP0();
  Chap9_SingleTransmitEP0(&wsInstance->configuration, 1);
}

void Chap9_SetConfiguration() {
  if (deviceToHost() || req().wIndex != 0 || req().wLength != 0) return Chap9_StallEP0();
  switch (req().wValue) {
    case 0:
      wsInstance->configuration = 0;
      workerUnconfigDevice();
      break;
    case 1:
      // Selecting configuration 1 again is acknowledged without touching the running functions.
      // Otherwise the old state is torn down first, and the new number is stored before the worker
      // starts configuring.
      if (wsInstance->configuration != 1) {
        workerUnconfigDevice();
        wsInstance->configuration = 1;
        workerConfigDevice();
      }
      break;
    default: return Chap9_StallEP0();
  }
  Chap9_AckStatus();
}

void Chap9_GetInterface() {
  // The numInterfaces test also guards the altSetting index below: with two interfaces, a wIndex
  // of 2 stalls.
  if (!deviceToHost() || req().wValue != 0 || req().wIndex >= numInterfaces || req().wLength != 1)
    return Chap9_StallEP0();
  Chap9_SingleTransmitEP0(&wsInstance->altSetting[req().wIndex], 1);
}

void Chap9_SetInterface() {
  USBEMU_ASSERT(numInterfaces < MAX_NUM_INTERFACES, "chap9");
  if (deviceToHost() || req().wLength != 0 || req().wIndex >= numInterfaces) return Chap9_StallEP0();
  // Interfaces have alternate setting 0 alone, so a request for another one stalls.
  if (req().wValue != 0) return Chap9_StallEP0();
  wsInstance->altSetting[req().wIndex] = 0;
  Chap9_AckStatus();
}
}  // namespace

// Indexed by bRequest.
void (*const StandardDeviceRequest[NUM_STANDARD_REQUESTS])() = {
    Chap9_GetStatus,      Chap9_ClearFeature,     Chap9_StallEP0,         Chap9_SetFeature, Chap9_StallEP0,
    Chap9_SetAddress,     Chap9_GetDescriptor,    Chap9_StallEP0,         Chap9_GetConfiguration,
    Chap9_SetConfiguration, Chap9_GetInterface,   Chap9_SetInterface,     Chap9_StallEP0,
};

}  // namespace usbemu
