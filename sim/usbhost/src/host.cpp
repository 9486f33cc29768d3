// The host object: plugging into a cable, the device's callbacks, the poll
// that acts on connect changes and wake-ups and runs the class drivers, bus
// suspend and resume, and the host's lock-LED state.
#include <algorithm>

#include "host_internal.h"
#include "ksvc/ksvc.h"

namespace {
// Runs without the host lock, so it only counts. The reported state is ignored, because
// usbHostPoll asks the device itself whether it is attached.
void onConnectChanged(void* host, bool) { static_cast<usbHost*>(host)->connectChanges++; }
void onRemoteWakeup(void* host) { static_cast<usbHost*>(host)->wakeups++; }

constexpr size_t MAX_ERRORS = 200;
constexpr uint8_t CONFIG_REMOTE_WAKEUP = 0x20;

// The caller holds h.lock. The bus is resumed before anything else, since the control request
// further down needs a device that is awake.
void resumeLocked(usbHost& h) {
  const usbDevicePort_t* dev = hostDevice(h);
  if (!dev || !h.result.suspended) return;
  dev->suspend(dev->device, false);
  h.result.suspended = false;
  const uint64_t now = hostNow(h);
  for (auto& b : h.bound) b->resumed(now);
  if (h.remoteWakeArmed) {
    // Disarmed before the request is sent, so a failed request still leaves the host regarding
    // wake-up as not enabled.
    h.remoteWakeArmed = false;
    ctrlResult r = hostControl(h, usbSetup{RT_DEVICE_OUT, REQ_CLEAR_FEATURE, FEATURE_DEVICE_REMOTE_WAKEUP, 0, 0}, {},
                               {}, "CLEAR_FEATURE(DEVICE_REMOTE_WAKEUP)");
    if (r.status != ctrlStatus::OK) hostError(h, r.error);
  }
}

// The caller holds h.lock. Remote wake-up has to be enabled before the bus goes quiet, as a
// suspended device takes no requests. If that fails, the bus is suspended anyway, and a later
// wake-up signal is recorded as an error.
void suspendLocked(usbHost& h) {
  const usbDevicePort_t* dev = hostDevice(h);
  if (!dev || h.result.suspended || !h.result.configured) return;
  if (h.result.configurationAttributes & CONFIG_REMOTE_WAKEUP) {
    ctrlResult r = hostControl(h, usbSetup{RT_DEVICE_OUT, REQ_SET_FEATURE, FEATURE_DEVICE_REMOTE_WAKEUP, 0, 0}, {}, {},
                               "SET_FEATURE(DEVICE_REMOTE_WAKEUP)");
    if (r.status == ctrlStatus::OK)
      h.remoteWakeArmed = true;
    else
      hostError(h, r.error);
  }
  dev->suspend(dev->device, true);
  h.result.suspended = true;
}
}  // namespace

uint64_t hostNow(const usbHost& h) {
  if (h.cfg.nowUs) return h.cfg.nowUs(h.cfg.clockCtx);
  // Converts ticks to microseconds; at an HZ of 100, one tick counts as 10000.
  return uint64_t{kJiffies()} * (1000000 / HZ);
}

void hostError(usbHost& h, std::string message) {
  std::vector<std::string>& errors = h.result.errors;
  // A fault that recurs at each poll is kept once, so it cannot crowd out other messages. At the
  // limit, new messages are dropped and the earliest ones stay.
  if (errors.size() >= MAX_ERRORS || std::find(errors.begin(), errors.end(), message) != errors.end()) return;
  errors.push_back(std::move(message));
}

const usbDevicePort_t* hostDevice(const usbHost& h) { return h.cable ? h.cable->devicePort : nullptr; }

// Takes no lock itself, so the caller must already hold h.lock.
void hostToggleLock(usbHost& h, hostLock which) {
  bool& led = which == hostLock::NUM ? h.ledNum : which == hostLock::CAPS ? h.ledCaps : h.ledScroll;
  led = !led;
  for (auto& b : h.bound) b->ledsChanged(h);
  hostInputLeds(*h.log, h.ledNum, h.ledCaps, h.ledScroll);
}

void usbHostSetLeds(usbHost* h, bool num, bool caps, bool scroll) {
  std::lock_guard<std::mutex> g(h->lock);
  h->ledNum = num;
  h->ledCaps = caps;
  h->ledScroll = scroll;
  // The LED state is stored and logged regardless, but drivers are told only when the device can
  // be talked to.
  if (h->result.configured && !h->result.suspended)
    for (auto& b : h->bound) b->ledsChanged(*h);
  hostInputLeds(*h->log, num, caps, scroll);
}

void usbHostDeleter::operator()(usbHost* h) const {
  // Unplugging first releases held input and clears the cable's pointer into this object before
  // the memory goes away.
  usbHostPlug(h, nullptr);
  delete h;
}

usbHostPtr usbHostCreate(const usbHostConfig& config) {
  usbHostPtr h(new usbHost);
  h->cfg = config;
  if (h->cfg.nakLimit == 0) h->cfg.nakLimit = 1;
  h->log = config.log ? config.log : &hostInputDefaultLog();
  // The port carries the host's own address, and the cable will point at this member, so the
  // object must not move while plugged in.
  h->hostPort = usbHostPort_t{h.get(), onConnectChanged, onRemoteWakeup};
  // A screen of at least 1x1 keeps the upper cursor bound, size minus one, from going below 0.
  h->screenWidth = std::max(1, config.screenWidth);
  h->screenHeight = std::max(1, config.screenHeight);
  h->cursorX = h->screenWidth / 2;
  h->cursorY = h->screenHeight / 2;
  return h;
}

