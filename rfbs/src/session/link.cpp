// The periodic link measurement: round trip from the kernel's TCP
// information, send rate over the last interval on the monotonic clock, the
// automatic link profile that follows from it, and the socket send buffer
// that goes with the profile.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>

#include "common/clock.h"
#include "rfbs/client.h"
#include "rfbs/messages.h"
#include "rfbs/vbuf.h"

namespace {
constexpr int32_t RTT_FLOOR_US = 20000;  // below this the handshake's round trip says more
constexpr uint32_t MEDIUM_RATE = 1000;    // 1024 bit/s units
constexpr uint32_t FAST_RATE = 3000;
constexpr size_t ROUND_TRIPS_PER_PASS = 4;

int64_t timevalMs(const timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000; }
timeval msTimeval(int64_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
  return tv;
}
}  // namespace

void vncMeasureStart(vncClient_t* cl) {
  cl->measureStart = msTimeval(clockNowMs());
  cl->bytesSent = 0;
}

void vncMeasureLink(vncClient_t* cl) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(cl->fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
    const int32_t rtt = static_cast<int32_t>(info.tcpi_rtt);
    cl->rtt = rtt <= RTT_FLOOR_US ? cl->rttHandshake : rtt;
  }
  // measureStart holds monotonic time: a change of the wall clock can
  // neither stop nor reverse the interval. An empty or reversed interval
  // (a start taken from another clock) gives no rate.
  const int64_t now = clockNowMs();
  const int64_t elapsed = now - timevalMs(cl->measureStart);
  const bool measured = elapsed > 0;
  if (measured) cl->rateKbps = static_cast<uint32_t>(cl->bytesSent * 8000 / (static_cast<uint64_t>(elapsed) * 1024));
  cl->measureStart = msTimeval(now);
  cl->bytesSent = 0;
  if (!measured || !(cl->linkFlags & LINK_AUTO)) return;
  // The measurement only ever raises the profile.
  if (cl->rateKbps > MEDIUM_RATE) cl->linkFlags &= ~(LINK_SLOW | LINK_MODEM);
  if (cl->rateKbps > FAST_RATE) cl->linkFlags |= LINK_FAST;
  vncUpdateHextile(cl);
  vncSizeSendBuffer(cl);
}

void vncMeasureLinkTimer(void* cl) { vncMeasureLink(static_cast<vncClient_t*>(cl)); }

void vncSizeSendBuffer(vncClient_t* cl) {
  const uint32_t f = cl->linkFlags;
  // A link measured above the slow rate gets the large buffer too: with the
  // small one a long round trip would hold it at 32 KB a round trip, and the
  // measurement could never see it carry enough for the fast profile.
  const bool wide = !(f & (LINK_SLOW | LINK_MODEM)) && (f & (LINK_FAST | LINK_AUTO));
  int size = wide ? VNC_FAST_SEND_BUFFER : VNC_SEND_BUFFER;
  if (size == cl->sendBuffer) return;
  if (setsockopt(cl->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) perror("SO_SNDBUF");
  cl->sendBuffer = size;
}

size_t vncRoundTripBytes(const vncClient_t* cl) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(cl->fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return VBUF_WIDE_MAX;
  return ROUND_TRIPS_PER_PASS * info.tcpi_snd_cwnd * info.tcpi_snd_mss;
}
