// Frames on the bus: check bytes, sending with the echo check, receiving.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bus_fd.h"
#include "common/log.h"
#include "common/procsvc.h"
#include "common/util.h"
#include "sermux/proto.h"
#include "tavlo/tavlo.h"

namespace {
// Stays -1 until protoSetFd is called; sending and receiving both use it.
int busFd = -1;
int echoFailures = 0;  // of the process; only the first ones are reported
constexpr int ECHO_FAILURES_REPORTED = 10;
constexpr int RX_WAIT_MS = 100;

// Both results wrap at 8 bits. For the bytes 01 02, sum is 03; xsum goes from FF to FD by adding
// FE, then to FA by adding FD. With no bytes they are 00 and FF.
void checkBytes(const uint8_t* bytes, size_t count, uint8_t* sum, uint8_t* xsum) {
  uint8_t s = 0, x = 0xFF;  // xsum starts at -1
  for (size_t i = 0; i < count; i++) {
    s = static_cast<uint8_t>(s + bytes[i]);
    x = static_cast<uint8_t>(x + static_cast<uint8_t>(~bytes[i]));
  }
  *sum = s;
  *xsum = x;
}
}  // namespace

void protoSetFd(int fd) { busFd = fd; }
int protoBusFd() { return busFd; }

// The length byte counts type, seq and data but not node or itself, so the check covers len + 2
// bytes. With 3 data bytes len is 5 and 7 bytes are summed.
void protoCalcCheck(const protoMsg_t* msg, uint8_t* sum, uint8_t* xsum) {
  uint8_t frame[PROTO_MAX_LENGTH + 4];
  // Limits the copy to the local buffer when len is too large; the length byte in the frame keeps
  // its own value.
  const size_t len = msg->len < PROTO_MAX_LENGTH ? msg->len : PROTO_MAX_LENGTH - 1;
  frame[0] = msg->node;
  frame[1] = msg->len;
  frame[2] = msg->type;
  frame[3] = msg->seq;
  if (len > 2) std::memcpy(frame + 4, msg->data, len - 2);
  checkBytes(frame, len + 2, sum, xsum);
}

// Lays out node, len, type, seq, data, sum and xsum, and returns the total size. With len 5 that
// is 9 bytes, with the check bytes at 7 and 8. The caller's buffer must hold PROTO_MAX_LENGTH + 4
// bytes; a len below 2 or of PROTO_MAX_LENGTH and more gives -1 and writes nothing.
int protoBuildFrame(const protoMsg_t* msg, uint8_t* frame) {
  if (msg->len < 2 || msg->len >= PROTO_MAX_LENGTH) return -1;
  frame[0] = msg->node;
  frame[1] = msg->len;
  frame[2] = msg->type;
  frame[3] = msg->seq;
  std::memcpy(frame + 4, msg->data, msg->len - 2u);
  protoCalcCheck(msg, &frame[msg->len + 2], &frame[msg->len + 3]);
  return msg->len + 4;
}

// A sender hears its own frame on the bus, so success means that the next frame read back equals
// the one written, byte for byte.
int protoTx(const protoMsg_t* msg) {
  uint8_t frame[PROTO_MAX_LENGTH + 4];
  const int size = protoBuildFrame(msg, frame);
  if (size < 0) return -1;
  (void)ioctl(busFd, TAVLO_TX_PREPARE);
  if (write(busFd, frame, static_cast<size_t>(size)) != size) {
    // These two errors fail the send without a message.
    if (errno != EAGAIN && errno != ETIMEDOUT) std::perror("protoTx");
    return -1;
  }
  bool bad = false;
  // With a frame to compare, protoRx leaves msg and bad alone, which is why a null message is
  // allowed here.
  if (protoRx(nullptr, &bad, {frame, static_cast<size_t>(size)}) == 0) return 0;
  if (echoFailures < ECHO_FAILURES_REPORTED) {
    echoFailures++;
    std::fputs("sermux protoTx: Didn't hear self.\n", stderr);
    logIt(LOG_PRIO_LOCAL0_NOTICE, "Tavlo can't hear self. H/W Trouble?");
  }
  return -1;
}

// Returns -1 when no frame came or the read failed. Otherwise 0 is returned even for a damaged
// frame, so the caller must test bad before using msg, which is filled only when bad is false.
// With compare given, 0 means an identical frame and -1 anything else.
int protoRx(protoMsg_t* msg, bool* bad, std::span<const uint8_t> compare) {
  uint8_t frame[TAVLO_MAX_FRAME];
  ssize_t n = 0;
  // Reads of 3 bytes or fewer are thrown away and the wait starts anew. This also keeps count - 4
  // below from wrapping around.
  while (n <= 3) {
    if (netBlockMulti(RX_WAIT_MS, 1, busFd) != 1) return -1;
    n = read(busFd, frame, sizeof frame);
    if (n < 0) return -1;
  }
  const auto count = static_cast<size_t>(n);
  if (!compare.empty()) return count == compare.size() && std::memcmp(frame, compare.data(), count) == 0 ? 0 : -1;

  *bad = true;
  const uint8_t len = frame[1];
  // Four bytes of a frame are not counted in len: of 9 bytes received, len may claim 5 but not 6.
  if (len < 2 || len >= PROTO_MAX_LENGTH || len > count - 4) return 0;
  uint8_t sum, xsum;
  checkBytes(frame, len + 2u, &sum, &xsum);
  if (sum != frame[count - 2] || xsum != frame[count - 1]) return 0;
  msg->node = frame[0];
  msg->len = len;
  msg->type = frame[2];
  msg->seq = frame[3];
  std::memcpy(msg->data, frame + 4, len - 2u);
  *bad = false;
  return 0;
}

void protoDumpPacket(const protoMsg_t* msg, const char* label) {
  std::fprintf(stderr, "%s: l=%d dest=0x%02x type=%c body:\n", label ? label : "Packet", msg->len, msg->node, msg->type);
  uint8_t body[PROTO_MAX_LENGTH];
  const size_t len = msg->len < PROTO_MAX_LENGTH ? msg->len : PROTO_MAX_LENGTH - 1;
  body[0] = msg->type;
  body[1] = msg->seq;
  if (len > 2) std::memcpy(body + 2, msg->data, len - 2);
  // The dump starts at type and seq, which len includes, so at least those two bytes are shown.
  hexDump(body, len < 2 ? 2 : len, 0);
}
