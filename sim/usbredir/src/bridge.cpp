// The usbredir bridge: one thread that accepts QEMU's connection, parses its
// packets with libusbredirparser, reports the device, its endpoints and its
// connects and disconnects, and hands each transfer to the cable side
// (transfers.cpp). Control transfers are carried out at once (the device
// answers within milliseconds); bulk transfers and interrupt IN polling
// advance a little on every turn of the loop, so that a device that NAKs
// while it works never holds up the others.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bridge_internal.h"
#include "ksvc/ksvc.h"

namespace {
// A bus reset at the port's speed, then the address the bridge talks to the
// device on (the guest's own SET_ADDRESS stays inside QEMU).
bool resetAndAddress(usbRedirBridge& b) {
  const usbDevicePort_t* dev = bridgeDevice(b);
  if (!dev) return false;
  // High speed needs both sides: a high-speed port with a full-speed device, or the reverse, runs
  // at full speed.
  const bool high = b.wantedSpeed.load() == static_cast<int>(usbSpeed_t::HIGH) && dev->highSpeedCapable(dev->device);
  b.speed = high ? usbSpeed_t::HIGH : usbSpeed_t::FULL;
  dev->busReset(dev->device, b.speed);
  // The reset recovery time every host gives a device before talking to it:
  // the device settles its speed (and with it its descriptors) meanwhile.
  std::this_thread::sleep_for(RESET_RECOVERY);
  // After a bus reset the device answers on address 0 and is unconfigured, so the bridge's own
  // record has to go back before the first request below.
  b.address = 0;
  b.configuration = 0;
  // Interrupt polling does not survive a reset; the guest has to ask for it again through
  // onStartInterrupt().
  std::fill(std::begin(b.interruptReceiving), std::end(b.interruptReceiving), false);
  std::vector<uint8_t> in;
  if (b.maxPacket0 == 0 || b.maxPacket0 > 64) b.maxPacket0 = 8;
  // Eight bytes fit in one packet at any legal endpoint 0 size, and byte 7 already holds the real
  // size, which the later, longer requests depend on.
  if (standardRequest(b, 0x80, 6, 0x0100, 0, 8, &in) != ctlStatus::OK || in.size() < 8) {
    noteFailure(b, "the device did not give the start of its device descriptor after a reset");
    return false;
  }
  b.maxPacket0 = std::clamp<uint16_t>(in[7], 8, 64);
  if (standardRequest(b, 0x00, 5, OUR_ADDRESS, 0, 0, &in) != ctlStatus::OK) {
    noteFailure(b, "the device refused SET_ADDRESS after a reset");
    return false;
  }
  // Stored only after the request has succeeded, because SET_ADDRESS itself, including its status
  // stage, is carried out on address 0.
  b.address = OUR_ADDRESS;
  return true;
}

// The endpoints of the device's first configuration (the one every host
// selects), as usbredir wants them before the device is reported.
void sendInterfacesAndEndpoints(usbRedirBridge& b) {
  usb_redir_interface_info_header ifs{};
  usb_redir_ep_info_header eps{};
  // The tables have 32 slots, OUT endpoints in 0 to 15 and IN endpoints in 16 to 31, so slots 0
  // and 16 are the two directions of endpoint 0. Slots not found in the descriptor stay invalid.
  std::fill(std::begin(eps.type), std::end(eps.type), uint8_t(usb_redir_type_invalid));
  eps.type[0] = eps.type[16] = usb_redir_type_control;
  eps.max_packet_size[0] = eps.max_packet_size[16] = b.maxPacket0;
  // The bridge keeps its own copy of the types; the bulk and interrupt callbacks check against it
  // before they touch the device.
  std::fill(std::begin(b.epType), std::end(b.epType), uint8_t(usb_redir_type_invalid));
  b.epType[0] = b.epType[16] = usb_redir_type_control;
  const std::vector<uint8_t>& d = b.configDescriptor;
  int currentInterface = 0;
  // Steps from descriptor to descriptor by the length byte. A length below 2 ends the walk, as a
  // zero would otherwise loop forever, and a descriptor running past the end is ignored.
  for (size_t at = 0; at + 2 <= d.size() && d[at] >= 2; at += d[at]) {
    if (at + d[at] > d.size()) break;
    if (d[at + 1] == 4 && d[at] >= 9 && d[at + 3] == 0 && ifs.interface_count < 32) {  // alternate 0 only
      const uint32_t i = ifs.interface_count++;
      currentInterface = d[at + 2];
      ifs.interface[i] = d[at + 2];
      ifs.interface_class[i] = d[at + 5];
      ifs.interface_subclass[i] = d[at + 6];
      ifs.interface_protocol[i] = d[at + 7];
    } else if (d[at + 1] == 5 && d[at] >= 7) {
      const int e = epIndex(d[at + 2]);
      const uint16_t mps = d[at + 4] | (d[at + 5] << 8);
      eps.type[e] = d[at + 3] & 3;
      eps.interval[e] = d[at + 6];
      eps.interface[e] = static_cast<uint8_t>(currentInterface);
      eps.max_packet_size[e] = mps;
      b.epType[e] = d[at + 3] & 3;
      // Only the low 11 bits are the packet size: 0x0C00 is 1024 bytes with one extra transaction
      // per microframe, and is kept here as 1024. The guest is sent the unmasked value.
      b.epMaxPacket[e] = mps & 0x7FF;
    }
  }
  usbredirparser_send_interface_info(b.parser, &ifs);
  usbredirparser_send_ep_info(b.parser, &eps);
}

// Forgets queued transfers without answering them, which fits its callers: either the device or
// the peer that asked is gone.
void dropTransfers(usbRedirBridge& b) {
  for (auto& q : b.bulk) q.clear();
  std::fill(std::begin(b.interruptReceiving), std::end(b.interruptReceiving), false);
}

// Does nothing unless a connect was reported, so several detaches in a row reach the guest as one
// disconnect.
void reportDisconnect(usbRedirBridge& b) {
  if (!b.reported) return;
  b.reported = false;
  dropTransfers(b);
  usbredirparser_send_device_disconnect(b.parser);
  printk("usbredir: device disconnected\n");
  // The lock covers only the figures that usbRedirStateText() reads from other threads, and is
  // taken after the sending is done.
  std::lock_guard<std::mutex> g(b.stateLock);
  b.disconnects++;
  b.speedText = "none";
}

// Reads what the guest will need to know about the device and reports it.
void reportConnect(usbRedirBridge& b) {
  // Nothing is reported before the peer's hello has arrived. The run loop calls this on each turn
  // while no device is reported, so returning early just means trying again later.
  if (b.reported || !b.parser || !b.helloSeen) return;
  const usbDevicePort_t* dev = bridgeDevice(b);
  if (!dev || !dev->attached(dev->device)) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < b.nextConnectTry) return;
  // Set before the attempt, so a device that fails to enumerate is reset again only after the
  // retry delay and not on every turn of the loop.
  b.nextConnectTry = now + RETRY_CONNECT;
  if (!resetAndAddress(b)) return;
  std::vector<uint8_t> in;
  if (standardRequest(b, 0x80, 6, 0x0100, 0, 18, &in) != ctlStatus::OK || in.size() != 18) {
    noteFailure(b, "the device did not give its device descriptor");
    return;
  }
  std::copy(in.begin(), in.end(), b.deviceDescriptor);
  // The 9-byte header comes first because its bytes 2 and 3 give the total length for the second
  // request: 20 00 means 32 bytes.
  if (standardRequest(b, 0x80, 6, 0x0200, 0, 9, &in) != ctlStatus::OK || in.size() != 9) {
    noteFailure(b, "the device did not give its configuration descriptor");
    return;
  }
  const uint16_t total = in[2] | (in[3] << 8);
  if (standardRequest(b, 0x80, 6, 0x0200, 0, total, &in) != ctlStatus::OK || in.size() != total) {
    noteFailure(b, "the device did not give its whole configuration");
    return;
  }
  // Must be stored before the next call, which reads the interfaces and endpoints from it.
  b.configDescriptor = in;
  sendInterfacesAndEndpoints(b);
  const uint8_t* dd = b.deviceDescriptor;
  usb_redir_device_connect_header c{};
  c.speed = b.speed == usbSpeed_t::HIGH ? usb_redir_speed_high : usb_redir_speed_full;
  c.device_class = dd[4];
  c.device_subclass = dd[5];
  c.device_protocol = dd[6];
  c.vendor_id = static_cast<uint16_t>(dd[8] | (dd[9] << 8));
  c.product_id = static_cast<uint16_t>(dd[10] | (dd[11] << 8));
  c.device_version_bcd = static_cast<uint16_t>(dd[12] | (dd[13] << 8));
  usbredirparser_send_device_connect(b.parser, &c);
  // From here on the control, bulk and interrupt callbacks let transfers through to the device.
  b.reported = true;
  printk("usbredir: device %04x:%04x connected at %s speed\n", c.vendor_id, c.product_id,
         b.speed == usbSpeed_t::HIGH ? "high" : "full");
  std::lock_guard<std::mutex> g(b.stateLock);
  b.connects++;
  b.speedText = b.speed == usbSpeed_t::HIGH ? "high" : "full";
  b.descriptorsHex.clear();
  char hex[4];
  for (uint8_t byte : std::vector<uint8_t>(std::begin(b.deviceDescriptor), std::end(b.deviceDescriptor)))
    std::snprintf(hex, sizeof hex, "%02x", byte), b.descriptorsHex += hex;
  for (uint8_t byte : b.configDescriptor) std::snprintf(hex, sizeof hex, "%02x", byte), b.descriptorsHex += hex;
}

