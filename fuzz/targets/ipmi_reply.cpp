// Replies of the IPMI service on its pipe, as the clients read them: the
// status record, the sensor records (as many as the count byte says) and a
// power request's answer, one after the other from the same bytes. Every
// text handed on is terminated within its field.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "hw/ipsh.h"

namespace {
void mustEndInside(const char* text, size_t size) {
  if (!std::memchr(text, '\0', size)) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  fuzz::quietLog();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  int buffer = 1 << 18;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  // The service says everything and goes: the client sees the end after it.
  if (size && write(sv[0], data, size) != static_cast<ssize_t>(size)) abort();
  close(sv[0]);
  ipshStatus_t status{};
  if (ipshGetStatus(sv[1], &status) == 0) mustEndInside(status.text, sizeof status.text);
  std::vector<ipshSensor_t> sensors;
  if (ipshGetSensors(sv[1], &sensors) == 0) {
    for (const ipshSensor_t& s : sensors) {
      mustEndInside(s.name, sizeof s.name);
      mustEndInside(s.value, sizeof s.value);
      mustEndInside(s.unit, sizeof s.unit);
    }
  }
  ipshPower(sv[1], IPSH_POWER_CYCLE);
  close(sv[1]);
  return 0;
}
