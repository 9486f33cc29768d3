// The ISP1582 register model: the register file the driver reaches with
// readw/writew, endpoint buffers behind the data port, the interrupt latches
// and the line they drive, the reset and LED bits of the GPIO register, and
// the device end of the USB cable (usbbus.h).
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "ksvc/irq.h"
#include "ksvc/ksvc.h"
#include "usbdev/usbdev.h"

namespace {
// Register offsets (16-bit registers; two share each 32-bit word).
enum : uint32_t {
  R_ADDRESS = 0x00,
  R_MAXPACKET = 0x04,
  R_EPTYPE = 0x08,
  R_MODE = 0x0C,
  R_INTCONFIG = 0x10,
  R_INTENABLE = 0x14,  // low half; high half at 0x16
  R_INTERRUPT = 0x18,  // low half; high half at 0x1A
  R_BUFLEN = 0x1C,     // buffer length; buffer status at 0x1E
  R_DATA = 0x20,
  R_CTRLFUNC = 0x28,
  R_EPINDEX = 0x2C,
  R_CHIPID = 0x70,     // low 16 bits; bits 16-23 at 0x72
  R_FRAME = 0x74,
  R_SCRATCH = 0x78,
  R_TESTMODE = 0x84,
};

constexpr uint16_t ADDRESS_ENABLE = 0x80;
constexpr uint16_t MODE_SOFTCT = 0x01;
constexpr uint16_t MODE_GLINTENA = 0x08;
constexpr uint8_t EPTYPE_DBLBUF = 0x04;
constexpr uint8_t EPTYPE_ENABLE = 0x08;
constexpr uint16_t CTRL_STALL = 0x01;
constexpr uint16_t CTRL_STATUS = 0x02;
constexpr uint16_t CTRL_DSEN = 0x04;
constexpr uint16_t CTRL_CLBUF = 0x10;
constexpr uint16_t TEST_FORCEFS = 0x10;
constexpr int SETUP_INDEX = 0x20;

constexpr uint32_t INT_BRESET = 0x01;
constexpr uint32_t INT_SUSP = 0x08;
constexpr uint32_t INT_RESUME = 0x10;
constexpr uint32_t INT_HS_STAT = 0x20;
constexpr uint32_t INT_EP0SETUP = 0x100;
constexpr uint32_t intRx(int ep) { return 1u << (10 + 2 * ep); }  // OUT data received (EP0: also a NAKed status)
constexpr uint32_t intTx(int ep) { return 1u << (11 + 2 * ep); }  // IN packet taken by the host

constexpr uint32_t ISP1581_ID = 0x158130;
// Endpoints 0-7, each an OUT and an IN buffer (index = number x 2, +1 for IN).
// The chip does not decode tokens to higher endpoint numbers: they get no
// handshake at all, as for an endpoint that is not enabled.
constexpr uint8_t ENDPOINTS = 8;

struct endpoint {
  uint16_t maxPacket = 0;
  uint8_t type = 0;
  bool stalled = false;
  std::deque<std::vector<uint8_t>> packets;  // IN: ready for the host; OUT: received
  // IN: the packet being written through the data port.
  bool filling = false;
  uint16_t fillLength = 0;
  std::vector<uint8_t> fill;
  // OUT: read position in the first packet.
  size_t readPos = 0;
};
}  // namespace

struct usbdevModel {
  usbdevConfig cfg;
  alignas(8) uint8_t regsWindow[USBDEV_REGS_SIZE] = {};  // addresses only: the registers live below
  alignas(8) uint8_t gpioWindow[USBDEV_GPIO_SIZE] = {};
  kIoOps regsOps{};
  kIoOps gpioOps{};
  usbDevicePort_t port{};
  usbCable_t cable{};

