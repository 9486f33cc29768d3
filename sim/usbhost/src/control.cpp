// Control transfers on endpoint 0, transaction by transaction: the SETUP
// stage, an IN or OUT data stage that ends on a short packet or when wLength
// is reached, and the status stage in the other direction. A stage NAKed past
// the host's limit fails as a time-out, as a host controller's would.
#include <algorithm>
#include <array>
#include <thread>

#include "host_internal.h"

namespace {
// Runs one control transfer as a blocking call and turns its outcome into a ctrlResult: a status,
// the count of data bytes moved and, on failure, a message that begins with the caller's name for
// the request. hostControl goes through the stages in order on the port's setup, in and out calls.
// Data and status transactions pass through untilNotNaked, which repeats them while the device
// answers NAK. A failure returns at once through fail or statusFailure, so no later stage runs
// after it.
const char* handshakeName(usbHandshake_t hs) {
  switch (hs) {
    case usbHandshake_t::ACK: return "ACK";
    case usbHandshake_t::NAK: return "NAK";
    case usbHandshake_t::STALL: return "STALL";
    case usbHandshake_t::NONE: return "no answer";
  }
  return "?";
}

// Called between NAKed attempts with the count so far. Without a hook it only yields, so the
// length of a time-out then depends on scheduling and not on a clock.
void backoff(const usbHost& h, unsigned naks) {
  if (h.cfg.nakBackoff)
    h.cfg.nakBackoff(naks);
  else
    std::this_thread::yield();
}

ctrlResult fail(ctrlStatus status, size_t length, const std::string& name, const std::string& what) {
  return ctrlResult{status, length, name + ": " + what};
}

// Retries one transaction while it is NAKed, up to the host's limit.
template <class Transaction>
usbHandshake_t untilNotNaked(const usbHost& h, Transaction&& t, unsigned* naks) {
  *naks = 0;
  // The limit counts NAKs within one transaction. With nakLimit 3 the transaction runs at most
  // three times with two backoffs, and the third NAK is returned. A limit of 0 still allows one
  // attempt.
  for (;;) {
    const usbHandshake_t hs = t();
    if (hs != usbHandshake_t::NAK) return hs;
    if (++*naks >= h.cfg.nakLimit) return hs;
    backoff(h, *naks);
  }
}

// Callers must rule out ACK first, since whatever is neither STALL nor NAK is reported as no
// answer. The length still tells how many data bytes had moved before the status stage failed.
ctrlResult statusFailure(usbHandshake_t hs, unsigned naks, size_t length, const std::string& name) {
  if (hs == usbHandshake_t::STALL) return fail(ctrlStatus::STALL, length, name, "STALL in the status stage");
  if (hs == usbHandshake_t::NAK)
    return fail(ctrlStatus::TIMEOUT, length, name, "status stage timed out after " + std::to_string(naks) + " NAKs");
  return fail(ctrlStatus::NO_ANSWER, length, name, "no answer in the status stage");
}
}  // namespace

