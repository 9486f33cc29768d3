// The OSD screen engine: drawing a screen and its editor, the keys, moving
// between screens, and the summary page.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/clock.h"
#include "common/log.h"
#include "common/tf.h"
#include "common/util.h"
#include "hw/config.h"
#include "hw/netcfg.h"
#include "hw/oem.h"
#include "keymap/keysyms.h"
#include "lightpen.h"
#include "localcon.h"
#include "screens.h"

osdMenuState osdMenu;

namespace {
constexpr int64_t LOGIN_VALID_MS = 61000;
constexpr int ATTR_TEXT = 7, ATTR_FOOTER = 0x20, ATTR_MESSAGE = 0x40;
// Wide enough for an address with its prefix length ("192.168.123.234/24").
constexpr int ADDRESS_FIELD_WIDTH = 18;
constexpr int PASSWORD_FIELD_WIDTH = 16;
constexpr const char* DHCP_CHOICES = "!Static IP address!Use D.H.C.P.";

bool isEnter(uint32_t k) { return k == KEYSYM_RETURN || k == KEYSYM_KP_ENTER; }

int following(int screen) {
  const int next = osdScreens[screen].next;
  return next != NO_SCREEN ? next : screen + 1;
}

void startList(int x, int y, const char* items, int index) {
  mtvField_t& f = osdMenu.field;
  f = {};
  f.isList = 1;
  f.items = items;
  f.index = index;
  if (x < 0) {
    size_t width = 0;
    for (const char* p = items + 1; *p;) {
      const char* end = std::strchr(p, items[0]);
      const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
      width = std::max(width, n);
      p = end ? end + 1 : p + n;
    }
    x = (OSD_W - static_cast<int>(width)) / 2;
  }
  f.x = x;
  f.y = y;
}

void startText(int x, int y, int width, const char* value, bool password) {
  mtvField_t& f = osdMenu.field;
  f = {};
  f.x = x;
  f.y = y;
  f.w = width;
  strlcpy(f.value, value, sizeof f.value);
  f.password = password ? 1 : 0;
  f.charset = password ? 1 : 0;
}

// Picks and places the screen's editor from row `row`; the rows it takes.
int placeEditor(int screen, int row) {
  const osdScreen_t& s = osdScreens[screen];
  osdMenu.hasField = true;
  if (screen == SCR_DHCP) {
    startList(4, row, DHCP_CHOICES, cfgGetN("dhcpEnable") ? 1 : 0);
    return 2;
  }
  if (s.flags & SF_FINAL) {
    osdMenu.hasField = false;
    return 0;
  }
  if (s.choices) {
    startList(-1, row, s.choices, 0);
    return static_cast<int>(std::count(s.choices, s.choices + std::strlen(s.choices), s.choices[0]));
  }
  if (s.cfgKey) {
    startText(2, row, ADDRESS_FIELD_WIDTH, ipToStr(cfgGetN(s.cfgKey)), false);
    return 1;
  }
  if (screen == SCR_LOGIN) {
    startText(12, 5, PASSWORD_FIELD_WIDTH, "", true);
    return 0;
  }
  if (screen == SCR_NEW_PASSWORD || screen == SCR_CONFIRM_PASSWORD) {
    startText(4, row, PASSWORD_FIELD_WIDTH, "", true);
    return 1;
  }
  osdMenu.hasField = false;
  return 0;
}

void drawSummary() {
  osdMenu.busy = false;
  osdMenu.hasField = false;
  mtvClear(0);
  osdTitle("Network Settings");
  genNetworkSummary(0, 0);
  mtvDraw(0, 0, 14, ATTR_FOOTER, " ESC>Close         Enter>Menu ");
}

// Parses an address screen's text into its key; a message when refused.
const char* storeAddress(const osdScreen_t& s, const std::string& text) {
  uint32_t value = 0;
  uint32_t mask = 0;
  bool withMask = false;
  std::string address = text;
  const size_t slash = text.find('/');
  if (slash != std::string::npos) {
    const std::string digits = text.substr(slash + 1);
    const int n = digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos
                      ? 0
                      : std::atoi(digits.c_str());
    if (n < 1 || n > 32) return "Bad mask: try /24";
    mask = n == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> n);
    withMask = true;
    address = text.substr(0, slash);
  }
  if (withMask && (s.flags & SF_PREFIX_MASK)) {
    value = mask;
  } else if (strToIP(address.c_str(), &value) != 0) {
    return "Bad IP address.";
  }
  if (value == 0 && !(s.flags & SF_ZERO_OK)) return "Need an IP address here.";
  if (withMask && !(s.flags & SF_PREFIX_MASK)) cfgSetN("netmask", mask);
  cfgSetN(s.cfgKey, value);
  return nullptr;
}

