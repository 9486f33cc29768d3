// Event dispatch from the viewer's pointer and keys to the objects of the
// visible windows, with enter and leave tracking, hover highlighting,
// dragging and the button and shortcut handlers.
#include <cstdlib>

#include "common/log.h"
#include "keymap/keysyms.h"
#include "rfbs/client.h"
#include "rfbs/colours.h"
#include "win/win_internal.h"

namespace {

// Turns the viewer's raw pointer and key input into window events and delivers them to the objects
// under the pointer. winPointerEvent and winKeyEvent build an event and pass it to sendEvent,
// which tries a framed window first, then a bar or borderless one, and stops as soon as one
// consumes it. Inside a window, an object is called when its mask wants the event and the pointer
// hits it, or when it holds the grab. Pointer position, buttons, grab and exclusive window live in
// the shared winState. The drag, hover and button functions at the end are handlers meant to be
// attached to objects.
bool isKey(int type) { return type == weKeyDown || type == weKeyUp; }

bool inRect(int x, int y, int rx, int ry, int rw, int rh) { return x >= rx && x < rx + rw && y >= ry && y < ry + rh; }

// Pass 0 offers the topmost framed window, pass 1 the topmost bar or
// borderless one; the bottom-most visible window stands in for a missing kind.
win_t* passWindow(int pass) {
  // An exclusive window shuts out all others: it is offered once, and while it is not visible no
  // window gets events.
  if (winState.exclusive) return pass == 0 && winVisible(winState.exclusive) ? winState.exclusive : nullptr;
  for (int i = 0; i < winState.numVisible; i++)
    if (winFramed(winState.stack[i]) == (pass == 0)) return winState.stack[i];
  // With a single visible window both passes can return it, but the second offer only follows one
  // that ran no handler.
  return winState.numVisible ? winState.stack[winState.numVisible - 1] : nullptr;
}

void call(winObj_t* o, int type, winEvent_t* ev) {
  if (o->handlers[type]) o->handlers[type](o, ev);
}

int offer(win_t* w, winEvent_t* ev) {
  my_assert(winVisible(w));  // "w->visible"
  if (isKey(ev->type) && (w->flags & WIN_BAR)) return 0;
  int consumed = 0;
  ev->relX = ev->absX - w->x;
  ev->relY = ev->absY - w->y;
  const bool modal = (w->flags & WIN_MODAL) != 0;
  // A modal window swallows what it is offered, even outside its area, so nothing behind it
  // reacts.
  if (modal) consumed = 1;
  const bool inside = inRect(ev->relX, ev->relY, 0, 0, w->w, w->h);
  if (inside) consumed = 1;
  // Motion also drives enter and leave, so objects wanting only those must pass this filter too.
  // The exact bit is tested again before the motion handler is called.
  const uint32_t interest = ev->type == weMotion ? 7u : 1u << ev->type;
  const bool floater = !winFramed(w);
  // Visibility is tested again for each object because a handler may have hidden the window.
  for (winObj_t* o = w->objs; o && winVisible(w); o = o->next) {
    if (!(o->mask & interest)) continue;
    bool hit = inRect(ev->relX, ev->relY, o->x, o->y, o->w, o->h);
    if (hit && floater && winIsObscured(w, o->x, o->y, o->w, o->h)) hit = false;
    // Keys need no object under the pointer: they go to each interested object of the window.
    if (isKey(ev->type) && (modal || inside)) hit = true;
    // During a grab the holder alone is hit, wherever the pointer is, so a fast drag cannot lose
    // its object.
    if (winState.grab) hit = o == winState.grab;
    if (hit && (o->mask & (1u << ev->type))) {
      call(o, ev->type, ev);
      consumed = 1;
    }
    if (ev->type == weMotion && !winState.grab && (o->mask & 6u)) {
      if (o->inside && !hit) {
        o->inside = 0;
        ev->type = weLeave;
        call(o, weLeave, ev);
        consumed = 1;
      } else if (!o->inside && hit) {
        o->inside = 1;
        ev->type = weEnter;
        call(o, weEnter, ev);
        consumed = 1;
      }
      // The same event is reused for enter and leave, so its type is restored before the next
      // object sees it.
      ev->type = weMotion;
    }
  }
  return consumed;
}

}  // namespace

int sendEvent(winEvent_t* ev) {
  if (winState.numVisible == 0) return 0;
  for (int pass = 0; pass < 2; pass++) {
    win_t* w = passWindow(pass);
    if (w && winVisible(w) && offer(w, ev)) return 1;
    if (winState.numVisible == 0) return 0;
  }
  return 0;
}

void winSetExclusive(win_t* win) { winState.exclusive = win; }

int winPointerEvent(vncClient_t* vc, int buttons, int x, int y) {
  // Buttons are bit masks. Going from 1 to 4 gives pressed 4 and released 1, so one message can
  // produce both events.
  const int pressed = buttons & ~winState.lastButtons, released = winState.lastButtons & ~buttons;
  const bool moved = x != winState.lastX || y != winState.lastY;
  winState.lastButtons = buttons;
  winState.lastX = x;
  winState.lastY = y;
  winEvent_t ev{};
  ev.absX = x;
  ev.absY = y;
  ev.buttons = static_cast<uint8_t>(buttons);
  int consumed = 0;
  if (pressed) {
    ev.type = weButtonDown;
    ev.changed = static_cast<uint8_t>(pressed);
    consumed |= sendEvent(&ev);
  }
  // Motion goes out before the release, so a dragged window reaches its final place before
  // cbDragEnd drops the grab.
  if (moved) {
    ev.type = weMotion;
    ev.changed = 0;
    consumed |= sendEvent(&ev);
  }
  if (released) {
    ev.type = weButtonUp;
    ev.changed = static_cast<uint8_t>(released);
    consumed |= sendEvent(&ev);
  }
  if (vc) winOut().menuPtr(vc, consumed && winState.numVisible > 0, x, y);
  return consumed;
}

