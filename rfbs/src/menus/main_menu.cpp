// The main menu: built once per session, refreshed every 2 s while visible,
// and the popup and debug keys that open the menus.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/tf.h"
#include "common/util.h"
#include "hw/oem.h"
#include "hw/vmode.h"
#include "indev/indev.h"
#include "menus/menus.h"
#include "rfbs/client.h"
#include "rfbs/inview.h"
#include "rfbs/messages.h"
#include "rfbs/screen.h"

// Builds the main menu window, keeps its texts and buttons in step with the session, and maps keys
// to menus. makeWindow fills the item table, then hides or rewrites items to suit the hardware and
// the viewer before the window is created from it. After that, items are reached by variable name:
// vctrlUpdateMain runs once before the window is shown and then from its timer, calling
// vctrlUpdateLocks for the lock and keyboard indicators.
winHolder_t holder;

namespace {
constexpr int MAIN_REFRESH_MS = 2000;
constexpr uint8_t COLOUR_ON = 255, COLOUR_OFF = 82;

winStep_t mainTable[MAIN_MENU_ITEMS];

void mainTimer(winObj_t*, winEvent_t*) { vctrlUpdateMain(1); }

// Hides the first item whose text matches exactly, so the string must follow the table to the last
// space: "Temp: " is found, "Temp:" is not. Items without text are skipped because strcmp needs a
// string.
void hideStep(winStep_t* t, int count, const char* text) {
  for (int i = 0; i < count; i++)
    if (t[i].text && strcmp(t[i].text, text) == 0) {
      t[i].op = wsHidden;
      return;
    }
  my_assert(false);  // "st"
}

int findText(const winStep_t* t, int count, const char* text) {
  for (int i = 0; i < count; i++)
    if (t[i].text && strcmp(t[i].text, text) == 0) return i;
  my_assert(false);  // "st"
  return -1;
}

void makeWindow(vncClient_t* vc) {
  const int n = mainMenuBuildTable(mainTable);
  my_assert(n == MAIN_MENU_ITEMS);
  if (cfgGetN("externalKvm") == 0) hideStep(mainTable, n, "KVM Menu");
  if (!ipmiAvailable()) hideStep(mainTable, n, "IPMI");
  if (vexa_ebox) {
    const int heading = findText(mainTable, n, "Host Control");
    // The heading and the next five items go together: Hard Reset, the space after it, Power
    // Cycle, Turn On and Turn Off. Reordering them in mainMenuBuildTable would hide the wrong
    // items.
    for (int i = heading; i <= heading + 5; i++) mainTable[i].op = wsHidden;
    // Power inputs instead of the voltages: the eight items from the
    // voltage label become two label/value pairs and four hidden items.
    const int volts = findText(mainTable, n, "Voltages: 3.3v: ");
    winStep_t* s = &mainTable[volts];
    // Copied before anything is overwritten, so both new pairs keep the layout of the first label
    // and value.
    const winStep_t label = s[0], value = s[1];
    s[0] = label, s[0].text = "Power In: Main: ", s[0].varname = nullptr;
    s[1] = value, s[1].text = "Bad", s[1].varname = "main1";
    s[2] = label, s[2].text = "Secondary: ", s[2].varname = nullptr;
    s[3] = value, s[3].text = "Bad", s[3].varname = "main2";
    for (int i = 4; i < 8; i++) s[i].op = wsHidden;
    hideStep(mainTable, n, "Temp: ");
    mainTable[findText(mainTable, n, "25\xB0" "C/100\xB0" "F")].op = wsHidden;
  }
  // Thumbnail buttons are recognised by their first byte, 0xF7. The cast matters where char is
  // signed: the byte would read as -9 and never equal 247.
  for (int i = 0; i < n; i++)
    if (mainTable[i].op == wsButton && mainTable[i].text && (uint8_t)mainTable[i].text[0] == 0xF7)
      mainTable[i].disabled = (vc->rfbSupport & FB_RESIZE) ? 0 : 1;
  holder.main = winCreateFancy(vc, mainTable, n);
  my_assert(holder.main);  // "win"
  winSetTimer(holder.main, 1, MAIN_REFRESH_MS, mainTimer);
}

const char* statusName(int status) {
  static const char* const names[] = {"No signal", "Bad mode", "DPMS Standby", "DPMS Power down",
                                      "No power", "Video changing", "Permission denied"};
  // Status 1 gives names[0] and 7 gives names[6]. Status 0 gives null, which makes menuVideoMode
  // show the mode itself.
  if (status >= 1 && status <= 7) return names[status - 1];
  return nullptr;
}
}  // namespace

void menusDiscard() {
  holder = winHolder_t{};
  floaterDiscard();
  welcomeDiscard();
}

const char* menuVideoMode() {
  if (!screen) return "";
  if (const char* name = statusName(screen->status)) return name;
  return vmodeToString(&screen->vmode);
}

void vctrlMainMenu(vncClient_t* vc) {
  if (!holder.main) makeWindow(vc);
  vctrlUpdateMain(0);
  winShowOnly(holder.main);
}

