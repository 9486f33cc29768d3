// Status groups about what the unit is doing: status (the video state from
// the server's status file), users (the configured users), uses (the login
// sessions) and file (log files).
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/sessions.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "groups/groups_misc.h"
#include "groups/render_groups.h"
#include "screen_status.h"
#include "web/ages.h"
#include "web/request.h"

namespace {
// Prints the words that describe the unit's live state. The renderer drives each callback with
// commands: a loop start positions it, each further pass advances it, and an insert prints one
// word at the current position. The user and session loops keep that position in the state bytes
// handed back on every call, so what an insert prints depends on the loop commands before it. The
// video and file groups hold no position, and their loops run the body once. Text from settings,
// sessions and log files goes out through the escaping helpers.
constexpr const char* statusName[] = {
    "", "No signal", "Bad mode", "DPMS Standby", "DPMS Power down", "No power", "Unstable video",
    "Viewing permission Denied",
};

// Escapes and writes the file in chunks of up to 4096 bytes. A file that cannot be opened shows
// "(none)", while an empty one prints nothing.
void copyFile(FILE* out, const char* path) {
  FILE* f = std::fopen(unitPath(path).c_str(), "r");
  if (!f) {
    std::fputs("(none)", out);
    return;
  }
  char buf[4096];
  // fread adds no terminator, so the view carries the byte count it returned.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) renPutText(out, std::string_view(buf, n));
  std::fclose(f);
}

std::string userKey(int index, const char* suffix) { return "user_" + std::to_string(index) + "_" + suffix; }
}  // namespace

int groupStatus(int command, FILE* out, void*, int, uint32_t key, const char* word) {
  if (command == gfaInit || command == gfaIter1) {
    screenStatusRead();
    return 0;
  }
  if (command == gfaTest) return 1;
  // Ends the loop after its first pass, since the loop start has already returned 0.
  if (command == gfaIter2) return 2;
  if (command != gfaInsert) return 0;
  const auto& s = screenStatusRead();
  switch (key) {
    case wordKey("mode"):
      // Status 0 prints the video mode and 1 to 7 index statusName. Other values print nothing,
      // which keeps the index inside the table's eight entries.
      if (s.status == 0) renPutf(out, "%dx%d @ %dHz", s.vmode.width, s.vmode.height, s.vmode.refresh);
      else if (s.status > 0 && s.status <= 7) renPutText(out, statusName[s.status]);
      break;
    case wordKey("pngW"): renPutf(out, "%d", s.thumbW); break;
    case wordKey("pngH"): renPutf(out, "%d", s.thumbH); break;
    case wordKey("ttm"): {
      const time_t t = s.thumbTime;
      if (t >= 946702800) renPutText(out, std::ctime(&t));
      else std::fputs("&nbsp;", out);
      break;
    }
    case wordKey("pwr"): std::fputs(setupStatus() ? "ON" : "OFF", out); break;
    case wordKey("chan"):
      // Channels 0 to 7 show as '1' to '8' and those from 8 on as letters, so 9 gives 'A' + 1,
      // which is 'B'. 255 prints nothing.
      if (s.channel != 255) renPutf(out, "%c", s.channel < 8 ? '1' + s.channel : 'A' + (s.channel - 8));
      break;
    case wordKey("ip"): groupMisc(gfaInsert, out, nullptr, 0, key, word); break;
    default: renUnknown(out, word);
  }
  return 0;
}

