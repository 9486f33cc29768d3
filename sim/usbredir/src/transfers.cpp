// The bridge's transactions on the cable: control transfers carried out at
// once with NAKs retried, bulk transfers moved on packet by packet on every
// turn of the loop, and the polling of the interrupt IN endpoints.
#include <algorithm>
#include <cstdio>

#include "bridge_internal.h"
#include "ksvc/ksvc.h"

// Null without a cable; control then answers IOERROR and the two service functions return false.
const usbDevicePort_t* bridgeDevice(usbRedirBridge& b) { return b.cable ? b.cable->devicePort : nullptr; }

// Takes stateLock itself, and that mutex is not recursive, so a caller must not hold it already.
void noteFailure(usbRedirBridge& b, const std::string& what) {
  printk("usbredir: %s\n", what.c_str());
  std::lock_guard<std::mutex> g(b.stateLock);
  b.failures++;
  b.lastFailure = what;
}

// A NAK gets here from control after untilNotNaked has used up its limit. The bulk and interrupt
// paths deal with NAK before they ask for a status.
ctlStatus statusOf(usbHandshake_t hs) {
  switch (hs) {
    case usbHandshake_t::ACK: return ctlStatus::OK;
    case usbHandshake_t::STALL: return ctlStatus::STALL;
    case usbHandshake_t::NAK: return ctlStatus::TIMEOUT;
    case usbHandshake_t::NONE: break;
  }
  return ctlStatus::IOERROR;
}

// For an IN request (top bit of setup[0]) `in` must not be null. Every stage returns at its first
// failure, so `in` may then hold part of the data.
ctlStatus control(usbRedirBridge& b, const uint8_t setup[8], std::vector<uint8_t>* in,
                  const uint8_t* out, size_t outLength) {
  const usbDevicePort_t* dev = bridgeDevice(b);
  if (!dev) return ctlStatus::IOERROR;
  const usbHandshake_t setupHs = dev->setup(dev->device, b.address, setup);
  // SETUP is not retried: a NAK here is turned into NONE and so reported as IOERROR, not as a
  // time-out.
  if (setupHs != usbHandshake_t::ACK) return statusOf(setupHs == usbHandshake_t::NAK ? usbHandshake_t::NONE : setupHs);
  // wLength is little-endian: bytes 0x12, 0x01 give 0x0112, or 274.
  const size_t wLength = setup[6] | (setup[7] << 8);
  // Must be 1 to 64: it is the span's length over the 64-byte buffer and the step by which the OUT
  // stage advances.
  const size_t mps = b.maxPacket0;
  uint8_t packet[64];
  if (setup[0] & 0x80) {
    in->clear();
    while (in->size() < wLength) {
      usbInResult_t r{};
      const usbHandshake_t hs = untilNotNaked(
          [&] { return (r = dev->in(dev->device, b.address, 0, std::span(packet, mps))).handshake; });
      if (hs != usbHandshake_t::ACK) return statusOf(hs);
      // Tested before the append, so `in` never grows past wLength.
      if (in->size() + r.length > wLength) return ctlStatus::BABBLE;
      in->insert(in->end(), packet, packet + r.length);
      // A short packet ends the stage early. With wLength 255 and mps 64, a 70-byte answer comes
      // as 64 and 6; a 64-byte one needs an empty packet after it, which is short too.
      if (r.length < mps) break;
    }
    return statusOf(untilNotNaked([&] { return dev->out(dev->device, b.address, 0, {}); }));
  }
  size_t moved = 0;
  // The device is never sent more than the SETUP packet announced, even when the caller holds more
  // bytes.
  outLength = std::min(outLength, wLength);
  while (moved < outLength) {
    const size_t chunk = std::min(mps, outLength - moved);
    const usbHandshake_t hs =
        untilNotNaked([&] { return dev->out(dev->device, b.address, 0, std::span(out + moved, chunk)); });
    if (hs != usbHandshake_t::ACK) return statusOf(hs);
    moved += chunk;
  }
  usbInResult_t r{};
  const usbHandshake_t hs =
      untilNotNaked([&] { return (r = dev->in(dev->device, b.address, 0, std::span(packet, mps))).handshake; });
  if (hs != usbHandshake_t::ACK) return statusOf(hs);
  // The status stage of an OUT transfer must be an empty packet, so any byte in it counts as
  // babble.
  return r.length == 0 ? ctlStatus::OK : ctlStatus::BABBLE;
}

// Builds the SETUP packet with each 16-bit field low byte first: value 0x0100 becomes 0x00, 0x01.
// It passes no OUT data, so it suits requests that read or have no data stage.
ctlStatus standardRequest(usbRedirBridge& b, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                          uint16_t length, std::vector<uint8_t>* in) {
  const uint8_t setup[8] = {type, request, uint8_t(value), uint8_t(value >> 8), uint8_t(index), uint8_t(index >> 8),
                            uint8_t(length), uint8_t(length >> 8)};
  return control(b, setup, in, nullptr, 0);
}

