// The SCSI commands of the mass-storage function: a table from operation
// code to handler. Commands that touch the image hand one request to the
// disk back end and finish in its completion (in the serving process);
// all others finish at once, in the controller interrupt.
#include <cstdio>
#include <cstring>

#include "msc_priv.h"
#include "scsi_tables.h"

namespace usbemu {

namespace {
// Sense triples.
enum : uint8_t { KEY_NOT_READY = 0x02, KEY_HARDWARE_ERROR = 0x04, KEY_ILLEGAL_REQUEST = 0x05, KEY_MISCOMPARE = 0x0E };
enum : uint8_t { ASC_NOT_READY = 0x04, ASC_INVALID_OPCODE = 0x20, ASC_LBA_OUT_OF_RANGE = 0x21,
                 ASC_INVALID_FIELD = 0x24, ASC_WRITE_PROTECTED = 0x27 };
constexpr uint8_t ASCQ_MANUAL_INTERVENTION = 0x03;

// True while a handler runs: a completion that arrives at once (a request
// refused by the back end) leaves the finishing to the transport.
bool processing;

fddState_t& st() { return fddState; }
const uint8_t* cb() { return fddState.cbw.cb; }
uint8_t* reply() { return fddState.buffer; }

void failNotReady() { fddFail(KEY_NOT_READY, ASC_NOT_READY, ASCQ_MANUAL_INTERVENTION); }
void failInvalidField() { fddFail(KEY_ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0); }

// Sends min(length, allocation) bytes of the reply buffer and passes.
void replyWith(uint32_t length, uint32_t allocation) {
  const uint32_t n = length < allocation ? length : allocation;
  if (!fddPhaseCheck(n, true)) return;
  fddSendData(reply(), n);
  fddSucceed();
}

void passWithoutData() {
  if (fddPhaseCheck(0, true)) fddSucceed();
}

// ---- block commands ----
struct blockRange_t {
  uint64_t lba;
  uint64_t count;
};

blockRange_t decodeRange() {
  const uint8_t* c = cb();
  switch (c[0]) {
    case 0x08:
    case 0x0A: return {static_cast<uint64_t>(c[1] & 0x1F) << 16 | c[2] << 8 | c[3], c[4]};
    case 0xA8:
    case 0xAA: return {get_unaligned_be32(c + 2), get_unaligned_be32(c + 6)};
    case 0x88:
    case 0x8A: return {get_unaligned_be64(c + 2), get_unaligned_be32(c + 10)};
    default: return {get_unaligned_be32(c + 2), get_unaligned_be16(c + 7)};  // the (10) forms
  }
}

bool insideMedium(const blockRange_t& r) { return r.lba < curDisk->numBlocks && r.count <= curDisk->numBlocks - r.lba; }

void backEndFailed() {
  // The disk went away under the command: the medium is not there any more.
  if (!diskHostMayUse()) return failNotReady();
  fddFail(KEY_HARDWARE_ERROR, 0, 0);
}

void completeCommand() {
  if (!processing) fddFinishRequest();
}

// A completion for a command the transport has since reset is dropped.
bool stale() { return st().requestGeneration != st().generation; }

void readDone(usbemuDiskRequest_t* r) {
  if (stale()) return;
  if (r->status) {
    backEndFailed();
  } else {
    fddSendData(r->data, st().requestLength);
    fddSucceed();
  }
  completeCommand();
}

void writeDone(usbemuDiskRequest_t* r) {
  if (stale()) return;
  if (r->status)
    backEndFailed();
  else
    fddSucceed();
  completeCommand();
}

void verifyDone(usbemuDiskRequest_t* r) {
  if (stale()) return;
  if (r->status)
    backEndFailed();
  else if (memcmp(r->data, st().buffer, st().requestLength) != 0)
    fddFail(KEY_MISCOMPARE, 0, 0);
  else
    fddSucceed();
  completeCommand();
}

// The back end's record is still held for an earlier command (one the host
// has since reset): another request cannot go now.
bool requestBusy() {
  if (!st().rwRequest.busy) return false;
  fddFail(KEY_HARDWARE_ERROR, 0, 0);
  return true;
}

void issue(uint32_t operation, const blockRange_t& range, uint32_t length, void (*done)(usbemuDiskRequest_t*)) {
  usbemuDiskRequest_t& r = st().rwRequest;
  r.operation = operation;
  r.start = static_cast<uint32_t>(range.lba);
  r.count = static_cast<uint32_t>(range.count);
  r.status = 0;
  r.done = done;
  st().requestGeneration = st().generation;
  st().requestLength = length;
  diskDoit(&r);
}

void scsiRead() {
  if (!diskHostMayUse()) return failNotReady();
  const blockRange_t range = decodeRange();
  if (range.count == 0) return passWithoutData();
  const uint64_t bytes = range.count * curDisk->blockSize;
  if (bytes > MSC_DATA_MAX) return failNotReady();
  if (!insideMedium(range)) return fddFail(KEY_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE, 0);
  if (!fddPhaseCheck(static_cast<uint32_t>(bytes), true) || requestBusy()) return;
  issue(DISK_OP_READ, range, static_cast<uint32_t>(bytes), readDone);
}

void scsiWrite() {
  if (!diskHostMayUse()) return failNotReady();
  if (!curDisk->writable) return fddFail(KEY_ILLEGAL_REQUEST, ASC_WRITE_PROTECTED, 0);
  const blockRange_t range = decodeRange();
  if (range.count == 0) {
    if (fddPhaseCheck(0, false)) fddSucceed();
    return;
  }
  const uint64_t bytes = range.count * curDisk->blockSize;
  if (bytes > MSC_DATA_MAX) return fddFail(KEY_ILLEGAL_REQUEST, ASC_WRITE_PROTECTED, 0);
  if (!insideMedium(range)) return fddFail(KEY_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE, 0);
  if (!fddPhaseCheck(static_cast<uint32_t>(bytes), false) || requestBusy()) return;
  // The phase check bounds the data by the host's length, and the transport
  // took min(host length, MSC_DATA_MAX) bytes.
  memcpy(st().rwRequest.data, st().buffer, static_cast<size_t>(bytes));
  issue(DISK_OP_WRITE, range, static_cast<uint32_t>(bytes), writeDone);
}

void scsiVerify() {
  if (!diskHostMayUse()) return failNotReady();
  if (!curDisk->writable) return fddFail(KEY_ILLEGAL_REQUEST, ASC_WRITE_PROTECTED, 0);
  const bool byteCheck = cb()[1] & 0x02;
  const blockRange_t range = decodeRange();
  if (!byteCheck || range.count == 0) {
    if (fddPhaseCheck(0, false)) fddSucceed();
    return;
  }
  // The host's copy is compared in the transport buffer: no more than one
  // transfer's worth.
  const uint64_t bytes = range.count * curDisk->blockSize;
  if (bytes > MSC_DATA_MAX) return failInvalidField();
  if (!insideMedium(range)) return fddFail(KEY_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE, 0);
  if (!fddPhaseCheck(static_cast<uint32_t>(bytes), false) || requestBusy()) return;
  issue(DISK_OP_READ, range, static_cast<uint32_t>(bytes), verifyDone);
}

void scsiFormatUnit() {
  if (!diskHostMayUse()) return failNotReady();
  if (!curDisk->writable) return fddFail(KEY_ILLEGAL_REQUEST, ASC_WRITE_PROTECTED, 0);
  if (!fddPhaseCheck(0, false) || requestBusy()) return;
  issue(DISK_OP_CLEAR, {0, 0}, 0, writeDone);
}

// ---- commands answered at once ----
void scsiTestUnitReady() {
  if (!diskHostMayUse()) return failNotReady();
  passWithoutData();
}

void scsiRequestSense() {
  uint8_t* r = reply();
  memset(r, 0, 18);
  r[0] = 0x70;
  r[2] = st().senseKey;
  r[7] = 10;
  r[12] = st().asc;
  r[13] = st().ascq;
  replyWith(18, cb()[4]);  // passing clears the sense
}

void scsiInquiry() {
  const uint8_t* c = cb();
  if (c[1] & 0x02) return failInvalidField();  // CmdDt
  uint8_t* r = reply();
  uint32_t length = 0;
  if (c[1] & 0x01) {
    switch (c[2]) {
      case 0x00:
        memcpy(r, inquiryPageList, sizeof inquiryPageList);
        length = sizeof inquiryPageList;
        break;
      case 0x80: {
        memcpy(r, inquirySerialHeader, sizeof inquirySerialHeader);
        char serial[16];
        snprintf(serial, sizeof serial, "%08d", static_cast<int>(oemSerialNum % 100000000u));
        memcpy(r + 4, serial, 8);
        length = 12;
        break;
      }
      case 0x83:
        memcpy(r, inquiryIdentification, sizeof inquiryIdentification);
        length = sizeof inquiryIdentification;
        break;
      default: return failInvalidField();
    }
  } else {
    memcpy(r, inquiryHeader, sizeof inquiryHeader);
    if (fddGetPersonality() == DISK_CDROM) r[0] = 0x05;
    memset(r + 8, ' ', 8);
    for (int i = 0; i < 8 && oemShortFrom[i]; i++) r[8 + i] = static_cast<uint8_t>(oemShortFrom[i]);
    memcpy(r + 16, inquiryProduct, 16);
    memcpy(r + 32, inquiryRevision, 4);
    length = 36;
  }
  replyWith(length, c[4]);
}

void scsiModeSelect() {
  const uint8_t* c = cb();
  const bool ten = c[0] == 0x55;
  if ((c[1] & 0x11) != 0x11) return failInvalidField();  // PF and SP
  const uint32_t length = ten ? get_unaligned_be16(c + 7) : c[4];
  if (!fddPhaseCheck(length, false)) return;
  // The pages are walked (and ignored) inside what arrived.
  const uint8_t* p = st().buffer;
  uint32_t have = length < st().outReceived ? length : st().outReceived;
  const uint32_t header = ten ? 8 : 4;
  if (have >= header) {
    uint32_t at = header + (ten ? get_unaligned_be16(p + 6) : p[3]);
    while (at + 2 <= have) at += 2u + p[at + 1];
  }
  fddSucceed();
}

// Appends one mode page at `out`; its length, or 0 for a code not offered.
uint32_t modePage(uint8_t code, uint8_t* out) {
  const uint32_t personality = fddGetPersonality();
  switch (code) {
    case 0x01:
      memcpy(out, modePageErrorRecovery, sizeof modePageErrorRecovery);
      return sizeof modePageErrorRecovery;
    case 0x05:
      memcpy(out, modePageFlexibleDisk, sizeof modePageFlexibleDisk);
      if (curDisk && personality != DISK_FLOPPY) {
        // A geometry for the image: two heads, the largest power-of-two
        // track (at most 64 sectors) that divides a head's share.
        const uint32_t half = curDisk->numBlocks / 2;
        uint32_t sectors = 64;
        while (sectors > 1 && half % sectors) sectors /= 2;
        out[4] = 2;
        out[5] = static_cast<uint8_t>(sectors);
        put_unaligned_be16(curDisk->blockSize, out + 6);
        put_unaligned_be16(half / sectors, out + 8);
        put_unaligned_be16(0x1C20, out + 28);
      }
      return sizeof modePageFlexibleDisk;
    case 0x06:
      memcpy(out, modePageRbc, sizeof modePageRbc);
      if (curDisk) {
        put_unaligned_be16(curDisk->blockSize, out + 3);
        put_unaligned_be32(curDisk->numBlocks, out + 6);
        out[11] = curDisk->writable ? 0x03 : 0x07;
      }
      return sizeof modePageRbc;
    case 0x0A:
    case 0x1C:
      memset(out, 0, 12);
      out[0] = code;
      out[1] = 0x0A;
      return 12;
    case 0x2A:
      if (personality != DISK_CDROM) return 0;
      memcpy(out, modePageCapabilities, sizeof modePageCapabilities);
      return sizeof modePageCapabilities;
    default: return 0;
  }
}

void scsiModeSense() {
  const uint8_t* c = cb();
  const bool ten = c[0] == 0x5A;
  const int pageControl = c[2] >> 6;
  if (pageControl == 1 || pageControl == 2) return failInvalidField();
  const uint8_t code = c[2] & 0x3F;
  const uint32_t allocation = ten ? get_unaligned_be16(c + 7) : c[4];
  const uint32_t personality = fddGetPersonality() <= DISK_HARDDISK ? fddGetPersonality() : DISK_HARDDISK;
  uint8_t* r = reply();
  const uint32_t header = ten ? 8 : 4;
  memset(r, 0, header);
  uint32_t length = header;
  uint32_t blockDescriptor = 0;
  if (curDisk && !(c[1] & 0x08)) {
    uint8_t* d = r + length;
    memset(d, 0, 8);
    put_unaligned_be16(curDisk->numBlocks & 0xFFFF, d + 2);
    put_unaligned_be32(curDisk->blockSize, d + 4);
    blockDescriptor = 8;
    length += 8;
  }
  if (code == 0x3F) {
    const modePageSet_t& set = modePageSets[personality];
    for (int i = 0; i < set.count; i++) length += modePage(set.codes[i], r + length);
  } else {
    uint32_t n = modePage(code, r + length);
    if (!n) return failInvalidField();
    length += n;
  }
  const uint8_t mediumType = ten && personality == DISK_FLOPPY ? 0x94 : 0;
  // Write protection is shown for a read-only image (a CD-ROM's byte is reserved).
  const uint8_t deviceSpecific = curDisk && !curDisk->writable && personality != DISK_CDROM ? 0x80 : 0;
  if (ten) {
    put_unaligned_be16(length - 2, r);
    r[2] = mediumType;
    r[3] = deviceSpecific;
    put_unaligned_be16(blockDescriptor, r + 6);
  } else {
    r[0] = static_cast<uint8_t>(length - 1);
    r[1] = mediumType;
    r[2] = deviceSpecific;
    r[3] = static_cast<uint8_t>(blockDescriptor);
  }
  replyWith(length, allocation);
}

void scsiStartStop() {
  if (!fddPhaseCheck(0, true)) return;
  if ((cb()[4] & 0x03) == 0x02) {  // load-eject with stop
    diskEjectIsr();
    diskSignalNotifier();
  }
  fddSucceed();
}

void scsiPreventAllow() {
  if (!fddPhaseCheck(0, true)) return;
  const bool prevent = cb()[4] & 0x01;
  const bool was = st().preventRemoval;
  st().preventRemoval = prevent;
  if (was && !prevent) diskSignalNotifier();
  blockPRStateChange();
  fddSucceed();
}

void scsiReadFormatCapacities() {
  if (fddGetPersonality() != DISK_FLOPPY) return fddFail(KEY_ILLEGAL_REQUEST, ASC_INVALID_OPCODE, 0);
  memcpy(reply(), floppyFormatCapacities, sizeof floppyFormatCapacities);
  replyWith(sizeof floppyFormatCapacities, get_unaligned_be16(cb() + 7));
}

void scsiReadCapacity() {
  if (!diskHostMayUse()) return failNotReady();
  put_unaligned_be32(curDisk->numBlocks - 1, reply());
  put_unaligned_be32(curDisk->blockSize, reply() + 4);
  replyWith(8, 8);
}

void scsiSynchronizeCache() { passWithoutData(); }

void scsiReadToc() {
  if (!curDisk) return failNotReady();
  if (fddGetPersonality() != DISK_CDROM) return fddFail(KEY_ILLEGAL_REQUEST, ASC_INVALID_OPCODE, 0);
  if (cb()[2] & 0x0F) return failInvalidField();
  memcpy(reply(), tocTemplate, sizeof tocTemplate);
  put_unaligned_be32(curDisk->numBlocks, reply() + 16);
  replyWith(sizeof tocTemplate, get_unaligned_be16(cb() + 7));
}

struct scsiCommand_t {
  uint8_t opcode;
  void (*handler)();
};

constexpr scsiCommand_t commands[] = {
    {0x00, scsiTestUnitReady}, {0x03, scsiRequestSense},  {0x04, scsiFormatUnit},
    {0x08, scsiRead},          {0x0A, scsiWrite},         {0x12, scsiInquiry},
    {0x15, scsiModeSelect},    {0x1A, scsiModeSense},     {0x1B, scsiStartStop},
    {0x1E, scsiPreventAllow},  {0x23, scsiReadFormatCapacities}, {0x25, scsiReadCapacity},
    {0x28, scsiRead},          {0x2A, scsiWrite},         {0x2F, scsiVerify},
    {0x35, scsiSynchronizeCache}, {0x43, scsiReadToc},    {0x55, scsiModeSelect},
    {0x5A, scsiModeSense},     {0x88, scsiRead},          {0x8A, scsiWrite},
    {0xA8, scsiRead},          {0xAA, scsiWrite},
};
}  // namespace

void scsiProcess() {
  const uint8_t opcode = cb()[0];
  processing = true;
  bool known = false;
  for (const scsiCommand_t& c : commands) {
    if (c.opcode != opcode) continue;
    c.handler();
    known = true;
    break;
  }
  if (!known) fddFail(KEY_ILLEGAL_REQUEST, ASC_INVALID_OPCODE, 0);
  processing = false;
}

const char* scsiCmdName(uint8_t opcode) {
  for (int i = 0; i < scsiCommandNameCount; i++)
    if (scsiCommandNames[i].opcode == opcode) return scsiCommandNames[i].name;
  return "Unknown??";
}

}  // namespace usbemu
