// Windows and their objects: creation, destruction, object timers, and the
// buttons, images and headings added to a window by hand.
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/mux.h"
#include "rfbs/client.h"
#include "rfbs/colours.h"
#include "win/win_internal.h"

// Creates windows and the objects on them, runs the objects' timers and takes everything down
// again. A window owns its contents image and its list of objects, and is itself linked into
// winState.all. Closing hides a window and keeps its memory; winDestroy frees it, at once or
// through a timer after winCloseLaterCb. Timers and winState hold plain pointers to windows and
// objects, so these are cleared before the memory goes.
winState_t winState;

namespace {

void linkWindow(win_t* win) {
  win->next = winState.all;
  winState.all = win;
}

win_t* newWindow(vncClient_t* vc) {
  // calloc leaves the flags, lists and pointers zero, so a new window is hidden and empty. It is
  // not in winState.all until linkWindow.
  auto* win = static_cast<win_t*>(calloc(1, sizeof(win_t)));
  my_assert(win);
  win->vc = vc;
  return win;
}

// The delayed destroy of winCloseLaterCb.
void destroyLater(void* arg) {
  auto* win = static_cast<win_t*>(arg);
  winDestroy(&win);
}

void stopTimers(winObj_t* obj) {
  // The first argument must match the one objSetTimer used: 1 for a one-shot timer, 0 for a
  // periodic one.
  muxTimerDel(1, objHandleTimeout, obj);
  muxTimerDel(0, objHandlePeriodic, obj);
}

}  // namespace

blt_t* objImage(winObj_t* obj) { return obj->step && obj->step->blt ? obj->step->blt : obj->image; }

win_t* winCreateMinimal(vncClient_t* vc, int w, int h, int isBar) {
  // Sizes are rounded up to whole 16-pixel tiles: 100 becomes 112, and 112 stays.
  w = (w + 15) & ~15;
  h = (h + 15) & ~15;
  win_t* win = newWindow(vc);
  win->w = w;
  win->h = h;
  bltCreate(&win->contents, w, h, COLOUR_BACKGROUND);
  my_assert(win->contents);
  bltHLine(win->contents, 0, 0, w - 1, COLOUR_TEXT);
  bltHLine(win->contents, 0, h - 1, w - 1, COLOUR_TEXT);
  if (isBar) {
    win->flags |= WIN_BAR;
    win->x = 0;
    // The bar lies directly below the captured picture.
    win->y = winOut().capturedHeight();
    winState.bar = win;
  } else {
    bltVLine(win->contents, 0, 0, h - 1, COLOUR_TEXT);
    bltVLine(win->contents, w - 1, 0, h - 1, COLOUR_TEXT);
    win->flags |= WIN_BORDERLESS;
    // Everything inside the one-pixel border drags the window. Objects added later stand ahead of
    // this one in win->objs.
    winObj_t* drag = objCreate(win, 1, 1, nullptr);
    drag->w = w - 2;
    drag->h = h - 2;
    objSetHandler(drag, weEnter, objHover);
    objSetHandler(drag, weLeave, objHover);
    objSetHandler(drag, weButtonDown, cbDragStart);
    objSetHandler(drag, weButtonUp, cbDragEnd);
    win->titleObj = drag;
  }
  linkWindow(win);
  winSinkFloaters();
  return win;
}

win_t* winCreate(vncClient_t* vc, const char* title, int minW, int minH) {
  win_t* win = newWindow(vc);
  bltWindowSetup(&win->contents, title ? title : "", minW, minH);
  my_assert(win->contents);
  win->w = win->contents->w;
  win->h = win->contents->h;
  const int fw = vc ? vc->maxScreenW : 0, fh = vc ? vc->maxScreenH : 0;
  // Centred, then rounded down to a tile edge: a 300-wide window in a 1024-wide frame gives 362,
  // so x is 352. Without a viewer, or in a frame no larger than the window, it is 0.
  win->x = fw > win->w ? ((fw - win->w) / 2) & ~15 : 0;
  win->y = fh > win->h ? ((fh - win->h) / 2) & ~15 : 0;
  winObj_t* t = objCreate(win, 8, 8, nullptr);
  // The drag strip runs from 8 to w - 30, where the close box begins, so the two do not overlap.
  t->w = win->w - 38;
  t->h = 20;
  objSetHandler(t, weEnter, objHover);
  objSetHandler(t, weLeave, objHover);
  objSetHandler(t, weButtonDown, cbDragStart);
  objSetHandler(t, weButtonUp, cbDragEnd);
  win->titleObj = t;
  winObj_t* c = objCreate(win, win->w - 30, 8, nullptr);
  c->w = 22;
  c->h = 20;
  // The close box is a button: a click runs its doit, as Escape does.
  objSetHandler(c, weButtonDown, cbNothing);
  objSetHandler(c, weButtonUp, cbButtonDoit);
  objSetHandler(c, weDoit, winCloseCb);
  objSetHandler(c, weKeyUp, cbCloseOnEscape);
  win->closeObj = c;
  linkWindow(win);
  return win;
}

