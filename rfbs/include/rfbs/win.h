// The in-view window toolkit of a viewer session: windows and their hot
// objects, the stack of visible windows, pointer and key dispatch, object
// timers, dragging, the compositor that lays windows over the captured
// picture tile by tile, text entry fields, and the item-table layout engine
// that builds windows from tables. All state is the session process's own.
//
// Broken invariants (a full stack, a negative move, a missing item part, an
// update of an unknown item name) end the process through my_assert.
#pragma once
#include <cstdint>

#include "rfbs/blt.h"

struct vncClient_t;
struct win_t;
struct winObj_t;
struct winStep_t;

// ---- events ----------------------------------------------------------------
enum winEventType_t : int32_t {
  weMotion = 0,
  weEnter = 1,
  weLeave = 2,
  weButtonUp = 3,
  weButtonDown = 4,
  weKeyDown = 5,
  weKeyUp = 6,
  weDoit = 7,
  weTimeout = 8,
  wePeriodic = 9,
};
inline constexpr int WIN_EVENT_TYPES = 10;

struct winEvent_t {
  int32_t type;
  int32_t relX, relY;  // relative to the window being offered the event
  int32_t absX, absY;  // viewer framebuffer coordinates
  uint32_t keysym;
  uint8_t buttons;     // current RFB button mask
  uint8_t changed;     // buttons pressed or released by this event
};

using objHandler_t = void (*)(winObj_t* obj, winEvent_t* ev);

// ---- records ---------------------------------------------------------------
inline constexpr uint32_t WIN_MODAL = 1u << 31;
inline constexpr uint32_t WIN_VISIBLE = 1u << 30;
inline constexpr uint32_t WIN_BAR = 1u << 29;
inline constexpr uint32_t WIN_BORDERLESS = 1u << 28;
inline constexpr int WIN_BAR_W = 1600;
inline constexpr int WIN_BAR_H = 32;
inline constexpr int MAX_VISIBLE_WINS = 16;

struct win_t {
  win_t* next;          // all windows, newest first
  vncClient_t* vc;
  uint32_t flags;       // WIN_*
  winObj_t* titleObj;   // drag object
  winObj_t* closeObj;
  int32_t dragDx, dragDy;
  blt_t* contents;      // exactly w x h
  int32_t x, y, w, h;   // multiples of 16
  winObj_t* objs;       // newest first (dispatch order)
  winStep_t* steps;     // the item table, or null
  int32_t numSteps;
};

struct winObj_t {
  winObj_t* next;
  win_t* parent;
  int32_t x, y, w, h;   // relative to the window's contents
  blt_t* image;         // owned; an item's object uses the item's image
  uint8_t inside;
  int32_t timeout, period;
  uint32_t mask;        // bit t: a handler for event type t
  objHandler_t handlers[WIN_EVENT_TYPES];
  winStep_t* step;
};

// ---- item tables -----------------------------------------------------------
enum winOp_t : int32_t {
  wsTitle = 0, wsButton, wsHeading, wsSetX, wsAddX, wsAddY, wsNewline, wsNewlineCentre, wsLabel, wsValue,
  wsMessage, wsImage, wsEntry, wsPassword, wsHidden, wsBar, wsVRule, wsShortcut, wsPlainButton, wsSaveA,
  wsSaveB, wsRestoreA, wsRestoreB, wsSetTab, wsGotoTab, wsImageButton, wsResetLine,
};
inline constexpr uint32_t STEP_MID = 1u << 31;    // centre vertically in the line
inline constexpr uint32_t STEP_FOCUS = 1u << 30;  // the text field with the keyboard
inline constexpr int STEP_TEXT_MAX = 79;

struct winStep_t {
  int32_t op;
  const char* text;     // for an image button after layout: its unframed image
  objHandler_t doit;
  int32_t x, y;
  blt_t* blt;
  int32_t face, fontSize;
  const char* varname;
  uint8_t colour, disabled;
  uint32_t shortcut;
  uint32_t flags;
  int32_t arg;          // text fields: caret position (text width)
  int32_t posX, posY, sizeW, sizeH;
  char buf[STEP_TEXT_MAX + 1];
};

// ---- where pixels go -------------------------------------------------------
// The session's rectangle senders as the toolkit uses them. The default sends
// to the viewer of vc; tests install their own to watch what is sent.
struct winOutput_t {
  int (*sendBlt)(vncClient_t* vc, int x, int y, const blt_t* img);
  int (*clearRect)(vncClient_t* vc, uint8_t colour, int x, int y, int w, int h);
  int (*shiftArea)(vncClient_t* vc, int sx, int sy, int w, int h, int dx, int dy);
  int (*menuPtr)(vncClient_t* vc, bool on, int x, int y);
  int (*sendRedraw)(vncClient_t* vc, int x, int y, int w, int h);  // captured picture under the area
  int (*capturedHeight)();
};
// Installs out (null: the session's); returns the previous one.
const winOutput_t* winSetOutput(const winOutput_t* out);

