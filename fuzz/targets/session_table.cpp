// The session table file as another process (or a damaged flash) may leave
// it: any bytes, of any length, are mapped and every operation of the table
// runs on them without fault; slot pointers stay inside the table.
#include <cstdlib>
#include <cstring>

#include "common/clock.h"
#include "common/sessions.h"
#include "common/tf.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz::unitRootOnce({"/var", "/var/run"});
  static const bool ready = [] {
    fuzz::quietLog();
    clockUseVirtual(1700000000000);  // forced delays advance the clock instead of sleeping
    cfgSetN("numusers", 1);
    cfgSet("user_0_name", "alice");
    return true;
  }();
  (void)ready;
  usesDetach();
  fuzz::writeFile(root + SESSIONS_PATH, std::string_view(reinterpret_cast<const char*>(data), size));

  usesUpdateCheck();
  int index = 0;
  session_t* s = nullptr;
  session_t* first = nullptr;
  while (usesSessionIter(&index, &s) == 0) {
    const int i = usesGetIndex(s);
    if (i < 0 || i >= MAX_CONCURRENT_USERS || usesGetFromIndex(i) != s) abort();
    if (!first) first = s;
  }
  uint8_t key[16] = {};
  if (size >= 8 + 76 + 16) std::memcpy(key, data + 8 + 76, sizeof key);  // slot 0's key
  usesFindByKey(key, 0x0A000002, 4000);
  if (first) {
    usesNewOTP(first);
    usesLoginSession(first, 1, 0x0A000003, 4001, "fuzz", SESSION_VNC);
  }
  session_t* mine = usesLogin("alice", nullptr, 0x0A000004, 4002, "fuzz", SESSION_WEB, 0);
  session_t* admin = usesLogin("admin", nullptr, 0x0A000005, 4003, "fuzz", SESSION_VNC, 1);
  usesBadGuess(1);
  usesForcedDelay();
  usesBadGuess(0);
  if (mine) usesLogout(mine, 1, "fuzz");
  if (admin) usesLogout(admin, 0, nullptr);
  (void)usesGetGoodLoginCount();
  usesDetach();
  return 0;
}