void winDestroy(win_t** pwin) {
  win_t* win = *pwin;
  if (!win) return;
  // Hidden first, while its objects and contents still exist.
  winSetVisible(win, 0, 0);
  // A delayed destroy still waiting would otherwise run later with a freed pointer.
  muxTimerDel(1, destroyLater, win);
  if (winState.grab && winState.grab->parent == win) winState.grab = nullptr;
  if (winState.exclusive == win) winState.exclusive = nullptr;
  if (winState.bar == win) winState.bar = nullptr;
  // Walking the links rather than the windows removes the list's head without a special case.
  win_t** link = &winState.all;
  while (*link && *link != win) link = &(*link)->next;
  my_assert(*link);  // "last": the window must be listed
  *link = win->next;
  for (winObj_t* o = win->objs; o;) {
    winObj_t* next = o->next;
    stopTimers(o);
    // Images given to winAddImage are freed with their object, so the caller must not free them or
    // use them for a second window.
    bltFree(&o->image);
    free(o);
    o = next;
  }
  // The images layout made for the window's items go with it; images the
  // table's owner gave (wsImage, an image button's plain image) stay.
  for (int i = 0; i < win->numSteps; i++)
    if (win->steps[i].op != wsImage) bltFree(&win->steps[i].blt);
  bltFree(&win->contents);
  free(win);
  *pwin = nullptr;
}

void winResetAll() {
  while (winState.all) {
    win_t* w = winState.all;
    // Visibility is cleared by hand, so winDestroy finds the window already hidden. Each round
    // removes the list's head, which ends the loop.
    w->flags &= ~WIN_VISIBLE;
    winState.numVisible = 0;
    winDestroy(&w);
  }
  bltFree(&winState.scratch);
  winState = winState_t{};
}

winObj_t* objCreate(win_t* win, int x, int y, blt_t* image) {
  auto* o = static_cast<winObj_t*>(calloc(1, sizeof(winObj_t)));
  my_assert(o);
  o->parent = win;
  o->x = x;
  o->y = y;
  // Only the size is taken from the image; a caller that wants the object to own it sets o->image
  // itself.
  if (image) {
    o->w = image->w;
    o->h = image->h;
  }
  // New objects go to the front, so win->objs is the newest one.
  o->next = win->objs;
  win->objs = o;
  return o;
}

void objSetHandler(winObj_t* obj, int type, objHandler_t fn) {
  if (type < 0 || type >= WIN_EVENT_TYPES) return;
  // The mask bit follows the handler, and deliverTimer checks both.
  obj->handlers[type] = fn;
  if (fn)
    obj->mask |= 1u << type;
  else
    obj->mask &= ~(1u << type);
}

winObj_t* winAddButton(win_t* win, int x, int y, const char* text) {
  blt_t* img = nullptr;
  bltRenderText(&img, 0, 14, COLOUR_BACKGROUND, COLOUR_TEXT, BLT_TEXT_PAD, text ? text : "");
  bltBorder(img, 1, COLOUR_VALUE);
  // The 8 and 36 move the caller's coordinates past the left frame and the title area.
  bltCopy(win->contents, img, x + 8, y + 36);
  winObj_t* o = objCreate(win, x + 8, y + 36, img);
  o->image = img;
  objSetHandler(o, weEnter, objHover);
  objSetHandler(o, weLeave, objHover);
  objSetHandler(o, weButtonDown, cbNothing);
  objSetHandler(o, weButtonUp, cbButtonDoit);
  return o;
}

