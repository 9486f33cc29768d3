// The unit's USB host ports: the loopback cable, the unit's own USB host on
// the port it is in, the bridge from that host's HID interfaces to hiddev
// nodes, and /proc/bus/usb/devices.
#include "hiddevmodel/hostports.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "hiddevmodel/hiddevmodel.h"
#include "usbhost/usbhost.h"

namespace {
constexpr auto POLL_PERIOD = std::chrono::milliseconds(1);
constexpr int BUSES = 2;
constexpr int ROOT_HUB_PORTS = 2;
constexpr uint32_t ERROR_ROLLOVER = 0x00070001;  // keyboard page: too many keys down

// Connector n (from 1) is port `port` (from 0) of the root hub of bus `bus`.
struct hostPortWiring {
  int bus;
  int port;
};
constexpr hostPortWiring hostPortWires[HOSTPORTS_COUNT] = {{2, 0}, {1, 1}, {2, 1}};

// One HID interface of the cabled device and the hiddev node it became. The
// last report of each id is kept: the HID core reports what changed.
struct boundInterface {
  uint8_t number;
  int slot;
  hidReportDescriptor descriptor;
  std::map<uint8_t, std::vector<uint8_t>> lastReport;
};

struct portsState {
  std::string devicesPath;
  usbCable_t* deviceCable = nullptr;
  usbHost* computer = nullptr;
  hostInputLog unusedLog;  // the unit's host hands HID input on; nothing is decoded into it
  usbHostHidSink sink{};
  usbHostPtr host;
  std::atomic<int> loopbackPort{0};  // the connector the cable is in, 0: none

  std::thread thread;
  std::mutex stopLock;  // protects stop
  std::condition_variable stopped;
  bool stop = false;

  std::mutex listLock;  // protects listed, and writing the file
  std::string listed;

