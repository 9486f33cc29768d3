// The "Welcome!" window: where the viewer is connected and how to reach the
// menus. Made anew each time; a click on it, Escape or ten seconds close it,
// and it is destroyed a quarter second later together with its item table.
// The ten seconds run whether or not it shows: one hidden behind a window
// that shows alone can no longer be clicked, and a window's own time-out is
// not delivered while it is hidden, so it would otherwise stay until the
// session ends.
#include <cstdio>
#include <memory>
#include <vector>

#include "common/mux.h"
#include "common/tf.h"
#include "keymap/keysyms.h"
#include "menus/menus.h"
#include "rfbs/blt.h"
#include "rfbs/client.h"
#include "win/table_writer.h"

namespace {
constexpr int WELCOME_MS = 10000;
constexpr int DESTROY_DELAY_MS = 250;
constexpr int HOSTNAME_MAX = 159;

// A welcome window and what its items point to, alive until it is destroyed.
struct welcome_t {
  win_t* win = nullptr;
  winStep_t table[WELCOME_ITEMS] = {};
  char host[HOSTNAME_MAX + 1] = {};
  char how[64] = {};
};
std::vector<std::unique_ptr<welcome_t>> welcomes;

// The brand's large logo when the unit has one, else the built-in one.
blt_t* welcomeLogo() {
  static blt_t* logo = [] {
    blt_t* big = bltBuiltinLogo();
    blt_t* small = bltBuiltinLogoSmall();
    bltLogosLoad(&big, &small);
    return big;
  }();
  return logo;
}

welcome_t* find(const win_t* win) {
  for (auto& w : welcomes)
    if (w->win == win) return w.get();
  return nullptr;
}

void expire(void* arg);

void destroyNow(void* arg) {
  auto* entry = static_cast<welcome_t*>(arg);
  muxTimerDel(1, expire, entry);
  winDestroy(&entry->win);
  std::erase_if(welcomes, [entry](const auto& w) { return w.get() == entry; });
}

void closeWelcome(winObj_t* obj, winEvent_t* ev) {
  win_t* win = obj->parent;
  welcome_t* entry = find(win);
  if (!win || !entry) return;
  if (win->vc && win->vc->welcomeWin == win) win->vc->welcomeWin = nullptr;
  winCloseCb(obj, ev);
  muxTimerDel(1, expire, entry);
  muxTimerDel(1, destroyNow, entry);
  muxTimer(DESTROY_DELAY_MS, 1, destroyNow, entry);
}

void closeOnEscape(winObj_t* obj, winEvent_t* ev) {
  if (ev->keysym == KEYSYM_ESCAPE) closeWelcome(obj, ev);
}

// Ten seconds are up: a shown window closes, a hidden one is let go the same way.
void expire(void* arg) {
  auto* entry = static_cast<welcome_t*>(arg);
  winEvent_t ev{};
  ev.type = weTimeout;
  closeWelcome(entry->win->objs, &ev);
}
}  // namespace

win_t* vctrlWelcome(vncClient_t* vc) {
  auto entry = std::make_unique<welcome_t>();
  const char* host = cfgGet("hostname");
  // A unit without a name shows a blank line (an empty text has no picture).
  snprintf(entry->host, sizeof entry->host, "%s", host && *host ? host : " ");
  snprintf(entry->how, sizeof entry->how, "%s", vc->tunnel ? vc->tunnel : "-none-");

  tableWriter_t w{entry->table};
  w.add(wsTitle, "Welcome!").add(wsImage).image(welcomeLogo()).add(wsNewlineCentre);
  w.add(wsLabel, "You are connected to:").size(14).add(wsNewlineCentre);
  w.add(wsLabel, entry->host).size(16).add(wsNewlineCentre);
  w.add(wsLabel, "Encrypted with:").size(12).add(wsNewlineCentre);
  w.add(wsLabel, entry->how).size(16).add(wsNewlineCentre).y(8);
  w.add(wsLabel, "Press F7 twice quickly").size(12).add(wsNewlineCentre);
  w.add(wsLabel, "to enter the menu system.").size(12).add(wsNewlineCentre);
  my_assert(w.n == WELCOME_ITEMS);
  entry->win = winCreateFancy(vc, entry->table, w.n);
  my_assert(entry->win);  // "win"
  win_t* win = entry->win;

  // Anywhere below the title band closes it, as does the close mark.
  winObj_t* cover = objCreate(win, 8, 36, nullptr);
  cover->w = win->w - 16;
  cover->h = win->h - 44;
  objSetHandler(cover, weButtonDown, cbNothing);
  objSetHandler(cover, weButtonUp, cbButtonDoit);
  objSetHandler(cover, weDoit, closeWelcome);
  objSetHandler(win->closeObj, weDoit, closeWelcome);
  objSetHandler(win->closeObj, weKeyUp, closeOnEscape);
  muxTimer(WELCOME_MS, 1, expire, entry.get());
  welcomes.push_back(std::move(entry));
  return win;
}

void vctrlWelcomeShow(vncClient_t* vc, int noRedraw) {
  vc->welcomeWin = vctrlWelcome(vc);
  winSetVisible(vc->welcomeWin, 1, noRedraw);
}

void welcomeDiscard() {
  for (auto& w : welcomes) {
    muxTimerDel(1, expire, w.get());
    muxTimerDel(1, destroyNow, w.get());
  }
  welcomes.clear();
}
