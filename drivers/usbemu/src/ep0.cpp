// The endpoint-0 machine: collects SETUP packets and control-write data,
// sends replies in 64-byte packets, and dispatches complete requests to the
// standard, class and vendor handlers. Runs in the interrupt routine.
#include <cstring>

#include "usbemu_priv.h"

namespace usbemu {

namespace {
constexpr int EP0_PACKET = 64;
constexpr uint8_t VENDOR_HOST_INFO = 0xAB;

// Replies are copied here, so a multi-packet reply is not changed by the
// tables while it goes out.
uint8_t ep0Reply[256];


// A reply that ends on a full packet before the host's requested length
// needs an empty packet to end the data stage; one that fills the requested
// length does not (the host then goes straight to the status stage).
bool needsZlp(uint32_t length) {
  // With wLength 255, a 128-byte reply gets an empty packet, a 100-byte one does not because its
  // last packet is short, and 128 bytes for a wLength of 128 need none. Length 0 is excluded
  // because that reply is itself an empty packet.
  return length < wsInstance->setup.wLength && length % EP0_PACKET == 0 && length > 0;
}

// Sends the first packet only; ep0InDone sends the rest each time a packet has gone out. Callers
// cut the length to wLength first and come here only when at least one more packet, data or empty,
// must follow.
void startBurst(const uint8_t* buf, uint32_t length) {
  workState_t* ws = wsInstance;
  USBEMU_ASSERT(length <= sizeof ep0Reply, "worker");
  if (length > sizeof ep0Reply) length = sizeof ep0Reply;
  memcpy(ep0Reply, buf, length);
  ws->inData = ep0Reply;
  ws->inTotal = length;
  ws->inNeedsZlp = needsZlp(length);
  uint32_t first = length < EP0_PACKET ? length : EP0_PACKET;
  ws->inSent = first;
  ispWriteEndpoint(EP0_IN, ep0Reply, static_cast<int>(first), 0);
  ws->ep0State = EP0_SENDING;
}
}  // namespace

// Writes the whole reply at once and leaves the status stage to ep0InDone. A full 64-byte reply
// shorter than wLength takes the burst path instead, since only that path can add the empty
// packet.
void Chap9_SingleTransmitEP0(const uint8_t* buf, int len) {
  USBEMU_ASSERT(len <= 64, "chap9");
  USBEMU_ASSERT(buf || !len, "chap9");
  // The cut to wLength must come before needsZlp, which compares the length really sent with the
  // one the host asked for.
  if (len > wsInstance->setup.wLength) len = wsInstance->setup.wLength;
  if (len > 64) len = 64;
  if (len < 0 || (!buf && len)) return Chap9_StallEP0();
  if (needsZlp(static_cast<uint32_t>(len))) return startBurst(buf, static_cast<uint32_t>(len));
  ispWriteEndpoint(EP0_IN, buf, len, 0);
  wsInstance->ep0State = EP0_ACK_PENDING;
}

void Chap9_BurstTransmitEP0(const uint8_t* buf, int len) {
  if (len > wsInstance->setup.wLength) len = wsInstance->setup.wLength;
  if (len <= EP0_PACKET) return Chap9_SingleTransmitEP0(buf, len);
  startBurst(buf, static_cast<uint32_t>(len));
}

// The state set here is what tells the next ep0Setup that a stall has to be undone.
void Chap9_StallEP0() {
  ispSetStall(EP_INDEX_SETUP, 1);
  wsInstance->ep0State = EP0_STALLED;
}

void Chap9_StallEP0Out() {
  ispSetStall(EP0_OUT, 1);
  wsInstance->ep0State = EP0_STALLED;
}

void Chap9_AckStatus() {
  ispAckStatus();
  wsInstance->ep0State = EP0_IDLE;
}

void ep0Setup() {
  workState_t* ws = wsInstance;
  uint8_t raw[8];
  int available = 0;
  int n = ispReadEndpoint(EP_INDEX_SETUP, raw, sizeof raw, &available);
  // The check uses the length of the waiting packet, not the bytes read, so an oversized packet is
  // refused too.
  if (available != 8) {
    printk("Missized SETUP packet: actual=%d avail=%d\n", n, available);
    Chap9_StallEP0();
    return;
  }
  ws->setup.bmRequestType = raw[0];
  ws->setup.bRequest = raw[1];
  ws->setup.wValue = get_unaligned_le16(raw + 2);
  ws->setup.wIndex = get_unaligned_le16(raw + 4);
  ws->setup.wLength = get_unaligned_le16(raw + 6);
  // vendorRequest limits its copy by this count, so bytes left from an earlier request must not be
  // counted.
  ws->received = 0;
  if (ws->ep0State == EP0_STALLED) {
    ispSetStall(EP0_IN, 0);
    ispToggleEnable(EP0_IN);
    ws->ep0State = EP0_IDLE;
  }

  const setupPacket_t& s = ws->setup;
  // Bit 7 clear means host to device: without data the request runs at once, with 1 to 64 bytes it
  // waits for ep0OutData, and anything longer is stalled.
  if (!(s.bmRequestType & 0x80)) {
    if (s.wLength == 0) {
      ws->ep0State = EP0_REQUEST;
    } else if (s.wLength <= EP0_PACKET) {
      ws->ep0State = EP0_RECEIVING;
      ws->expected = s.wLength;
      unsigned long flags;
      // The control write applies to the selected endpoint, so both happen under the lock and no
      // other holder can select another one in between.
      spin_lock_irqsave(&usbemuLock, flags);
      ispSelect(EP0_OUT);
      ispWrite(ISP_CONTROL_FUNCTION, CTRL_DSEN);
      spin_unlock_irqrestore(&usbemuLock, flags);
    } else {
      Chap9_StallEP0Out();
    }
  } else if (s.bmRequestType == 0xC0 && s.bRequest == 0) {
    // This request is not dispatched and queues no reply here; the next OUT packet is drained and
    // acknowledged by ep0OutData.
    ws->ep0State = EP0_IN_DONE;
  } else {
    ws->ep0State = EP0_REQUEST;
  }
  if (ws->ep0State == EP0_REQUEST) DeviceRequestHandler();
}

void ep0OutData() {
  workState_t* ws = wsInstance;
  if (ws->ep0State == EP0_RECEIVING) {
    int room = static_cast<int>(sizeof ws->ep0Buffer - ws->received);
    ws->received += static_cast<uint32_t>(ispReadEndpoint(EP0_OUT, ws->ep0Buffer + ws->received, room, nullptr));
    if (ws->received >= ws->expected) {
      ws->ep0State = EP0_REQUEST;
      DeviceRequestHandler();
    }
  } else if (ws->ep0State == EP0_IN_DONE) {
    // In this state the OUT packet belongs to the host's status stage, so its content is thrown
    // away.
    uint8_t drain[EP0_PACKET];
    ispReadEndpoint(EP0_OUT, drain, sizeof drain, nullptr);
    ws->ep0State = EP0_IDLE;
    ispAckStatus();
  }
}

void ep0InDone() {
  workState_t* ws = wsInstance;
  if (ws->ep0State == EP0_SENDING) {
    // A 150-byte reply leaves as 64 from startBurst, then 64 and 22 here. A 128-byte reply that
    // needs the empty packet stays in EP0_SENDING after its second 64, and the next call finds 0
    // remaining and sends it.
    long remaining = static_cast<long>(ws->inTotal) - static_cast<long>(ws->inSent);
    udelay(100);
    USBEMU_ASSERT(remaining >= 0, "worker");
    if (remaining < 0) remaining = 0;
    int n = remaining < EP0_PACKET ? static_cast<int>(remaining) : EP0_PACKET;
    ispWriteEndpoint(EP0_IN, ws->inData + ws->inSent, n, 0);
    ws->inSent += static_cast<uint32_t>(n);
    // The stage ends with the last data packet, unless that packet was full
    // and an empty one must follow (then it ends with the empty one).
    if (n == remaining && (n != EP0_PACKET || !ws->inNeedsZlp)) ws->ep0State = EP0_IN_DONE;
  } else if (ws->ep0State == EP0_ACK_PENDING) {
    udelay(100);
    ispAckStatus();
    ws->ep0State = EP0_IDLE;
  }
}

void DeviceRequestHandler() {
  const setupPacket_t& s = wsInstance->setup;
  // Bits 5 and 6 hold the request type; the reserved value 0x60 falls through to the stall.
  switch (s.bmRequestType & 0x60) {
    case 0x00:
      if (s.bRequest < NUM_STANDARD_REQUESTS) return StandardDeviceRequest[s.bRequest]();
      break;
    case 0x20: return classRequest();
    case 0x40: return vendorRequest();
    default: break;
  }
  printk("DevReq: type = 0x%x, req = 0x%x\n", s.bmRequestType, s.bRequest);
  Chap9_StallEP0();
}

// Interface 0 is the keyboard and 1 the mouse. A case that breaks out has refused the request and
// ends in the stall at the bottom.
void classRequest() {
  const setupPacket_t& s = wsInstance->setup;
  const int interface = s.wIndex;
  const int length = s.wLength;
  const int reportType = s.wValue >> 8;
  uint8_t byte;
  switch (s.bRequest) {
    case 0x01:  // GET_REPORT
      if (reportType == 1 && interface == 0) return kbdSendReportEP0(1, length);
      if (reportType == 1 && interface == 1) return msSendReportEP0(length);
      if (reportType == 2 && interface == 0) return kbdSendReportEP0(2, length);
      break;
    case 0x02:  // GET_IDLE
      if (length != 1 || interface > 1) break;
      byte = interface == 0 ? kbdGetIdle() : msGetIdle();
      return Chap9_SingleTransmitEP0(&byte, 1);
    case 0x03:  // GET_PROTOCOL
      if (length != 1 || interface > 1) break;
      byte = interface == 0 ? kbdGetProtocol() : msGetProtocol();
      return Chap9_SingleTransmitEP0(&byte, 1);
    case 0x09:  // SET_REPORT: the keyboard LEDs
      if (reportType != 2 || interface != 0 || length != 1) break;
      // A control write is dispatched only after its data stage, so the byte is already in the
      // buffer.
      kbdRecvReport(wsInstance->ep0Buffer[0]);
      return Chap9_AckStatus();
    case 0x0A:  // SET_IDLE
      // The duration is the high byte of wValue in 4 ms units: 0x7D00 gives 125, or 500 ms.
      if (interface > 1) break;
      if (interface == 0)
        kbdSetIdle(static_cast<uint8_t>(s.wValue >> 8));
      else
        msSetIdle(static_cast<uint8_t>(s.wValue >> 8));
      return Chap9_AckStatus();
    case 0x0B:  // SET_PROTOCOL
      if (length != 0 || interface > 1) break;
      if (interface == 0)
        kbdSetProtocol(static_cast<uint8_t>(s.wValue));
      else
        msSetProtocol(static_cast<uint8_t>(s.wValue));
      return Chap9_AckStatus();
    case 0xFE:  // Get Max LUN
      if (length != 1) break;
      // The answer is the highest unit number, so 0 means one unit; takeWrapper likewise refuses
      // wrappers for another.
      byte = 0;
      return Chap9_SingleTransmitEP0(&byte, 1);
    case 0xFF:  // Bulk-Only Mass Storage Reset
      if (length != 0) break;
      // The transport is reset before the acknowledgement, so the host cannot see the request
      // finish while old command state remains.
      mscBulkOnlyReset();
      return Chap9_AckStatus();
    default: break;
  }
  Chap9_StallEP0();
}

void vendorRequest() {
  const setupPacket_t& s = wsInstance->setup;
  if (s.bRequest != VENDOR_HOST_INFO) return Chap9_StallEP0();
  // The low byte of wValue is the offset into vexaUsbInfo. The copy is cut to the space left there
  // and to the bytes received; an offset past the end copies nothing but is still acknowledged.
  unsigned offset = s.wValue & 0xFF;
  if (offset < sizeof vexaUsbInfo) {
    unsigned n = s.wLength;
    if (n > sizeof vexaUsbInfo - offset) n = sizeof vexaUsbInfo - offset;
    if (n > wsInstance->received) n = wsInstance->received;
    memcpy(vexaUsbInfo + offset, wsInstance->ep0Buffer, n);
  }
  Chap9_AckStatus();
}

}  // namespace usbemu