  // Everything below is guarded by the big lock.
  uint32_t gpio = USBDEV_GPIO_RESET_N;
  uint32_t gpioOther[USBDEV_GPIO_SIZE / 4] = {};  // the rest of the GPIO window: plain storage
  uint16_t address = 0;
  int pendingAddress = -1;  // written during a control transfer: takes effect after its status stage
  uint16_t mode = 0;
  uint16_t intConfig = 0;
  uint32_t intEnable = 0;
  uint32_t intLatch = 0;
  uint16_t epIndex = 0;
  uint16_t scratch = 0;
  uint16_t testMode = 0;
  endpoint eps[ENDPOINTS * 2];
  endpoint setupBuf;
  bool ep0Stalled = false;  // the control endpoint halts as a whole
  bool ep0DataStage = false;
  bool ep0StatusAck = false;
  bool controlActive = false;  // a SETUP was taken and its status stage has not ended
  bool controlIn = false;      // that transfer's data stage is device-to-host
  bool highSpeed = false;
  bool suspended = false;
  bool attachedNow = false;
  unsigned long latchClears = 0;
  bool faultChipId = false, faultScratch = false, faultStuck = false;

  // Connect notifications to the host, from the notifier thread.
  std::mutex noteLock;
  std::condition_variable noteWake;
  std::deque<bool> notes;
  bool noteStop = false;
  std::thread notifier;
};

