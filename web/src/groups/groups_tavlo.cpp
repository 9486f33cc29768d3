// The serial-unit pages' group "tavlo": the units of the hub daemon's table
// in channel order (or one unit named by the query), their settings, state
// and logs; "geta" asks the daemon to start a unit's IPMI program and waits
// for its socket. Group "tipmi" has nothing to show.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/channels.h"
#include "common/unitroot.h"
#include "groups/render_groups.h"
#include "hw/unitposted.h"
#include "hw/unittable.h"
#include "web/request.h"

namespace {
// Lists serial units from the hub daemon's shared table and prints their settings and logs. On the
// group's first use init fills an array of pointers into that table, either the one unit the query
// names or all shown units sorted by channel. The loop commands then move an index through the
// array, and tests and inserts look at the unit under it. Outside the loop the index is -1, so an
// insert prints a blank. The units are not copied, so each word reads the table as it is at that
// moment.
struct tavloState_t {
  int index;  // the current pass; -1 before the loop
  int count;  // units shown
  unitInfo_t* units[MAX_UNITS];
  bool failed;  // no daemon: the table could not be mapped
};

// A unit without valid settings gets 99 and so sorts behind those on lower channels.
int sortKey(const unitInfo_t* u) { return u->nvValid ? u->nvram.channel : 99; }

bool shown(const unitInfo_t& u) { return u.inUse && !(u.state & UNIT_STATE_ABSENT); }

void init(tavloState_t& s) {
  s = tavloState_t{};
  s.index = -1;
  // The table is mapped only if this process has not done so yet. On failure the count stays 0, so
  // the loop is skipped and both the "fail" and "none" tests hold.
  if (!sharedData && unitSetup(1) != 0) {
    s.failed = true;
    return;
  }
  const std::string& query = request.query;
  // Checked first because %x would also accept leading spaces or a sign.
  if (!query.empty() && std::isxdigit(static_cast<unsigned char>(query[0]))) {
    uint32_t serial[2] = {0, 0};
    // The serial number is two 8-digit halves, as the word "seri" prints it: "0000001a00000005"
    // gives 0x1a and 5. Both must parse, and a query that names no unit falls through to the full
    // list.
    if (std::sscanf(query.c_str(), "%8x%8x", &serial[0], &serial[1]) == 2)
      if (unitInfo_t* u = unitFind(serial)) {
        // A unit named by the query is listed without asking shown().
        s.units[0] = u;
        s.count = 1;
        return;
      }
  }
  for (unitInfo_t& u : sharedData->units)
    if (shown(u) && s.count < MAX_UNITS) s.units[s.count++] = &u;
  // A stable sort keeps units with the same channel in table order.
  std::stable_sort(s.units, s.units + s.count,
                   [](const unitInfo_t* a, const unitInfo_t* b) { return sortKey(a) < sortKey(b); });
}

// The stored name may fill its field without a terminator, so the length is bounded by the field
// size.
std::string storedName(const unitInfo_t& u) { return std::string(u.nvram.name, strnlen(u.nvram.name, UNIT_NAME_SIZE)); }

// Asks the daemon to start the unit's IPMI program and waits (bounded) until
// it takes the request and the program's socket can be read.
void startIpmi(FILE* out, unitInfo_t* u) {
  // Sends out the page so far, since the waits below can hold up the rest for a long time.
  std::fflush(out);
  unitPostIpmi(u);
  // At most 20 waits of 100 ms, about 2 seconds; it goes on to the socket even if the request is
  // still pending.
  for (int i = 0; i < 20 && unitPendingIpmi(u) != 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  char name[64];
  std::snprintf(name, sizeof name, TIPMI_SOCKET_FORMAT, u->serialHigh, u->serialLow);
  const std::string path = unitPath(name);
  // At most 1000 waits of 100 ms, about 100 seconds. It returns the same way whether or not the
  // socket appeared.
  for (int i = 0; i < 1000 && access(path.c_str(), R_OK) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void insert(FILE* out, const tavloState_t& s, uint32_t key, const char* word) {
  unitInfo_t* u = s.index >= 0 && s.index < s.count ? s.units[s.index] : nullptr;
  if (!u) {
    std::fputs("&nbsp;", out);
    return;
  }
  const nvramInfo_t& nv = u->nvram;
  const bool valid = u->nvValid != 0;
  const bool identify = u->state & UNIT_STATE_IDENTIFY;
  switch (key) {
    case wordKey("seri"): renPutf(out, "%08x%08x", u->serialHigh, u->serialLow); break;
    case wordKey("iden"): renPutText(out, unitTextBaud(u, 1, 0)); break;
    // Both arms of the conditional must have the same type, hence the cast to void.
    case wordKey("name"): valid ? renPutText(out, storedName(*u)) : (void)std::fputs("&nbsp;", out); break;
    case wordKey("chan"): valid ? renPutf(out, "%d", nv.channel) : (void)std::fputs("&nbsp;", out); break;
    // The rate is stored high byte first in steps of 300 baud: bytes 1 and 128 make 384, and 384 *
    // 300 is 115200, also the value shown without valid settings.
    case wordKey("baud"): renPutf(out, "%d", valid ? (nv.baud300[0] << 8 | nv.baud300[1]) * 300 : 115200); break;
    case wordKey("mode"):
      if (valid) renPutf(out, "%d%c%d", nv.dataBits, nv.parity, nv.stopBits);
      else std::fputs("8N1", out);
      break;
    case wordKey("dcd"): std::fputs(valid && nv.forceDcd ? "Y" : "N", out); break;
    case wordKey("ipmi"): std::fputs(nv.mode == UNIT_MODE_IPMI ? "Y" : "N", out); break;
    case wordKey("ipas"):
      // Tells only whether a password is set, not what it is.
      if (valid && nv.mode == UNIT_MODE_IPMI) std::fputs(nv.ipmiPassword[0] ? "(defined)" : "(empty)", out);
      break;
    case wordKey("user"): renPutf(out, "%d", u->clientCount); break;
    case wordKey("idx"): renPutf(out, "%d", s.index); break;
    case wordKey("idx2"): renPutf(out, "%d", s.index + 1); break;
    case wordKey("led1"): std::fputs(identify ? "<blink>Flashing Green</blink>" : "Solid Green", out); break;
    case wordKey("led2"): std::fputs(identify ? "Stop flashing" : "Make it flash", out); break;
    case wordKey("led3"): std::fputs(identify ? "<blink>*</blink>" : "&nbsp;", out); break;
    case wordKey("lsiz"): {
      const int n = unitGetLogSize(u);
      if (n == 0) std::fputs("(none yet)", out);
      else if (n == 1) std::fputs("one line", out);
      else renPutf(out, "%d lines", n);
      break;
    }
    case wordKey("log"): unitDumpLog(u, -1, 0, 1, out); break;
    case wordKey("slog"): unitDumpLog(u, 10, 0, 1, out); break;
    case wordKey("rlog"): {
      // The unit's own bytes: mark-up only where the page is not HTML.
      const char* type = renContentType();
      if (type && std::strstr(type, "html")) {
        char* text = nullptr;
        size_t size = 0;
        // The dump writes to a stream, so for an HTML page it is caught in memory and escaped as a
        // whole.
        if (FILE* mem = open_memstream(&text, &size)) {
          unitDumpLog(u, -1, 1, 0, mem);
          // Closing the stream is what makes text and size final, so it must come before they are
          // read. The buffer stays ours to free.
          std::fclose(mem);
          renPutText(out, std::string_view(text, size));
        }
        std::free(text);
      } else {
        unitDumpLog(u, -1, 1, 0, out);
      }
      break;
    }
    case wordKey("geta"): startIpmi(out, u); break;
    default: renUnknown(out, word);
  }
}

// Returns 0 for true and 3 for false. Without a current unit, the tests about a unit are false.
int test(const tavloState_t& s, uint32_t key, const char* word, FILE* out) {
  const unitInfo_t* u = s.index >= 0 && s.index < s.count ? s.units[s.index] : nullptr;
  switch (key) {
    case wordKey("ipmi"): return u && u->nvValid && u->nvram.mode == UNIT_MODE_IPMI ? 0 : 3;
    case wordKey("fail"): return s.failed ? 0 : 3;
    case wordKey("none"): return s.count == 0 ? 0 : 3;
    case wordKey("nvra"): return u && u->nvValid ? 0 : 3;
    default: renUnknown(out, word); return 3;
  }
}
}  // namespace

int groupTavlo(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word) {
  auto& s = groupState<tavloState_t>(state, stateSize);
  switch (command) {
    case gfaInit: init(s); return 0;
    case gfaIter1:
      // Returning 2 from the loop start makes the renderer skip the body, so index stays -1.
      if (s.failed || s.count == 0) return 2;
      s.index = 0;
      return 0;
    case gfaIter2:
      if (++s.index < s.count) return 0;
      // Back to the value outside the loop, so that later words do not show the last unit.
      s.index = -1;
      return 2;
    case gfaTest: return test(s, key, word, out);
    case gfaInsert: insert(out, s, key, word); return 0;
    default: return 0;
  }
}

// A loop is skipped altogether, and any other command succeeds without output.
int groupTipmi(int command, FILE*, void*, int, uint32_t, const char*) {
  if (command == gfaIter1 || command == gfaIter2) return 2;
  return 0;
}