  std::mutex interfacesLock;  // protects interfaces; taken inside the host's lock only
  std::vector<boundInterface> interfaces;
};

std::mutex portsLock;  // protects ports; held by load, unload and commands
std::unique_ptr<portsState> ports;

std::vector<hiddevField> kernelFields(const hidReportDescriptor& d) {
  std::vector<hiddevField> out;
  for (const hidField& f : d.fields) {
    if (f.usages.empty()) continue;  // padding: the kernel keeps no field for it
    hiddevField k{static_cast<uint32_t>(f.type), f.reportId, {}, f.logicalMin, f.logicalMax, f.flags};
    if (f.flags & HID_VARIABLE)
      for (uint32_t i = 0; i < f.count; i++) k.usages.push_back(hidVariableUsage(f, i));
    else
      k.usages = f.usages;
    out.push_back(std::move(k));
  }
  return out;
}

// What changed between two input reports of one id, as the HID core hands it
// on: a variable value when it changed (a relative one when not 0), and for
// an array the usages that left it (value 0) and then those that came (1).
// A report holding the keyboard's roll-over error changes nothing.
bool reportEvents(const hidReportDescriptor& d, uint8_t id, std::span<const uint8_t> before,
                  std::span<const uint8_t> now, std::vector<hiddev_event>* events) {
  for (const hidField& f : d.fields) {
    if (f.type != hidReportType::INPUT || f.reportId != id || f.usages.empty()) continue;
    if (f.flags & HID_VARIABLE) {
      for (uint32_t i = 0; i < f.count; i++) {
        const int32_t old = hidFieldValue(f, i, before), value = hidFieldValue(f, i, now);
        if ((f.flags & HID_RELATIVE) ? value != 0 : value != old)
          events->push_back(hiddev_event{hidVariableUsage(f, i), value});
      }
      continue;
    }
    std::set<uint32_t> left, came;
    for (uint32_t i = 0; i < f.count; i++) {
      if (uint32_t u = hidArrayUsage(f, hidFieldValue(f, i, before))) left.insert(u);
      if (uint32_t u = hidArrayUsage(f, hidFieldValue(f, i, now))) came.insert(u);
    }
    if (came.count(ERROR_ROLLOVER)) return false;
    for (uint32_t u : left)
      if (!came.count(u)) events->push_back(hiddev_event{u, 0});
    for (uint32_t u : came)
      if (!left.count(u)) events->push_back(hiddev_event{u, 1});
  }
  return true;
}

void sinkBound(void* ctx, uint8_t interface, const hidReportDescriptor& descriptor) {
  auto* p = static_cast<portsState*>(ctx);
  const int slot = hiddevPlugInterface(kernelFields(descriptor));
  if (slot < 0) return;  // every hiddev minor is taken: the kernel leaves it unclaimed
  std::lock_guard<std::mutex> g(p->interfacesLock);
  p->interfaces.push_back(boundInterface{interface, slot, descriptor, {}});
}

void sinkReport(void* ctx, uint8_t interface, std::span<const uint8_t> report) {
  auto* p = static_cast<portsState*>(ctx);
  std::lock_guard<std::mutex> g(p->interfacesLock);
  auto b = std::find_if(p->interfaces.begin(), p->interfaces.end(),
                        [&](const boundInterface& x) { return x.number == interface; });
  if (b == p->interfaces.end()) return;
  const uint8_t id = b->descriptor.usesReportIds ? report[0] : 0;
  const std::span<const uint8_t> payload = report.subspan(b->descriptor.usesReportIds ? 1 : 0);
  std::vector<uint8_t>& last = b->lastReport[id];
  last.resize(payload.size(), 0);
  std::vector<hiddev_event> events;
  if (!reportEvents(b->descriptor, id, last, payload, &events)) return;
  last.assign(payload.begin(), payload.end());
  if (!events.empty()) hiddevEvents(b->slot, events);
}

void sinkReleased(void* ctx, uint8_t interface) {
  auto* p = static_cast<portsState*>(ctx);
  std::lock_guard<std::mutex> g(p->interfacesLock);
  auto b = std::find_if(p->interfaces.begin(), p->interfaces.end(),
                        [&](const boundInterface& x) { return x.number == interface; });
  if (b == p->interfaces.end()) return;
  hiddevUnplug(b->slot);
  p->interfaces.erase(b);
}

// The usbfs device list: each bus's root hub, and the cabled device under
// the root hub of its bus once it has an address. Only what the enumeration
// read is shown.
std::string devicesText(int loopbackPort, const usbEnumResult& r) {
  const char* speed = r.speed == usbSpeed_t::HIGH ? "480" : "12";
  std::string t;
  char line[160];
  for (int bus = 1; bus <= BUSES; bus++) {
    std::snprintf(line, sizeof line, "T:  Bus=%02d Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=%3d Spd=%-4s MxCh=%2d\n", bus, 1,
                  "480", ROOT_HUB_PORTS);
    t += line;
    t += "D:  Ver= 2.00 Cls=09(hub  ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n\n";
    if (loopbackPort == 0 || hostPortWires[loopbackPort - 1].bus != bus || !r.attached || r.address == 0) continue;
    std::snprintf(line, sizeof line, "T:  Bus=%02d Lev=01 Prnt=01 Port=%02d Cnt=01 Dev#=%3d Spd=%-4s MxCh= 0\n", bus,
                  hostPortWires[loopbackPort - 1].port, r.address, speed);
    t += line;
    if (r.bcdUSB) {
      std::snprintf(line, sizeof line, "P:  Vendor=%04x ProdID=%04x Rev=%2x.%02x\n", r.idVendor, r.idProduct,
                    r.bcdDevice >> 8, r.bcdDevice & 0xFF);
      t += line;
    }
    if (!r.manufacturer.empty()) t += "S:  Manufacturer=" + r.manufacturer.substr(0, 100) + "\n";
    if (!r.product.empty()) t += "S:  Product=" + r.product.substr(0, 100) + "\n";
    if (!r.serial.empty()) t += "S:  SerialNumber=" + r.serial.substr(0, 100) + "\n";
    if (r.configurationValue) {
      std::snprintf(line, sizeof line, "C:%c #Ifs=%2zu Cfg#=%2d Atr=%02x\n", r.configured ? '*' : ' ',
                    r.interfaces.size(), r.configurationValue, r.configurationAttributes);
      t += line;
    }
    for (const usbEnumInterface& i : r.interfaces) {
      const char* driver = i.driver.empty() ? "(none)" : i.cls == 0x03 ? "hid" : i.cls == 0x08 ? "usb-storage" : "(none)";
      std::snprintf(line, sizeof line, "I:  If#=%2d Alt=%2d #EPs=%2zu Cls=%02x Sub=%02x Prot=%02x Driver=%s\n",
                    i.number, i.alternate, i.endpoints.size(), i.cls, i.subclass, i.protocol, driver);
      t += line;
      for (const usbEnumEndpoint& e : i.endpoints) {
        std::snprintf(line, sizeof line, "E:  Ad=%02x(%c) Atr=%02x MxPS=%4d Ivl=%d\n", e.address,
                      (e.address & 0x80) ? 'I' : 'O', e.type, e.maxPacket, e.interval);
        t += line;
      }
    }
    t += "\n";
  }
  return t;
}

// Rewrites the list when it changed; a reader never sees half of it.
void refreshList(portsState& p) {
  const std::string text = devicesText(p.loopbackPort.load(), usbHostEnumeration(p.host.get()));
  std::lock_guard<std::mutex> g(p.listLock);
  if (text == p.listed) return;
  const std::string temporary = p.devicesPath + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    if (!out.flush()) return;
  }
  if (std::rename(temporary.c_str(), p.devicesPath.c_str()) == 0) p.listed = text;
}