namespace {
usbdevModel* current = nullptr;

// The inter-module symbol under which a register block at a physical address is published.
std::string symbolName(unsigned long phys) {
  char name[24];
  snprintf(name, sizeof name, "iomem:%08lx", phys);
  return name;
}

bool isIn(int index) { return index < 16 && (index & 1); }
int capacity(const usbdevModel* m, int index) {
  if (index <= 1) return 1;
  return (m->eps[index].type & EPTYPE_DBLBUF) ? 2 : 1;
}

endpoint* selected(usbdevModel* m) {
  if (m->epIndex == SETUP_INDEX) return &m->setupBuf;
  return m->epIndex < 16 ? &m->eps[m->epIndex] : nullptr;
}

bool attached(const usbdevModel* m) { return (m->gpio & USBDEV_GPIO_RESET_N) && (m->mode & MODE_SOFTCT); }

uint32_t latchSeen(const usbdevModel* m) { return m->intLatch | (m->faultStuck ? intTx(1) : 0); }

// Events latch only while enabled; the line is high while an enabled latch is
// set and the global interrupt enable is on.
void latch(usbdevModel* m, uint32_t bits) { m->intLatch |= bits & m->intEnable; }

bool lineWanted(const usbdevModel* m) {
  return (m->gpio & USBDEV_GPIO_RESET_N) && (m->mode & MODE_GLINTENA) && (latchSeen(m) & m->intEnable);
}

// Called after a change, outside the big lock. The level is looked at with
// the lock held, and a low level is set under it too: a thread that looked
// before another thread latched an event cannot pull the line low over it
// (the event would wait for the next one). A high level is set without the
// lock, so that the handler runs at once in this thread; when a handler on
// another thread served the latch meanwhile, reading the latch lowers the
// line again (a line left high with nothing latched is taken as stuck).
void updateLine(usbdevModel* m) {
  {
    kIrqGuard noInterrupts;
    if (!lineWanted(m)) {
      kIrqSetLine(USBDEV_IRQ, false);
      return;
    }
  }
  kIrqSetLine(USBDEV_IRQ, true);
}

void noteAttach(usbdevModel* m) {
  bool now = attached(m);
  if (now == m->attachedNow) return;
  m->attachedNow = now;
  std::lock_guard<std::mutex> g(m->noteLock);
  m->notes.push_back(now);
  m->noteWake.notify_all();
}

void notifierRun(usbdevModel* m) {
  std::unique_lock<std::mutex> lk(m->noteLock);
  for (;;) {
    m->noteWake.wait(lk, [m] { return m->noteStop || !m->notes.empty(); });
    if (m->noteStop) return;
    bool on = m->notes.front();
    m->notes.pop_front();
    const usbHostPort_t* host = m->cable.hostPort;
    lk.unlock();
    if (host && host->connectChanged) host->connectChanged(host->host, on);
    lk.lock();
  }
}

void clearEndpointData(endpoint& e) {
  e.packets.clear();
  e.filling = false;
  e.fill.clear();
  e.readPos = 0;
}

void endControl(usbdevModel* m) {
  m->controlActive = false;
  m->ep0StatusAck = false;
  m->ep0DataStage = false;
  if (m->pendingAddress >= 0) m->address = static_cast<uint16_t>(m->pendingAddress);
  m->pendingAddress = -1;
}

// Power-on / reset-pin state of the chip.
void chipReset(usbdevModel* m) {
  m->address = 0;
  m->pendingAddress = -1;
  m->mode = 0;
  m->intConfig = 0;
  m->intEnable = 0;
  m->intLatch = 0;
  m->epIndex = 0;
  m->scratch = 0;
  m->testMode = 0;
  for (endpoint& e : m->eps) e = endpoint{};
  m->eps[0].maxPacket = m->eps[1].maxPacket = 64;
  m->eps[0].type = m->eps[1].type = EPTYPE_ENABLE;
  m->setupBuf = endpoint{};
  m->ep0Stalled = m->ep0DataStage = m->ep0StatusAck = m->controlActive = false;
  m->highSpeed = false;
  m->suspended = false;
}

uint16_t regRead16(usbdevModel* m, uint32_t off) {
  endpoint* e = selected(m);
  switch (off) {
    case R_ADDRESS: return m->address;
    case R_MAXPACKET: return e ? e->maxPacket : 0;
    case R_EPTYPE: return e ? e->type : 0;
    case R_MODE: return m->mode;
    case R_INTCONFIG: return m->intConfig;
    case R_INTENABLE: return static_cast<uint16_t>(m->intEnable);
    case R_INTENABLE + 2: return static_cast<uint16_t>(m->intEnable >> 16);
    case R_INTERRUPT: return static_cast<uint16_t>(latchSeen(m));
    case R_INTERRUPT + 2: return static_cast<uint16_t>(latchSeen(m) >> 16);
    case R_BUFLEN:
      if (!e) return 0;
      if (m->epIndex == SETUP_INDEX || !isIn(m->epIndex))
        return e->packets.empty() ? 0 : static_cast<uint16_t>(e->packets.front().size());
      return e->filling ? e->fillLength : 0;
    case R_BUFLEN + 2: {
      if (!e) return 0;
      size_t n = e->packets.size();
      return n >= 2 ? 3 : n;
    }
    case R_DATA: {
      // The data port reads OUT and SETUP buffers only, two bytes a word,
      // the first byte in the low half.
      if (!e || (m->epIndex != SETUP_INDEX && isIn(m->epIndex)) || e->packets.empty()) return 0;
      const std::vector<uint8_t>& p = e->packets.front();
      uint16_t w = 0;
      if (e->readPos < p.size()) w = p[e->readPos];
      if (e->readPos + 1 < p.size()) w |= static_cast<uint16_t>(p[e->readPos + 1] << 8);
      e->readPos += 2;
      if (e->readPos >= p.size()) {
        e->packets.pop_front();
        e->readPos = 0;
      }
      return w;
    }
    case R_CTRLFUNC:
      if (m->epIndex <= 1 || m->epIndex == SETUP_INDEX) return m->ep0Stalled ? CTRL_STALL : 0;
      return e && e->stalled ? CTRL_STALL : 0;
    case R_EPINDEX: return m->epIndex;
    case R_CHIPID: return static_cast<uint16_t>(m->faultChipId ? ISP1581_ID : m->cfg.chipId);
    case R_CHIPID + 2: return static_cast<uint16_t>(((m->faultChipId ? ISP1581_ID : m->cfg.chipId) >> 16) & 0xFF);
    case R_FRAME: return static_cast<uint16_t>(kJiffies() * 10 & 0x7FF);
    case R_SCRATCH: return m->faultScratch ? static_cast<uint16_t>(m->scratch & ~0x0100) : m->scratch;
    case R_TESTMODE: return m->testMode;
    default: return 0;
  }
}

void regWrite16(usbdevModel* m, uint32_t off, uint16_t v) {
  endpoint* e = selected(m);
  switch (off) {
    case R_ADDRESS:
      // The new address of SET_ADDRESS takes effect after that request's status stage.
      if (m->controlActive)
        m->pendingAddress = v;
      else
        m->address = v;
      break;
    case R_MAXPACKET:
      if (e && m->epIndex > 1 && m->epIndex < 16) e->maxPacket = v & 0x7FF;
      break;
    case R_EPTYPE:
      if (e && m->epIndex > 1 && m->epIndex < 16) {
        if (!(v & EPTYPE_ENABLE)) clearEndpointData(*e);
        e->type = static_cast<uint8_t>(v);
      }
      break;
    case R_MODE:
      m->mode = v;
      noteAttach(m);
      break;
    case R_INTCONFIG: m->intConfig = v; break;
    case R_INTENABLE: m->intEnable = (m->intEnable & 0xFFFF0000u) | v; break;
    case R_INTENABLE + 2: m->intEnable = (m->intEnable & 0xFFFFu) | (static_cast<uint32_t>(v) << 16); break;
    case R_INTERRUPT: m->intLatch &= ~static_cast<uint32_t>(v); break;
    case R_INTERRUPT + 2: m->intLatch &= ~(static_cast<uint32_t>(v) << 16); break;
    case R_BUFLEN:
      // Starts the next IN packet; a length of 0 queues an empty packet at once.
      if (!e || !isIn(m->epIndex)) break;
      e->filling = true;
      e->fillLength = v;
      e->fill.clear();
      [[fallthrough]];
    case R_DATA:
      if (!e || !isIn(m->epIndex) || !e->filling) break;
      if (off == R_DATA) {
        if (e->fill.size() < e->fillLength) e->fill.push_back(static_cast<uint8_t>(v));
        if (e->fill.size() < e->fillLength) e->fill.push_back(static_cast<uint8_t>(v >> 8));
      }
      if (e->fill.size() == e->fillLength) {
        if (static_cast<int>(e->packets.size()) < capacity(m, m->epIndex))
          e->packets.push_back(e->fill);
        else
          printk("<4>isp1582: endpoint %d written while its buffers are full: packet lost\n", m->epIndex);
        e->filling = false;
        e->fill.clear();
      }
      break;
    case R_CTRLFUNC:
      if (m->epIndex <= 1 || m->epIndex == SETUP_INDEX) {
        m->ep0Stalled = v & CTRL_STALL;
        if (v & CTRL_STATUS) m->ep0StatusAck = true;
        if (v & CTRL_DSEN) m->ep0DataStage = true;
      } else if (e) {
        e->stalled = v & CTRL_STALL;
      }
      if ((v & CTRL_CLBUF) && e) clearEndpointData(*e);
      break;
    case R_EPINDEX: m->epIndex = v & 0x3F; break;
    case R_SCRATCH: m->scratch = v; break;
    case R_TESTMODE: m->testMode = v; break;
    default: break;
  }
}

// The register file in 32-bit words, as ksvc's readl/writel hand them over:
// two 16-bit registers a word, in native order. A 16-bit write arrives as
// read-word, change-half, write-word: the word's write goes to the register
// at its offset only, except for the two register pairs (interrupt enable,
// interrupt latch), whose halves are both written.
uint32_t regsRead32(void* ctx, uint32_t off) {
  auto* m = static_cast<usbdevModel*>(ctx);
  kIrqGuard noInterrupts;
  if (!(m->gpio & USBDEV_GPIO_RESET_N)) return 0;
  uint16_t halves[2] = {0, 0};
  // Reading the data port pops the buffer: only a read of the port's own half does.
  halves[0] = regRead16(m, off);
  if (off != R_DATA && off != R_CTRLFUNC && off != R_ADDRESS) halves[1] = regRead16(m, off + 2);
  if (off == R_INTERRUPT && !lineWanted(m)) kIrqSetLine(USBDEV_IRQ, false);
  uint32_t word;
  memcpy(&word, halves, sizeof word);
  return word;
}

void regsWrite32(void* ctx, uint32_t off, uint32_t word) {
  auto* m = static_cast<usbdevModel*>(ctx);
  {
    kIrqGuard noInterrupts;
    if (!(m->gpio & USBDEV_GPIO_RESET_N)) return;
    uint16_t halves[2];
    memcpy(halves, &word, sizeof halves);
    if (off == R_INTERRUPT) {
      // Write-1-to-clear: both halves clear what they carry.
      m->latchClears++;
      regWrite16(m, R_INTERRUPT, halves[0]);
      regWrite16(m, R_INTERRUPT + 2, halves[1]);
    } else if (off == R_INTENABLE) {
      regWrite16(m, off, halves[0]);
      regWrite16(m, off + 2, halves[1]);
    } else {
      // Single registers and register + read-only neighbour: the low half.
      regWrite16(m, off, halves[0]);
    }
  }
  updateLine(m);
}

uint32_t gpioRead32(void* ctx, uint32_t off) {
  auto* m = static_cast<usbdevModel*>(ctx);
  kIrqGuard noInterrupts;
  return off == 0 ? m->gpio : m->gpioOther[off / 4];
}

void gpioWrite32(void* ctx, uint32_t off, uint32_t value) {
  auto* m = static_cast<usbdevModel*>(ctx);
  {
    kIrqGuard noInterrupts;
    if (off != 0) {
      m->gpioOther[off / 4] = value;
      return;
    }
    bool wasRunning = m->gpio & USBDEV_GPIO_RESET_N;
    m->gpio = value;
    if (!(value & USBDEV_GPIO_RESET_N) || !wasRunning) chipReset(m);  // held in reset: registers at defaults
    noteAttach(m);
  }
  updateLine(m);
}

// ---- The device end of the cable. Called without the big lock. ----
bool answers(const usbdevModel* m, uint8_t address) {
  return attached(m) && !m->suspended && (m->address & ADDRESS_ENABLE) && (m->address & 0x7F) == address;
}

bool portAttached(void* d) {
  auto* m = static_cast<usbdevModel*>(d);
  kIrqGuard noInterrupts;
  return attached(m);
}

bool portHighSpeedCapable(void* d) {
  auto* m = static_cast<usbdevModel*>(d);
  kIrqGuard noInterrupts;
  return attached(m) && m->cfg.highSpeedCapable && !(m->testMode & TEST_FORCEFS);
}

void portBusReset(void* d, usbSpeed_t speed) {
  auto* m = static_cast<usbdevModel*>(d);
  {
    kIrqGuard noInterrupts;
    if (!attached(m)) return;
    m->highSpeed = speed == usbSpeed_t::HIGH && m->cfg.highSpeedCapable && !(m->testMode & TEST_FORCEFS);
    m->address = 0;
    m->pendingAddress = -1;
    for (endpoint& e : m->eps) {
      clearEndpointData(e);
      e.stalled = false;
    }
    clearEndpointData(m->setupBuf);
    m->ep0Stalled = m->ep0DataStage = m->ep0StatusAck = m->controlActive = false;
    m->suspended = false;
    latch(m, INT_BRESET | (m->highSpeed ? INT_HS_STAT : 0));
  }
  updateLine(m);
}

void portSuspend(void* d, bool on) {
  auto* m = static_cast<usbdevModel*>(d);
  {
    kIrqGuard noInterrupts;
    if (!attached(m) || m->suspended == on) return;
    m->suspended = on;
    latch(m, on ? INT_SUSP : INT_RESUME);
  }
  updateLine(m);
}

usbHandshake_t portSetup(void* d, uint8_t address, const uint8_t packet[8]) {
  auto* m = static_cast<usbdevModel*>(d);
  {
    kIrqGuard noInterrupts;
    if (!answers(m, address)) return usbHandshake_t::NONE;
    // A SETUP is always taken; it ends whatever the control endpoint was doing.
    clearEndpointData(m->eps[0]);
    clearEndpointData(m->eps[1]);
    clearEndpointData(m->setupBuf);
    m->setupBuf.packets.emplace_back(packet, packet + 8);
    m->pendingAddress = -1;
    m->ep0StatusAck = m->ep0DataStage = false;
    m->controlActive = true;
    m->controlIn = (packet[0] & 0x80) && (packet[6] | packet[7]);  // without data the status stage is IN
    latch(m, INT_EP0SETUP);
  }
  updateLine(m);
  return usbHandshake_t::ACK;
}

usbInResult_t portIn(void* d, uint8_t address, uint8_t number, std::span<uint8_t> buffer) {
  auto* m = static_cast<usbdevModel*>(d);
  usbInResult_t r{usbHandshake_t::NAK, 0};
  {
    kIrqGuard noInterrupts;
    if (!answers(m, address) || number >= ENDPOINTS) return {usbHandshake_t::NONE, 0};
    int index = number * 2 + 1;
    endpoint& e = m->eps[index];
    bool stalled = number == 0 ? m->ep0Stalled : e.stalled;
    if (number != 0 && !(e.type & EPTYPE_ENABLE)) return {usbHandshake_t::NONE, 0};
    if (stalled) return {usbHandshake_t::STALL, 0};
    if (!e.packets.empty()) {
      const std::vector<uint8_t>& p = e.packets.front();
      r.length = std::min(p.size(), buffer.size());
      if (r.length) memcpy(buffer.data(), p.data(), r.length);
      e.packets.pop_front();
      r.handshake = usbHandshake_t::ACK;
      latch(m, intTx(number));
    } else if (number == 0 && m->controlActive && !m->controlIn && m->ep0StatusAck) {
      // Status stage of a control write: the empty packet the firmware acknowledged.
      endControl(m);
      r.handshake = usbHandshake_t::ACK;
    }
  }
  updateLine(m);
  return r;
}

usbHandshake_t portOut(void* d, uint8_t address, uint8_t number, std::span<const uint8_t> data) {
  auto* m = static_cast<usbdevModel*>(d);
  usbHandshake_t h = usbHandshake_t::NAK;
  {
    kIrqGuard noInterrupts;
    if (!answers(m, address) || number >= ENDPOINTS) return usbHandshake_t::NONE;
    int index = number * 2;
    endpoint& e = m->eps[index];
    if (number == 0) {
      if (m->ep0Stalled) return usbHandshake_t::STALL;
      if (m->controlActive && m->controlIn) {
        // Status stage of a control read: taken once the firmware acknowledged
        // it and no data packet of the data stage is still queued; until then
        // NAKed, and every NAK interrupts (interrupt configuration 0).
        if (!data.empty()) return usbHandshake_t::STALL;
        if (m->ep0StatusAck && m->eps[1].packets.empty()) {
          endControl(m);
          h = usbHandshake_t::ACK;
        } else {
          latch(m, intRx(0));
        }
      } else if (m->controlActive && m->ep0DataStage && e.packets.empty()) {
        e.packets.emplace_back(data.begin(), data.end());
        e.readPos = 0;
        latch(m, intRx(0));
        h = usbHandshake_t::ACK;
      }
    } else {
      if (!(e.type & EPTYPE_ENABLE)) return usbHandshake_t::NONE;
      if (e.stalled) return usbHandshake_t::STALL;
      if (static_cast<int>(e.packets.size()) < capacity(m, index)) {
        e.packets.emplace_back(data.begin(), data.end());
        latch(m, intRx(number));
        h = usbHandshake_t::ACK;
      }
    }
  }
  updateLine(m);
  return h;
}
}  // namespace