void moveOn(int target) {
  if (target == NO_SCREEN) return;
  const int here = osdMenu.cur;
  const osdScreen_t& s = osdScreens[here];
  if (s.check) {
    std::string message;
    bool noDraw = false;
    if (s.check(&message, &noDraw)) {
      if (!noDraw) osdScreenDraw(message.empty() ? nullptr : message.c_str());
      return;
    }
  }
  if (here == SCR_LOGIN) {
    readConfigUpdate();
    if (osdMenu.pendingTarget != NO_SCREEN) target = osdMenu.pendingTarget;
    else target = osdPasswordIsDefault() ? SCR_PASSWORD_WARNING : osdMenu.mainMenu;
    osdMenu.pendingTarget = NO_SCREEN;
  }
  osdGoTo(target);
}

// Actions that end or allow remote access need the admin login when one is
// set: anyone can reach the local keyboard. The set-up button counts as a
// login (someone is at the unit itself).
bool needsLogin(int target) {
  return (target == SCR_DISCONNECTED || target == SCR_ALLOWED || target == SCR_CONFIRM_EJECT) && !osdLoggedIn();
}
}  // namespace

void osdTitle(const char* title) {
  const char* name = cfgGet("hostname");
  if (!*name || std::strcmp(name, "noname") == 0) name = oem && oem->model ? oem->model : "";
  mtvTitleLine(0, title, name);
}

bool osdLoggedIn() {
  if (!*cfgGet("passwd")) return true;
  return lcOsd.loginTimeMs != 0 && clockNowMs() - lcOsd.loginTimeMs < LOGIN_VALID_MS;
}

void osdScreenDraw(const char* message) {
  osdMenu.busy = false;
  if (osdMenu.cur == NO_SCREEN) {
    drawSummary();
    if (message) mtvDraw(0, 2, 12, ATTR_MESSAGE, "%s", message);
    return;
  }
  const osdScreen_t& s = osdScreens[osdMenu.cur];
  mtvClear(0);
  osdTitle(s.title);
  int row = mtvDraw(0, 2, 2, ATTR_TEXT, "%s", s.text) + 2;
  if (s.flags & SF_URL) {
    if (cfgGetN("dhcpEnable")) dhcpUpdate(0);
    mtvDraw(0, 4, row, ATTR_TEXT, "https://%s", ipToStr(cfgGetN("ip")));
    row += 2;
  }
  const int rows = placeEditor(osdMenu.cur, row);
  const int below = (s.flags & SF_KEEP_POS) ? std::max(row, osdMenu.field.y + 1) : row + rows;
  if (message) mtvDraw(0, 2, std::min(below + 1, 12), ATTR_MESSAGE, "%s", message);
  mtvDraw(0, 0, 14, ATTR_FOOTER, "  PageUp>Back   Enter>%-9s", (s.flags & SF_FINAL) ? "Finish" : "Next");
  osdMenu.fieldActive = osdMenu.hasField;
  if (osdMenu.hasField) mtvEditStart(&osdMenu.field);
}

void osdShowSummary() {
  lcOsd.loginTimeMs = 0;
  osdMenu.cur = NO_SCREEN;
  drawSummary();
}

void osdGoTo(int target) {
  if (target == SCR_MAIN) target = osdMenu.mainMenu;  // the lightpen's main menu stands in for it
  osdMenu.prev[target] = osdMenu.cur;
  osdMenu.cur = target;
  std::string message;
  bool noDraw = false;
  const osdScreen_t& s = osdScreens[target];
  if (s.enter && s.enter(&message, &noDraw)) {
    if (!noDraw) osdScreenDraw(message.empty() ? "Failed." : message.c_str());
    return;
  }
  if (!noDraw) osdScreenDraw(nullptr);
}

