// The Scroll Lock hot key: two releases at most 750 ms apart ask for the OSD;
// the keys still reach the host while the OSD is closed.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "localcon.h"

namespace {
constexpr uint32_t SCROLL = 0xFF14, KEY_A = 'a';

struct step {
  uint32_t keysym;
  int down;
  int afterMs;  // since the previous step
};

TEST(HotKey, ScrollLockTwiceWithin750msAsksForTheOsd) {
  struct row {
    const char* name;
    bool setupKey;
    std::vector<step> steps;
    int requests;
  } rows[] = {
      {"600 ms apart", true, {{SCROLL, 1, 0}, {SCROLL, 0, 50}, {SCROLL, 1, 500}, {SCROLL, 0, 100}}, 1},
      {"750 ms apart", true, {{SCROLL, 0, 0}, {SCROLL, 0, 750}}, 1},
      {"800 ms apart", true, {{SCROLL, 0, 0}, {SCROLL, 0, 800}}, 0},
      {"another key between", true, {{SCROLL, 0, 0}, {KEY_A, 1, 100}, {KEY_A, 0, 100}, {SCROLL, 0, 100}}, 0},
      {"hot key off", false, {{SCROLL, 0, 0}, {SCROLL, 0, 300}}, 0},
      {"three releases: one request", true, {{SCROLL, 0, 0}, {SCROLL, 0, 300}, {SCROLL, 0, 300}}, 1},
  };
  clockUseVirtual(5000000);
  for (const row& t : rows) {
    lcOsd = localconOsd{};
    lcOsd.setupKey = t.setupKey;
    for (const step& s : t.steps) {
      clockAdvanceMs(s.afterMs);
      EXPECT_EQ(osdKey(s.keysym, s.down, 0), 0) << t.name << ": the closed OSD takes no key";
    }
    EXPECT_EQ(lcOsd.openRequests, t.requests) << t.name;
  }
  clockUseReal();
}
}  // namespace
