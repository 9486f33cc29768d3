// The start of one viewer connection: version exchange, the network-disk and
// command-channel openings, lock-out, admission to a session slot, the
// security handshake, ServerInit and the wait for the first update request,
// then the session's main loop and its end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/byteorder.h"
#include "common/log.h"
#include "common/mux.h"
#include "common/sessions.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "rfb_start_internal.h"
#include "rfbs/autocal.h"
#include "rfbs/client.h"
#include "rfbs/ipmi.h"
#include "rfbs/messages.h"
#include "rfbs/server.h"
#include "rfbs/tune.h"
#include "rfbs/update.h"
#include "rfbs/wire.h"
#include "common/radius.h"
#include "hw/oem.h"
#include "menus/menu_actions.h"

vncClient_t vncClient;

namespace {
constexpr int OPENING_MS = 5000;
constexpr int FAST_HANDSHAKE_US = 2999;
constexpr int KEY_FILTER_US = 99999;
constexpr int MIN_WIDTH = 1024, MIN_HEIGHT = 768;
constexpr const char* NETDISK_OPENING = "NetDisk1\n";
constexpr const char* COMMAND_OPENING = "Ferronaxis\n";
constexpr size_t OPENING_BYTES = 12;

long microsBetween(const timeval& a, const timeval& b) {
  return (b.tv_sec - a.tv_sec) * 1000000L + (b.tv_usec - a.tv_usec);
}

int occupiedSlots() {
  int n = 0;
  for (const screenSlot_t& s : screen->slots) n += s.pid != 0;
  return n;
}

// The link profile the session starts with: fast or slow from the round
// trip of the version exchange, then the user's preferences; a viewer alone
// on the unit turns off the reduced-colour capture and the modem heat map
// that an earlier viewer left on.
void startLinkProfile(vncClient_t* cl) {
  cl->linkFlags |= LINK_AUTO;
  cl->linkFlags |= cl->rttHandshake <= FAST_HANDSHAKE_US ? LINK_FAST : LINK_SLOW;
  vncApplyPreferences(cl, 0);
  const bool alone = occupiedSlots() <= 1;
  if (alone && !(cl->linkFlags & LINK_REDUCED_CAPTURE) && screen->reducedColour) screen->reducedColour = 0;
  if (alone && !(cl->linkFlags & LINK_MODEM)) {
    screen->heatOn = 0;
    videoSetFpgaFlag(screen, 0);
  }
  if (cl->rttHandshake > KEY_FILTER_US || (cl->linkFlags & LINK_MODEM)) cl->linkFlags |= LINK_KEY_FILTER;
  vncSizeSendBuffer(cl);
}

// ServerInit: the frame size, the capture's own pixel format (BGR233, or
// RGB565 for a 16-bit capture) and the unit's host name; the session then
// converts to that format until the viewer asks for another.
int sendServerInit(vncClient_t* cl) {
  static constexpr uint8_t FORMAT8[16] = {8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0};
  static constexpr uint8_t FORMAT16[16] = {16, 16, 1, 1, 0, 31, 0, 63, 0, 31, 0, 5, 11, 0, 0, 0};
  const uint8_t* format = cl->sixteen ? FORMAT16 : FORMAT8;
  const char* name = cfgGet("hostname");
  const size_t nameLen = strnlen(name, VNC_NAME_MAX);
  uint8_t msg[24 + VNC_NAME_MAX];
  storeBe16(msg, static_cast<uint32_t>(cl->maxScreenW));
  storeBe16(msg + 2, static_cast<uint32_t>(cl->maxScreenH));
  memcpy(msg + 4, format, 16);
  storeBe32(msg + 20, static_cast<uint32_t>(nameLen));
  memcpy(msg + 24, name, nameLen);
  if (vncWriteAll(cl, msg, 24 + nameLen) != 0) return -1;
  return vncPixelFormat(cl, format);
}

// The session after the viewer's first update request: the toolbar, the
// input resynchronisation, M-AutoSync, the forced-encryption check, the
// windows of an unscaled view and the link timer; then the main loop. Does
// not return.
[[noreturn]] void runSession(vncClient_t* cl) {
  tbStartup(cl);
  if (cl->mode & MODE_LOGIN_PENDING) {
    lgStartWindow(cl);
    muxTimer(VNC_LINK_MEASURE_MS, 0, vncMeasureLinkTimer, cl);
    muxTimer(PHASE_PROGRESS_MS, 0, vctrlCheckPhaseProgressTimer, cl);
    vncMainLoop(cl);
  }
  if (!vncUpdateViewOnly(cl)) indevResync(cl->indev, 1);
  if (usesHasPreference(cl->user, 'm'))
    cl->linkFlags &= ~LINK_AUTOSYNC;
  else
    cl->linkFlags |= LINK_AUTOSYNC;
  if (usesHasPreference(cl->user, 'e') && !cl->tunnel) {
    logIt(LOG_PRIO_AUTH_NOTICE,
          "PROBLEM: User has forced encryption on, but this connection wasn't encrypted! Disconnecting just to be safe.");
    vncAbort(cl);
  }
  if (cl->scale == 0) {
    if (!(cl->user && usesHasPreference(cl->user, 'w'))) vncWelcomeOn(cl);
    if (usesHasPreference(cl->user, 's') && vncToolbarBand(cl)) topbarStartWithFloater(cl);
    winScreenResized(cl, 0, cl->maxScreenW, cl->maxScreenH);
  } else {
    // The toolbar inherited from the server is drawn at full size: a scaled
    // view has no room for it, and it would cover the reduced picture.
    tbShow(cl, 0, 0);
  }
  muxTimer(VNC_LINK_MEASURE_MS, 0, vncMeasureLinkTimer, cl);
  muxTimer(PHASE_PROGRESS_MS, 0, vctrlCheckPhaseProgressTimer, cl);
  vncMainLoop(cl);
  vncAbort(cl);
}

// The version exchange and the two openings that are not RFB. 1 when the
// connection goes on as an RFB viewer, 0 when it was served here (network
// disk or command channel), -1 when the viewer did not answer in time.
int openingExchange(vncClient_t* cl, char (&version)[OPENING_BYTES]) {
  timeval before{}, after{};
  gettimeofday(&before, nullptr);
  if (vncWriteAll(cl, VNC_BANNER, strlen(VNC_BANNER)) != 0) return -1;
  if (readTO(cl->fd, version, OPENING_BYTES, OPENING_MS, readLimit::wholeRead) < 0) return -1;
  gettimeofday(&after, nullptr);
  const long rtt = microsBetween(before, after);
  cl->rttHandshake = cl->rtt = static_cast<int32_t>(rtt < 0 ? 0 : rtt > INT32_MAX ? INT32_MAX : rtt);
  version[OPENING_BYTES - 1] = '\0';

  if (memcmp(version, NETDISK_OPENING, strlen(NETDISK_OPENING)) == 0) netdiskExec(cl->fd);
  if (strcmp(version, COMMAND_OPENING) == 0) {
    if (cmdPeerAllowed(cl->fd) == 0) {
      vncInternalCommand(cl);
    } else {
      static constexpr char refusal[] = "FAILED Security check\n";
      vncWriteAll(cl, refusal, sizeof refusal - 1);
      logIt(LOG_PRIO_AUTH_NOTICE, "Attempt to use internal Ferronaxis protocol from outside of localhost! Ignored.");
    }
    return 0;
  }
  return 1;
}

void logFailed(const vncClient_t* cl) {
  logIt(LOG_PRIO_AUTH_NOTICE, "VNC: Connect failed (from %s:%d).\n", ipToStr(cl->clientIp), cl->clientPort);
}

// The forced take-over of a viewer that connects again soon after it was
// refused for a full house: the session that logged in first (or one whose
// login is gone) is ended until a slot is free. 0 with a slot, -1 when the
// session must end.
int forceAnotherOff(vncClient_t* cl) {
  for (;;) {
    int victim = -1;
    uint32_t earliest = UINT32_MAX;
    for (int i = 0; i < SCREEN_SLOTS; i++) {
      const screenSlot_t& s = screen->slots[i];
      if (s.pid == 0 || s.pid == getpid()) continue;
      const session_t* u = usesGetFromIndex(s.session);
      if (!u || !u->inUse) {
        victim = i;
        break;
      }
      if (u->loginTime < earliest) earliest = u->loginTime, victim = i;
    }
    if (victim >= 0) {
      logIt(LOG_PRIO_AUTH_NOTICE, "VNC: Forced a user off the system.");
      kill(screen->slots[victim].pid, SIGTERM);
      sleep(2);
    }
    int occupied = 0;
    if (vncClaimSlot(cl, &occupied) == 0) return 0;
    if (victim < 0) return -1;
  }
}

// The connection from the version exchange to the running session; returns
// only when the connection was refused, failed before the session ran, or
// was not a viewer (network disk, command channel).
void startSession(vncClient_t* cl) {
  char version[OPENING_BYTES] = {};
  const int opening = openingExchange(cl, version);
  if (opening < 0) {
    logFailed(cl);
    close(cl->fd);
    return;
  }
  if (opening == 0) {
    close(cl->fd);
    return;
  }

  char how[TUNNEL_HOW_MAX] = {}, tunnelUser[TUNNEL_USER_MAX] = {};
  if (tunnelConnInfo(cl->fd, &cl->clientIp, &cl->clientPort, how, tunnelUser) == 0) {
    strlcpy(cl->tunnelText, how, sizeof cl->tunnelText);
    strlcpy(cl->tunnelUserText, tunnelUser, sizeof cl->tunnelUserText);
    cl->tunnel = cl->tunnelText[0] ? cl->tunnelText : nullptr;
    cl->tunnelUser = cl->tunnelUserText[0] ? cl->tunnelUserText : nullptr;
  }
  logIt(LOG_PRIO_LOCAL0_NOTICE, "VNC: New connection from %s:%d (%s) [RTT=%d.%03dms]", ipToStr(cl->clientIp),
        cl->clientPort, cl->tunnel ? cl->tunnel : "clear-text", cl->rttHandshake / 1000, cl->rttHandshake % 1000);

  if (memcmp(version, "RFB 003.", 8) != 0) {
    char shown[OPENING_BYTES];
    // The text is the viewer's own: it is logged and echoed as data only.
    snprintf(shown, sizeof shown, "%s", version);
    for (char& c : shown)
      if (c && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)) c = '?';
    logIt(LOG_PRIO_LOCAL0_NOTICE, "VNC: Client gave version: '%s' (not supported)", shown);
    char reason[80];
    snprintf(reason, sizeof reason, "Sorry, we don't support protocol: \"%s\"", version);
    vncRefuse(cl, reason);
    logFailed(cl);
    close(cl->fd);
    return;
  }