const char* vctrlFormatRateText(uint32_t rateKbps, int32_t delayUs) {
  static char text[64];
  const char* delay = nullptr;
  // Called before snprintf because it also sets delay. The text returned below lasts until the
  // next call, as the buffer is static.
  const char* rate = vctrlFormatRate(rateKbps, delayUs, &delay);
  snprintf(text, sizeof text, "%s/%s", rate, delay);
  return text;
}

void vctrlUpdateMain(int send) {
  win_t* win = holder.main;
  if (!win) return;
  vncClient_t* vc = win->vc;
  for (const char* key : {"hostname", "netaddr", "description", "location", "contact"}) {
    const char* v = cfgGet(key);
    winSetText(win, send, key, v && *v ? v : " ");
  }
  char ip[64];
  const uint32_t eth0 = oemGetEth0Addr();
  if (hasEthernetOption) {
    const uint32_t ip2 = cfgGetN("ip2");
    snprintf(ip, sizeof ip, "%d.%d.%d.%d/%d.%d.%d.%d", eth0 >> 24, (eth0 >> 16) & 255, (eth0 >> 8) & 255,
             eth0 & 255, ip2 >> 24, (ip2 >> 16) & 255, (ip2 >> 8) & 255, ip2 & 255);
  } else {
    snprintf(ip, sizeof ip, "%s", ipToStr(eth0));
  }
  winSetText(win, send, "cardip", ip);
  const bool alive = vc->indev && vc->indev->hostAlive;
  const bool videoOk = screen && screen->status == 0;
  // OFF needs both signs missing: a live host without a picture, or a good picture without a live
  // host, still counts as ON.
  winSetText(win, send, "power", !alive && !videoOk ? "OFF" : "ON");
  if (winFindStep(win, "main1") && screen) {
    winSetText(win, send, "main1", screen->powerIn[0] ? "Ok" : "Bad");
    winSetText(win, send, "main2", screen->powerIn[1] ? "Ok" : "Bad");
  }
  char now[64];
  const time_t t = time(nullptr);
  struct tm local {};
  localtime_r(&t, &local);
  strftime(now, sizeof now, "%e %b %Y %H:%M:%S", &local);
  winSetText(win, send, "cardtime", now);
  winSetText(win, send, "vmode", menuVideoMode());
  const uint32_t link = vc->linkFlags;
  // The rate in use is the enabled button, and Avg stands for neither slow nor fast. Auto is
  // separate: with just LINK_AUTO set, both Avg and Auto are enabled.
  winButtonEnable(win, send, "minbw", (link & LINK_SLOW) != 0);
  winButtonEnable(win, send, "avgbw", !(link & (LINK_SLOW | LINK_FAST)));
  winButtonEnable(win, send, "maxbw", (link & LINK_FAST) != 0);
  winButtonEnable(win, send, "autobw", (link & LINK_AUTO) != 0);
  vctrlUpdateLocks(win, send, 0);
  winSetText(win, send, "txrate", vctrlFormatRateText(vc->rateKbps, vc->rtt));
  winButtonEnable(win, send, "mousepc", !vc->macMouse);
  winButtonEnable(win, send, "mousemac", vc->macMouse != 0);
  winButtonEnable(win, send, "kmcontrol", (vc->mode & MODE_VIEW_ONLY) != 0);
}

void vctrlUpdateLocks(win_t* win, int send, int locksOnly) {
  vncClient_t* vc = win->vc;
  if (!vc || !vc->indev) return;
  indevState_t* in = vc->indev;
  indevPoll(in);
  winUpdateCol(win, send, "lock1", "[1]", (in->leds & 1) ? COLOUR_ON : COLOUR_OFF);
  winUpdateCol(win, send, "lockA", "[A]", (in->leds & 2) ? COLOUR_ON : COLOUR_OFF);
  winUpdateCol(win, send, "lockSL", "[S]", (in->leds & 4) ? COLOUR_ON : COLOUR_OFF);
  if (session_t* user = vc->user; user && user->a4cReady) {
    // Cleared first, so one answer to an access request is handled once. This comes before the
    // locksOnly return, so both kinds of call deliver it.
    user->a4cReady = 0;
    const int result = user->a4cResult;
    if (result == 2) {
      vncInfoOff(vc);
      vncGiveControl(vc, 1);
    } else {
      vncInfoWindow(vc, result == 1 ? "Request for access timed out." : "Local administrator REFUSED your access to system!",
                    30000);
    }
  }
  if (locksOnly) return;
  winUpdateCol(win, send, "usbmode", "USB", in->usbActive ? COLOUR_ON : COLOUR_OFF);
  winUpdateCol(win, send, "psmode", "PS/2", in->usbActive ? COLOUR_OFF : COLOUR_ON);
}

// Returns -1 for an unknown key. These keys are separate from the main menu's own: 'v' opens Video
// Tuning here but VirtKeys there.
int vctrlDebugKey(vncClient_t* vc, int key) {
  switch (key) {
    case '0': winHideAll(); return 0;
    case 'a': return winInvokeAction(nullptr, diAdvancedTuning);
    case 'k': return winInvokeAction(nullptr, diVirtKeys);
    case 'm': vctrlMainMenu(vc); return 0;
    case 'v': return winInvokeAction(nullptr, diVideoTuning);
    default: return -1;
  }
}
