// Types the viewer's cut text into the host, one key transition per timer
// step. The session's account of held keys sees every transition, so a
// session that ends or loses control mid-paste lets go of what it pressed.
#include "session/paste.h"

#include <cstdio>
#include <cstring>

#include "common/mux.h"
#include "keymap/keysyms.h"
#include "keymap/keytables.h"
#include "rfbs/client.h"
#include "rfbs/inview.h"
#include "rfbs/messages.h"
#include "menus/menu_actions.h"

namespace {
enum pasteState_t { NEXT_CHAR = 0, SHIFT, ALTGR, PRESS, RELEASE };

struct paste_t {
  vncClient_t* vc = nullptr;  // the session the timer is armed for
  int index = 0;
  int state = NEXT_CHAR;
  uint32_t keysym = 0;
  bool wantShift = false, wantAltGr = false;
  bool sentShift = false, sentAltGr = false;
  bool atEnd = false;
  bool running = false;
};
paste_t paste;

void stepTimer(void* arg) { pasteStep(static_cast<vncClient_t*>(arg)); }

void arm(vncClient_t* cl, int ms) {
  paste.vc = cl;
  muxTimer(ms, 1, stepTimer, cl);
}

void send(vncClient_t* cl, int down, uint32_t keysym) {
  if (cl->indev) vncHostKey(cl, down, keysym);
}

// Stops the timer and lets go of what the paste holds: the key pressed and
// not yet released (the host would repeat it), Shift and AltGr.
void stop(vncClient_t* cl) {
  if (paste.vc) muxTimerDel(1, stepTimer, paste.vc);
  if (cl && paste.state == RELEASE) send(cl, 0, paste.keysym);
  if (cl && paste.sentShift) send(cl, 0, KEYSYM_SHIFT_L);
  if (cl && paste.sentAltGr) send(cl, 0, KEYSYM_ALT_R);
  paste = paste_t{};
}
}  // namespace

uint32_t pasteKeysym(uint8_t ch) {
  switch (ch) {
    case 8: return KEYSYM_BACKSPACE;
    case 9: return KEYSYM_TAB;
    case 10:
    case 13: return KEYSYM_RETURN;
    case 27: return KEYSYM_ESCAPE;
    default: return ch;
  }
}

bool pasteRunning() { return paste.running; }

void pasteSetText(vncClient_t* cl, const char* text, size_t len) {
  stop(cl);
  if (len > VNC_PASTE_MAX - 1) len = VNC_PASTE_MAX - 1;
  if (len) memcpy(cl->pasteText, text, len);
  cl->pasteText[len] = '\0';
}

void pasteStart(vncClient_t* cl) {
  if (!cl->pasteText[0]) return;
  if (vncUpdateViewOnly(cl)) {
    vctrlViewOnly(cl);
    return;
  }
  stop(cl);
  pasteStep(cl);
  tbUpdate(1);
}

void pasteStep(vncClient_t* cl) {
  if (!cl) {
    stop(nullptr);
    return;
  }
  // Control went to another viewer since the last step: the paste ends here.
  if (vncUpdateViewOnly(cl)) {
    stop(cl);
    return;
  }
  if (paste.state == NEXT_CHAR && !paste.atEnd) {
    paste.running = true;
    const auto ch = static_cast<uint8_t>(cl->pasteText[paste.index]);
    if (ch == 0) {
      paste.atEnd = true;
      paste.wantShift = paste.wantAltGr = false;
    } else {
      paste.index++;
      paste.keysym = pasteKeysym(ch);
      uint8_t shift = 0, altgr = 0, numlock = 0;
      if (keysymToKey(paste.keysym, &shift, &altgr, &numlock)) {
        paste.wantShift = shift != 0;
        paste.wantAltGr = altgr != 0;
      } else {
        fprintf(stderr, "Can't paste keysym: 0x%x\n", paste.keysym);
      }
    }
    paste.state = SHIFT;
  }
  if (paste.state == SHIFT) {
    paste.state = ALTGR;
    if (paste.wantShift != paste.sentShift) {
      paste.sentShift = paste.wantShift;
      send(cl, paste.wantShift, KEYSYM_SHIFT_L);
      arm(cl, PASTE_STEP_MS);
      return;
    }
  }
  if (paste.state == ALTGR) {
    paste.state = PRESS;
    if (paste.wantAltGr != paste.sentAltGr) {
      paste.sentAltGr = paste.wantAltGr;
      send(cl, paste.wantAltGr, KEYSYM_ALT_R);
      arm(cl, PASTE_STEP_MS);
      return;
    }
  }
  if (paste.state == PRESS) {
    if (paste.atEnd) {
      paste = paste_t{};
      tbUpdate(1);
      return;
    }
    send(cl, 1, paste.keysym);
    paste.state = RELEASE;
    arm(cl, PASTE_STEP_MS);
    return;
  }
  send(cl, 0, paste.keysym);
  paste.state = NEXT_CHAR;
  arm(cl, paste.keysym == KEYSYM_RETURN ? PASTE_RETURN_MS : PASTE_STEP_MS);
}