usbRedirBridge& of(void* priv) { return *static_cast<usbRedirBridge*>(priv); }

// ---- the parser's callbacks ----

int readPeer(void* priv, uint8_t* data, int count) {
  const ssize_t n = read(of(priv).peerFd, data, static_cast<size_t>(count));
  // To the parser 0 means no data yet, while read() returns 0 at the end of the stream, so that
  // case must become -1 or a closed connection would go unnoticed.
  if (n > 0) return static_cast<int>(n);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  return -1;  // end of stream or error: the peer is gone
}

int writePeer(void* priv, uint8_t* data, int count) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could end
  // the whole process. A short count is fine, as the parser keeps the rest.
  const ssize_t n = send(of(priv).peerFd, data, static_cast<size_t>(count), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

void parserLog(void*, int level, const char* msg) {
  if (level <= usbredirparser_warning) printk("usbredir: %s\n", msg);
}

void onHello(void* priv, usb_redir_hello_header* hello) {
  usbRedirBridge& b = of(priv);
  b.helloSeen = true;
  {
    std::lock_guard<std::mutex> g(b.stateLock);
    // strnlen because the version field may fill its array with no terminating zero.
    b.peerVersion.assign(hello->version, strnlen(hello->version, sizeof hello->version));
  }
}

void onReset(void* priv) {
  usbRedirBridge& b = of(priv);
  {
    std::lock_guard<std::mutex> g(b.stateLock);
    b.resets++;
  }
  for (auto& q : b.bulk) q.clear();
  if (!b.reported) return;
  // Leaves the device addressed but unconfigured; the guest selects its configuration again
  // afterwards.
  if (!resetAndAddress(b)) {
    // A device that no longer answers after a reset is gone for the guest.
    reportDisconnect(b);
  }
}

void onSetConfiguration(void* priv, uint64_t id, usb_redir_set_configuration_header* h) {
  usbRedirBridge& b = of(priv);
  usb_redir_configuration_status_header st{};
  std::vector<uint8_t> in;
  for (auto& q : b.bulk) q.clear();
  std::fill(std::begin(b.interruptReceiving), std::end(b.interruptReceiving), false);
  const ctlStatus s = standardRequest(b, 0x00, 9, h->configuration, 0, 0, &in);
  if (s == ctlStatus::OK) b.configuration = h->configuration;
  else noteFailure(b, "SET_CONFIGURATION(" + std::to_string(h->configuration) + ") failed");
  st.status = static_cast<uint8_t>(s);
  // After a failure this is still the previous configuration: if 1 is active and 2 is refused, the
  // reply carries the error status together with 1.
  st.configuration = b.configuration;
  if (s == ctlStatus::OK) sendInterfacesAndEndpoints(b);
  usbredirparser_send_configuration_status(b.parser, id, &st);
}

void onGetConfiguration(void* priv, uint64_t id) {
  usbRedirBridge& b = of(priv);
  usb_redir_configuration_status_header st{};
  std::vector<uint8_t> in;
  const ctlStatus s = standardRequest(b, 0x80, 8, 0, 0, 1, &in);
  // An answer that is not exactly one byte counts as an I/O error, even if the transfer itself
  // succeeded.
  st.status = static_cast<uint8_t>(s == ctlStatus::OK && in.size() == 1 ? ctlStatus::OK : ctlStatus::IOERROR);
  st.configuration = in.size() == 1 ? in[0] : 0;
  usbredirparser_send_configuration_status(b.parser, id, &st);
}

void onSetAltSetting(void* priv, uint64_t id, usb_redir_set_alt_setting_header* h) {
  usbRedirBridge& b = of(priv);
  std::vector<uint8_t> in;
  const ctlStatus s = standardRequest(b, 0x01, 11, h->alt, h->interface, 0, &in);
  usb_redir_alt_setting_status_header st{static_cast<uint8_t>(s), h->interface, h->alt};
  usbredirparser_send_alt_setting_status(b.parser, id, &st);
}

void onGetAltSetting(void* priv, uint64_t id, usb_redir_get_alt_setting_header* h) {
  usbRedirBridge& b = of(priv);
  std::vector<uint8_t> in;
  const ctlStatus s = standardRequest(b, 0x81, 10, 0, h->interface, 1, &in);
  usb_redir_alt_setting_status_header st{static_cast<uint8_t>(s == ctlStatus::OK && in.size() == 1 ? s : ctlStatus::IOERROR),
                                         h->interface, static_cast<uint8_t>(in.size() == 1 ? in[0] : 0)};
  usbredirparser_send_alt_setting_status(b.parser, id, &st);
}

void onStartInterrupt(void* priv, uint64_t id, usb_redir_start_interrupt_receiving_header* h) {
  usbRedirBridge& b = of(priv);
  const int e = epIndex(h->endpoint);
  usb_redir_interrupt_receiving_status_header st{usb_redir_success, h->endpoint};
  // Only an IN endpoint known to be of interrupt type is polled. Anything else is answered as
  // invalid and no polling starts.
  if (!(h->endpoint & 0x80) || b.epType[e] != usb_redir_type_interrupt)
    st.status = usb_redir_inval;
  else
    b.interruptReceiving[e] = true;
  usbredirparser_send_interrupt_receiving_status(b.parser, id, &st);
}

void onStopInterrupt(void* priv, uint64_t id, usb_redir_stop_interrupt_receiving_header* h) {
  usbRedirBridge& b = of(priv);
  b.interruptReceiving[epIndex(h->endpoint)] = false;
  usb_redir_interrupt_receiving_status_header st{usb_redir_success, h->endpoint};
  usbredirparser_send_interrupt_receiving_status(b.parser, id, &st);
}

void onControl(void* priv, uint64_t id, usb_redir_control_packet_header* h, uint8_t* data, int dataLength) {
  usbRedirBridge& b = of(priv);
  // Rebuilds the eight setup bytes in wire order, low byte first: a length of 0x0012 becomes 12
  // 00.
  const uint8_t setup[8] = {h->requesttype, h->request, uint8_t(h->value), uint8_t(h->value >> 8),
                            uint8_t(h->index), uint8_t(h->index >> 8), uint8_t(h->length), uint8_t(h->length >> 8)};
  std::vector<uint8_t> in;
  const auto start = std::chrono::steady_clock::now();
  const ctlStatus s = b.reported ? control(b, setup, &in, data, static_cast<size_t>(std::max(dataLength, 0)))
                                 : ctlStatus::IOERROR;
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  // The callback owns the packet data and must hand it back to the parser, but only after
  // control() has finished reading it.
  if (data) usbredirparser_free_packet_data(b.parser, data);
  {
    std::lock_guard<std::mutex> g(b.stateLock);
    b.controls++;
    b.slowestControlMs = std::max(b.slowestControlMs, ms);
  }
  // A stall is a device's normal way to refuse a request, so it is passed on to the guest without
  // being counted as a failure.
  if (s != ctlStatus::OK && s != ctlStatus::STALL) {
    char what[96];
    std::snprintf(what, sizeof what, "control transfer %02x %02x %04x %04x %u failed (status %d)", h->requesttype,
                  h->request, h->value, h->index, h->length, static_cast<int>(s));
    noteFailure(b, what);
  }
  usb_redir_control_packet_header reply = *h;
  reply.status = static_cast<uint8_t>(s);
  // An IN reply carries the bytes really received, which may be fewer than asked for. An OUT reply
  // reports the full length on success and 0 otherwise.
  if (h->requesttype & 0x80) {
    reply.length = static_cast<uint16_t>(in.size());
    usbredirparser_send_control_packet(b.parser, id, &reply, in.empty() ? nullptr : in.data(), static_cast<int>(in.size()));
  } else {
    reply.length = s == ctlStatus::OK ? h->length : 0;
    usbredirparser_send_control_packet(b.parser, id, &reply, nullptr, 0);
  }
}

void onBulk(void* priv, uint64_t id, usb_redir_bulk_packet_header* h, uint8_t* data, int dataLength) {
  usbRedirBridge& b = of(priv);
  bulkTransfer t;
  t.id = id;
  t.endpoint = h->endpoint;
  // The length arrives in two 16-bit halves: high 1 and low 0 mean 65536 bytes.
  t.length = h->length | (uint32_t{h->length_high} << 16);
  // The data is copied because the parser's buffer is released on the next line, while the
  // transfer may wait in its queue for many turns of the loop.
  if (!(h->endpoint & 0x80) && data) t.data.assign(data, data + dataLength), t.length = static_cast<uint32_t>(dataLength);
  if (data) usbredirparser_free_packet_data(b.parser, data);
  const int e = epIndex(h->endpoint);
  if (!b.reported || b.epType[e] != usb_redir_type_bulk) {
    usb_redir_bulk_packet_header reply = *h;
    reply.status = usb_redir_inval;
    reply.length = reply.length_high = 0;
    usbredirparser_send_bulk_packet(b.parser, id, &reply, nullptr, 0);
    return;
  }
  // Not answered here: serviceBulk() works on the queues from the run loop.
  b.bulk[e].push_back(std::move(t));
}

void onInterruptOut(void* priv, uint64_t id, usb_redir_interrupt_packet_header* h, uint8_t* data, int dataLength) {
  usbRedirBridge& b = of(priv);
  usb_redir_interrupt_packet_header reply = *h;
  const usbDevicePort_t* dev = bridgeDevice(b);
  // Stays NONE when a check below fails, so the guest gets the matching error status and the
  // device sees no packet.
  usbHandshake_t hs = usbHandshake_t::NONE;
  if (dev && b.reported && !(h->endpoint & 0x80) && b.epType[epIndex(h->endpoint)] == usb_redir_type_interrupt)
    hs = untilNotNaked([&] {
      return dev->out(dev->device, b.address, h->endpoint & 0x0F,
                      std::span<const uint8_t>(data, static_cast<size_t>(std::max(dataLength, 0))));
    });
  if (data) usbredirparser_free_packet_data(b.parser, data);
  reply.status = static_cast<uint8_t>(statusOf(hs));
  reply.length = hs == usbHandshake_t::ACK ? static_cast<uint16_t>(dataLength) : 0;
  usbredirparser_send_interrupt_packet(b.parser, id, &reply, nullptr, 0);
  std::lock_guard<std::mutex> g(b.stateLock);
  b.interrupts++;
}

void onCancel(void* priv, uint64_t id) {
  usbRedirBridge& b = of(priv);
  for (auto& q : b.bulk)
    for (auto it = q.begin(); it != q.end(); ++it)
      if (it->id == id) {
        // The endpoint is copied out before the erase, which invalidates the iterator; the return
        // then leaves the loop at once. An id that is not in any queue gets no reply.
        usb_redir_bulk_packet_header reply{};
        reply.endpoint = it->endpoint;
        reply.status = usb_redir_cancelled;
        q.erase(it);
        usbredirparser_send_bulk_packet(b.parser, id, &reply, nullptr, 0);
        return;
      }
}


// Can be called with no peer connected, as happens at the end of run(). Clearing reported makes
// the next peer receive a fresh connect.
void closePeer(usbRedirBridge& b) {
  if (b.parser) usbredirparser_destroy(b.parser);
  b.parser = nullptr;
  if (b.peerFd >= 0) close(b.peerFd);
  b.peerFd = -1;
  b.helloSeen = false;
  b.reported = false;
  dropTransfers(b);
  std::lock_guard<std::mutex> g(b.stateLock);
  b.peerVersion.clear();
  b.speedText = "none";
}

void openPeer(usbRedirBridge& b, int fd) {
  b.peerFd = fd;
  b.parser = usbredirparser_create();
  usbredirparser* p = b.parser;
  p->priv = &b;
  p->log_func = parserLog;
  p->read_func = readPeer;
  p->write_func = writePeer;
  p->hello_func = onHello;
  p->reset_func = onReset;
  p->set_configuration_func = onSetConfiguration;
  p->get_configuration_func = onGetConfiguration;
  p->set_alt_setting_func = onSetAltSetting;
  p->get_alt_setting_func = onGetAltSetting;
  p->start_interrupt_receiving_func = onStartInterrupt;
  p->stop_interrupt_receiving_func = onStopInterrupt;
  p->control_packet_func = onControl;
  p->bulk_packet_func = onBulk;
  p->interrupt_packet_func = onInterruptOut;
  p->cancel_data_packet_func = onCancel;
  uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
  // These must match what the callbacks rely on; the 32-bit bulk length, for example, is what
  // gives length_high its meaning in onBulk().
  for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_ep_info_max_packet_size, usb_redir_cap_64bits_ids,
                  usb_redir_cap_32bits_bulk_length})
    usbredirparser_caps_set_cap(caps, cap);
  // The flag marks this end as the one that owns the device. The call queues the hello packet,
  // which goes out with the loop's next write.
  usbredirparser_init(p, "unit boardsim", caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
  printk("usbredir: peer connected\n");
}