usbdevModel* usbdevCreate(const usbdevConfig& cfg) {
  if (current) return nullptr;
  auto* m = new usbdevModel;
  m->cfg = cfg;
  chipReset(m);
  m->regsOps = kIoOps{regsRead32, regsWrite32, m};
  m->gpioOps = kIoOps{gpioRead32, gpioWrite32, m};
  if (kRegisterIoRegion(m->regsWindow, sizeof m->regsWindow, &m->regsOps) != 0 ||
      kRegisterIoRegion(m->gpioWindow, sizeof m->gpioWindow, &m->gpioOps) != 0) {
    kUnregisterIoRegion(m->regsWindow);
    delete m;
    return nullptr;
  }
  if (inter_module_uses(symbolName(USBDEV_REGS_PHYS).c_str()) >= 0 ||
      inter_module_uses(symbolName(USBDEV_GPIO_PHYS).c_str()) >= 0) {
    kUnregisterIoRegion(m->regsWindow);
    kUnregisterIoRegion(m->gpioWindow);
    delete m;
    return nullptr;
  }
  inter_module_register(symbolName(USBDEV_REGS_PHYS).c_str(), nullptr, m->regsWindow);
  inter_module_register(symbolName(USBDEV_GPIO_PHYS).c_str(), nullptr, m->gpioWindow);

  m->port = usbDevicePort_t{m, portAttached, portBusReset, portHighSpeedCapable, portSuspend, portSetup, portIn, portOut};
  m->cable.devicePort = &m->port;
  m->notifier = std::thread(notifierRun, m);
  current = m;
  return m;
}

