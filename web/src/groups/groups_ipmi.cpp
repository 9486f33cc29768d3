// The IPMI page's group "ipmi": the sensors the management controller's
// service reports through its pipe, read one at a time as the loop runs.
// The group never fails the page: its trouble shows through "fail" and "trou".
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/fileio.h"
#include "common/util.h"
#include "groups/render_groups.h"
#include "hw/ipsh.h"
#include "hw/oem.h"

namespace {
struct ipmiState_t {
  int32_t index;  // the current sensor from 0
  int32_t count;
  int32_t fd;
  uint8_t failed;
  uint8_t statusFailed;  // the service said its status is a failure
  ipshSensor_t sensor;
  uint8_t groupChange;  // the current sensor's unit differs from the previous one's
  char message[IPSH_TEXT + 1];
};

void setMessage(ipmiState_t& s, const char* text) { std::snprintf(s.message, sizeof s.message, "%s", text); }

void closePipe(ipmiState_t& s) {
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
}

void fail(ipmiState_t& s, const char* text) {
  s.failed = 1;
  setMessage(s, text);
  closePipe(s);
}

void init(FILE* out, ipmiState_t& s) {
  std::fflush(out);
  s = ipmiState_t{};
  s.fd = ipshClientSetup(0);
  ipshStatus_t status{};
  if (s.fd < 0 || ipshGetStatus(s.fd, &status) != 0) return fail(s, "Internal error #1");
  s.count = status.count;
  s.statusFailed = status.failed != 0;
  if (s.statusFailed) setMessage(s, status.text);
}

// Reads sensor s.index; false (and the failure set) when the service does not answer.
bool readSensor(ipmiState_t& s) {
  const char request[2] = {IPSH_ONE, static_cast<char>(s.index)};
  ipshSensor_t next{};
  if (!writeAll(s.fd, request, sizeof request) ||
      readTO(s.fd, &next, sizeof next, IPSH_TIMEOUT_MS, readLimit::wholeRead) != static_cast<int>(sizeof next)) {
    fail(s, "Internal error #2");
    s.index = s.count = 0;
    return false;
  }
  next.name[IPSH_TEXT - 1] = next.value[IPSH_TEXT - 1] = next.unit[IPSH_UNIT_TEXT - 1] = '\0';
  s.groupChange = s.index > 0 && std::strcmp(next.unit, s.sensor.unit) != 0;
  s.sensor = next;
  return true;
}

int loopStart(ipmiState_t& s) {
  if (s.failed || s.statusFailed) return 2;
  char answer = 0;
  if (ipshAsk(s.fd, IPSH_CHECK, &answer) != 0 || answer != IPSH_READY) {
    fail(s, "Internal error #2");
    s.index = s.count = 0;
    return 2;
  }
  s.index = 0;
  if (s.count == 0) return 2;
  return readSensor(s) ? 0 : 2;
}

int loopNext(ipmiState_t& s) {
  if (s.failed || ++s.index >= s.count) {
    closePipe(s);
    return 2;
  }
  return readSensor(s) ? 0 : 2;
}

int test(const ipmiState_t& s, uint32_t key, const char* word, FILE* out) {
  switch (key) {
    case wordKey("fail"): return s.failed ? 0 : 3;
    case wordKey("none"): return s.count == 0 ? 0 : 3;
    case wordKey("brea"): return s.groupChange ? 0 : 3;
    // A service that could not be asked counts as a failed status.
    case wordKey("powe"): return !(s.statusFailed || s.failed) || vexa_pcard ? 0 : 3;
    default: renUnknown(out, word); return 3;
  }
}

void insert(FILE* out, const ipmiState_t& s, uint32_t key, const char* word) {
  const int number = s.index + 1;
  switch (key) {
    case wordKey("name"): renPutText(out, s.sensor.name); break;
    case wordKey("valu"): renPutText(out, s.sensor.value); break;
    case wordKey("unit"): renPutText(out, s.sensor.unit); break;
    case wordKey("idx"): renPutf(out, "%d", number); break;
    case wordKey("colo"): renPutf(out, "%d", ((number - 1) / 2) % 2); break;
    case wordKey("trou"): renPutText(out, s.message); break;
    default: renUnknown(out, word);
  }
}
}  // namespace

int groupIpmi(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word) {
  auto& s = groupState<ipmiState_t>(state, stateSize);
  switch (command) {
    case gfaInit: init(out, s); return 0;
    case gfaIter1: return loopStart(s);
    case gfaIter2: return loopNext(s);
    case gfaTest: return test(s, key, word, out);
    case gfaInsert: insert(out, s, key, word); return 0;
    default: return 0;
  }
}
