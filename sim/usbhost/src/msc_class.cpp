// The mass-storage class driver: bulk-only transport (CBW, data stage, CSW,
// reset recovery) and the SCSI commands an operating system sends to a
// removable disk: INQUIRY, TEST UNIT READY with unit-attention handling,
// READ CAPACITY, MODE SENSE, READ(10)/WRITE(10), REQUEST SENSE, medium
// removal. Everything runs from the host's poll: a NAK only means "try at the
// next poll"; a command that does not finish within COMMAND_TIMEOUT_US of host
// time fails and the transport is reset. Every violation of the transport or
// of a reply's layout goes into the host's errors.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>

#include "common/byteorder.h"
#include "class_drivers.h"
#include "msc_scsi.h"
#include "usbhost/hostdisk.h"

namespace {
// Measured from begin(), so a REQUEST SENSE that follows a failed command gets its own full
// allowance.
constexpr uint64_t COMMAND_TIMEOUT_US = 20'000'000;
constexpr uint64_t MEDIUM_POLL_US = 1'000'000;  // how often an idle host asks TEST UNIT READY
// Counts calls of step() that made progress, CBW and CSW included, so a long transfer is spread
// over several polls instead of holding one.
constexpr unsigned MAX_PACKETS_PER_POLL = 4096;
// With the first attempt this makes at most four sends of one command.
constexpr unsigned MAX_ATTENTION_RETRIES = 3;


std::string hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02x", v & 0xFF);
  return b;
}