winObj_t* winAddImage(win_t* win, int x, int y, blt_t* image) {
  // A negative coordinate centres the image. The 8 added below is taken off first: 300 wide with a
  // 100-wide image gives 92, drawn at 100.
  if (x < 0) x = win->w / 2 - image->w / 2 - 8;
  if (y < 0) y = (win->h - 44) / 2 - image->h / 2;
  bltCopy(win->contents, image, x + 8, y + 36);
  winObj_t* o = objCreate(win, x + 8, y + 36, image);
  o->image = image;
  return o;
}

int winAddHeading(win_t* win, int y, const char* text) {
  blt_t* img = nullptr;
  bltRenderText(&img, 0, 12, COLOUR_BACKGROUND, COLOUR_HEADING, BLT_TEXT_LINE, text ? text : "");
  const int x = win->w / 20 - 1;
  bltCopy(win->contents, img, x, y + 36);
  const int mid = y + 36 + img->h / 2;
  // A rule is drawn on both sides of the text. In a 400-wide window with text 100 wide they run
  // from 10 to 16 and from 118 to 388.
  bltHLine(win->contents, 10, mid, win->w / 20 - 4, COLOUR_HEADING);
  bltHLine(win->contents, win->w / 20 + img->w - 2, mid, win->w - 12, COLOUR_HEADING);
  // The caller gets the height used plus 4, to step its y to the next row.
  const int h = img->h + 4;
  bltFree(&img);
  return h;
}

void winPaintObjects(win_t* win) {
  // The list runs from newest to oldest, so where objects overlap the older one ends on top.
  for (winObj_t* o = win->objs; o; o = o->next)
    if (blt_t* img = objImage(o)) bltCopy(win->contents, img, o->x, o->y);
}

// ---- timers ----

void objSetTimer(winObj_t* obj, int periodic, int ms, objHandler_t fn) {
  my_assert(obj->parent);
  const int type = periodic ? wePeriodic : weTimeout;
  auto callback = periodic ? objHandlePeriodic : objHandleTimeout;
  // Setting a timer replaces the earlier one of its kind, and an ms of 0 or less just cancels it.
  // An object can have one one-shot and one periodic timer together.
  muxTimerDel(periodic ? 0 : 1, callback, obj);
  if (ms > 0) {
    (periodic ? obj->period : obj->timeout) = ms;
    objSetHandler(obj, type, fn);
    muxTimer(ms, periodic ? 0 : 1, callback, obj);
  } else {
    objSetHandler(obj, type, nullptr);
  }
}

void winSetTimer(win_t* win, int periodic, int ms, objHandler_t fn) {
  my_assert(win->objs);
  // The timer hangs on the newest object, so a call after another object was added does not
  // replace the earlier timer.
  objSetTimer(win->objs, periodic, ms, fn);
}

namespace {
void deliverTimer(void* arg, int type) {
  auto* obj = static_cast<winObj_t*>(arg);
  my_assert(obj->parent);
  // In a hidden window the event is dropped: a one-shot is lost, while a periodic timer keeps
  // running and is heard again once the window shows.
  if (!winVisible(obj->parent) || !(obj->mask & (1u << type)) || !obj->handlers[type]) return;
  winEvent_t ev{};
  ev.type = type;
  ev.absX = winState.lastX;
  ev.absY = winState.lastY;
  obj->handlers[type](obj, &ev);
}
}  // namespace

void objHandleTimeout(void* obj) { deliverTimer(obj, weTimeout); }
void objHandlePeriodic(void* obj) { deliverTimer(obj, wePeriodic); }

// ---- closing ----

void winCloseCb(winObj_t* obj, winEvent_t*) {
  win_t* win = obj->parent;
  if (!win) return;
  winSetVisible(win, 0, 0);
  // Dropping the grab keeps later pointer events from going to an object of the hidden window.
  if (winState.grab && winState.grab->parent == win) winState.grab = nullptr;
}

void winCloseLaterCb(winObj_t* obj, winEvent_t* ev) {
  win_t* win = obj->parent;
  if (!win) return;
  winCloseCb(obj, ev);
  // The delay lets the handler that is closing its own window return before its object is freed.
  // Closing twice restarts the wait and leaves one destroy.
  muxTimerDel(1, destroyLater, win);
  muxTimer(250, 1, destroyLater, win);
}

// Gives an object a button-down handler, and so its mask bit, while the action waits for
// button-up.
void cbNothing(winObj_t*, winEvent_t*) {}
