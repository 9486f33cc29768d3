// The confirmation pair: "Please Confirm" asks, Yes runs the stored action
// with "Operation Confirmed" up for 3 s. One pending action per session
// process: a second question replaces the first.
#include "keymap/keysyms.h"
#include "menus/menus.h"
#include "rfbs/client.h"
#include "win/table_writer.h"

namespace {
constexpr uint8_t COLOUR_MESSAGE = 63;

// vctrlConfirm sets this pair and confirmDone uses it. Only the pointer to the message is kept, so
// the text must outlive the question, as a string literal does.
confirmFunct_t vctrlConfirmFunct = nullptr;
const char* vctrlConfirmMsg = nullptr;

// The sizes equal the number of steps build() adds: seven with the Yes and No buttons, six with
// Dismiss alone. One more step needs a larger array.
winStep_t askTable[7];
winStep_t doneTable[6];

win_t* build(vncClient_t* vc, winStep_t* t, bool ask, const char* text) {
  tableWriter_t w{t};
  w.add(wsMessage, text).var("msg").size(16).colour(COLOUR_MESSAGE);
  w.add(wsTitle, ask ? "Please Confirm" : "Operation Confirmed").add(wsNewlineCentre).add(wsAddY).y(10);
  if (ask)
    w.add(wsButton, "Yes").act(vctrlConfirmYes).key('y').add(wsButton, "No").act(winCloseCb).key('n');
  else
    w.add(wsButton, "Dismiss").act(winCloseCb).key(KEYSYM_RETURN);
  w.add(wsNewlineCentre);
  win_t* win = winCreateFancy(vc, t, w.n);
  my_assert(win);  // "win"
  return win;
}

// Hidden, its time-out stopped, showing text (not sent).
void reuse(win_t* win, const char* text) {
  winSetVisible(win, 0, 0);
  // Otherwise a time-out set for the previous message could close the window on the new one.
  winSetTimer(win, 0, 0, nullptr);
  winSetText(win, 0, "msg", text);
}
}  // namespace

// A null question skips the asking and runs fn at once, with the done window up; restorePower
// relies on this from its timer.
void vctrlConfirm(vncClient_t* vc, const char* question, confirmFunct_t fn, const char* doneMessage) {
  vctrlConfirmFunct = fn;
  vctrlConfirmMsg = doneMessage;
  if (!question) {
    confirmDone(vc);
    return;
  }
  if (!holder.confirm) {
    holder.confirm = build(vc, askTable, true, question);
    holder.confirm->flags |= WIN_MODAL;
  } else {
    reuse(holder.confirm, question);
  }
  winSetVisible(holder.confirm, 1, 0);
}

void vctrlConfirmYes(winObj_t* obj, winEvent_t*) {
  if (vncClient_t* vc = objSession(obj)) confirmDone(vc);
}

void confirmDone(vncClient_t* vc) {
  my_assert(vctrlConfirmFunct);  // "vctrlConfirmFunct"
  my_assert(vctrlConfirmMsg);    // "vctrlConfirmMsg"
  if (holder.confirm) winSetVisible(holder.confirm, 0, 0);
  if (!holder.confirmed)
    holder.confirmed = build(vc, doneTable, false, vctrlConfirmMsg);
  else
    reuse(holder.confirmed, vctrlConfirmMsg);
  winSetVisible(holder.confirmed, 1, 0);
  // Notice and time-out are set before the action runs, so a failing action can replace the text
  // through confirmReport and doCycle can stop the time-out.
  winSetTimer(holder.confirmed, 0, CONFIRM_DONE_MS, winCloseCb);
  const confirmFunct_t fn = vctrlConfirmFunct;
  // Cleared before the call, not after it: if the action asks a question of its own, that
  // question's function is not wiped out.
  vctrlConfirmFunct = nullptr;
  fn(holder.confirmed);
}

void confirmReport(win_t* confirmed, const char* text) { winSetText(confirmed, 1, "msg", text); }