// ---- creating and destroying ----
win_t* winCreateMinimal(vncClient_t* vc, int w, int h, int isBar);
win_t* winCreate(vncClient_t* vc, const char* title, int minW, int minH);
// Hides, stops every object's timers and a pending delayed destroy, frees,
// clears *win. Null is ignored.
void winDestroy(win_t** win);
// Frees every window and forgets the toolkit's state (a session's end, tests).
void winResetAll();
winObj_t* objCreate(win_t* win, int x, int y, blt_t* image);
winObj_t* winAddButton(win_t* win, int x, int y, const char* text);
winObj_t* winAddImage(win_t* win, int x, int y, blt_t* image);
int winAddHeading(win_t* win, int y, const char* text);
void winPaintObjects(win_t* win);
void objSetHandler(winObj_t* obj, int type, objHandler_t fn);

// ---- showing and moving ----
void winSetVisible(win_t* win, int show, int noRedraw);
void winSinkFloaters();
void winShowOnly(win_t* win);
void winHideAll();
int winNumVisible();
// The visible window at stack index i (0 topmost), or null.
win_t* winVisibleAt(int i);
void winMove(win_t* win, int x, int y);
void winScreenResized(vncClient_t* vc, int redraw, int width, int height);
// The bar window (toolbar), once made.
win_t* winBar();

// ---- redrawing ----
void winRedraw(win_t* win);
void winRedrawAll(vncClient_t* vc);
void winRedrawArea(win_t* win, int tileWise, int skipTop, int x, int y, int w, int h);
struct winRect_t {
  int32_t x, y, w, h;
};
void winPartialRedraw(win_t* win, winStep_t* item, const winRect_t* oldRect, int clearOld);
void winRedrawStep(win_t* win, winStep_t* item);

// ---- events (from the session) ----
int winPointerEvent(vncClient_t* vc, int buttons, int x, int y);
int winKeyEvent(vncClient_t* vc, int down, uint32_t keysym);
int sendEvent(winEvent_t* ev);
int winInvokeAction(win_t* win, objHandler_t fn);
// While set, events are offered to this window only (the in-view login);
// null lifts it.
void winSetExclusive(win_t* win);

// ---- coverage ----
void winComputeCoverage();
int winTileCovered(int row, int col);
int winRowCovered(int row);
int winIsObscured(win_t* win, int x, int y, int w, int h);

// ---- timers ----
void objSetTimer(winObj_t* obj, int periodic, int ms, objHandler_t fn);
void winSetTimer(win_t* win, int periodic, int ms, objHandler_t fn);
void objHandleTimeout(void* obj);
void objHandlePeriodic(void* obj);

// ---- standard handlers ----
void objHover(winObj_t* obj, winEvent_t* ev);
void cbDragStart(winObj_t* obj, winEvent_t* ev);
void cbDragEnd(winObj_t* obj, winEvent_t* ev);
void cbDragMotion(winObj_t* obj, winEvent_t* ev);
void cbButtonDoit(winObj_t* obj, winEvent_t* ev);
void cbButtonShortcut(winObj_t* obj, winEvent_t* ev);
void cbCloseOnEscape(winObj_t* obj, winEvent_t* ev);
void cbNothing(winObj_t* obj, winEvent_t* ev);
void winCloseCb(winObj_t* obj, winEvent_t* ev);
void winCloseLaterCb(winObj_t* obj, winEvent_t* ev);

// ---- text entry fields ----
void winSetFocus(win_t* win, winStep_t* item);
void inpProcessStroke(win_t* win, winStep_t* item, winEvent_t* ev);
void winDrawTextField(win_t* win, winStep_t* item);
void cbEntryKeyDown(winObj_t* obj, winEvent_t* ev);
void cbEntryKeyUp(winObj_t* obj, winEvent_t* ev);
void cbEntryClick(winObj_t* obj, winEvent_t* ev);
void cbCursorBlink(winObj_t* obj, winEvent_t* ev);
// Forgets the remembered key press of the text fields.
void winForgetKey();

// ---- layout and item updates ----
win_t* winCreateFancy(vncClient_t* vc, winStep_t* table, int count);
void winUpdateCol(win_t* win, int send, const char* varname, const char* text, uint8_t colour);
void winSetText(win_t* win, int send, const char* varname, const char* text);
void winUpdateTextColour(win_t* win, winStep_t* item, int send, const char* text, uint8_t colour, int border);
void winButtonEnable(win_t* win, int send, const char* varname, int enabled);
void winButtonSetState(win_t* win, winStep_t* item, int send, int enabled);
void winButtonFullDisable(win_t* win, const char* varname);
winStep_t* winFindStep(win_t* win, const char* varname);
winStep_t* stepFind(winStep_t* table, int count, const char* varname);