namespace {
// Answers the peer for the transfer at the front of the queue and removes it. The queue must not
// be empty, and the caller's reference to that transfer is invalid afterwards.
void finishBulk(usbRedirBridge& b, std::deque<bulkTransfer>& q, uint8_t status) {
  bulkTransfer& t = q.front();
  usb_redir_bulk_packet_header reply{};
  reply.endpoint = t.endpoint;
  reply.status = status;
  const bool in = t.endpoint & 0x80;
  const uint32_t moved = in ? static_cast<uint32_t>(t.data.size()) : static_cast<uint32_t>(t.sent);
  // The count is split into two 16-bit halves: 70000 gives length 4464 and length_high 1. An OUT
  // reply carries this count but no data.
  reply.length = static_cast<uint16_t>(moved);
  reply.length_high = static_cast<uint16_t>(moved >> 16);
  usbredirparser_send_bulk_packet(b.parser, t.id, &reply, in && !t.data.empty() ? t.data.data() : nullptr,
                                  in ? static_cast<int>(t.data.size()) : 0);
  q.pop_front();
  // Uses reply.endpoint because the pop destroyed t. It must stay ahead of the lock below, since
  // noteFailure takes the same mutex.
  if (status != usb_redir_success) noteFailure(b, "bulk transfer on endpoint " + std::to_string(reply.endpoint) +
                                                      " ended with status " + std::to_string(status));
  std::lock_guard<std::mutex> g(b.stateLock);
  b.bulks++;
}

}  // namespace

bool serviceBulk(usbRedirBridge& b) {
  const usbDevicePort_t* dev = bridgeDevice(b);
  if (!dev) return false;
  bool moved = false;
  std::vector<uint8_t> packet(512);
  for (int e = 0; e < ENDPOINTS; ++e) {
    std::deque<bulkTransfer>& q = b.bulk[e];
    while (!q.empty()) {
      bulkTransfer& t = q.front();
      // Limited to the buffer's size, and at least 1 so that an endpoint with no packet size
      // recorded still makes progress.
      const size_t mps = std::max<size_t>(1, std::min<size_t>(b.epMaxPacket[e], packet.size()));
      const uint8_t number = t.endpoint & 0x0F;
      if (t.endpoint & 0x80) {
        // What the guest still lacks, at most one packet. For length 100 and mps 64 it is 64, then
        // 36, though the device is still offered room for a full packet.
        const size_t want = std::min(mps, t.length - t.data.size());
        // Reached by a read of length 0, which succeeds without a transaction.
        if (want == 0) {
          finishBulk(b, q, usb_redir_success);
          continue;
        }
        const usbInResult_t r = dev->in(dev->device, b.address, number, std::span(packet.data(), mps));
        // Leaves this endpoint's queue with its progress kept and goes on to the next endpoint;
        // the next call resumes here.
        if (r.handshake == usbHandshake_t::NAK) break;
        if (r.handshake != usbHandshake_t::ACK) {
          finishBulk(b, q, static_cast<uint8_t>(statusOf(r.handshake)));
          continue;
        }
        moved = true;
        // The device sent more than was left: with 36 wanted and 64 received, 36 are kept and the
        // transfer ends as babble.
        if (r.length > want) {
          t.data.insert(t.data.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(want));
          finishBulk(b, q, usb_redir_babble);
          continue;
        }
        t.data.insert(t.data.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(r.length));
        if (r.length < mps || t.data.size() >= t.length) finishBulk(b, q, usb_redir_success);
      } else {
        // Data that was all sent is finished here, on the pass after its last packet. An empty
        // transfer must first send one empty packet, which zeroLengthSent records; 1024 bytes at
        // mps 512 go as two packets with no empty one added.
        if (t.sent >= t.data.size() && (t.data.size() > 0 || t.zeroLengthSent)) {
          finishBulk(b, q, usb_redir_success);
          continue;
        }
        const size_t chunk = std::min(mps, t.data.size() - t.sent);
        const usbHandshake_t hs =
            dev->out(dev->device, b.address, number, std::span<const uint8_t>(t.data.data() + t.sent, chunk));
        if (hs == usbHandshake_t::NAK) break;
        if (hs != usbHandshake_t::ACK) {
          finishBulk(b, q, static_cast<uint8_t>(statusOf(hs)));
          continue;
        }
        moved = true;
        t.sent += chunk;
        if (chunk == 0) t.zeroLengthSent = true;
      }
    }
  }
  return moved;
}

// Makes at most one IN transaction per endpoint and call, so a busy endpoint cannot hold up the
// others.
bool serviceInterrupts(usbRedirBridge& b) {
  const usbDevicePort_t* dev = bridgeDevice(b);
  if (!dev) return false;
  bool moved = false;
  uint8_t packet[1024];
  for (int e = 16; e < ENDPOINTS; ++e) {
    if (!b.interruptReceiving[e]) continue;
    const size_t mps = std::clamp<size_t>(b.epMaxPacket[e], 1, sizeof packet);
    // Index 17 is endpoint number 1 here and address 0x81 in the packet header.
    const usbInResult_t r = dev->in(dev->device, b.address, static_cast<uint8_t>(e - 16), std::span(packet, mps));
    if (r.handshake == usbHandshake_t::NAK) continue;
    usb_redir_interrupt_packet_header h{static_cast<uint8_t>(0x80 | (e - 16)), static_cast<uint8_t>(statusOf(r.handshake)),
                                        static_cast<uint16_t>(r.handshake == usbHandshake_t::ACK ? r.length : 0)};
    // A failed poll is sent as well, with its status and length 0, so the guest learns why the
    // endpoint went quiet.
    usbredirparser_send_interrupt_packet(b.parser, b.nextInterruptId++, &h, h.length ? packet : nullptr, h.length);
    if (r.handshake != usbHandshake_t::ACK) {
      b.interruptReceiving[e] = false;  // the guest starts it again after clearing the halt
      // A device that went off the bus answers nothing: its disconnect is
      // reported on this turn; that is no failure of the transfer.
      if (r.handshake == usbHandshake_t::NONE && !dev->attached(dev->device)) continue;
      noteFailure(b, "interrupt endpoint " + std::to_string(e - 16) + " answered " +
                         (r.handshake == usbHandshake_t::STALL ? "STALL" : "nothing"));
      continue;
    }
    moved = true;
    std::lock_guard<std::mutex> g(b.stateLock);
    b.interrupts++;
  }
  return moved;
}
