// A small bulk-only mass-storage device for the host's tests, written from
// the USB Mass Storage Class Bulk-Only Transport 1.0 and SPC-3/SBC-2: one
// interface (class 8, SCSI, BOT) on a full-speed device, a RAM image, and
// options that break it in one chosen way.
#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "usbbus/usbbus.h"

// Answers bus transactions the way a small USB disk does, and can be told to spoil particular
// answers. The host reaches it through the function table in port: a setup packet fills the
// request fields and picks an endpoint 0 stage, which later IN and OUT transactions advance. On
// the bulk side a 31-byte command block opens a command, OUT data is gathered until the announced
// length has arrived, and execute() then queues data packets followed by one status packet. The
// host has to drain that queue before the next command is accepted. Everything runs inside the
// port callbacks, without threads or locks.
struct mscFaults {
  bool cswSignature = false;     // CSW signature "USBX"
  bool cswTag = false;           // CSW tag one off
  bool cswShort = false;         // CSW of 12 bytes
  bool residueTooLarge = false;  // residue above dCBWDataTransferLength
  // The opcode switches are compared with a byte from the command block, so -1 matches no command
  // and leaves the fault off.
  int phaseErrorOpcode = -1;     // this opcode answers status 2
  int extraDataOpcode = -1;      // this opcode sends 64 bytes more than asked for
  int stallCswOnce = -1;         // this opcode's CSW is stalled once
  int inquiryLength = 36;        // bytes of INQUIRY data offered
};

struct scriptedMsc {
  mscFaults fault;
  usbCable_t cable;
  usbDevicePort_t port;
  std::vector<uint8_t> image;
  uint32_t blockSize = 512;
  // The first command other than REQUEST SENSE or INQUIRY fails with sense 06/28 and clears this,
  // so the host's retry gets through.
  bool unitAttention = true;  // reported once, as after an insert
  bool present = true;
  bool removalPrevented = false;
  bool ejected = false;
  std::vector<std::string> commands;  // "INQUIRY", "READ(10) 0 1", ...
  unsigned resets = 0;

  // Bus and endpoint 0.
  bool attached = true;
  uint8_t address = 0, pendingAddress = 0, configuration = 0;
  enum class stage { IDLE, DATA_IN, STATUS_IN, STATUS_OUT, STALLED } ep0 = stage::IDLE;
  std::vector<uint8_t> reply;
  size_t sent = 0;
  bool zlpDue = false;
  uint8_t request = 0, requestType = 0;
  uint16_t wValue = 0, wIndex = 0, wLength = 0;

  // Bulk endpoints: 0x81 IN, 0x02 OUT, 64-byte packets.
  bool haltIn = false, haltOut = false;
  // Empty means that the next bulk OUT packet must be a new command block; otherwise OUT packets
  // are data for this command.
  std::vector<uint8_t> cbw;        // the command block being served
  std::vector<uint8_t> outData;    // OUT data received
  uint32_t expectOut = 0;
  std::deque<std::vector<uint8_t>> inPackets;  // data then CSW
  bool stalledCswDone = false;
  uint8_t sense[3] = {0, 0, 0};

  // The image is sized in 512-byte units whatever blockSize becomes later. The default is 2880 *
  // 512 = 1474560 bytes; setting blockSize to 4096 afterwards makes blocks() return 360.
  explicit scriptedMsc(uint32_t blocks = 2880, mscFaults f = {}) : fault(f), image(size_t{blocks} * 512, 0) {
    port = usbDevicePort_t{this, &attachedFn, &busResetFn, &hsFn, &suspendFn, &setupFn, &inFn, &outFn};
    cable.devicePort = &port;
  }
  // port.device and cable.devicePort point into this very object, so a copy would still lead the
  // host to the original.
  scriptedMsc(const scriptedMsc&) = delete;
  scriptedMsc& operator=(const scriptedMsc&) = delete;

  uint32_t blocks() const { return static_cast<uint32_t>(image.size() / blockSize); }

