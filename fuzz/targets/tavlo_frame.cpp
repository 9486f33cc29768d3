// A frame heard on the Tavlo bus, as a unit or the wire may garble it: any
// bytes arrive as one frame and the hub's receive, in both its modes, judges
// them without reading or writing past the frame or the message.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "sermux/proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A packet socket keeps the frame's boundaries, as the bus device does.
  static int ends[2] = {-1, -1};
  if (ends[0] < 0 && socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) abort();
  protoSetFd(ends[0]);
  if (size < 4 || size > 200) return 0;  // shorter ones are skipped after a wait; the device sends at most 128
  for (int mode = 0; mode < 2; mode++) {
    if (write(ends[1], data, size) != static_cast<ssize_t>(size)) abort();
    protoMsg_t msg;
    bool bad = true;
    if (mode == 0) {
      if (protoRx(&msg, &bad) != 0) abort();  // a frame of 4 or more bytes is always taken
      if (!bad && (msg.len < 2 || msg.len >= PROTO_MAX_LENGTH)) abort();
    } else {
      protoRx(nullptr, &bad, {data, size});
    }
  }
  return 0;
}