void usbdevDestroy(usbdevModel* m) {
  if (!m) return;
  {
    std::lock_guard<std::mutex> g(m->noteLock);
    m->noteStop = true;
  }
  m->noteWake.notify_all();
  m->notifier.join();
  for (unsigned long phys : {USBDEV_REGS_PHYS, USBDEV_GPIO_PHYS})
    if (inter_module_uses(symbolName(phys).c_str()) >= 0) inter_module_unregister(symbolName(phys).c_str());
  kUnregisterIoRegion(m->regsWindow);
  kUnregisterIoRegion(m->gpioWindow);
  kIrqSetLine(USBDEV_IRQ, false);
  if (current == m) current = nullptr;
  delete m;
}

usbdevModel* usbdevCurrent() { return current; }
usbCable_t* usbdevCable(usbdevModel* m) { return &m->cable; }
const usbDevicePort_t* usbdevPort(usbdevModel* m) { return &m->port; }

int usbdevInjectFault(usbdevModel* m, std::string_view name, bool on) {
  {
    kIrqGuard noInterrupts;
    if (name == "chip-id")
      m->faultChipId = on;
    else if (name == "scratch")
      m->faultScratch = on;
    else if (name == "stuck-interrupt")
      m->faultStuck = on;
    else
      return -1;
  }
  updateLine(m);
  return 0;
}