// A slot counts as a user when its name is defined, so the numbering may have gaps that the loop
// and the "any" test both step over.
int groupUsers(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word) {
  struct myState_t {
    int index;
    int count;
  };
  auto& s = groupState<myState_t>(state, stateSize);
  const int numusers = static_cast<int>(cfgGetN("numusers"));
  auto step = [&]() {
    // The increment comes first, which is why the loop starts from -1. With slots 0 and 2 defined
    // out of 3, the passes see index 0 with count 1, then index 2 with count 2, and the next step
    // returns 2.
    while (++s.index < numusers)
      if (cfgIsDefined(userKey(s.index, "name").c_str())) {
        s.count++;
        return 0;
      }
    return 2;
  };
  switch (command) {
    case gfaIter1:
      s.index = -1;
      s.count = 0;
      return step();
    case gfaIter2: return step();
    case gfaTest:
      // This looks through the slots with its own counter, so a test inside the loop leaves the
      // loop's position alone. 4 means true and 5 false to the renderer.
      if (key == wordKey("any")) {
        for (int i = 0; i < numusers; i++)
          if (cfgIsDefined(userKey(i, "name").c_str())) return 4;
        return 5;
      }
      return 1;
    case gfaInsert: break;
    default: return 0;
  }
  switch (key) {
    case wordKey("idx"): renPutf(out, "%d", s.index); break;
    case wordKey("idx2"): renPutf(out, "%d", s.count); break;
    case wordKey("name"): case wordKey("clas"): case wordKey("acl"):
      // The template's word, cut to 10 characters, becomes the end of the setting's key: "name" at
      // index 2 reads "user_2_name".
      renPutText(out, cfgGet(userKey(s.index, std::string(word).substr(0, 10).c_str()).c_str()));
      break;
    case wordKey("pass"):
      // Whether the user has a password, never how long it is.
      std::fputs(*cfgGet(userKey(s.index, "pass").c_str()) == '\0' ? "&nbsp;" : "********", out);
      break;
    // The word's last digit is the class to compare with, so "sel1" prints SELECTED when the
    // stored class is 1.
    case wordKey("sel0"): case wordKey("sel1"):
      // The user's own class chosen in the user's edit form.
      if (cfgGetN(userKey(s.index, "class").c_str()) == static_cast<uint32_t>(word[3] - '0')) std::fputs("SELECTED", out);
      break;
    case wordKey("cnam"):
      std::fputs(cfgGetN(userKey(s.index, "class").c_str()) == 1 ? "View only" : "User", out);
      break;
    case wordKey("pref"): renPutText(out, cfgGet(userKey(s.index, "prefs").c_str())); break;
    default: renUnknown(out, word);
  }
  return 0;
}

int groupUses(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word) {
  struct myState_t {
    int index;
    session_t* slot;
    int count;
  };
  auto& s = groupState<myState_t>(state, stateSize);
  switch (command) {
    case gfaIter1:
      // Runs once per loop, before the first session is fetched.
      usesUpdateCheck();
      s.index = 0;
      s.count = 0;
      [[fallthrough]];
    case gfaIter2:
      if (usesSessionIter(&s.index, &s.slot) != 0) {
        // Cleared at the end of the sessions, so that a word used after the loop prints nothing
        // instead of repeating the last session.
        s.slot = nullptr;
        return 2;
      }
      s.count++;
      return 0;
    case gfaTest: return 1;
    case gfaInsert: break;
    default: return 0;
  }
  const session_t* slot = s.slot;
  if (!slot) return 0;
  switch (key) {
    case wordKey("idx"): renPutf(out, "%d", s.count); break;
    // The length is bounded by the field's size, so a name that fills the field without a
    // terminator is still read correctly.
    case wordKey("name"): renPutText(out, std::string(slot->user, strnlen(slot->user, sizeof slot->user))); break;
    case wordKey("type"): {
      static constexpr const char* kinds[] = {"Unknown", "VNC", "Web", "Disk", "Hardwired"};
      renPutText(out, slot->kind >= 1 && slot->kind <= 4 ? kinds[slot->kind] : kinds[0]);
      break;
    }
    case wordKey("from"):
      // For a local session the port is no network port: 0 is the VGA console, and 3 would print
      // "User3".
      if (slot->ip == SESSION_LOCAL_IP) {
        if (slot->port == 0) std::fputs("Local VGA", out);
        else renPutf(out, "User%d", slot->port);
      } else {
        renPutf(out, "%s:%d", ipToStr(slot->ip), slot->port);
      }
      break;
    case wordKey("how"): renPutText(out, std::string(slot->via, strnlen(slot->via, sizeof slot->via))); break;
    case wordKey("admi"): if (slot->admin) std::fputs("*", out); break;
    case wordKey("time"): renPutText(out, ageText(slot->loginTime, std::time(nullptr))); break;
    case wordKey("last"): renPutText(out, ageText(slot->lastActive, std::time(nullptr))); break;
    default: renUnknown(out, word);
  }
  return 0;
}

int groupFile(int command, FILE* out, void*, int, uint32_t key, const char* word) {
  if (command == gfaTest) return 1;
  if (command == gfaIter2) return 2;
  if (command != gfaInsert) return 0;
  if (key == wordKey("log")) copyFile(out, "/var/log/messages");
  else if (key == wordKey("netd")) copyFile(out, "/var/netdisk.txt");
  else renUnknown(out, word);
  return 0;
}