// Only this thread uses the parser, the peer's descriptor and the transfer queues, so those have
// no lock. Other threads set atomics and write to the wake pipe.
void run(usbRedirBridge* bp) {
  usbRedirBridge& b = *bp;
  int portSpeed = b.wantedSpeed.load();
  while (!b.stop.load()) {
    const bool busy = b.reported && (std::any_of(std::begin(b.interruptReceiving), std::end(b.interruptReceiving),
                                                 [](bool r) { return r; }) ||
                                     std::any_of(std::begin(b.bulk), std::end(b.bulk), [](auto& q) { return !q.empty(); }));
    // One slot serves either the peer or the listening socket, so while a peer is connected no
    // second one is accepted.
    pollfd fds[2] = {{b.wakeFd[0], POLLIN, 0}, {b.peerFd >= 0 ? b.peerFd : b.listenFd, POLLIN, 0}};
    // Asked for only while output is waiting; a writable socket would otherwise make poll() return
    // at once on every turn.
    if (b.parser && usbredirparser_has_data_to_write(b.parser)) fds[1].events |= POLLOUT;
    // Polled endpoints and queued bulk transfers need a turn about every millisecond. When idle,
    // 20 ms is enough to notice a device that can now be connected.
    poll(fds, 2, busy ? 1 : 20);
    if (fds[0].revents & POLLIN) {
      char sink[16];
      // Empties the non-blocking pipe, since a byte left in it would keep waking poll().
      while (read(b.wakeFd[0], sink, sizeof sink) > 0) {
      }
    }
    if (b.peerFd < 0) {
      if (fds[1].revents & POLLIN) {
        const int fd = accept4(b.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) openPeer(b, fd);
      }
      continue;
    }
    // A hang-up or error also goes through a read, which takes in what the peer still sent before
    // the end of the stream shows up as an I/O error.
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && usbredirparser_do_read(b.parser) == usbredirparser_read_io_error) {
      printk("usbredir: peer went away\n");
      closePeer(b);
      continue;
    }
    // The model tells connect changes from its own thread; act on them here.
    const unsigned detaches = b.detaches.load();
    const int wanted = b.wantedSpeed.load();
    // Detaches are counted rather than flagged, so a device that left and came back between two
    // turns is still reported as unplugged and plugged in.
    if (detaches != b.detachesSeen || wanted != portSpeed) {
      b.detachesSeen = detaches;
      portSpeed = wanted;
      reportDisconnect(b);
      // Clears the retry delay, so a device that is already attached again can be reported on this
      // same turn.
      b.nextConnectTry = {};
    }
    if (!b.reported) reportConnect(b);
    if (b.reported) {
      // Keep going while packets move: a bulk transfer of many packets
      // should not wait a poll period per packet.
      for (int round = 0; round < 64; ++round) {
        const bool bulkMoved = serviceBulk(b);
        const bool interruptMoved = serviceInterrupts(b);
        if (!bulkMoved && !interruptMoved) break;
      }
    }
    // Sends what the callbacks and the transfers above have queued, without waiting for another
    // turn.
    if (usbredirparser_do_write(b.parser) == usbredirparser_write_io_error) {
      printk("usbredir: writing to the peer failed\n");
      closePeer(b);
    }
  }
  if (b.parser) {
    reportDisconnect(b);
    // A single attempt on a non-blocking socket, so a peer that does not read cannot hold up the
    // shutdown.
    usbredirparser_do_write(b.parser);
  }
  closePeer(b);
}

