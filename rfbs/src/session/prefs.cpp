// The user's preference letters, the link profiles with the Hextile rule,
// the link menu, the information and welcome windows and the debug keys.
#include <cstdio>

#include "common/log.h"
#include "common/sessions.h"
#include "common/util.h"
#include "rfbs/client.h"
#include "rfbs/messages.h"
#include "rfbs/tune.h"
#include "rfbs/update.h"
#include "menus/menu_actions.h"

namespace {
constexpr uint32_t PPP_PEER = 0x63636364;  // 99.99.99.100, the modem link's far end
constexpr int MODEM_ZLIB_LEVEL = 9;
constexpr int REDUCED_CAPTURE_PRESET = 1;
constexpr uint8_t DEBUG_FILL = 0xA4;

// Bits are cleared before they are set, so a flag named in both masks ends up set, and flags in
// neither mask keep their value.
void setProfile(vncClient_t* cl, uint32_t set, uint32_t clear) {
  cl->linkFlags = (cl->linkFlags & ~clear) | set;
}

// The mode bit and the pixel format's copy change together; vncPixelFormat derives the copy from
// the mode bit again whenever the viewer sends a new format.
void setReduced(vncClient_t* cl, bool on) {
  if (on)
    cl->mode |= MODE_REDUCED;
  else
    cl->mode &= ~MODE_REDUCED;
  cl->pixFmt.reduced = on;
}
}  // namespace

void vncUpdateHextile(vncClient_t* cl) {
  const uint32_t f = cl->linkFlags;
  // Hextile goes off only for a slow link whose viewer takes zlib, and only while neither fast nor
  // modem is set. LINK_SLOW with zlib gives false; adding LINK_MODEM makes it true again.
  const bool hextile = !((f & LINK_SLOW) && (cl->rfbSupport & RFB_SUPPORT_ZLIB)) || (f & (LINK_FAST | LINK_MODEM));
  if (hextile)
    cl->linkFlags |= LINK_HEXTILE;
  else
    cl->linkFlags &= ~LINK_HEXTILE;
}

// Later letters override earlier ones: a user with both x and n ends up slow, not fast. Without a
// login nothing changes, not even the modem rule or the recompute.
void vncApplyPreferences(vncClient_t* cl, int recompute) {
  const session_t* u = cl->user;
  if (!u) return;
  // Comes first because the test for n also reads MODE_REDUCED: the letter 2 alone selects the
  // slow profile.
  setReduced(cl, usesHasPreference(u, '2'));
  if (usesHasPreference(u, 'v')) setProfile(cl, 0, LINK_SLOW | LINK_FAST | LINK_AUTO);
  if (usesHasPreference(u, 'x')) setProfile(cl, LINK_FAST, LINK_SLOW | LINK_AUTO);
  if (usesHasPreference(u, 'n') || (cl->mode & MODE_REDUCED)) setProfile(cl, LINK_SLOW, LINK_FAST | LINK_AUTO);
  if (usesHasPreference(u, 'z')) {
    setProfile(cl, LINK_SLOW | LINK_REDUCED_CAPTURE, LINK_FAST | LINK_AUTO);
    setReduced(cl, false);
    if (screen) {
      screen->reducedColour = 1;
      videoRequestRefresh(screen, 1);
    }
    if (videoLoadPreset(REDUCED_CAPTURE_PRESET, 1) != 0)
      logIt(LOG_PRIO_LOCAL0_NOTICE, "Save a preset #1 to setup (very limited) colors to taste.");
  }
  if (cl->clientIp == PPP_PEER) {
    cl->mode = vncWithZlibLevel(cl->mode, MODEM_ZLIB_LEVEL);
    // LINK_AUTO is left as it was, so if still set, a measured rate above 1000 lets vncMeasureLink
    // drop both flags.
    setProfile(cl, LINK_SLOW | LINK_MODEM, LINK_FAST);
    if (screen) {
      screen->heatOn = 1;
      videoSetFpgaFlag(screen, 1);
    }
    logIt(LOG_PRIO_LOCAL0_NOTICE, "Detected modem user on VNC! Optimizing for ultra-low speed.");
  }
  if (recompute) {
    vncUpdateHextile(cl);
    vncSizeSendBuffer(cl);
  }
}

void vncLinkSpeed(vncClient_t* cl, int mode) {
  // Without this flag vncMeasureLink leaves the profile alone, so a manual choice holds. Mode -1
  // sets it again and keeps the current speed flags as the starting point.
  cl->linkFlags &= ~LINK_AUTO;
  if (mode == 0)
    setProfile(cl, LINK_SLOW, LINK_FAST);
  else if (mode == 2)
    setProfile(cl, LINK_FAST, LINK_SLOW);
  else if (mode == -1)
    cl->linkFlags |= LINK_AUTO;
  else
    setProfile(cl, 0, LINK_SLOW | LINK_FAST);
  vncUpdateHextile(cl);
  vncSizeSendBuffer(cl);
}

void vncInfoWindow(vncClient_t* cl, const char* text, int ms) { vctrlInfoWindow(cl, text, ms); }

void vncInfo(vncClient_t* cl, const char* text) { vncInfoWindow(cl, text, VNC_INFO_MS); }

void vncInfoOff(vncClient_t* cl) { vctrlInfoOff(cl); }

void vncWelcomeOn(vncClient_t* cl) { vctrlWelcomeShow(cl, 1); }

void vncDebugKey(vncClient_t* cl, int key) {
  switch (key) {
    case 'd':
      vncClearRect(&cl->enc, DEBUG_FILL, 0, 0, cl->maxScreenW, cl->maxScreenH);
      winRedrawAll(cl);
      break;
    case '+':
      videoStepPhase(1);
      break;
    case '-':
      videoStepPhase(-1);
      break;
    case 'c':
      if (screen) videoResetTiles(screen);
      sendFullUpdate(cl);
      break;
    case 'r':
      sendFullUpdate(cl);
      break;
    case 'i':
      if (screen) videoRequestRefresh(screen, 0);
      break;
    // Accepted without effect, so it isn't reported as unknown.
    case 't':
      break;
    default:
      fprintf(stderr, "Unknown debug key: '%c'\n", key);
      break;
  }
}