int winKeyEvent(vncClient_t*, int down, uint32_t keysym) {
  winEvent_t ev{};
  ev.type = down ? weKeyDown : weKeyUp;
  ev.absX = winState.lastX;
  ev.absY = winState.lastY;
  ev.buttons = static_cast<uint8_t>(winState.lastButtons);
  ev.keysym = keysym;
  return sendEvent(&ev);
}

int winInvokeAction(win_t* win, objHandler_t fn) {
  winEvent_t ev{};
  ev.type = weDoit;
  ev.absX = winState.lastX;
  ev.absY = winState.lastY;
  for (win_t* w = win ? win : winState.all; w; w = win ? nullptr : w->next)
    for (winObj_t* o = w->objs; o; o = o->next)
      if ((o->mask & (1u << weDoit)) && o->handlers[weDoit] == fn) {
        fn(o, &ev);
        return 0;
      }
  // No object carries the handler, so it runs on a blank one whose parent is the bar or the first
  // window, and -1 tells the caller so. That parent is null when there are no windows.
  winObj_t blank{};
  blank.parent = winState.bar ? winState.bar : winState.all;
  fn(&blank, &ev);
  return -1;
}

// ---- standard handlers ----

void objHover(winObj_t* obj, winEvent_t* ev) {
  win_t* win = obj->parent;
  if (!win || obj->w <= 0 || obj->h <= 0) return;
  blt_t* img = objImage(obj);
  if (!img) {
    bltCreateSub(&obj->image, win->contents, obj->x, obj->y, obj->w, obj->h);
    img = obj->image;
  }
  const int x = win->x + obj->x, y = win->y + obj->y;
  if (ev->type == weEnter) {
    // The highlight is XORed into a scratch copy, leaving the object's own image plain for the
    // leave event to send back.
    bltCreateSub(&winState.scratch, img, 0, 0, 0, 0);
    bltXor(winState.scratch, COLOUR_HIGHLIGHT);
    winOut().sendBlt(win->vc, x, y, winState.scratch);
    return;
  }
  if ((win->flags & WIN_BAR) && winIsObscured(win, obj->x, obj->y, obj->w, obj->h)) {
    // The area is widened to steps of 16 within the window: x 20 and width 30 give start 16 and
    // width 48, covering 20 to 49.
    winRedrawArea(win, 1, 0, win->x + (obj->x & ~15), win->y, (obj->w + 31) & ~15, WIN_BAR_H);
    return;
  }
  winOut().sendBlt(win->vc, x, y, img);
}

void cbDragStart(winObj_t* obj, winEvent_t* ev) {
  win_t* win = obj->parent;
  winState.grab = obj;
  objSetHandler(obj, weMotion, cbDragMotion);
  win->dragDx = ev->absX - win->x;
  win->dragDy = ev->absY - win->y;
}

void cbDragEnd(winObj_t* obj, winEvent_t*) {
  winState.grab = nullptr;
  objSetHandler(obj, weMotion, nullptr);
}

void cbDragMotion(winObj_t* obj, winEvent_t* ev) {
  // The grab has ended or passed to another object, so this leftover handler removes itself.
  if (winState.grab != obj) {
    objSetHandler(obj, weMotion, nullptr);
    return;
  }
  win_t* win = obj->parent;
  // Positions snap down to multiples of 16: pointer 230 with offset 45 gives 185, hence 176. A
  // result of -1 becomes -16 and is refused below.
  const int nx = (ev->absX - win->dragDx) & ~15, ny = (ev->absY - win->dragDy) & ~15;
  if (nx == win->x && ny == win->y) return;
  if (nx >= 0 && ny >= 0 && nx + win->w <= winFrameW(win) && ny + win->h <= winFrameH(win)) {
    winMove(win, nx, ny);
  } else {
    // At the frame's edge the offset is taken anew, so the window follows at once when the pointer
    // turns back.
    win->dragDx = ev->absX - win->x;
    win->dragDy = ev->absY - win->y;
  }
}

void cbButtonDoit(winObj_t* obj, winEvent_t* ev) {
  if (!(obj->mask & (1u << weDoit)) || !obj->handlers[weDoit]) return;
  // A copy is retyped because offer still reads the type of the original event after the handler
  // returns.
  winEvent_t doit = *ev;
  doit.type = weDoit;
  obj->handlers[weDoit](obj, &doit);
}

void cbButtonShortcut(winObj_t* obj, winEvent_t* ev) {
  my_assert(obj->step);  // "obj->step"
  // A step without a shortcut holds 0, which must not match an event without a keysym. The
  // comparison is exact, so 'R' does not trigger 'r'.
  if (ev->keysym != 0 && ev->keysym == obj->step->shortcut) cbButtonDoit(obj, ev);
}

void cbCloseOnEscape(winObj_t* obj, winEvent_t* ev) {
  if (ev->keysym == KEYSYM_ESCAPE) winCloseCb(obj, ev);
}