void usbHostPlug(usbHost* h, usbCable_t* cable) {
  std::lock_guard<std::mutex> g(h->lock);
  if (h->cable) {
    hostDropDevice(*h);
    h->result.attached = false;
    // Cleared only if it is still ours, so that another host's port on the same cable is left
    // alone.
    if (h->cable->hostPort == &h->hostPort) h->cable->hostPort = nullptr;
  }
  h->cable = cable;
  if (cable) cable->hostPort = &h->hostPort;
  // Nothing is enumerated here; the flag makes the next poll look at the cable even if no connect
  // change was signalled.
  h->connectionUnknown = true;
}

namespace {
// The cursor is pulled inside the new size without logging a pointer event.
void resizeScreen(usbHost& h, int width, int height) {
  h.screenWidth = std::max(1, width);
  h.screenHeight = std::max(1, height);
  h.cursorX = std::min(h.cursorX, h.screenWidth - 1);
  h.cursorY = std::min(h.cursorY, h.screenHeight - 1);
}
}  // namespace

void usbHostPoll(usbHost* h) {
  // Both configuration callbacks run before the lock is taken, so one that calls back into the
  // host does not deadlock.
  const bool on = !h->cfg.powered || h->cfg.powered(h->cfg.powerCtx);
  int modeWidth = 0, modeHeight = 0;
  const bool modeKnown = h->cfg.screenSize && h->cfg.screenSize(h->cfg.powerCtx, &modeWidth, &modeHeight);
  std::lock_guard<std::mutex> g(h->lock);
  // A real host's screen is whatever its own video mode makes it.
  if (modeKnown && !h->screenFixed && (modeWidth != h->screenWidth || modeHeight != h->screenHeight))
    resizeScreen(*h, modeWidth, modeHeight);
  const usbDevicePort_t* dev = hostDevice(*h);
  if (!on) {
    if (!h->switchedOff) {
      // The host lets go of what its drivers held and stops driving the bus:
      // to the device that is one long reset, which drops its configuration.
      hostDropDevice(*h);
      h->result.attached = false;
      if (dev) dev->busReset(dev->device, usbSpeed_t::FULL);
      h->switchedOff = true;
    }
    return;
  }
  if (h->switchedOff) {
    h->switchedOff = false;
    h->connectionUnknown = true;  // booting, it enumerates whatever is attached
  }
  if (!dev) {
    if (h->result.attached) {
      hostDropDevice(*h);
      h->result.attached = false;
    }
    return;
  }
  // The counter is read once, before enumeration, so a change arriving meanwhile is caught by the
  // next poll. Several changes between polls lead to a single enumeration, and testing for
  // inequality keeps working when the counter wraps.
  const unsigned changes = h->connectChanges.load();
  if (changes != h->connectChangesSeen || h->connectionUnknown) {
    // Any change ends the session with the device that was there.
    h->connectChangesSeen = changes;
    h->connectionUnknown = false;
    hostDropDevice(*h);
    if (dev->attached(dev->device))
      hostEnumerate(*h);
    else
      h->result.attached = false;
  }
  const unsigned wakeups = h->wakeups.load();
  if (wakeups != h->wakeupsSeen) {
    h->wakeupsSeen = wakeups;
    if (!h->result.suspended)
      hostError(*h, "remote wake-up signalled while the bus was not suspended");
    else if (!h->remoteWakeArmed)
      hostError(*h, "remote wake-up signalled although the host had not enabled it");
    else
      resumeLocked(*h);
  }
  if (!h->result.configured || h->result.suspended) return;
  const uint64_t now = hostNow(*h);
  // Indexing rereads the size on each turn, so no iterator is left dangling if a driver's poll
  // alters the list.
  for (size_t i = 0; i < h->bound.size(); ++i) h->bound[i]->poll(*h, now);
}

void usbHostReset(usbHost* h) {
  std::lock_guard<std::mutex> g(h->lock);
  h->connectionUnknown = false;
  // Changes up to now are marked as seen, otherwise the next poll would enumerate the device a
  // second time.
  h->connectChangesSeen = h->connectChanges.load();
  hostEnumerate(*h);
}

void usbHostSuspend(usbHost* h, bool suspended) {
  std::lock_guard<std::mutex> g(h->lock);
  if (suspended)
    suspendLocked(*h);
  else
    resumeLocked(*h);
}

void usbHostSetScreen(usbHost* h, int width, int height) {
  std::lock_guard<std::mutex> g(h->lock);
  // From here on usbHostPoll ignores the video mode, until usbHostFollowScreen clears the flag;
  // the mode's size then returns at the next poll.
  h->screenFixed = true;
  resizeScreen(*h, width, height);
}

void usbHostFollowScreen(usbHost* h) {
  std::lock_guard<std::mutex> g(h->lock);
  h->screenFixed = false;
}

usbEnumResult usbHostEnumeration(usbHost* h) {
  std::lock_guard<std::mutex> g(h->lock);
  // Returned as a copy made under the lock, so the caller can read it while polling goes on.
  return h->result;
}