  if (access(unitPath(VNC_LOCKOUT_FILE).c_str(), F_OK) == 0) {
    logIt(LOG_PRIO_AUTH_NOTICE, "Remote connections currently disabled. Reject connect.");
    vncRefuse(cl, "Remote connections are currently disabled.");
    logFailed(cl);
    close(cl->fd);
    return;
  }

  // The full house is told before the handshake, but the slot is taken only
  // after it: a connection still at the challenge (which waits for a person
  // typing a password) must not keep viewers out.
  bool mayForce = false;
  cl->slot = -1;
  if (!vncSlotFree()) {
    const int now = static_cast<int>(time(nullptr));
    // 0 is "no refusal recorded", never a client that may force.
    if (cl->clientIp != 0 && screen->lastRefusedIp == cl->clientIp && now - screen->lastRefusedTime < 600 &&
        now >= screen->lastRefusedTime) {
      mayForce = true;
    } else {
      screen->lastRefusedIp = cl->clientIp;
      screen->lastRefusedTime = now;
      logIt(LOG_PRIO_AUTH_NOTICE, "VNC: Too many clients; retry msg given.");
      vncRefuse(cl, "Sorry, max # of users already connected. Connect again to force someone else off the system.");
      logFailed(cl);
      close(cl->fd);
      return;
    }
  }

