// The board's USB 2.0 device controller (an ISP1582) as a hardware model:
// its 16-bit register file with endpoint buffers and write-1-to-clear
// interrupt latches, the chip-reset and activity-LED bits of the board's GPIO
// output register, a level-triggered interrupt line, and on the cable side
// the device end of usbbus.h. One model per process.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "usbbus/usbbus.h"

// Where the board wires the chip. The register blocks are published as the
// inter-module symbols "iomem:e0100000" and "iomem:ef600700" (the driver's
// ioremap looks them up); the interrupt is line 28.
inline constexpr unsigned long USBDEV_REGS_PHYS = 0xE0100000UL;
inline constexpr unsigned USBDEV_REGS_SIZE = 256;
inline constexpr unsigned long USBDEV_GPIO_PHYS = 0xEF600700UL;
inline constexpr unsigned USBDEV_GPIO_SIZE = 64;
inline constexpr unsigned USBDEV_IRQ = 28;

// GPIO output register bits owned by the chip.
inline constexpr uint32_t USBDEV_GPIO_RESET_N = 0x08000000u;  // cleared = chip held in reset
inline constexpr uint32_t USBDEV_GPIO_LED = 0x80000000u;      // set = activity LED on

struct usbdevConfig {
  uint32_t chipId = 0x158230;    // the 24-bit id: register 0x72 (low byte) and 0x70
  bool highSpeedCapable = true;  // the chip can chirp (test mode 0x10 turns it off)
};

struct usbdevModel;

// Creates the model: registers its two register blocks and publishes them.
// nullptr when a model already exists.
usbdevModel* usbdevCreate(const usbdevConfig& cfg = {});
// Unpublishes the blocks, lowers the interrupt line and frees the model. The
// driver must be unloaded first.
void usbdevDestroy(usbdevModel* m);
usbdevModel* usbdevCurrent();

// The cable: the model's device port is plugged in; the host plugs its host
// port in. Connect changes are told to the host from the model's own thread,
// never with the big lock held.
usbCable_t* usbdevCable(usbdevModel* m);
const usbDevicePort_t* usbdevPort(usbdevModel* m);

// Faults: "chip-id" (the chip answers an ISP1581's id), "scratch" (data
// line 8 of the bus reads back 0), "stuck-interrupt" (the keyboard IN-done
// latch can no longer be cleared). 0, or -1 for an unknown name.
int usbdevInjectFault(usbdevModel* m, std::string_view name, bool on);

// ---- Observation (tests, state dump) ----
struct usbdevEndpointInfo {
  uint8_t type;        // endpoint type register
  uint16_t maxPacket;  // endpoint max packet size register
  bool stalled;
  int queued;          // packets waiting in its buffers
};
// Endpoint index as the chip numbers them (number x 2, +1 for IN).
usbdevEndpointInfo usbdevEndpoint(usbdevModel* m, int index);
bool usbdevLedOn(usbdevModel* m);
bool usbdevInReset(usbdevModel* m);
bool usbdevHighSpeed(usbdevModel* m);  // the speed of the last bus reset
uint8_t usbdevAddress(usbdevModel* m); // the address the chip answers
// Writes to the interrupt latch register (each clearing write counts once).
unsigned long usbdevLatchClears(usbdevModel* m);
// The registers and endpoint buffers as "key value" lines.
std::string usbdevStateText(usbdevModel* m);
