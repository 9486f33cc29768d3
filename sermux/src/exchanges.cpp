// The message types: one request and its reply per exchange, discovery and
// the bus power request.
#include <sys/ioctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bus_fd.h"
#include "common/byteorder.h"
#include "sermux/proto.h"
#include "tavlo/tavlo.h"

namespace {
// Turns each bus command into a request, sends it and judges the answer. Most calls go through
// exchange, which takes one frame as the reply; expectK narrows that to commands answered by a
// bare acknowledgement. Clearing expects no reply and discovery collects many, so these two call
// protoTx directly and choose the sequence byte themselves.
constexpr int DISCOVER_QUIET_PASSES = 4;

void pauseMs(long ms) {
  // nanosleep writes the time left back into t, so a pause interrupted by a signal resumes with
  // the remainder. ms must stay below 1000, as the nanosecond field may not hold a full second.
  timespec t{0, ms * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

protoMsg_t request(uint8_t node, char type, int dataLength) {
  protoMsg_t m;
  m.node = node;
  m.type = static_cast<uint8_t>(type);
  // The two extra bytes are type and seq. Data a caller does not fill goes out as zeros, from the
  // defaults of protoMsg_t.
  m.len = static_cast<uint8_t>(dataLength + 2);
  return m;
}

// Sends the request with a fresh sequence byte and takes one frame as its
// reply: it must check, carry the same sequence byte and the expected type.
int exchange(protoMsg_t* req, char replyType, protoMsg_t* reply) {
  req->seq = static_cast<uint8_t>(random());
  if (protoTx(req) != 0) return -1;
  bool bad = true;
  if (protoRx(reply, &bad) != 0 || bad) return -1;
  return reply->seq == req->seq && reply->type == static_cast<uint8_t>(replyType) ? 0 : -1;
}

int expectK(protoMsg_t* req) {
  protoMsg_t reply;
  return exchange(req, 'K', &reply);
}
}  // namespace

int protoClearAll() {
  protoMsg_t req = request(PROTO_NODE_ALL, 'C', 0);
  req.seq = static_cast<uint8_t>(random());
  const int rc = protoTx(&req);
  pauseMs(10);
  return rc;
}

int protoDiscover(int* count, protoSerial_t* serials) {
  const int room = *count;
  *count = 0;
  protoMsg_t req = request(PROTO_NODE_DISCOVER, 'D', 0);
  req.seq = static_cast<uint8_t>(random());
  if (room <= 0 || protoTx(&req) != 0) return 0;
  // A pass is the run of receives until one times out.
  for (int quiet = 0; quiet < DISCOVER_QUIET_PASSES;) {
    bool heard = false;
    protoMsg_t reply;
    bool bad = true;
    while (protoRx(&reply, &bad) == 0) {
      // Even a frame that fails the checks below counts as heard, so garbled replies keep the
      // listening going.
      heard = true;
      if (bad || reply.seq != req.seq || reply.type != 'D' || reply.len < 2 + 8) continue;
      serials[*count] = protoSerial_t{loadBe32(reply.data), loadBe32(reply.data + 4)};
      if (++*count == room) return 1;
    }
    quiet = heard ? 0 : quiet + 1;
  }
  return *count > 0 ? 1 : 0;
}

int protoSetNode(uint8_t node, const protoSerial_t& serial) {
  protoMsg_t req = request(PROTO_NODE_ALL, 'N', 9);
  req.data[0] = node;
  storeBe32(req.data + 1, serial.high);
  storeBe32(req.data + 5, serial.low);
  // Kept in rc so that the pause follows a failed exchange too.
  const int rc = expectK(&req);
  pauseMs(10);
  return rc;
}

int protoGetNV(uint8_t node, uint8_t area[PR_NVRAM_SIZE], int* length) {
  protoMsg_t req = request(node, 'R', PR_NVRAM_SIZE), reply;
  if (exchange(&req, 'R', &reply) != 0 || reply.len - 2 < PR_NVRAM_SIZE) return -1;
  std::memcpy(area, reply.data, PR_NVRAM_SIZE);
  *length = PR_NVRAM_SIZE;
  return 0;
}

int protoPutNV(uint8_t node, const uint8_t* bytes, int length) {
  length = std::clamp(length, 0, PR_NVRAM_SIZE);
  protoMsg_t erase = request(node, 'E', 0);
  if (expectK(&erase) != 0) return -1;
  protoMsg_t req = request(node, 'W', PR_NVRAM_SIZE), reply;
  std::memset(req.data, 0xFF, PR_NVRAM_SIZE);
  if (length) std::memcpy(req.data, bytes, static_cast<size_t>(length));
  // The erase is already done when this fails, and nothing here puts the old settings back. Only
  // the given bytes are compared, not the 0xFF filling.
  if (exchange(&req, 'R', &reply) != 0 || reply.len - 2 < length) return -1;
  return length == 0 || std::memcmp(reply.data, bytes, static_cast<size_t>(length)) == 0 ? 0 : -1;
}

int protoGetRS232(uint8_t node, std::span<uint8_t> area, int* count) {
  *count = 0;
  protoMsg_t req = request(node, '3', 1), reply;
  if (exchange(&req, '3', &reply) != 0 || reply.len < 3) return -1;
  // The first data byte is not serial input, so a len of 13 means 10 bytes. The check for len
  // under 3 keeps this unsigned subtraction from wrapping.
  const size_t waiting = std::min<size_t>(reply.len - 3u, area.size());
  if (waiting == 0) return 0;
  std::memcpy(area.data(), reply.data + 1, waiting);
  protoMsg_t ack = request(node, 'P', 1);
  // Acknowledges the bytes that fitted into area, which can be fewer than the unit offered.
  ack.data[0] = static_cast<uint8_t>(waiting);
  if (expectK(&ack) == 0) *count = static_cast<int>(waiting);
  return 0;
}

int protoSendRS232Ctl(uint8_t node, uint8_t bits) {
  protoMsg_t req = request(node, '2', 1);
  req.data[0] = bits;
  return expectK(&req);
}

int protoSendRS232Data(uint8_t node, const uint8_t* bytes, int count) {
  if (count < 0 || count > PROTO_MAX_RS232_DATA) return -1;
  protoMsg_t req = request(node, '2', count + 1);
  // No control bits are set; at the limit of 119 bytes this one completes the 120 data bytes.
  req.data[0] = 0;
  if (count) std::memcpy(req.data + 1, bytes, static_cast<size_t>(count));
  return expectK(&req);
}

int protoCmdL(uint8_t node, uint8_t argument) {
  protoMsg_t req = request(node, 'L', 1);
  req.data[0] = argument;
  return expectK(&req);
}

int protoCmdX(uint8_t node) {
  protoMsg_t req = request(node, 'X', 0);
  return expectK(&req);
}

int protoPowerOk() { return ioctl(protoBusFd(), TAVLO_POWER_ON) == 0 ? 0 : -1; }