  if (vncAuthenticate(cl, cl->clientIp, cl->clientPort) != 0) {
    logFailed(cl);
    close(cl->fd);
    return;
  }
  screen->lastRefusedIp = 0;

  // Without a slot now (the house filled up during the handshake and this
  // viewer may not force anyone off) the session ends at once.
  int occupied = 0;
  if (vncClaimSlot(cl, &occupied) != 0 && (!mayForce || forceAnotherOff(cl) != 0)) {
    logIt(LOG_PRIO_AUTH_NOTICE, "VNC: No session slot left after the handshake; disconnecting.");
    vncAbort(cl);
  }

  startLinkProfile(cl);

  uint8_t shared = 0;
  if (readTO(cl->fd, &shared, 1, OPENING_MS, readLimit::wholeRead) < 0) {
    logFailed(cl);
    if (cl->user) usesLogout(cl->user, 1, "Disconnected");
    vncReleaseSlot(cl);
    close(cl->fd);
    return;
  }

  // The band is on for a user without 's' (and at the login window) until
  // the toolbar is folded.
  tbSetShown(!usesHasPreference(cl->user, 's'));
  vncComputeFrame(cl);
  vncSyncEncoder(cl);
  vncInputReset(cl);
  if (sendServerInit(cl) != 0) vncAbort(cl);
  // The first request: messages are handled, key and pointer events queued.
  vbufWaitRequest(cl, false);
  runSession(cl);
}
}  // namespace

// ---- I/O ----

int vncWriteAll(vncClient_t* cl, const void* buf, size_t len) {
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = send(cl->fd, p + done, len - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
    cl->bytesSent += static_cast<uint64_t>(n);
  }
  return 0;
}

void vncSend(vncClient_t* cl, const void* buf, size_t len) {
  if (vncWriteAll(cl, buf, len) != 0) vncAbort(cl);
}

void vncRefuse(vncClient_t* cl, const char* reason) {
  const size_t len = strlen(reason);
  uint8_t head[8];
  storeBe32(head, 0);
  storeBe32(head + 4, static_cast<uint32_t>(len));
  if (vncWriteAll(cl, head, sizeof head) == 0) vncWriteAll(cl, reason, len);
}