ctrlResult hostControl(usbHost& h, const usbSetup& s, std::span<uint8_t> in, std::span<const uint8_t> out,
                       const std::string& name) {
  const usbDevicePort_t* dev = hostDevice(h);
  if (!dev) return fail(ctrlStatus::NO_ANSWER, 0, name, "no device plugged in");
  // The eight SETUP bytes in wire order, 16-bit fields low byte first: a length of 0x0112 goes out
  // as 0x12, 0x01.
  const uint8_t packet[8] = {s.requestType, s.request,
                             static_cast<uint8_t>(s.value), static_cast<uint8_t>(s.value >> 8),
                             static_cast<uint8_t>(s.index), static_cast<uint8_t>(s.index >> 8),
                             static_cast<uint8_t>(s.length), static_cast<uint8_t>(s.length >> 8)};
  const uint8_t addr = h.address;
  const size_t mps = h.maxPacket0;

  // A device must accept every SETUP: neither NAK nor STALL is allowed here.
  const usbHandshake_t setupHs = dev->setup(dev->device, addr, packet);
  if (setupHs == usbHandshake_t::NONE) return fail(ctrlStatus::NO_ANSWER, 0, name, "no answer to SETUP");
  // A STALL keeps its own status; a NAK counts as a protocol error and is not retried, unlike in
  // the later stages.
  if (setupHs != usbHandshake_t::ACK)
    return fail(setupHs == usbHandshake_t::STALL ? ctrlStatus::STALL : ctrlStatus::PROTOCOL, 0, name,
                std::string("SETUP answered ") + handshakeName(setupHs) + " (a device must ACK every SETUP)");

  unsigned naks = 0;
  std::array<uint8_t, 64> packetBuf{};
  size_t moved = 0;

  if (s.requestType & 0x80) {
    // Capped by the caller's buffer as well as by the request, so the copy below stays inside the
    // buffer.
    const size_t wLength = std::min<size_t>(s.length, in.size());
    // With 255 bytes asked for and 64-byte packets, a 130-byte reply arrives as 64, 64 and 2, and
    // the short packet ends it. A reply that fills wLength exactly ends on the loop condition,
    // with no zero-length packet expected.
    while (moved < wLength) {
      usbInResult_t r{};
      const usbHandshake_t hs = untilNotNaked(
          h, [&] { return (r = dev->in(dev->device, addr, 0, std::span(packetBuf.data(), mps))).handshake; }, &naks);
      if (hs == usbHandshake_t::NAK) {
        std::string what = "data stage timed out after " + std::to_string(naks) + " NAKs with " +
                           std::to_string(moved) + " of " + std::to_string(wLength) + " bytes";
        // Having stopped on a packet boundary short of wLength, the device may believe it has
        // finished, so the message adds a hint.
        if (moved > 0 && moved % mps == 0)
          what += ": a reply shorter than wLength that ends on a full packet must be followed by a zero-length packet";
        return fail(ctrlStatus::TIMEOUT, moved, name, what);
      }
      if (hs == usbHandshake_t::STALL) return fail(ctrlStatus::STALL, moved, name, "STALL in the data stage");
      if (hs == usbHandshake_t::NONE) return fail(ctrlStatus::NO_ANSWER, moved, name, "no answer in the data stage");
      if (r.length > mps)
        return fail(ctrlStatus::PROTOCOL, moved, name,
                    "data packet of " + std::to_string(r.length) + " bytes exceeds the packet size " + std::to_string(mps));
      // Must come before the copy, which would otherwise write past wLength.
      if (moved + r.length > wLength)
        return fail(ctrlStatus::PROTOCOL, moved, name,
                    "device sent " + std::to_string(moved + r.length) + " bytes, more than wLength " +
                        std::to_string(wLength));
      std::copy_n(packetBuf.begin(), r.length, in.begin() + static_cast<std::ptrdiff_t>(moved));
      moved += r.length;
      if (r.length < mps) break;  // short packet: the reply is complete
    }
    // After IN data the host sends a zero-length OUT packet, and the device's ACK closes the
    // transfer.
    const usbHandshake_t hs =
        untilNotNaked(h, [&] { return dev->out(dev->device, addr, 0, std::span<const uint8_t>()); }, &naks);
    if (hs != usbHandshake_t::ACK) return statusFailure(hs, naks, moved, name);
    return ctrlResult{ctrlStatus::OK, moved, ""};
  }

  const size_t outLength = std::min<size_t>(s.length, out.size());
  while (moved < outLength) {
    // With 8-byte packets, 20 bytes go out as 8, 8 and 4.
    const size_t chunk = std::min(mps, outLength - moved);
    const usbHandshake_t hs =
        untilNotNaked(h, [&] { return dev->out(dev->device, addr, 0, out.subspan(moved, chunk)); }, &naks);
    if (hs == usbHandshake_t::NAK)
      return fail(ctrlStatus::TIMEOUT, moved, name, "data stage timed out after " + std::to_string(naks) + " NAKs");
    if (hs == usbHandshake_t::STALL) return fail(ctrlStatus::STALL, moved, name, "STALL in the data stage");
    if (hs == usbHandshake_t::NONE) return fail(ctrlStatus::NO_ANSWER, moved, name, "no answer in the data stage");
    // Advances only after an ACK, so a failure reports just the bytes the device accepted.
    moved += chunk;
  }
  // A request without OUT data comes straight here. The device confirms with an empty IN packet;
  // one with data in it is a protocol error even though it was delivered.
  usbInResult_t r{};
  const usbHandshake_t hs = untilNotNaked(
      h, [&] { return (r = dev->in(dev->device, addr, 0, std::span(packetBuf.data(), mps))).handshake; }, &naks);
  if (hs != usbHandshake_t::ACK) return statusFailure(hs, naks, moved, name);
  if (r.length != 0)
    return fail(ctrlStatus::PROTOCOL, moved, name,
                "status stage carried " + std::to_string(r.length) + " bytes instead of a zero-length packet");
  return ctrlResult{ctrlStatus::OK, moved, ""};
}