  // ---- endpoint 0 ------------------------------------------------------------
  void replyWith(std::vector<uint8_t> bytes) {
    if (bytes.size() > wLength) bytes.resize(wLength);
    reply = std::move(bytes);
    sent = 0;
    // A reply shorter than requested must end with a short packet. 18 bytes do so by themselves,
    // but 64 bytes sent for a wLength of 255 fill their packet exactly and need an empty one after
    // it.
    zlpDue = reply.size() < wLength && (reply.empty() || reply.size() % 64 == 0);
    ep0 = stage::DATA_IN;
  }
  // Widens each character to UTF-16LE with a zero high byte, so only ASCII text comes out right.
  // "Disk" gives 10 bytes. The length byte holds at most 126 characters.
  static std::vector<uint8_t> stringDescriptor(const std::string& text) {
    std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) d.insert(d.end(), {static_cast<uint8_t>(c), 0});
    return d;
  }
  // The class requests are matched first because the switch looks at the request number alone.
  // Each path leaves a new endpoint 0 stage, so a stall lasts only until the next setup packet.
  void handleSetup() {
    if (requestType == 0xA1 && request == 0xFE) return replyWith({0});  // Get Max LUN
    // Drops the current command and its queued packets but leaves both halts set; the host still
    // has to clear each endpoint with CLEAR_FEATURE.
    if (requestType == 0x21 && request == 0xFF) {                        // Bulk-Only Mass Storage Reset
      ++resets;
      cbw.clear();
      inPackets.clear();
      expectOut = 0;
      ep0 = stage::STATUS_IN;
      return;
    }
    switch (request) {
      case 6: {
        const uint8_t type = static_cast<uint8_t>(wValue >> 8), index = static_cast<uint8_t>(wValue);
        if (type == 1) return replyWith({18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 3, 1});
        // The total length of 32 is 9 + 9 + 7 + 7. replyWith() cuts the answer to wLength, so a
        // host that first asks for 9 bytes gets just the header with that total in it.
        if (type == 2)
          return replyWith({9, 2, 32, 0, 1, 1, 0, 0x80, 50,
                            9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0,
                            7, 5, 0x81, 2, 64, 0, 0,
                            7, 5, 0x02, 2, 64, 0, 0});
        if (type == 3 && index == 0) return replyWith({4, 3, 0x09, 0x04});
        if (type == 3 && index <= 3) return replyWith(stringDescriptor(index == 1 ? "Maker" : index == 2 ? "Disk" : "7"));
        ep0 = stage::STALLED;
        return;
      }
      // The status stage is still addressed to the old address, so inFn() switches over only when
      // it acknowledges that stage.
      case 5: pendingAddress = static_cast<uint8_t>(wValue); ep0 = stage::STATUS_IN; return;
      case 9: configuration = static_cast<uint8_t>(wValue); ep0 = stage::STATUS_IN; return;
      case 1:
        if (requestType == 2 && wValue == 0) {
          if (wIndex == 0x81) haltIn = false;
          if (wIndex == 0x02) haltOut = false;
        }
        ep0 = stage::STATUS_IN;
        return;
      default: ep0 = stage::STALLED;
    }
  }

  // ---- SCSI ------------------------------------------------------------------
  static uint32_t le32(const uint8_t* d) { return d[0] | d[1] << 8 | d[2] << 16 | uint32_t{d[3]} << 24; }
  static uint32_t be32(const uint8_t* d) { return uint32_t{d[0]} << 24 | d[1] << 16 | d[2] << 8 | d[3]; }

  // Cuts the data into bulk packets: 100 bytes become 64 and 36, 512 bytes become eight full
  // packets with no empty one after them, and empty data queues nothing.
  void queueIn(const std::vector<uint8_t>& data) {
    for (size_t i = 0; i < data.size(); i += 64)
      inPackets.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(i),
                             data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), i + 64)));
  }
  // Takes the tag and the requested length from cbw, so it must run while the command is still
  // there. It ends by clearing cbw, after which pointers into it, such as cb in execute(), must
  // not be used.
  void queueCsw(uint8_t status, uint32_t residue) {
    const uint32_t tag = le32(&cbw[4]) + (fault.cswTag ? 1 : 0);
    std::vector<uint8_t> w = {0x55, 0x53, 0x42, static_cast<uint8_t>(fault.cswSignature ? 0x58 : 0x53)};
    for (uint32_t v : {tag, fault.residueTooLarge ? le32(&cbw[8]) + 1 : residue})
      for (int i = 0; i < 4; ++i) w.push_back(static_cast<uint8_t>(v >> (8 * i)));
    w.push_back(status);
    if (fault.cswShort) w.pop_back();
    inPackets.push_back(w);
    cbw.clear();
  }
  // Leaves the sense data for a later REQUEST SENSE. A failed read still sends its full length in
  // zeros, so the host's data phase completes before the status packet.
  void fail(uint8_t key, uint8_t asc, uint32_t hostLength, bool in) {
    sense[0] = key;
    sense[1] = asc;
    sense[2] = 0;
    if (in && hostLength) queueIn(std::vector<uint8_t>(hostLength, 0));  // pad, residue = all of it
    queueCsw(1, hostLength);
  }
  // Data to the host, padded or cut to the host's length (BOT 6.7.2 cases 4-6).
  void pass(std::vector<uint8_t> data, uint32_t hostLength, uint8_t opcode, bool pad = true) {
    sense[0] = sense[1] = sense[2] = 0;
    // Computed before cutting and padding, so it counts only real data: 36 bytes for a 64-byte
    // request give a residue of 28, although 64 bytes are sent.
    const uint32_t residue = hostLength > data.size() ? hostLength - static_cast<uint32_t>(data.size()) : 0;
    if (data.size() > hostLength) data.resize(hostLength);
    // Added after the cut to the host's length, so a 512-byte read delivers 576 bytes in nine
    // packets.
    if (opcode == fault.extraDataOpcode) data.resize(data.size() + 64, 0xEE);
    else if (pad) data.resize(hostLength, 0);
    queueIn(data);
    queueCsw(opcode == fault.phaseErrorOpcode ? 2 : 0, residue);
  }

  // Runs once the command block and its OUT data are complete, and queues exactly one status
  // packet on each path. REQUEST SENSE and INQUIRY come before the unit attention and medium
  // checks, so they work in either state.
  void execute() {
    const uint8_t* cb = &cbw[15];
    const uint32_t hostLength = le32(&cbw[8]);
    const bool in = cbw[12] & 0x80;
    const uint8_t op = cb[0];
    // Reads and writes are logged with their first block and block count, other commands by
    // decimal opcode, so INQUIRY appears as "op 18".
    if (op == 0x28 || op == 0x2A)
      commands.push_back(std::string(op == 0x28 ? "READ(10) " : "WRITE(10) ") + std::to_string(be32(cb + 2)) + " " +
                         std::to_string(cb[7] << 8 | cb[8]));
    else
      commands.push_back("op " + std::to_string(op));
    if (op == 0x03) {  // REQUEST SENSE: answered even under unit attention
      // Fixed-format sense data: key in byte 2, additional codes in bytes 12 and 13. The bytes are
      // copied out before pass() clears the sense, so an error is reported once.
      std::vector<uint8_t> d = {0x70, 0, sense[0], 0, 0, 0, 0, 10, 0, 0, 0, 0, sense[1], sense[2], 0, 0, 0, 0};
      d.resize(std::min<size_t>(d.size(), cb[4]));
      const std::vector<uint8_t> keep = d;
      pass(keep, hostLength, op);
      return;
    }
    if (op == 0x12) {  // INQUIRY
      std::vector<uint8_t> d = {0x00, 0x80, 0x04, 0x02, 31, 0, 0, 0};
      for (char c : std::string("TESTDISK") + "Scripted Floppy " + "0.1a") d.push_back(static_cast<uint8_t>(c));
      // A length above 36 extends the answer with zeros. Below 36 the padding is off as well: 20
      // bytes offered for a 36-byte request go out as 20 bytes with a residue of 16.
      d.resize(std::min<size_t>(static_cast<size_t>(fault.inquiryLength), cb[4]));
      return pass(d, hostLength, op, fault.inquiryLength >= 36);
    }
    if (unitAttention) {
      unitAttention = false;
      return fail(0x06, 0x28, hostLength, in);
    }
    // PREVENT/ALLOW MEDIUM REMOVAL still works with no medium, so a host can release its lock
    // after an eject.
    if (!present && op != 0x1E) return fail(0x02, 0x3A, hostLength, in);
    switch (op) {
      case 0x00: return pass({}, hostLength, op);
      case 0x25: {
        std::vector<uint8_t> d(8);
        // READ CAPACITY reports the last block, not the count: 2880 blocks give 2879, sent as 00
        // 00 0B 3F. Only byte 6 of the block size is filled, so blockSize must be a multiple of
        // 256 below 65536.
        const uint32_t last = blocks() - 1;
        for (int i = 0; i < 4; ++i) d[i] = static_cast<uint8_t>(last >> (24 - 8 * i));
        d[6] = static_cast<uint8_t>(blockSize >> 8);
        return pass(d, hostLength, op);
      }
      case 0x1A: {
        std::vector<uint8_t> d = {0, 0, 0, 8, 0, 0, static_cast<uint8_t>(blocks() >> 8), static_cast<uint8_t>(blocks()),
                                  0, 0, static_cast<uint8_t>(blockSize >> 8), 0};
        const std::vector<uint8_t> page1 = {0x01, 0x0A, 0x80, 0x10, 0, 0, 0, 0, 2, 0, 0, 0};
        d.insert(d.end(), page1.begin(), page1.end());
        // The length byte does not count itself: a 4-byte header, an 8-byte block descriptor and a
        // 12-byte page give 23.
        d[0] = static_cast<uint8_t>(d.size() - 1);
        return pass(d, hostLength, op);
      }
      case 0x1E: removalPrevented = (cb[4] & 3) != 0; return pass({}, hostLength, op);
      case 0x1B:
        // Start bit clear and load/eject bit set means eject; the other combinations succeed
        // without any effect.
        if ((cb[4] & 3) == 2) {
          ejected = true;
          present = false;
        }
        return pass({}, hostLength, op);
      case 0x28: {
        const uint32_t lba = be32(cb + 2), n = cb[7] << 8 | cb[8];
        // Added in 64 bits because a start of 0xFFFFFFFF with two blocks would wrap to 1 and pass
        // the check.
        if (uint64_t{lba} + n > blocks()) return fail(0x05, 0x21, hostLength, in);
        std::vector<uint8_t> d(image.begin() + static_cast<std::ptrdiff_t>(size_t{lba} * blockSize),
                               image.begin() + static_cast<std::ptrdiff_t>(size_t{lba + n} * blockSize));
        return pass(d, hostLength, op);
      }
      case 0x2A: {
        const uint32_t lba = be32(cb + 2), n = cb[7] << 8 | cb[8];
        if (uint64_t{lba} + n > blocks()) return fail(0x05, 0x21, hostLength, in);
        std::copy(outData.begin(), outData.begin() + static_cast<std::ptrdiff_t>(size_t{n} * blockSize),
                  image.begin() + static_cast<std::ptrdiff_t>(size_t{lba} * blockSize));
        sense[0] = sense[1] = sense[2] = 0;
        return queueCsw(op == fault.phaseErrorOpcode ? 2 : 0, hostLength - n * blockSize);
      }
      default: return fail(0x05, 0x20, hostLength, in);
    }
  }

  // ---- the port --------------------------------------------------------------
  static scriptedMsc* self(void* d) { return static_cast<scriptedMsc*>(d); }
  static bool attachedFn(void* d) { return self(d)->attached; }
  static bool hsFn(void*) { return false; }
  static void suspendFn(void*, bool) {}
  static void busResetFn(void* d, usbSpeed_t) {
    scriptedMsc& m = *self(d);
    m.address = 0;
    m.configuration = 0;
    m.ep0 = stage::IDLE;
  }
  static usbHandshake_t setupFn(void* d, uint8_t addr, const uint8_t p[8]) {
    scriptedMsc& m = *self(d);
    if (!m.attached || addr != m.address) return usbHandshake_t::NONE;
    m.requestType = p[0];
    m.request = p[1];
    m.wValue = static_cast<uint16_t>(p[2] | p[3] << 8);
    m.wIndex = static_cast<uint16_t>(p[4] | p[5] << 8);
    m.wLength = static_cast<uint16_t>(p[6] | p[7] << 8);
    // The setup packet is acknowledged even when the request is unsupported; the stall shows in
    // the stage that follows.
    m.handleSetup();
    return usbHandshake_t::ACK;
  }
  static usbInResult_t inFn(void* d, uint8_t addr, uint8_t ep, std::span<uint8_t> buf) {
    scriptedMsc& m = *self(d);
    if (!m.attached || addr != m.address) return {usbHandshake_t::NONE, 0};
    if (ep == 1) {
      if (m.haltIn) return {usbHandshake_t::STALL, 0};
      if (m.inPackets.empty()) return {usbHandshake_t::NAK, 0};
      // A CSW (the last packet) may be stalled once on request.
      if (m.inPackets.size() == 1 && !m.stalledCswDone && m.fault.stallCswOnce >= 0 &&
          m.commands.size() && m.lastOpcode == m.fault.stallCswOnce) {
        // The status packet stays in the queue, so once the host has cleared the halt its next IN
        // receives it.
        m.stalledCswDone = true;
        m.haltIn = true;
        return {usbHandshake_t::STALL, 0};
      }
      const std::vector<uint8_t> p = m.inPackets.front();
      m.inPackets.pop_front();
      std::copy_n(p.begin(), std::min(p.size(), buf.size()), buf.begin());
      return {usbHandshake_t::ACK, std::min(p.size(), buf.size())};
    }
    if (ep != 0) return {usbHandshake_t::NONE, 0};
    switch (m.ep0) {
      case stage::STALLED: return {usbHandshake_t::STALL, 0};
      case stage::DATA_IN: {
        if (m.sent < m.reply.size()) {
          const size_t n = std::min<size_t>({64, m.reply.size() - m.sent, buf.size()});
          std::copy_n(m.reply.begin() + static_cast<std::ptrdiff_t>(m.sent), n, buf.begin());
          m.sent += n;
          return {usbHandshake_t::ACK, n};
        }
        if (m.zlpDue) {
          m.zlpDue = false;
          return {usbHandshake_t::ACK, 0};
        }
        return {usbHandshake_t::NAK, 0};
      }
      case stage::STATUS_IN:
        m.ep0 = stage::IDLE;
        if (m.request == 5 && m.requestType == 0) m.address = m.pendingAddress;
        return {usbHandshake_t::ACK, 0};
      default: return {usbHandshake_t::NAK, 0};
    }
  }
  // Kept apart from cbw because queueCsw() has cleared that by the time inFn() decides whether to
  // stall the status.
  uint8_t lastOpcode = 0xFF;
  static usbHandshake_t outFn(void* d, uint8_t addr, uint8_t ep, std::span<const uint8_t> data) {
    scriptedMsc& m = *self(d);
    if (!m.attached || addr != m.address) return usbHandshake_t::NONE;
    if (ep == 2) {
      if (m.haltOut) return usbHandshake_t::STALL;
      if (m.cbw.empty()) {
        if (!m.inPackets.empty()) return usbHandshake_t::NAK;  // the last status is still waiting
        if (data.size() != 31 || le32(data.data()) != 0x43425355) {
          m.haltIn = m.haltOut = true;  // invalid CBW (BOT 6.6.1)
          return usbHandshake_t::ACK;
        }
        m.cbw.assign(data.begin(), data.end());
        m.lastOpcode = m.cbw[15];
        m.outData.clear();
        // Only host-to-device data is waited for. A 512-byte write runs on its eighth 64-byte
        // packet; a read or a command without data runs at once.
        m.expectOut = (m.cbw[12] & 0x80) ? 0 : le32(&m.cbw[8]);
        if (m.expectOut == 0) m.execute();
        return usbHandshake_t::ACK;
      }
      m.outData.insert(m.outData.end(), data.begin(), data.end());
      if (m.outData.size() >= m.expectOut) m.execute();
      return usbHandshake_t::ACK;
    }
    if (ep != 0) return usbHandshake_t::NONE;
    switch (m.ep0) {
      case stage::STALLED: return usbHandshake_t::STALL;
      case stage::DATA_IN:
        // An OUT packet here is the host's status stage. It is accepted even if the host stopped
        // reading early, but held off while an empty closing packet is still owed.
        if (m.zlpDue && m.sent == m.reply.size()) return usbHandshake_t::NAK;
        m.ep0 = stage::IDLE;
        return usbHandshake_t::ACK;
      default: return usbHandshake_t::NAK;
    }
  }
};