// ---- session record ----

void vncSetupClient(vncClient_t* cl, int fd, int scale) {
  if (!screen) {  // only the server process's children have a screen record
    logIt(LOG_PRIO_LOCAL0_ERR, "rfbs: no screen record; the session cannot start");
    close(fd);
    _exit(1);
  }
  int size = VNC_SEND_BUFFER, on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) perror("SO_SNDBUF");
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) perror("SO_KEEPALIVE");
  *cl = vncClient_t{};
  cl->fd = fd;
  cl->sendBuffer = VNC_SEND_BUFFER;
  cl->scale = scale;
  cl->slot = -1;
  vncMeasureStart(cl);
  cl->linkFlags |= LINK_AUTOSYNC;
  cl->mode = vncWithZlibLevel(cl->mode, 5);
  cl->sixteen = screen->sixteen != 0;
  cl->indev = &screen->indev;
}

bool vncToolbarBand(const vncClient_t* cl) {
  return cl->scale == 0 && ((cl->mode & MODE_LOGIN_PENDING) || tbIsShown());
}

void vncComputeFrame(vncClient_t* cl) {
  int w = 1024, h = 768;
  if (screen->status == VIDEO_OK) {
    w = (screen->width + TILE_SIDE - 1) / TILE_SIDE * TILE_SIDE;
    h = (screen->height + TILE_SIDE - 1) / TILE_SIDE * TILE_SIDE;
  }
  if (cl->scale == 0) {
    if (w < MIN_WIDTH) w = MIN_WIDTH;
    if (h < MIN_HEIGHT) h = MIN_HEIGHT;
  } else {
    w = (w + cl->scale - 1) / cl->scale;
    h = (h + cl->scale - 1) / cl->scale;
  }
  if (vncToolbarBand(cl)) h += VNC_TOOLBAR_HEIGHT;
  cl->maxScreenW = w;
  cl->maxScreenH = h;
  const int factor = cl->scale ? cl->scale : 1;
  cl->tileCols = w * factor / TILE_SIDE;
  if (cl->tileCols > MAX_TILE_X) cl->tileCols = MAX_TILE_X;
  cl->tileRows = h * factor / TILE_SIDE;
  if (cl->tileRows > MAX_TILE_Y) cl->tileRows = MAX_TILE_Y;
}

void vncReleaseSlot(vncClient_t* cl) {
  if (cl->slot < 0 || cl->slot >= SCREEN_SLOTS) return;
  screenSlot_t& s = screen->slots[cl->slot];
  if (s.pid == getpid()) {
    s.flags &= ~SLOT_HAS_CONTROL;
    s.pid = 0;
    s.session = -1;
  }
  cl->slot = -1;
}

void vncAbort(vncClient_t*) { throw vncSessionEnd{}; }

void vncDisconnect(vncClient_t* cl) {
  // Keys and buttons this viewer still holds on the host are let go, so that
  // a viewer that vanishes mid-key leaves nothing pressed for the next one.
  vncInputRelease(cl);
  if (cl->user) usesLogout(cl->user, 1, "Disconnected");
  cl->user = nullptr;
  vncReleaseSlot(cl);
  close(cl->fd);
  encodeSessionFree(&cl->enc);
  fflush(nullptr);
  // The session process is a fork of the server: the server's exit handlers
  // are not ours to run.
  _exit(0);
}

void vncStart(int fd, const sockaddr_in* peer, int scale) {
  vncClient_t* cl = &vncClient;
  vncSetupClient(cl, fd, scale);
  // The accepted address names the connection until the version exchange,
  // which may still learn the tunnel's far end: a connection that ends
  // before it is logged with its real peer.
  if (peer && peer->sin_family == AF_INET) {
    cl->clientIp = ntohl(peer->sin_addr.s_addr);
    cl->clientPort = ntohs(peer->sin_port);
  }
  vncInputReleaseOnSignals(cl);
  try {
    startSession(cl);
  } catch (const vncSessionEnd&) {
    logIt(LOG_PRIO_AUTH_NOTICE, "VNC: Client disconnected (from %s:%d).\n", ipToStr(cl->clientIp), cl->clientPort);
    vncDisconnect(cl);
  }
}

void vncInit() {
  // The five slots are the screen record's; RADIUS requests carry the
  // unit's own address; every session inherits the toolbar.
  for (screenSlot_t& s : screen->slots) {
    s.pid = 0;
    s.session = -1;
    s.flags = 0;
  }
  radiusSetOwnAddress(oemGetEth0Addr);
  // The toolbar offers host power when the IPMI client is open.
  ipmiSetup();
  tbSetup(&vncClient);
}

int vncAutoCalibrate() {
  videoRequestCentre(screen);
  if (autocalRun() != 0) return -1;
  autocalSave();
  return 0;
}