void run(portsState* p) {
  std::unique_lock<std::mutex> g(p->stopLock);
  while (!p->stop) {
    g.unlock();
    usbHostPoll(p->host.get());
    refreshList(*p);
    g.lock();
    // Without the loopback cable this host's bus is empty: nothing to poll
    // until the cable goes into a port.
    if (p->loopbackPort.load() == 0)
      p->stopped.wait(g, [p] { return p->stop || p->loopbackPort.load() != 0; });
    else
      p->stopped.wait_for(g, POLL_PERIOD, [p] { return p->stop; });
  }
}

// Under portsLock. The device port changes hosts: the one losing it lets go
// of the device before the other one enumerates it.
void cable(portsState& p, int port) {
  if (port == p.loopbackPort.load()) return;
  if (p.loopbackPort.load() != 0) {
    usbHostPlug(p.host.get(), nullptr);
    p.loopbackPort = 0;
    if (p.computer) usbHostPlug(p.computer, p.deviceCable);
  }
  if (port != 0) {
    if (p.computer) usbHostPlug(p.computer, nullptr);
    p.loopbackPort = port;
    usbHostPlug(p.host.get(), p.deviceCable);
    usbHostPoll(p.host.get());  // enumerates the device now when it is attached
  }
  refreshList(p);
  {
    std::lock_guard<std::mutex> g(p.stopLock);  // the polling thread is waiting, or sees the new port
  }
  p.stopped.notify_all();
}
}  // namespace

bool hostPortsLoad(const std::string& root, usbCable_t* deviceCable, usbHost* computer, std::string* err) {
  std::lock_guard<std::mutex> g(portsLock);
  if (ports) {
    *err = "the unit's USB host ports are already loaded";
    return false;
  }
  auto p = std::make_unique<portsState>();
  p->devicesPath = root + "/proc/bus/usb/devices";
  for (const char* dir : {"/proc", "/proc/bus", "/proc/bus/usb"}) mkdir((root + dir).c_str(), 0755);
  p->deviceCable = deviceCable;
  p->computer = computer;
  p->sink = usbHostHidSink{p.get(), sinkBound, sinkReport, sinkReleased};
  usbHostConfig cfg;
  cfg.log = &p->unusedLog;
  cfg.hidSink = &p->sink;
  p->host = usbHostCreate(cfg);
  refreshList(*p);
  if (p->listed.empty()) {
    *err = "cannot write " + p->devicesPath;
    return false;
  }
  p->thread = std::thread(run, p.get());
  ports = std::move(p);
  return true;
}

void hostPortsUnload() {
  std::unique_ptr<portsState> p;
  {
    std::lock_guard<std::mutex> g(portsLock);
    if (!ports) return;
    cable(*ports, 0);
    p = std::move(ports);
  }
  {
    std::lock_guard<std::mutex> g(p->stopLock);
    p->stop = true;
  }
  p->stopped.notify_all();
  p->thread.join();
  p->host.reset();
  std::remove(p->devicesPath.c_str());
}

bool hostPortsCommand(const std::vector<std::string>& args, std::string& text) {
  std::lock_guard<std::mutex> g(portsLock);
  if (!ports) {
    text = "the unit's USB host ports are not loaded";
    return false;
  }
  if (args.size() == 1 && args[0] == "devices") {
    std::lock_guard<std::mutex> l(ports->listLock);
    text = ports->listed;
    return true;
  }
  const bool on = args.size() >= 2 && args.size() <= 3 && args[0] == "loopback" && args[1] == "on";
  const bool off = args.size() == 2 && args[0] == "loopback" && args[1] == "off";
  int port = 1;
  if (on && args.size() == 3) {
    char tail = 0;
    if (std::sscanf(args[2].c_str(), "%d%c", &port, &tail) != 1 || port < 1 || port > HOSTPORTS_COUNT) {
      text = "the unit's host ports are 1 to " + std::to_string(HOSTPORTS_COUNT);
      return false;
    }
  }
  if (!on && !off) {
    text = "usb loopback on [PORT] | loopback off | devices";
    return false;
  }
  if (on && ports->loopbackPort.load() != 0 && ports->loopbackPort.load() != port) {
    text = "the loopback cable is in port " + std::to_string(ports->loopbackPort.load()) + " (loopback off first)";
    return false;
  }
  cable(*ports, on ? port : 0);
  if (off) {
    text = "the USB device port is cabled to the host computer\n";
    return true;
  }
  const usbEnumResult r = usbHostEnumeration(ports->host.get());
  text = "the USB device port is cabled to host port " + std::to_string(port) + ": ";
  text += !r.attached ? "nothing attached (the device has not connected)\n"
          : r.configured ? "configured\n"
                         : "not configured\n" + usbHostEnumText(r);
  return true;
}