void osdScreenBack() {
  if (osdMenu.cur == osdMenu.mainMenu) {
    osdMenu.cur = NO_SCREEN;
    osdScreenDraw(nullptr);
    return;
  }
  const int back = osdMenu.prev[osdMenu.cur];
  if (back == NO_SCREEN) {
    osdMenu.cur = NO_SCREEN;
    osdScreenDraw(nullptr);
    return;
  }
  // Arriving by Back runs the screen's enter hook as any arrival does.
  const int keepPrev = osdMenu.prev[back];
  osdGoTo(back);
  osdMenu.prev[back] = keepPrev;
}

void osdScreenEnter() {
  const int here = osdMenu.cur;
  const osdScreen_t& s = osdScreens[here];
  int index = 0;
  std::string text;
  if (osdMenu.hasField) {
    if (osdMenu.fieldActive) mtvEditDone(&osdMenu.field);
    osdMenu.fieldActive = false;
    if (osdMenu.field.isList) index = osdMenu.field.index;
    else text = osdMenu.field.value;
  }
  if (s.flags & SF_FINAL) {
    osdMenu.cur = NO_SCREEN;
    osdScreenDraw(nullptr);
    return;
  }
  if (s.choices) {
    int target = s.targets[index];
    if (needsLogin(target)) {
      osdMenu.pendingTarget = target;
      lcOsd.loginTimeMs = 0;
      target = SCR_LOGIN;
    }
    moveOn(target);
    return;
  }
  switch (here) {
    case SCR_DHCP:
      cfgSetN("dhcpEnable", static_cast<uint32_t>(index));
      moveOn(index ? 7 : SCR_IP);
      return;
    case SCR_LOGIN:
      moveOn(SCR_MAIN);  // the check picks the screen after the login
      return;
    case SCR_LIGHTPEN:
      lpiStartCalibrate();
      return;
    case SCR_NEW_PASSWORD:
    case SCR_CONFIRM_PASSWORD:
      moveOn(here + 1);
      return;
    default:
      break;
  }
  if (s.cfgKey && !text.empty()) {
    if (const char* refused = storeAddress(s, text)) {
      osdScreenDraw(refused);
      return;
    }
  }
  moveOn(following(here));
}

void osdScreenKey(uint32_t keysym, int down, int repeat) {
  if (!repeat) osdMenu.heldKey = down ? keysym : 0;
  // Keys during the boot progress (or a commit) are ignored: they do not
  // count as the local user having used the boot page either.
  if (osdMenu.busy) return;
  lcOsd.bootUntouched = false;
  if (osdMenu.hasField && osdMenu.fieldActive && mtvEditKey(&osdMenu.field, static_cast<int>(keysym), !down)) {
    mtvEditDone(&osdMenu.field);
    osdMenu.fieldActive = false;
  }
  if (down) return;
  if (keysym == KEYSYM_ESCAPE) {
    if (osdMenu.cur == NO_SCREEN || (osdScreens[osdMenu.cur].flags & SF_ESC_CLOSES)) {
      lcOsd.loginTimeMs = 0;
      osdMenu.cur = NO_SCREEN;
      osdClose();
    } else {
      osdMenu.cur = NO_SCREEN;
      osdScreenDraw(nullptr);
    }
  } else if (keysym == KEYSYM_PAGE_UP) {
    if (osdMenu.cur != NO_SCREEN) osdScreenBack();
  } else if (isEnter(keysym)) {
    if (osdMenu.cur != NO_SCREEN) {
      osdScreenEnter();
    } else if (osdLoggedIn()) {
      osdMenu.cur = NO_SCREEN;
      osdGoTo(osdMenu.mainMenu);
    } else {
      lcOsd.loginTimeMs = 0;
      osdMenu.pendingTarget = NO_SCREEN;
      osdMenu.cur = NO_SCREEN;
      osdGoTo(SCR_LOGIN);
    }
  }
}

// A non-printable key held through two ticks comes again in the repeat
// form, a release (screen keys act on release: a held PageUp walks back).
// Enter never repeats: one press held a little long would also act on the
// screen it led to, which the user has not seen yet.
void osdAutoRepeatTick() {
  if (!lcOsd.open) return;
  const uint32_t held = osdMenu.heldKey;
  const bool repeatable = held && (held < 0x20 || held > 0x80) && !isEnter(held);
  if (repeatable && held == osdMenu.lastHeldKey) osdKey(held, 0, 1);
  osdMenu.lastHeldKey = held;
}

void osdAutoRepeatReset() {
  osdMenu.heldKey = 0;
  osdMenu.lastHeldKey = 0;
}
