// Enumeration as an operating system does it: reset, the first 64 bytes of
// the device descriptor at address 0 to learn the EP0 packet size, a second
// reset, SET_ADDRESS, the full device descriptor, the configuration (header
// first, then wTotalLength), the strings, the device qualifier and the
// other-speed configuration at high speed, SET_CONFIGURATION, and finally one
// class driver per interface. Each reset is followed by the reset recovery
// time before the next transaction.
#include <chrono>
#include <thread>
#include <vector>

#include "class_drivers.h"
#include "descriptors.h"
#include "host_internal.h"
#include "usb_rules.h"

namespace {
// Takes a device from bus reset to the configured state with a chain of control transfers and
// leaves what it learned in h.result. hostEnumerate runs the chain, and its helpers share the
// usbHost, whose address and maxPacket0 must follow the device's state from step to step. A failed
// transfer is recorded by the step that made it, while decoders collect their complaints in a list
// that addErrors hands to the host. Trouble with the device descriptor, the address or the
// configuration ends the run with false; trouble with strings or the other-speed data is only
// recorded.
constexpr uint16_t FIRST_DEVICE_READ = 64;
constexpr uint16_t STRING_READ = 255;
constexpr uint16_t ASSUMED_MAX_PACKET0 = 64;

// wValue carries the type in its high byte and the index in its low byte: a string descriptor
// (type 3) with index 2 gives 0x0302. The cast is needed because the shift yields an int, which
// braces do not narrow silently.
usbSetup getDescriptor(uint8_t type, uint8_t index, uint16_t languageId, uint16_t length) {
  return usbSetup{RT_DEVICE_IN, REQ_GET_DESCRIPTOR, static_cast<uint16_t>((type << 8) | index), languageId, length};
}

// Reads a descriptor; the bytes received, or nothing with the error recorded.
bool readDescriptor(usbHost& h, const usbSetup& s, const std::string& name, std::vector<uint8_t>* out) {
  // The buffer starts at the full requested length and is cut to the received length below, so a
  // short reply counts as success. Callers have to check the size before they index into it.
  out->assign(s.length, 0);
  ctrlResult r = hostControl(h, s, *out, {}, name);
  if (r.status != ctrlStatus::OK) {
    hostError(h, r.error);
    out->clear();
    return false;
  }
  out->resize(r.length);
  return true;
}

// Emptying the list lets a caller reuse it for the next decoder without reporting the same error
// twice.
void addErrors(usbHost& h, usbErrors& errors) {
  for (std::string& e : errors) hostError(h, std::move(e));
  errors.clear();
}

// A bus reset, then the reset recovery time before the next transaction.
void busResetAndRecover(usbHost& h, const usbDevicePort_t* dev, usbSpeed_t speed) {
  dev->busReset(dev->device, speed);
  std::this_thread::sleep_for(std::chrono::microseconds(h.cfg.resetRecoveryUs));
}

// Steps through 1 to 127 and never yields 0, the address of a device that has none yet: 0 gives 1,
// 126 gives 127, and 127 % 127 + 1 gives 1 again. The counter lives in the host, so each
// enumeration gets the next number.
uint8_t nextAddress(usbHost& h) {
  h.lastAddress = static_cast<uint8_t>(h.lastAddress % 127 + 1);
  return h.lastAddress;
}

void readStrings(usbHost& h, const deviceDescriptor& dev) {
  // With no string index set there is nothing to ask for, not even the language list, and
  // languageId stays 0.
  if (!dev.iManufacturer && !dev.iProduct && !dev.iSerialNumber) return;
  std::vector<uint8_t> buf;
  usbErrors errors;
  std::vector<uint16_t> languages;
  if (!readDescriptor(h, getDescriptor(DESC_STRING, 0, 0, STRING_READ), "GET_DESCRIPTOR(string 0)", &buf)) return;
  const bool ok = decodeLanguages(buf, &languages, errors);
  addErrors(h, errors);
  if (!ok) return;
  // front() needs a non-empty list, which is why a false result from decodeLanguages has to end
  // the function before this point.
  h.result.languageId = languages.front();
  const std::pair<uint8_t, std::string*> wanted[] = {
      {dev.iManufacturer, &h.result.manufacturer},
      {dev.iProduct, &h.result.product},
      {dev.iSerialNumber, &h.result.serial},
  };
  for (const auto& [index, text] : wanted) {
    // Index 0 means the device has no such string; asking for it would fetch the language list
    // instead. A string that cannot be read leaves its text empty and the loop goes on with the
    // next one.
    if (index == 0) continue;
    if (!readDescriptor(h, getDescriptor(DESC_STRING, index, languages.front(), STRING_READ),
                        "GET_DESCRIPTOR(string " + std::to_string(index) + ")", &buf))
      continue;
    decodeString(buf, index, text, errors);
    addErrors(h, errors);
  }
}

// The whole configuration set of this type: header, then wTotalLength bytes.
bool readConfiguration(usbHost& h, uint8_t type, usbSpeed_t describedSpeed, cfgConfiguration* out) {
  const std::string what = type == DESC_OTHER_SPEED ? "other-speed configuration" : "configuration";
  std::vector<uint8_t> buf;
  usbErrors errors;
  if (!readDescriptor(h, getDescriptor(type, 0, 0, 9), "GET_DESCRIPTOR(" + what + ", 9 bytes)", &buf)) return false;
  // Only the header tells how long the whole set is. For a total of 34 the device is asked for 9
  // bytes and then for 34, starting from the header again. A total of 0 stands for a header that
  // could not be used.
  const uint16_t total = decodeConfigurationHeader(buf, type, errors);
  addErrors(h, errors);
  if (total == 0) return false;
  if (!readDescriptor(h, getDescriptor(type, 0, 0, total),
                      "GET_DESCRIPTOR(" + what + ", " + std::to_string(total) + " bytes)", &buf))
    return false;
  const bool ok = decodeConfiguration(buf, type, describedSpeed, out, errors);
  addErrors(h, errors);
  return ok;
}

void readOtherSpeed(usbHost& h, const deviceDescriptor& dev) {
  std::vector<uint8_t> buf;
  usbErrors errors;
  if (!readDescriptor(h, getDescriptor(DESC_DEVICE_QUALIFIER, 0, 0, 10), "GET_DESCRIPTOR(device qualifier)", &buf))
    return;
  // The device runs at high speed here, so both the qualifier and the other-speed configuration
  // are judged by full-speed rules. The decoded configuration is dropped; the read serves to
  // record errors.
  checkDeviceQualifier(buf, usbSpeed_t::FULL, dev, errors);
  addErrors(h, errors);
  cfgConfiguration other;
  readConfiguration(h, DESC_OTHER_SPEED, usbSpeed_t::FULL, &other);
}

void bindInterfaces(usbHost& h, const cfgConfiguration& config) {
  for (const cfgInterface& i : config.interfaces) {
    usbEnumInterface shown{i.number, i.alternate, i.cls, i.subclass, i.protocol, "", {}, i.reportLength};
    // The low two bits of bmAttributes are the transfer type, 3 being interrupt; the higher bits
    // are left out of the result.
    for (const cfgEndpoint& ep : i.endpoints)
      shown.endpoints.push_back({ep.address, static_cast<uint8_t>(ep.attributes & 3), ep.maxPacket, ep.interval});
    // Alternate 0 is the setting in force after SET_CONFIGURATION, so it alone gets a driver.
    // Other alternates are listed with an empty driver name, as is an interface whose bind returns
    // null.
    if (i.alternate == 0) {
      if (const usbClassDriver* driver = usbClassDriverFor(i.cls))
        if (auto bound = driver->bind(h, i, shown)) h.bound.push_back(std::move(bound));
    }
    // Moved only after bind has run, because bind writes the driver name into `shown`.
    h.result.interfaces.push_back(std::move(shown));
  }
}
}  // namespace

