// The bulk-only transport of the mass-storage interface: command block
// wrappers in on bulk OUT, the data stage either way, status wrappers out on
// bulk IN. Runs in the controller interrupt; back-end completions call
// fddFinishRequest from the serving process with the big lock held.
#include <cstring>

#include "msc_priv.h"

namespace usbemu {

fddState_t fddState;

namespace {
constexpr uint32_t CBW_SIGNATURE = 0x43425355;  // "USBC"
constexpr uint32_t CSW_SIGNATURE = 0x53425355;  // "USBS"
constexpr uint8_t CBW_DEVICE_TO_HOST = 0x80;
constexpr uint8_t SCSI_REQUEST_SENSE = 0x03;
enum : uint8_t { CSW_PASSED = 0, CSW_FAILED = 1, CSW_PHASE_ERROR = 2 };

uint8_t transportBuffer[MSC_DATA_MAX];
uint8_t requestData[MSC_DATA_MAX];


uint32_t packetSize() { return (wsInstance->flags & WS_HIGHSPEED) ? 512 : 64; }
bool hostToDevice() { return !(fddState.cbw.flags & CBW_DEVICE_TO_HOST); }

void stallOutAndDrop() {
  ispSetStall(EP_BULK_OUT, 1);
  ispClearBuffer(EP_BULK_OUT);
}

void malformed(const uint8_t* raw, int length) {
  printk("Malformed CBW received: %d bytes read\n", length);
  hexDump(raw, length < 64 ? length : 64, 0);
  printk("sign = %08x  tag = %08x  ", get_unaligned_le32(raw), get_unaligned_le32(raw + 4));
  printk("length = %d  dir = %d  ", static_cast<int>(get_unaligned_le32(raw + 8)), raw[12] >> 7);
  printk("lun = %d  cbwLen = %d\n", raw[13], raw[14]);
  ispSetStall(EP_BULK_IN, 1);
  ispSetStall(EP_BULK_OUT, 1);
}

// Processes the held command once its OUT data (if any) is in.
void runCommand() {
  fddState_t& s = fddState;
  s.cmdInProgress = true;
  s.ready = true;
  for (int i = s.cbw.cbLength; i < 16; i++) s.cbw.cb[i] = 0;
  if (s.cbw.lun != 0) {
    fddFail(0x05, 0x25, 0);
  } else if (s.mediumChanged && s.cbw.cb[0] != SCSI_REQUEST_SENSE) {
    // REQUEST SENSE reads the sense of the command before it (a read that
    // failed because the disk went away, say); the change is reported to
    // the command after it.
    s.mediumChanged = false;
    fddFail(0x06, 0x28, 0);
  } else if (hostToDevice() && s.cbw.dataLength && !s.outStarted) {
    // Take the host's data first; what does not fit counts as residue.
    s.outStarted = true;
    s.outReceived = 0;
    s.outExpected = s.cbw.dataLength < MSC_DATA_MAX ? s.cbw.dataLength : MSC_DATA_MAX;
    s.cmdInProgress = false;
    return;
  } else {
    scsiProcess();
  }
  if (s.cmdDone) fddFinishRequest();
}

// Takes a command block wrapper from a packet of `available` bytes.
void takeWrapper(int available) {
  fddState_t& s = fddState;
  uint8_t raw[512];
  int n = ispReadEndpoint(EP_BULK_OUT, raw, sizeof raw, &available);
  const uint8_t cbLength = raw[14];
  if (available != CBW_LENGTH || get_unaligned_le32(raw) != CBW_SIGNATURE || raw[13] != 0 || cbLength == 0 ||
      cbLength > 16)
    return malformed(raw, n);
  s.cbw.signature = get_unaligned_le32(raw);
  s.cbw.tag = get_unaligned_le32(raw + 4);
  s.cbw.dataLength = get_unaligned_le32(raw + 8);
  s.cbw.flags = raw[12];
  s.cbw.lun = raw[13] & 0x0F;
  s.cbw.cbLength = cbLength;
  memcpy(s.cbw.cb, raw + 15, 16);
  s.cmdInProgress = false;
  s.cmdDone = s.cmdFailed = s.phaseError = false;
  s.inData = nullptr;
  s.inSent = s.inLength = s.zerosOwed = s.residue = 0;
  s.outStarted = false;
  s.outReceived = s.outExpected = 0;
  put_unaligned_le32(CSW_SIGNATURE, s.csw);
  put_unaligned_le32(s.cbw.tag, s.csw + 4);
  put_unaligned_le32(0, s.csw + 8);
  s.csw[12] = CSW_PASSED;
  s.cbwReceived = 1;
  runCommand();
}

void bulkIn();

void bulkOut() {
  fddState_t& s = fddState;
  for (;;) {
    if (s.statusPending || s.cmdInProgress) return;
    if (ispStalled(EP_BULK_OUT) || ispBufferPackets(EP_BULK_OUT) == 0) return;
    int available = ispBufferLength(EP_BULK_OUT);
    if (!s.cbwReceived) {
      if (available < CBW_LENGTH) return;  // not taken: stays until the host resets the transport
      takeWrapper(available);
      if (ispStalled(EP_BULK_OUT)) return;
      continue;
    }
    if (!s.outStarted || s.outReceived >= s.outExpected) {
      // More data than the command takes.
      stallOutAndDrop();
      return;
    }
    uint32_t want = s.outExpected - s.outReceived;
    if (want > packetSize()) want = packetSize();
    if (available < static_cast<int>(want)) return;
    s.outReceived += static_cast<uint32_t>(
        ispReadEndpoint(EP_BULK_OUT, s.buffer + s.outReceived, static_cast<int>(want), nullptr));
    if (s.outReceived == s.outExpected) runCommand();
  }
}

void bulkIn() {
  fddState_t& s = fddState;
  static const uint8_t zeros[512] = {};
  const uint32_t packet = packetSize();
  while (!ispStalled(EP_BULK_IN) && !ispBufferFull(EP_BULK_IN)) {
    if (s.inSent < s.inLength) {
      uint32_t n = s.inLength - s.inSent;
      if (n > packet) n = packet;
      uint32_t pad = packet - n < s.zerosOwed ? packet - n : s.zerosOwed;
      ispWriteEndpoint(EP_BULK_IN, s.inData + s.inSent, static_cast<int>(n), static_cast<int>(pad));
      s.inSent += n;
      s.zerosOwed -= pad;
    } else if (s.zerosOwed) {
      uint32_t n = s.zerosOwed < packet ? s.zerosOwed : packet;
      ispWriteEndpoint(EP_BULK_IN, zeros, static_cast<int>(n), 0);
      s.zerosOwed -= n;
    } else if (s.statusPending) {
      ispWriteEndpoint(EP_BULK_IN, s.csw, CSW_LENGTH, 0);
      s.statusPending = 0;
      s.cbwReceived = 0;
      s.cmdInProgress = false;
      // The host may have sent the next wrapper already.
      bulkOut();
      return;
    } else {
      return;
    }
  }
}
}  // namespace

bool fddPhaseCheck(uint32_t deviceLength, bool deviceToHost) {
  fddState_t& s = fddState;
  const uint32_t hostLength = s.cbw.dataLength;
  const bool hostIn = !hostToDevice();
  if ((hostLength && deviceLength && hostIn != deviceToHost) || deviceLength > hostLength) {
    s.phaseError = true;
    s.cmdDone = true;
    s.residue = hostLength;
    return false;
  }
  s.residue = hostLength - deviceLength;
  if (hostIn) s.zerosOwed = hostLength - deviceLength;
  return true;
}

void fddSendData(const uint8_t* data, uint32_t length) {
  fddState.inData = data;
  fddState.inLength = length;
  fddState.inSent = 0;
}

void fddFail(uint8_t key, uint8_t asc, uint8_t ascq) {
  fddState_t& s = fddState;
  s.senseKey = key;
  s.asc = asc;
  s.ascq = ascq;
  s.cmdFailed = true;
  s.inLength = s.inSent = 0;
  s.residue = s.cbw.dataLength;
  s.zerosOwed = hostToDevice() ? 0 : s.cbw.dataLength;
  s.cmdDone = true;
}

void fddSucceed() {
  fddState.senseKey = fddState.asc = fddState.ascq = 0;
  fddState.cmdDone = true;
}

void fddFinishRequest() {
  fddState_t& s = fddState;
  uint8_t status;
  if (s.phaseError) {
    ispSetStall(EP_BULK_IN, 1);
    s.inLength = s.inSent = s.zerosOwed = 0;
    status = CSW_PHASE_ERROR;
  } else {
    USBEMU_ASSERT(s.cmdDone, "fdd");
    status = s.cmdFailed ? CSW_FAILED : CSW_PASSED;
  }
  // Data the host still wants to send will not be taken: the halt tells it
  // to go on to the status.
  if (hostToDevice() && s.cbw.dataLength > s.outReceived) stallOutAndDrop();
  put_unaligned_le32(s.residue, s.csw + 8);
  s.csw[12] = status;
  s.statusPending = 1;
  bulkIn();
}

void fddReset(int ready) {
  fddState_t& s = fddState;
  const bool wasPrevented = s.preventRemoval;
  const uint32_t personality = s.personality;
  const uint32_t generation = s.generation + 1;
  const uint32_t requestGeneration = s.requestGeneration;
  const usbemuDiskRequest_t request = s.rwRequest;
  s = fddState_t{};
  s.personality = personality;
  s.generation = generation;
  s.requestGeneration = requestGeneration;
  s.rwRequest = request;
  s.rwRequest.data = requestData;
  s.buffer = transportBuffer;
  s.ready = ready;
  ispClearBuffer(EP_BULK_OUT);
  ispClearBuffer(EP_BULK_IN);
  if (wasPrevented) blockPRStateChange();
}

void fddMediaChanged() { fddState.mediumChanged = true; }
bool fddPreventRemoval() { return fddState.preventRemoval; }
uint32_t fddGetPersonality() { return fddState.personality; }
void fddSetPersonality(uint32_t personality) { fddState.personality = personality; }

// ---- the seam the rest of the driver calls ----
void mscSetup() {
  fddState = fddState_t{};
  fddState.personality = DISK_FLOPPY;
  fddState.buffer = transportBuffer;
  fddState.rwRequest.data = requestData;
}

void mscReset() { fddReset(0); }
void mscBulkOnlyReset() { fddReset(1); }
bool mscReady() { return workerReady() && fddState.ready; }
uint32_t mscPersonality() { return fddGetPersonality(); }

void mscBulkInterrupt(uint32_t bits) {
  if (bits & INT_EP4RX) bulkOut();
  if (bits & INT_EP3TX) bulkIn();
}

void mscEndpointCleared(int index) {
  if (index == EP_BULK_IN) bulkIn();
  if (index == EP_BULK_OUT) bulkOut();
}

void mscDebug() {
  const fddState_t& s = fddState;
  printk("fddDebug:\nin=%s%s  txHS=%d\n", ispBufferPackets(EP_BULK_IN) < 2 ? "Empty " : "",
         ispStalled(EP_BULK_IN) ? "STALL " : "", s.inSent < s.inLength || s.zerosOwed || s.statusPending);
  printk("out=%s%s sendResp=%d cmdStarted=%d\n", ispBufferPackets(EP_BULK_OUT) ? "RxFull " : "",
         ispStalled(EP_BULK_OUT) ? "STALL " : "", s.statusPending, s.cmdInProgress);
  if (s.cbwReceived) printk("command %s, %u bytes\n", scsiCmdName(s.cbw.cb[0]), s.cbw.dataLength);
  printk("---\n");
}

}  // namespace usbemu