usbdevEndpointInfo usbdevEndpoint(usbdevModel* m, int index) {
  kIrqGuard noInterrupts;
  if (index < 0 || index > 15) return {};
  const endpoint& e = m->eps[index];
  return {e.type, e.maxPacket, index <= 1 ? m->ep0Stalled : e.stalled, static_cast<int>(e.packets.size())};
}

bool usbdevLedOn(usbdevModel* m) {
  kIrqGuard noInterrupts;
  return m->gpio & USBDEV_GPIO_LED;
}

bool usbdevInReset(usbdevModel* m) {
  kIrqGuard noInterrupts;
  return !(m->gpio & USBDEV_GPIO_RESET_N);
}

bool usbdevHighSpeed(usbdevModel* m) {
  kIrqGuard noInterrupts;
  return m->highSpeed;
}

uint8_t usbdevAddress(usbdevModel* m) {
  kIrqGuard noInterrupts;
  return m->address & 0x7F;
}

unsigned long usbdevLatchClears(usbdevModel* m) {
  kIrqGuard noInterrupts;
  return m->latchClears;
}

std::string usbdevStateText(usbdevModel* m) {
  kIrqGuard noInterrupts;
  char line[128];
  std::string s;
  auto add = [&](const char* fmt, auto... v) {
    snprintf(line, sizeof line, fmt, v...);
    s += line;
  };
  add("reset %d\nled %d\nattached %d\nspeed %s\nsuspended %d\n", !(m->gpio & USBDEV_GPIO_RESET_N) ? 1 : 0,
      (m->gpio & USBDEV_GPIO_LED) ? 1 : 0, attached(m) ? 1 : 0, m->highSpeed ? "high" : "full", m->suspended ? 1 : 0);
  add("address 0x%04x\nmode 0x%04x\nintenable 0x%08x\ninterrupt 0x%08x\ntestmode 0x%04x\n", m->address, m->mode,
      m->intEnable, latchSeen(m), m->testMode);
  for (int i = 0; i < 16; i++) {
    const endpoint& e = m->eps[i];
    if (!(e.type & EPTYPE_ENABLE)) continue;
    add("ep%d type 0x%02x maxpacket %u stalled %d queued %zu\n", i, e.type, e.maxPacket,
        (i <= 1 ? m->ep0Stalled : e.stalled) ? 1 : 0, e.packets.size());
  }
  return s;
}