// Each driver's release runs while it still exists, so held keys go up or the sink is told, before
// the list is cleared. The other descriptor facts in h.result stay as they are.
void hostDropDevice(usbHost& h) {
  for (auto& b : h.bound) b->release(h);
  h.bound.clear();
  h.result.configured = false;
  h.result.suspended = false;
  h.remoteWakeArmed = false;
  h.address = 0;
}

bool hostEnumerate(usbHost& h) {
  // The old device is let go before h.result is replaced. The enumeration count is saved across
  // that replacement, so it keeps growing over repeated runs.
  hostDropDevice(h);
  const unsigned count = h.result.enumerations + 1;
  h.result = usbEnumResult{};
  h.result.enumerations = count;
  const usbDevicePort_t* dev = hostDevice(h);
  if (!dev || !dev->attached(dev->device)) return false;
  h.result.attached = true;
  // High speed needs both sides: the host's configured maximum and a capable device. Every other
  // pairing runs at full speed.
  const usbSpeed_t speed = h.cfg.maxSpeed == usbSpeed_t::HIGH && dev->highSpeedCapable(dev->device)
                               ? usbSpeed_t::HIGH
                               : usbSpeed_t::FULL;
  h.result.speed = speed;
  usbErrors errors;
  std::vector<uint8_t> buf;

  // Address 0 with the largest packet size: any short packet ends the reply,
  // and the first 8 bytes always hold bMaxPacketSize0.
  busResetAndRecover(h, dev, speed);
  h.address = 0;
  h.maxPacket0 = ASSUMED_MAX_PACKET0;
  if (!readDescriptor(h, getDescriptor(DESC_DEVICE, 0, 0, FIRST_DEVICE_READ), "GET_DESCRIPTOR(device, 64 bytes)",
                      &buf))
    return false;
  // bMaxPacketSize0 is byte 7, so buf[7] below may be read only when at least 8 bytes came.
  if (buf.size() < 8) {
    hostError(h, "GET_DESCRIPTOR(device, 64 bytes): got " + std::to_string(buf.size()) + " bytes, at least 8 needed");
    return false;
  }
  if (buf[1] != DESC_DEVICE) {
    hostError(h, "device descriptor bDescriptorType " + std::to_string(buf[1]) + " != 1");
    return false;
  }
  const uint8_t maxPacket0 = buf[7];
  if (std::string p = usbMaxPacketProblem(speed, EP_CONTROL, maxPacket0); !p.empty()) {
    hostError(h, "device descriptor bMaxPacketSize0 " + p);
    return false;
  }

  busResetAndRecover(h, dev, speed);
  // From here the device's own packet size replaces the assumed 64.
  h.maxPacket0 = maxPacket0;
  h.result.maxPacket0 = maxPacket0;
  const uint8_t address = nextAddress(h);
  {
    const std::string name = "SET_ADDRESS(" + std::to_string(address) + ")";
    ctrlResult r = hostControl(h, usbSetup{RT_DEVICE_OUT, REQ_SET_ADDRESS, address, 0, 0}, {}, {}, name);
    if (r.status != ctrlStatus::OK) {
      hostError(h, r.error);
      return false;
    }
  }
  // Changed only after SET_ADDRESS has succeeded: a device keeps answering at address 0 until that
  // request is complete.
  h.address = address;
  h.result.address = address;

  deviceDescriptor device;
  if (!readDescriptor(h, getDescriptor(DESC_DEVICE, 0, 0, 18), "GET_DESCRIPTOR(device)", &buf)) return false;
  const bool deviceOk = decodeDeviceDescriptor(buf, speed, &device, errors);
  addErrors(h, errors);
  if (!deviceOk) return false;
  // A mismatch is recorded without ending the run, and the size read first stays in use.
  if (device.maxPacket0 != maxPacket0)
    hostError(h, "device descriptor bMaxPacketSize0 " + std::to_string(device.maxPacket0) + " differs from the " +
                     std::to_string(maxPacket0) + " read first");
  h.result.bcdUSB = device.bcdUSB;
  h.result.idVendor = device.idVendor;
  h.result.idProduct = device.idProduct;
  h.result.bcdDevice = device.bcdDevice;

  cfgConfiguration config;
  if (!readConfiguration(h, DESC_CONFIGURATION, speed, &config)) return false;
  h.result.configurationValue = config.value;
  h.result.configurationAttributes = config.attributes;

  readStrings(h, device);
  if (speed == usbSpeed_t::HIGH) readOtherSpeed(h, device);

  {
    const std::string name = "SET_CONFIGURATION(" + std::to_string(config.value) + ")";
    ctrlResult r = hostControl(h, usbSetup{RT_DEVICE_OUT, REQ_SET_CONFIGURATION, config.value, 0, 0}, {}, {}, name);
    if (r.status != ctrlStatus::OK) {
      hostError(h, r.error);
      return false;
    }
  }
  // Interfaces are bound only now, since a device's endpoints other than 0 work only once it is
  // configured.
  h.result.configured = true;
  bindInterfaces(h, config);
  return true;
}
