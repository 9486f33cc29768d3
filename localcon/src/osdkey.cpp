// Local keys offered to the OSD: the Scroll Lock hot key that asks for the
// OSD, then, while it is open, the OSD's screens.
#include "common/clock.h"
#include "keymap/keysyms.h"
#include "lightpen.h"
#include "localcon.h"

namespace {
constexpr int64_t HOT_KEY_MS = 750;
}  // namespace

int osdKey(uint32_t keysym, int down, int repeat) {
  if (lcOsd.setupKey && !lcOsd.open && !down && !repeat) {
    if (keysym != KEYSYM_SCROLL_LOCK) {
      lcOsd.lastScrollReleaseMs = 0;
    } else {
      const int64_t now = clockNowMs();
      const int64_t since = now - lcOsd.lastScrollReleaseMs;
      if (lcOsd.lastScrollReleaseMs > 0 && since > 0 && since <= HOT_KEY_MS) {
        lcOsd.openRequests = static_cast<uint8_t>(lcOsd.openRequests + 1);
        lcOsd.lastScrollReleaseMs = 0;
      } else {
        lcOsd.lastScrollReleaseMs = now;
      }
    }
  }
  // While the OSD is closed it takes no key: both Scroll Lock presses reach
  // the host too, so its lock state ends where it was.
  if (!lcOsd.open) return 0;
  if (lpiCalibrateKey(keysym, down, repeat)) return 1;
  osdScreenKey(keysym, down, repeat);
  return 1;
}