// Takes up to n bytes from a fixed-width SCSI text field, stopping at the end of the data. Bytes
// outside printable ASCII become '?', and the space padding at the end is cut, so "ABC     " gives
// "ABC".
std::string printable(const std::vector<uint8_t>& d, size_t from, size_t n) {
  std::string s;
  for (size_t i = from; i < from + n && i < d.size(); ++i) s += (d[i] >= 0x20 && d[i] < 0x7F) ? char(d[i]) : '?';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// One SCSI command through the transport, and what came back.
struct botCommand {
  std::vector<uint8_t> cdb;
  // Chooses both the direction flag in the CBW and which data stage follows it; it has no effect
  // on the stages when length is 0.
  bool dataIn = true;
  uint32_t length = 0;        // dCBWDataTransferLength
  std::vector<uint8_t> out;   // data for the device
  // Results.
  std::vector<uint8_t> data;  // data from the device
  // Must be tested together with status: status starts at 0, which equals BOT_CSW_PASSED, so a
  // command that never got a CSW would otherwise look successful. passed() checks both.
  bool transportFailed = false;
  uint8_t status = 0;
  uint32_t residue = 0;
  uint8_t senseKey = 0, asc = 0, ascq = 0;  // after a failed command
  unsigned attentionRetries = 0;
  std::string name() const {
    const scsiCommandRow* r = cdb.empty() ? nullptr : scsiCommandFor(cdb[0]);
    return r ? std::string(r->name) : "opcode " + hex2(cdb.empty() ? 0 : cdb[0]);
  }
};

using doneFn = std::function<void(usbHost&, botCommand&)>;
// A command and the handler that runs once it has ended, whether it passed, failed or lost its
// transport.
struct queued {
  botCommand cmd;
  doneFn done;
};

// Drives one mass-storage interface as a state machine. Handlers and jobs put commands in the
// queue with submit(); poll() takes one at a time into current and calls step() until complete()
// ends it, and the handler then usually queues what comes next. Nothing here waits for the device,
// so what must survive between polls lives in these members.
struct mscInterface final : usbBoundInterface {
  uint8_t number = 0, epIn = 0, epOut = 0;
  uint16_t packetIn = 64, packetOut = 64;
  std::string where;
  hostDiskInfo info;

  // IDLE means that no command is in flight and poll() may take the next one from the queue.
  enum class phase { IDLE, CBW, DATA_IN, DATA_OUT, CSW, SENSE } stage = phase::IDLE;
  std::deque<queued> queue;
  queued current;
  doneFn activeDone;         // the handler now running, for a retry of its command
  botCommand sense;          // REQUEST SENSE after a failed command
  // Number of the last CBW the device took; checkCsw() demands the same number back.
  uint32_t tag = 0;
  size_t moved = 0;          // data-stage bytes so far
  bool cswStallSeen = false;
  // While set, the stages work on sense, and current still holds the failed command that waits for
  // its sense data.
  bool senseRunning = false;
  uint64_t startedUs = 0, nextMediumPollUs = 0;
  // Set while the medium's state is being determined. It holds back jobs, and makes the next
  // successful TEST UNIT READY read the capacity even if a medium was already present.
  bool probing = false;
  std::deque<std::shared_ptr<hostDiskJob>> jobs;
  std::shared_ptr<hostDiskJob> job;  // the one being worked on

  void poll(usbHost& h, uint64_t nowUs) override;
  // Jobs still queued and the one in progress are finished as failed here, because no later poll
  // would do it and whoever waits on their condition variable would stay blocked.
  void release(usbHost&) override {
    for (auto& j : jobs) finishJob(j, false, "the device went away");
    if (job) finishJob(job, false, "the device went away");
    jobs.clear();
    job.reset();
  }

  void error(usbHost& h, const std::string& what) { hostError(h, where + what); }
  void finishJob(const std::shared_ptr<hostDiskJob>& j, bool ok, std::string why) {
    // The result is written under the job's lock together with finished, so a waiter that wakes
    // and sees finished also sees ok and error.
    std::lock_guard<std::mutex> g(j->lock);
    j->finished = true;
    j->ok = ok;
    j->error = std::move(why);
    j->done.notify_all();
  }

  // ---- the transport ---------------------------------------------------------
  bool clearHalt(usbHost& h, uint8_t ep) {
    ctrlResult r = hostControl(h, usbSetup{RT_ENDPOINT_OUT, REQ_CLEAR_FEATURE, FEATURE_ENDPOINT_HALT, ep, 0}, {}, {},
                               where + "CLEAR_FEATURE(ENDPOINT_HALT, " + hex2(ep) + ")");
    if (r.status != ctrlStatus::OK) error(h, r.error);
    return r.status == ctrlStatus::OK;
  }
  // Reset recovery (BOT 5.3.4): class reset, then clear both bulk halts.
  void resetRecovery(usbHost& h) {
    // The order matters: the class reset makes the device ready for a new CBW but leaves the
    // endpoint halts alone, so both are cleared after it. A failing step is logged and the
    // remaining ones are still tried.
    info.resetRecoveries++;
    ctrlResult r = hostControl(h, usbSetup{RT_CLASS_INTERFACE_OUT, BOT_REQ_RESET, 0, number, 0}, {}, {},
                               where + "Bulk-Only Mass Storage Reset");
    if (r.status != ctrlStatus::OK) error(h, r.error);
    clearHalt(h, epIn);
    clearHalt(h, epOut);
  }

  // With first set the command goes ahead of those already waiting. Retries use this, so a
  // repeated INQUIRY still runs before the TEST UNIT READY queued behind it.
  void submit(botCommand c, doneFn done, bool first = false) {
    if (first)
      queue.push_front(queued{std::move(c), std::move(done)});
    else
      queue.push_back(queued{std::move(c), std::move(done)});
  }

  // Ends the command in flight (or its REQUEST SENSE) and hands it on.
  void complete(usbHost& h, bool transportFailed) {
    // The result belongs to the REQUEST SENSE while one is running, otherwise to the queued
    // command.
    botCommand& c = senseRunning ? sense : current.cmd;
    c.transportFailed = transportFailed;
    stage = phase::IDLE;
    if (senseRunning) {
      senseRunning = false;
      botCommand& orig = current.cmd;
      // If the sense data could not be fetched, the original command keeps sense key 0 and its own
      // failed status, and its handler still runs.
      if (!sense.transportFailed && sense.status == BOT_CSW_PASSED) readSense(h, orig, sense.data);
      finishCommand(h);
      return;
    }
    // A transport failure skips this: there is no valid CSW to explain, and the handler learns of
    // it through transportFailed.
    if (!transportFailed && c.status == BOT_CSW_FAILED) {
      info.failedCommands++;
      // The sense data of a failed command is read before anything else.
      sense = botCommand{};
      sense.cdb = {SCSI_REQUEST_SENSE, 0, 0, 0, REQUEST_SENSE_LENGTH, 0};
      sense.length = REQUEST_SENSE_LENGTH;
      senseRunning = true;
      // The failed command stays in current and its handler is not called yet; that happens when
      // the REQUEST SENSE itself comes through complete().
      begin(h, sense);
      return;
    }
    finishCommand(h);
  }
  void finishCommand(usbHost& h) {
    // The command is moved out before its handler runs, so current is already empty while the
    // handler queues more work, and the command lives until the handler returns.
    queued q = std::move(current);
    current = queued{};
    // A lambda cannot name itself, so the job handlers pass this copy to retryOnAttention() when
    // their command has to be sent again.
    activeDone = q.done;
    if (q.done) q.done(h, q.cmd);
  }

  void readSense(usbHost& h, botCommand& c, const std::vector<uint8_t>& d) {
    // The mask ignores bit 7 and bit 0, so 0x70, 0x71 and 0xF0 are all accepted. Fourteen bytes
    // are needed because the last one read is d[13].
    if (d.size() < 14 || (d[0] & 0x7E) != 0x70) {
      error(h, "REQUEST SENSE: " + std::to_string(d.size()) + " bytes with response code " +
                   hex2(d.empty() ? 0 : d[0]) + " (fixed format 0x70/0x71 of at least 14 bytes expected)");
      return;
    }
    // Byte 7 counts what follows it: 6 + 8 = 14 just reaches the qualifier in d[13]. A smaller
    // value is logged, but the fields are still taken since the bytes did arrive.
    if (size_t{d[7]} + 8 < 14) error(h, "REQUEST SENSE: additional length " + std::to_string(d[7]) + " is below 6");
    c.senseKey = d[2] & 0x0F;
    c.asc = d[12];
    c.ascq = d[13];
    info.senseKey = c.senseKey;
    info.asc = c.asc;
    info.ascq = c.ascq;
  }

  // Resets the per-command transport state without talking to the device; the CBW goes out at the
  // next step(). A REQUEST SENSE also passes through here, so it counts in info.commands.
  void begin(usbHost& h, botCommand& c) {
    c.data.clear();
    moved = 0;
    cswStallSeen = false;
    startedUs = hostNow(h);
    stage = phase::CBW;
    info.commands++;
  }

  // Builds the 31-byte wrapper: little-endian signature, tag and length, then flags, LUN and CDB
  // length, then the CDB from byte 15. Bytes the CDB does not fill stay zero, as with a 6-byte CDB
  // in its 16-byte field.
  std::vector<uint8_t> cbw(const botCommand& c) const {
    std::vector<uint8_t> w(BOT_CBW_LENGTH, 0);
    storeLe32(&w[0], BOT_CBW_SIGNATURE);
    storeLe32(&w[4], tag);
    storeLe32(&w[8], c.length);
    w[12] = c.dataIn ? BOT_CBW_FLAG_IN : 0;
    w[13] = 0;  // LUN
    w[14] = static_cast<uint8_t>(c.cdb.size());
    std::copy(c.cdb.begin(), c.cdb.end(), w.begin() + 15);
    return w;
  }

  // Moves the command in flight on as far as the device lets it; false when
  // the device NAKed (try again at the next poll).
  bool step(usbHost& h) {
    const usbDevicePort_t* dev = hostDevice(h);
    botCommand& c = senseRunning ? sense : current.cmd;
    // Without a device there is nothing to reset, so the command simply ends as a transport
    // failure.
    if (!dev) {
      complete(h, true);
      return true;
    }
    switch (stage) {
      case phase::IDLE: return true;
      case phase::CBW: {
        // Each new CBW gets a fresh tag, so a CSW left over from an earlier command can be told
        // apart.
        ++tag;
        const std::vector<uint8_t> w = cbw(c);
        const usbHandshake_t hs = dev->out(dev->device, h.address, epOut & 0x0F, w);
        if (hs == usbHandshake_t::NAK) {
          // The device did not take this CBW, so its number is given back and the next attempt
          // uses it again.
          --tag;
          return false;
        }
        if (hs != usbHandshake_t::ACK) {
          error(h, c.name() + ": CBW answered " + (hs == usbHandshake_t::STALL ? "STALL" : "nothing"));
          resetRecovery(h);
          complete(h, true);
          return true;
        }
        // TEST UNIT READY with length 0 goes straight to the CSW, INQUIRY with 36 bytes to
        // DATA_IN, and WRITE(10) to DATA_OUT.
        stage = c.length == 0 ? phase::CSW : c.dataIn ? phase::DATA_IN : phase::DATA_OUT;
        return true;
      }
      case phase::DATA_IN: {
        std::vector<uint8_t> buf(packetIn);
        const usbInResult_t r = dev->in(dev->device, h.address, epIn & 0x0F, buf);
        if (r.handshake == usbHandshake_t::NAK) return false;
        if (r.handshake == usbHandshake_t::STALL) {
          // The device ended the data stage early (BOT 6.7.2): clear, then the CSW.
          clearHalt(h, epIn);
          stage = phase::CSW;
          return true;
        }
        if (r.handshake != usbHandshake_t::ACK) return transportError(h, c, "no answer in the data stage");
        // Must come before the copy below, which would otherwise read past the end of buf.
        if (r.length > packetIn)
          return transportError(h, c, "data packet of " + std::to_string(r.length) + " bytes exceeds wMaxPacketSize " +
                                          std::to_string(packetIn));
        // Keeps c.data within the length announced in the CBW, which the handlers rely on.
        if (moved + r.length > c.length)
          return transportError(h, c, "device sent " + std::to_string(moved + r.length) +
                                          " bytes, more than dCBWDataTransferLength " + std::to_string(c.length));
        c.data.insert(c.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.length));
        moved += r.length;
        // A short packet ends the data early: asked for 192 bytes with 64-byte packets, a device
        // with 12 sends one packet of 12 and the CSW is next. A full 512 bytes ends after the
        // eighth packet because moved reaches the length.
        if (r.length < packetIn || moved == c.length) stage = phase::CSW;
        return true;
      }
      case phase::DATA_OUT: {
        // The last packet may be shorter: 100 bytes with 64-byte packets go out as 64 and 36. If
        // c.out holds less than the announced length, the rest is sent as zeros.
        const size_t n = std::min<size_t>(packetOut, c.length - moved);
        std::vector<uint8_t> chunk(n, 0);
        if (moved < c.out.size())
          std::copy_n(c.out.begin() + static_cast<std::ptrdiff_t>(moved), std::min(n, c.out.size() - moved),
                      chunk.begin());
        const usbHandshake_t hs = dev->out(dev->device, h.address, epOut & 0x0F, chunk);
        if (hs == usbHandshake_t::NAK) return false;
        if (hs == usbHandshake_t::STALL) {
          clearHalt(h, epOut);
          stage = phase::CSW;
          return true;
        }
        if (hs != usbHandshake_t::ACK) return transportError(h, c, "no answer in the data stage");
        // Advances only after an ACK, so a packet that was NAKed is built again from the same
        // position at the next poll.
        moved += n;
        if (moved == c.length) stage = phase::CSW;
        return true;
      }
      case phase::CSW: {
        std::vector<uint8_t> buf(packetIn);
        const usbInResult_t r = dev->in(dev->device, h.address, epIn & 0x0F, buf);
        if (r.handshake == usbHandshake_t::NAK) return false;
        if (r.handshake == usbHandshake_t::STALL) {
          // One stall of the status stage is allowed: clear it and read again.
          clearHalt(h, epIn);
          // The flag is cleared per command in begin(), so this is a second stall of the same
          // status stage, and recovery replaces another try.
          if (cswStallSeen) {
            error(h, c.name() + ": CSW stalled twice");
            resetRecovery(h);
            complete(h, true);
            return true;
          }
          cswStallSeen = true;
          return true;
        }
        if (r.handshake != usbHandshake_t::ACK) return transportError(h, c, "no answer to the CSW's IN");
        // The span is limited to the buffer, whatever length the device side reports.
        return checkCsw(h, c, std::span<const uint8_t>(buf.data(), std::min<size_t>(r.length, buf.size())));
      }
      case phase::SENSE: return true;
    }
    return true;
  }

  // Ends the command after a violation: logs it, resets the transport, then completes it as
  // failed. The name must be logged first, because complete() moves the command away and runs its
  // handler. It returns true so that step() reports progress and the next command can start.
  bool transportError(usbHost& h, botCommand& c, const std::string& what) {
    error(h, c.name() + ": " + what);
    resetRecovery(h);
    complete(h, true);
    return true;
  }

  // A CSW is valid when it is 13 bytes with the signature and our tag, and
  // meaningful when its status is 0..2 and the residue is within the length.
  bool checkCsw(usbHost& h, botCommand& c, std::span<const uint8_t> w) {
    if (w.size() != BOT_CSW_LENGTH)
      return transportError(h, c, "CSW of " + std::to_string(w.size()) + " bytes (13 expected)");
    // The length check above makes these fixed offsets readable.
    const uint32_t signature = loadLe32(&w[0]), cswTag = loadLe32(&w[4]);
    if (signature != BOT_CSW_SIGNATURE) {
      char b[64];
      std::snprintf(b, sizeof b, "CSW signature 0x%08x (0x%08x expected)", signature, BOT_CSW_SIGNATURE);
      return transportError(h, c, b);
    }
    if (cswTag != tag)
      return transportError(h, c, "CSW tag " + std::to_string(cswTag) + " does not match the CBW's " +
                                      std::to_string(tag));
    c.status = w[12];
    c.residue = loadLe32(&w[8]);
    if (c.status > BOT_CSW_PHASE_ERROR) return transportError(h, c, "CSW status " + std::to_string(c.status));
    // A phase error means the two sides disagree about the transfer, so it needs reset recovery,
    // unlike BOT_CSW_FAILED, which leads to a REQUEST SENSE.
    if (c.status == BOT_CSW_PHASE_ERROR) {
      info.phaseErrors++;
      return transportError(h, c, "phase error");
    }
    // Residue errors are logged without failing the command. A passed read must account for its
    // full length: of 36 bytes, 20 moved with residue 16 is right, 20 with residue 0 is an error.
    // With 192 bytes moved and residue 180, the data is cut to the 12 that count, before the
    // handler sees it.
    if (c.residue > c.length)
      error(h, c.name() + ": CSW residue " + std::to_string(c.residue) + " exceeds dCBWDataTransferLength " +
                   std::to_string(c.length));
    else if (c.dataIn && c.status == BOT_CSW_PASSED && moved + c.residue < c.length)
      error(h, c.name() + ": " + std::to_string(moved) + " of " + std::to_string(c.length) + " bytes moved, residue " +
                   std::to_string(c.residue));
    // A device may pad its data to the host's length; the residue says how
    // much of it is not meaningful (BOT 6.7.2).
    if (c.dataIn && c.residue <= c.length && c.data.size() > c.length - c.residue) c.data.resize(c.length - c.residue);
    complete(h, false);
    return true;
  }

  // ---- SCSI ------------------------------------------------------------------
  static botCommand command(std::vector<uint8_t> cdb, uint32_t length, bool in) {
    botCommand c;
    c.cdb = std::move(cdb);
    c.length = length;
    c.dataIn = in;
    return c;
  }
  // Unit attention: the medium changed; the command is sent again.
  bool retryOnAttention(botCommand& c, const doneFn& again) {
    if (c.transportFailed || c.status != BOT_CSW_FAILED || c.senseKey != SENSE_UNIT_ATTENTION ||
        c.attentionRetries >= MAX_ATTENTION_RETRIES)
      return false;
    // A new command is built so that no data, status or sense of the failed attempt carries over;
    // just the data to send and the retry count are passed on.
    botCommand retry = command(c.cdb, c.length, c.dataIn);
    retry.out = c.out;
    retry.attentionRetries = c.attentionRetries + 1;
    submit(std::move(retry), again, true);
    return true;
  }
  static bool passed(const botCommand& c) { return !c.transportFailed && c.status == BOT_CSW_PASSED; }

  // Only queues the first two commands; later polls send them. TEST UNIT READY is queued even
  // though INQUIRY may fail, since its handler is what clears probing and lets jobs start.
  void probe(usbHost& h) {
    probing = true;
    submit(command({SCSI_INQUIRY, 0, 0, 0, INQUIRY_LENGTH, 0}, INQUIRY_LENGTH, true),
           [this](usbHost& hh, botCommand& c) { onInquiry(hh, c); });
    testUnitReady(h);
  }
  void testUnitReady(usbHost&) {
    doneFn done = [this](usbHost& hh, botCommand& c) { onTestUnitReady(hh, c); };
    submit(command({SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0, false), done);
  }
  void onInquiry(usbHost& h, botCommand& c) {
    if (retryOnAttention(c, [this](usbHost& hh, botCommand& cc) { onInquiry(hh, cc); })) return;
    if (!passed(c)) return error(h, "INQUIRY failed");
    const auto& d = c.data;
    // The fields below are read at fixed offsets up to byte 35, so a shorter reply is dropped
    // whole.
    if (d.size() < 36) return error(h, "INQUIRY: " + std::to_string(d.size()) + " bytes (36 expected)");
    // Byte 4 counts the bytes after itself: 31 + 5 = 36. A wrong value is logged, as are the other
    // oddities below, and the identification is still stored.
    if (size_t{d[4]} + 5 < 36) error(h, "INQUIRY: additional length " + std::to_string(d[4]) + " is below 31");
    // The low five bits hold the device type (0x00 disk, 0x05 CD/DVD), the upper three the
    // peripheral qualifier.
    info.deviceType = d[0] & 0x1F;
    if ((d[0] >> 5) != 0) error(h, "INQUIRY: peripheral qualifier " + std::to_string(d[0] >> 5) + " (0 expected)");
    if (info.deviceType != 0x00 && info.deviceType != 0x05)
      error(h, "INQUIRY: peripheral device type " + hex2(info.deviceType) + " is neither a disk nor a CD/DVD");
    for (size_t i = 8; i < 36; ++i)
      if (d[i] < 0x20 || d[i] > 0x7E) {
        error(h, "INQUIRY: identification byte " + std::to_string(i) + " is not printable ASCII");
        // One bad byte is enough to report; a blank or binary field would otherwise log up to 28
        // errors.
        break;
      }
    info.vendor = printable(d, 8, 8);
    info.product = printable(d, 16, 16);
    info.revision = printable(d, 32, 4);
  }
  void onTestUnitReady(usbHost& h, botCommand& c) {
    if (retryOnAttention(c, [this](usbHost& hh, botCommand& cc) { onTestUnitReady(hh, cc); })) {
      // With present false, jobs that need a medium cannot use the old capacity, and probing keeps
      // them waiting until the repeated command is answered.
      info.present = false;  // a changed medium is read again
      probing = true;
      return;
    }
    if (!passed(c)) {
      info.present = false;
      probing = false;
      // NOT_READY is the normal answer of a drive without a medium, so it is not an error; it
      // would otherwise be logged at every medium poll.
      if (!c.transportFailed && c.senseKey != SENSE_NOT_READY)
        error(h, "TEST UNIT READY failed with sense key " + hex2(c.senseKey));
      return;
    }
    // The periodic check found the same medium still there, so the capacity is not read again each
    // second.
    if (info.present && !probing) return;
    probing = false;
    submit(command({SCSI_READ_CAPACITY10, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true),
           [this](usbHost& hh, botCommand& cc) { onCapacity(hh, cc); });
  }
  void onCapacity(usbHost& h, botCommand& c) {
    if (retryOnAttention(c, [this](usbHost& hh, botCommand& cc) { onCapacity(hh, cc); })) return;
    if (!passed(c)) return;
    if (c.data.size() != 8) return error(h, "READ CAPACITY: " + std::to_string(c.data.size()) + " bytes (8 expected)");
    // The device reports the address of the last block, not a count: last 2879 with size 512 means
    // 2880 blocks, or 1474560 bytes.
    const uint32_t last = loadBe32(&c.data[0]), size = loadBe32(&c.data[4]);
    if (size != 512 && size != 2048) error(h, "READ CAPACITY: block size " + std::to_string(size));
    // With last at 0xFFFFFFFF, last + 1 would wrap to 0 blocks; a block size of 0 would make the
    // length calculations meaningless.
    if (size == 0 || last == 0xFFFFFFFF) return error(h, "READ CAPACITY: unusable capacity");
    info.blocks = last + 1;
    info.blockSize = size;
    // Set after blocks and blockSize, and jobs test it before using either. The two commands
    // queued below run before a waiting job, since poll() starts one only when the queue is empty.
    info.present = true;
    submit(command({SCSI_MODE_SENSE6, 0, MODE_PAGE_ALL, 0, MODE_SENSE_LENGTH, 0}, MODE_SENSE_LENGTH, true),
           [this](usbHost& hh, botCommand& cc) { onModeSense(hh, cc); });
    // An operating system reads the partition table or boot sector next.
    submit(command({SCSI_READ10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, size, true),
           [this](usbHost& hh, botCommand& cc) {
             if (passed(cc)) info.blocksRead++;
             else error(hh, "READ(10) of block 0 failed");
           });
  }
  void onModeSense(usbHost& h, botCommand& c) {
    if (!passed(c)) return;  // optional for a host
    const auto& d = c.data;
    if (d.size() < 4) return error(h, "MODE SENSE(6): " + std::to_string(d.size()) + " bytes (at least 4 expected)");
    // Byte 0 does not count itself. A total above what came is accepted when the reply filled all
    // 192 bytes asked for, because it was then simply cut off.
    const size_t total = size_t{d[0]} + 1;
    if (total != d.size() && !(total > d.size() && d.size() == MODE_SENSE_LENGTH))
      error(h, "MODE SENSE(6): mode data length " + std::to_string(d[0]) + " but " + std::to_string(d.size()) +
                   " bytes came");
    // Bit 7 of the device-specific byte is the write-protect flag.
    info.writeProtected = (d[2] & 0x80) != 0;
    const size_t bdl = d[3];
    if (bdl != 0 && bdl != 8) error(h, "MODE SENSE(6): block descriptor length " + std::to_string(bdl));
    if (bdl == 8 && d.size() >= 12) {
      // The block length is a 24-bit big-endian number in the last three bytes of the 8-byte
      // descriptor that starts at byte 4.
      const uint32_t size = uint32_t{d[9]} << 16 | uint32_t{d[10]} << 8 | d[11];
      if (info.blockSize && size != info.blockSize)
        error(h, "MODE SENSE(6): block descriptor gives block size " + std::to_string(size) + ", READ CAPACITY " +
                     std::to_string(info.blockSize));
    }
    // Walk the pages: each must fit in what came.
    const size_t end = std::min(total, d.size());
    // Pages start after the 4-byte header and the descriptor. With bdl 8 the first is at 12; if
    // its length byte is 10 it takes 12 bytes and the next starts at 24.
    size_t at = 4 + bdl;
    while (at + 2 <= end) {
      const size_t len = size_t{d[at + 1]} + 2;
      if (at + len > end) {
        error(h, "MODE SENSE(6): page " + hex2(d[at] & 0x3F) + " of " + std::to_string(len) + " bytes overruns the data");
        break;
      }
      at += len;
    }
  }

  // ---- jobs from the control tool ---------------------------------------------
  void startJob(usbHost& h) {
    job = std::move(jobs.front());
    jobs.pop_front();
    hostDiskJob& j = *job;
    using k = hostDiskJob::kind;
    // These need no medium and move no data, so they skip the capacity checks below. For EJECT,
    // 0x02 in byte 4 sets the load/eject bit with the start bit clear.
    if (j.what == k::PREVENT_REMOVAL || j.what == k::ALLOW_REMOVAL || j.what == k::EJECT) {
      std::vector<uint8_t> cdb = j.what == k::EJECT
                                     ? std::vector<uint8_t>{SCSI_START_STOP, 0, 0, 0, 0x02, 0}
                                     : std::vector<uint8_t>{SCSI_PREVENT_ALLOW, 0, 0, 0,
                                                            uint8_t(j.what == k::PREVENT_REMOVAL ? 1 : 0), 0};
      doneFn done = [this](usbHost&, botCommand& c) {
        if (retryOnAttention(c, activeDone)) return;
        endJob(passed(c), c);
      };
      submit(command(std::move(cdb), 0, false), done);
      return;
    }
    if (!info.present || info.blockSize == 0) return endJob(false, "no medium");
    // The sum is formed in 64 bits; in 32 bits an lba of 0xFFFFFFFF with count 2 would wrap to 1
    // and pass. The check also guarantees that the addresses in nextChunk() stay on the medium.
    if (j.count == 0 || uint64_t{j.lba} + j.count > info.blocks)
      return endJob(false, "blocks " + std::to_string(j.lba) + "+" + std::to_string(j.count) + " are outside the " +
                               std::to_string(info.blocks) + " blocks of the medium");
    // Three blocks of 512 need exactly 1536 bytes; nextChunk() cuts its pieces out of data without
    // checking again.
    if (j.what == k::WRITE && j.data.size() != uint64_t{j.count} * info.blockSize)
      return endJob(false, "write data is not count blocks");
    // The chunks are appended as they arrive, so the buffer must start empty.
    if (j.what == k::READ) j.data.clear();
    nextChunk(h, 0);
  }
  // Queues one READ(10) or WRITE(10) for the blocks from done onwards; its handler calls this
  // again until the count is reached. A job of 150 blocks runs as 64, 64 and 22, with done at 0,
  // 64 and 128.
  void nextChunk(usbHost&, uint32_t done) {
    hostDiskJob& j = *job;
    const uint32_t n = std::min(MAX_BLOCKS_PER_COMMAND, j.count - done);
    const uint32_t lba = j.lba + done;
    const bool write = j.what == hostDiskJob::kind::WRITE;
    std::vector<uint8_t> cdb(10, 0);
    cdb[0] = write ? SCSI_WRITE10 : SCSI_READ10;
    // SCSI fields are big-endian, unlike those of the CBW: the address fills bytes 2 to 5 and the
    // block count bytes 7 and 8.
    storeBe32(&cdb[2], lba);
    cdb[7] = static_cast<uint8_t>(n >> 8);
    cdb[8] = static_cast<uint8_t>(n);
    botCommand c = command(std::move(cdb), n * info.blockSize, !write);
    if (write)
      c.out.assign(j.data.begin() + static_cast<std::ptrdiff_t>(uint64_t{done} * info.blockSize),
                   j.data.begin() + static_cast<std::ptrdiff_t>(uint64_t{done + n} * info.blockSize));
    // done and n are captured by value, so a retry after a unit attention covers the same blocks
    // again.
    doneFn handler = [this, done, n, write](usbHost& hh, botCommand& cc) {
      if (retryOnAttention(cc, activeDone)) return;
      // The first chunk that fails ends the whole job; blocks moved by earlier chunks are not
      // undone.
      if (!passed(cc)) return endJob(false, cc);
      // A command can pass with fewer bytes than asked, through a short packet or a residue;
      // appending them would shift the blocks that follow.
      if (!write && cc.data.size() != size_t{n} * info.blockSize)
        return endJob(false, "READ(10) gave " + std::to_string(cc.data.size()) + " bytes");
      if (write)
        info.blocksWritten += n;
      else {
        info.blocksRead += n;
        job->data.insert(job->data.end(), cc.data.begin(), cc.data.end());
      }
      if (done + n == job->count) return endJob(true, "");
      nextChunk(hh, done + n);
    };
    submit(std::move(c), handler);
  }
  // Turns a command's result into the job's error text. The sense values are meaningful only when
  // the transport worked, so that case is told apart first.
  void endJob(bool ok, const botCommand& c) {
    if (ok) return endJob(true, "");
    if (c.transportFailed) return endJob(false, c.name() + ": transport failure");
    char b[96];
    std::snprintf(b, sizeof b, "%s failed: sense %02x/%02x/%02x", c.name().c_str(), c.senseKey, c.asc, c.ascq);
    endJob(false, b);
  }
  void endJob(bool ok, const std::string& why) {
    if (job) finishJob(job, ok, why);
    // Clearing job is what lets poll() start the next one.
    job.reset();
  }
};

void mscInterface::poll(usbHost& h, uint64_t nowUs) {
  unsigned packets = 0;
  for (;;) {
    if (stage == phase::IDLE) {
      if (queue.empty()) {
        // Jobs wait until the queue is empty, so probing and the commands it leads to finish
        // first.
        if (!job && !jobs.empty() && !probing) startJob(h);
        if (queue.empty() && nowUs >= nextMediumPollUs) {
          // Media polling, as an operating system does for removable disks.
          nextMediumPollUs = nowUs + MEDIUM_POLL_US;
          testUnitReady(h);
        }
        // startJob() may have ended its job without queueing a command, so the queue is checked
        // once more.
        if (queue.empty()) return;
      }
      current = std::move(queue.front());
      queue.pop_front();
      begin(h, current.cmd);
    }
    // The command may have begun after `nowUs` was read (the clock moves
    // while the host talks to the device): measure against the clock now.
    const uint64_t now = hostNow(h);
    // The first comparison keeps the unsigned subtraction from wrapping to a huge value if the
    // clock reads earlier than startedUs.
    if (now > startedUs && now - startedUs > COMMAND_TIMEOUT_US) {
      botCommand& c = senseRunning ? sense : current.cmd;
      error(h, c.name() + ": no CSW within " + std::to_string(COMMAND_TIMEOUT_US / 1000000) + " s");
      resetRecovery(h);
      // If a REQUEST SENSE timed out, this ends it and then hands the original failed command to
      // its handler.
      complete(h, true);
      continue;
    }
    if (!step(h)) return;  // NAK: the device is busy
    // The stage is kept in the members, so the next poll continues in the middle of the transfer.
    if (++packets >= MAX_PACKETS_PER_POLL) return;
  }
}
}  // namespace

// Checks the interface, picks its endpoints and queues the first commands. It returns null, with
// the reason logged, when the interface cannot be driven.
std::unique_ptr<usbBoundInterface> msBind(usbHost& h, const cfgInterface& i, usbEnumInterface& shown) {
  auto ms = std::make_unique<mscInterface>();
  ms->number = i.number;
  ms->where = "interface " + std::to_string(i.number) + " mass storage: ";
  if (i.subclass != MSC_SUBCLASS_SCSI || i.protocol != MSC_PROTOCOL_BOT) {
    hostError(h, ms->where + "subclass " + hex2(i.subclass) + " protocol " + hex2(i.protocol) +
                     " (only SCSI 0x06 over bulk-only 0x50 is driven)");
    return nullptr;
  }
  for (const cfgEndpoint& ep : i.endpoints) {
    // The low two bits of the attributes give the transfer type, and 2 is bulk. Bit 7 of the
    // address means IN; the first endpoint of each direction is used and further ones are ignored.
    if ((ep.attributes & 3) != 2) continue;
    if (ep.address & 0x80) {
      if (!ms->epIn) ms->epIn = ep.address, ms->packetIn = ep.maxPacket & 0x7FF;
    } else if (!ms->epOut) {
      ms->epOut = ep.address, ms->packetOut = ep.maxPacket & 0x7FF;
    }
  }
  if (!ms->epIn || !ms->epOut || !ms->packetIn || !ms->packetOut) {
    hostError(h, ms->where + "needs one bulk IN and one bulk OUT endpoint");
    return nullptr;
  }
  // Get Max LUN: one byte; a STALL means a single LUN (BOT 3.2).
  uint8_t maxLun = 0;
  // The answer is checked but not used: commands go to LUN 0, and a bad or missing reply is logged
  // without refusing the device.
  ctrlResult r = hostControl(h, usbSetup{0xA1, BOT_REQ_GET_MAX_LUN, 0, i.number, 1}, std::span(&maxLun, 1), {},
                             ms->where + "Get Max LUN");
  if (r.status == ctrlStatus::OK && r.length != 1)
    hostError(h, ms->where + "Get Max LUN gave " + std::to_string(r.length) + " bytes (1 expected)");
  else if (r.status == ctrlStatus::OK && maxLun > 15)
    hostError(h, ms->where + "Get Max LUN gave " + std::to_string(maxLun) + " (at most 15)");
  else if (r.status != ctrlStatus::OK && r.status != ctrlStatus::STALL)
    hostError(h, r.error);
  ms->info.bound = true;
  ms->probe(h);
  // probe() has already queued a TEST UNIT READY, so the periodic one starts an interval later.
  ms->nextMediumPollUs = hostNow(h) + MEDIUM_POLL_US;
  shown.driver = "mass-storage";
  return ms;
}

namespace {
// Returns the first mass-storage interface bound to the host, so with several the others are not
// reachable from the functions below.
mscInterface* findMsc(usbHost& h) {
  for (auto& b : h.bound)
    if (auto* m = dynamic_cast<mscInterface*>(b.get())) return m;
  return nullptr;
}
}  // namespace

// Only queues the job; the work happens in later polls and finishJob() reports the end. On false
// the job was not taken and will not be marked finished, so the caller must not wait for it.
bool hostDiskSubmit(usbHost* host, std::shared_ptr<hostDiskJob> job) {
  std::lock_guard<std::mutex> g(host->lock);
  mscInterface* m = findMsc(*host);
  if (!m) return false;
  m->jobs.push_back(std::move(job));
  return true;
}

// Returns a copy made under the host's lock, so the caller can read it without holding the lock;
// with no driver bound it is a default hostDiskInfo.
hostDiskInfo hostDiskState(usbHost* host) {
  std::lock_guard<std::mutex> g(host->lock);
  mscInterface* m = findMsc(*host);
  return m ? m->info : hostDiskInfo{};
}