void wake(usbRedirBridge& b) {
  const char one = 1;
  // The result does not matter: if the pipe is full, a wake-up is already waiting in it.
  [[maybe_unused]] ssize_t n = write(b.wakeFd[1], &one, 1);
}
}  // namespace

usbRedirBridge* usbRedirStart(usbCable_t* cable, const usbRedirConfig& cfg, std::string* err) {
  if (!cable) {
    *err = "no USB cable to plug the bridge into";
    return nullptr;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which comes from the zeroed structure and
  // not from the copy below.
  if (cfg.socketPath.empty() || cfg.socketPath.size() >= sizeof addr.sun_path) {
    *err = "the usbredir socket path is empty or too long";
    return nullptr;
  }
  std::memcpy(addr.sun_path, cfg.socketPath.c_str(), cfg.socketPath.size());
  auto b = std::make_unique<usbRedirBridge>();
  b->cfg = cfg;
  b->wantedSpeed = static_cast<int>(cfg.portSpeed);
  b->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // A socket file left by an earlier run would make bind() fail with the address in use.
  unlink(cfg.socketPath.c_str());
  if (b->listenFd < 0 || bind(b->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(b->listenFd, 1) != 0 || pipe2(b->wakeFd, O_CLOEXEC | O_NONBLOCK) != 0) {
    *err = "cannot listen on " + cfg.socketPath + ": " + std::strerror(errno);
    if (b->listenFd >= 0) close(b->listenFd);
    return nullptr;
  }
  b->cable = cable;
  // The model may call this from its own thread, so it only counts and wakes. An attach needs no
  // counter because reportConnect() asks the device itself.
  b->hostPort = usbHostPort_t{b.get(),
                              [](void* host, bool attached) {
                                auto* bridge = static_cast<usbRedirBridge*>(host);
                                if (!attached) bridge->detaches++;
                                wake(*bridge);
                              },
                              [](void*) {}};
  cable->hostPort = &b->hostPort;
  b->thread = std::thread(run, b.get());
  // Ownership passes to the caller, who ends it with usbRedirStop().
  return b.release();
}

void usbRedirStop(usbRedirBridge* b) {
  if (!b) return;
  b->stop = true;
  wake(*b);
  // The thread uses the sockets and the pipe, so it must have ended before they are closed.
  b->thread.join();
  // Unplugged before the wake pipe is closed, as the cable's callback writes to that pipe. A host
  // port that has since taken the cable over is left alone.
  if (b->cable && b->cable->hostPort == &b->hostPort) b->cable->hostPort = nullptr;
  close(b->listenFd);
  unlink(b->cfg.socketPath.c_str());
  close(b->wakeFd[0]);
  close(b->wakeFd[1]);
  delete b;
}

// The loop compares this with the speed it last acted on, so setting the same speed again does not
// replug the device.
void usbRedirSetPortSpeed(usbRedirBridge* b, usbSpeed_t speed) {
  b->wantedSpeed = static_cast<int>(speed);
  wake(*b);
}

std::string usbRedirStateText(usbRedirBridge* b) {
  std::lock_guard<std::mutex> g(b->stateLock);
  std::string s;
  s += "peer " + (b->peerVersion.empty() ? std::string("none") : b->peerVersion) + "\n";
  s += "port " + std::string(b->wantedSpeed.load() == static_cast<int>(usbSpeed_t::HIGH) ? "high" : "full") + "\n";
  s += "connects " + std::to_string(b->connects) + "\ndisconnects " + std::to_string(b->disconnects) + "\n";
  s += "resets " + std::to_string(b->resets) + "\ncontrols " + std::to_string(b->controls) + "\n";
  s += "bulks " + std::to_string(b->bulks) + "\ninterrupts " + std::to_string(b->interrupts) + "\n";
  s += "failures " + std::to_string(b->failures) + "\n";
  s += "slowest-control-ms " + std::to_string(b->slowestControlMs) + "\n";
  s += "device " + b->speedText + "\n";
  // Filled on connect and not cleared on disconnect, so this shows the last device reported even
  // while the device line says none.
  if (!b->descriptorsHex.empty()) s += "descriptors " + b->descriptorsHex + "\n";
  if (!b->lastFailure.empty()) s += "last-failure " + b->lastFailure + "\n";
  return s;
}

