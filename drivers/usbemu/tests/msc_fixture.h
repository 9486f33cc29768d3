// Mass-storage test fixture: the scripted host speaks the USB bulk-only
// transport (31-byte CBW, data stage, 13-byte CSW, reset recovery) with SCSI
// command blocks, and a thread of the test stands for the process that
// serves the image from its own memory inside USBEMU_INSERT_DISK.
#pragma once
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "testsupport/wait.h"
#include "usb_fixture.h"

namespace usbtest {

inline constexpr uint8_t BULK_IN = 3, BULK_OUT = 4;

struct scsiResult {
  outcome data = outcome::OK;    // the data stage (STALL: the device halted it)
  bytes in;                      // what came back in the data stage
  outcome status = outcome::OK;  // reading the CSW
  bool cswValid = false;         // 13 bytes, signature, our tag
  uint32_t residue = 0;
  uint8_t cswStatus = 0xFF;      // 0 passed, 1 failed, 2 phase error
};

inline bytes cdb(std::initializer_list<int> v) {
  bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

inline void putBe(bytes& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

class mscTest : public usbemuTest {
 protected:
  void SetUp() override {
    usbemuTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(host.enumerate(usbSpeed_t::HIGH));
  }
  void TearDown() override {
    if (server.joinable()) {
      // The server may not have reached its insert yet: eject until it leaves.
      EXPECT_TRUE(testsupport::waitFor([&] {
        if (serverResult != 1) return true;
        request(USBEMU_FORCE_EJECT);
        return false;
      }, 30)) << "the serving thread never left its insert";
      server.join();
    }
    usbemuTest::TearDown();
  }

  uint32_t packet() const { return host.speed == usbSpeed_t::HIGH ? 512 : 64; }

  // Gives other threads (the serving one) the processor while waiting for
  // `done`; gives up after a bound generous enough for sanitizer builds.
  static bool spinUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 600000; i++) {
      if (done()) return true;
      if (i < 100)
        std::this_thread::yield();
      else
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return done();
  }

  // One transaction, NAKs retried: back-end completions come from the
  // serving thread, so the host gives it the processor between tries.
  usbInResult_t in(std::span<uint8_t> buf) {
    usbInResult_t r{usbHandshake_t::NAK, 0};
    spinUntil([&] {
      r = host.port->in(host.port->device, host.address, BULK_IN, buf);
      return r.handshake != usbHandshake_t::NAK;
    });
    return r;
  }
  usbHandshake_t out(std::span<const uint8_t> data) {
    usbHandshake_t h = usbHandshake_t::NAK;
    spinUntil([&] {
      h = host.port->out(host.port->device, host.address, BULK_OUT, data);
      return h != usbHandshake_t::NAK;
    });
    return h;
  }
  static outcome of(usbHandshake_t h) {
    return h == usbHandshake_t::ACK ? outcome::OK : h == usbHandshake_t::STALL ? outcome::STALL
         : h == usbHandshake_t::NAK ? outcome::TIMEOUT : outcome::NO_ANSWER;
  }

  outcome bulkOut(const bytes& data) {
    for (size_t at = 0; at < data.size(); at += packet()) {
      size_t n = std::min<size_t>(packet(), data.size() - at);
      usbHandshake_t h = out(std::span<const uint8_t>(data.data() + at, n));
      if (h != usbHandshake_t::ACK) return of(h);
    }
    return outcome::OK;
  }
  // Reads until `length` bytes or a short packet.
  outcome bulkIn(size_t length, bytes* got) {
    std::vector<uint8_t> buf(512);
    while (got->size() < length) {
      usbInResult_t r = in(std::span<uint8_t>(buf.data(), packet()));
      if (r.handshake != usbHandshake_t::ACK) return of(r.handshake);
      got->insert(got->end(), buf.begin(), buf.begin() + static_cast<long>(r.length));
      if (r.length < packet()) break;
    }
    return outcome::OK;
  }

  bool clearHalt(uint8_t endpoint) { return host.control(0x02, 1, 0, endpoint, 0).result == outcome::OK; }

  // The standard's reset recovery: Bulk-Only Mass Storage Reset, then both halts cleared.
  bool resetRecovery() {
    return host.control(0x21, 0xFF, 0, 2, 0).result == outcome::OK && clearHalt(0x83) && clearHalt(0x04);
  }

  static bytes wrapper(const bytes& cb, uint32_t hostLength, bool deviceToHost, uint32_t tag,
                       uint32_t signature = 0x43425355, uint8_t lun = 0) {
    bytes w(31, 0);
    for (int i = 0; i < 4; i++) {
      w[i] = static_cast<uint8_t>(signature >> (8 * i));
      w[4 + i] = static_cast<uint8_t>(tag >> (8 * i));
      w[8 + i] = static_cast<uint8_t>(hostLength >> (8 * i));
    }
    w[12] = deviceToHost ? 0x80 : 0;
    w[13] = lun;
    w[14] = static_cast<uint8_t>(cb.size());
    std::copy(cb.begin(), cb.end(), w.begin() + 15);
    return w;
  }

  outcome readStatus(scsiResult* r, uint32_t tag) {
    bytes csw;
    outcome o = bulkIn(13, &csw);
    if (o == outcome::STALL) {  // the standard: clear the halt and try once more
      clearHalt(0x83);
      csw.clear();
      o = bulkIn(13, &csw);
    }
    if (o == outcome::OK && csw.size() == 13) {
      uint32_t sig = csw[0] | csw[1] << 8 | csw[2] << 16 | static_cast<uint32_t>(csw[3]) << 24;
      uint32_t t = csw[4] | csw[5] << 8 | csw[6] << 16 | static_cast<uint32_t>(csw[7]) << 24;
      r->cswValid = sig == 0x53425355 && t == tag;
      r->residue = csw[8] | csw[9] << 8 | csw[10] << 16 | static_cast<uint32_t>(csw[11]) << 24;
      r->cswStatus = csw[12];
    }
    return o;
  }

  // One SCSI command through the transport, as a host driver does it.
  scsiResult scsi(const bytes& cb, uint32_t hostLength, bool deviceToHost, const bytes& data = {}) {
    scsiResult r;
    const uint32_t tag = ++tagCounter;
    r.data = bulkOut(wrapper(cb, hostLength, deviceToHost, tag));
    if (r.data != outcome::OK) return r;
    if (hostLength && deviceToHost) {
      r.data = bulkIn(hostLength, &r.in);
      if (r.data == outcome::STALL) clearHalt(0x83);
    } else if (hostLength) {
      bytes payload = data;
      payload.resize(hostLength);
      r.data = bulkOut(payload);
      if (r.data == outcome::STALL) clearHalt(0x04);
    }
    r.status = readStatus(&r, tag);
    return r;
  }

  // Sense key, ASC, ASCQ from REQUEST SENSE.
  bytes sense() {
    scsiResult r = scsi(cdb({0x03, 0, 0, 0, 18, 0}), 18, true);
    if (r.in.size() < 14) return {};
    return {r.in[2], r.in[12], r.in[13]};
  }

  // The first command after an insert meets the unit attention.
  void clearAttention() {
    scsiResult r = scsi(cdb({0x00, 0, 0, 0, 0, 0}), 0, false);
    EXPECT_EQ(r.cswStatus, 1);
    EXPECT_EQ(sense(), (bytes{0x06, 0x28, 0x00}));
  }

  // ---- the serving process ----
  // Inserts `image` and serves it from a thread of ours until it is ejected.
  void insert(std::vector<uint8_t>& image, uint32_t blockSize, uint32_t personality, bool writable = true) {
    disk = diskInfo_t{};
    disk.image = image.data();
    disk.blockSize = blockSize;
    disk.numBlocks = static_cast<uint32_t>(image.size() / blockSize);
    disk.writable = writable ? 1 : 0;
    disk.personality = personality;
    serverResult = 1;
    serverTask.sigPending = false;
    server = std::thread([this] {
      kCurrentScope current(&serverTask);
      kUserBufferScope user(&disk, sizeof disk);
      serverResult = file->f_op->ioctl(file, USBEMU_INSERT_DISK, reinterpret_cast<unsigned long>(&disk));
    });
    // Running inside the request: the driver reports the disk.
    spinUntil([&] {
      if (diskIn() || serverResult != 1) return true;
      if (serverTask.asleep) ksvcAdvanceJiffies(1);  // a personality change settles
      return false;
    });
    ASSERT_TRUE(diskIn()) << "insert: " << serverResult << "\n" << log();
  }
  bool diskIn() {
    diskInfo_t d{};
    return request(USBEMU_GET_DISK, &d) == 0;
  }
  int ejectAndJoin(unsigned int cmd = USBEMU_EJECT) {
    int rc = request(cmd);
    if (rc == 0 && server.joinable()) server.join();
    return rc;
  }

  kTask serverTask{getpid(), 0};
  std::thread server;
  std::atomic<int> serverResult{1};
  diskInfo_t disk{};
  uint32_t tagCounter = 0;
};

}  // namespace usbtest
