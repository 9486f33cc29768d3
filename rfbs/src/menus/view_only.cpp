// The "Viewing Only" notice: shown for 4 s when a session without control
// tries to type, click or change something.
#include "common/tf.h"
#include "menus/menus.h"
#include "rfbs/client.h"
#include "rfbs/messages.h"
#include "win/table_writer.h"

namespace {
constexpr int NOTICE_MS = 4000;
winStep_t noticeTable[5];

// Runs only while no notice window exists, so the wording and the button's visibility are settled
// at the first notice and kept for later ones.
void build(vncClient_t* vc) {
  tableWriter_t w{noticeTable};
  w.add(wsTitle, "Viewing Only");
  w.add(wsLabel, " View-only access. Mouse and keyboard are ignored.  ").var("label").add(wsNewlineCentre).y(4);
  w.add(wsButton, "Take control now").act(vctrlTakeControl).key('t').add(wsNewlineCentre);
  if (cfgGetN("noSharing") != 0) {
    // Indexes follow the order of the add calls: 1 is the label, 3 the button.
    noticeTable[1].text = " Access disabled. Another user is already connected.  ";
    if (!(vc->user && vc->user->admin)) noticeTable[3].op = wsHidden;
  }
  // Tested last and only ever hides, so even an admin loses the button here.
  if (vncSlotViewOnlyUser(vc->slot)) noticeTable[3].op = wsHidden;  // no control to take
  holder.viewOnly = winCreateFancy(vc, noticeTable, w.n);
  my_assert(holder.viewOnly);  // "win"
  holder.viewOnly->flags |= WIN_MODAL;
  winMove(holder.viewOnly, holder.viewOnly->x, holder.viewOnly->y / 2);
}
}  // namespace

void vctrlViewOnly(vncClient_t* vc) {
  // A notice already showing keeps its running timer, so steady typing doesn't prolong it.
  if (holder.viewOnly && (holder.viewOnly->flags & WIN_VISIBLE)) return;
  if (holder.viewOnly)
    winSetTimer(holder.viewOnly, 0, 0, nullptr);
  else
    build(vc);
  winSetTimer(holder.viewOnly, 0, NOTICE_MS, winCloseCb);
  winSetVisible(holder.viewOnly, 1, 0);
}
