// Creating the FPGA model and its control entry points for the daemon and the
// control tool.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include "fpga_internal.h"
#include "video_modes.h"

namespace {
// Set as the last step of a successful fpgaCreate and cleared when that model is destroyed, so a
// failed creation leaves the earlier value in place.
fpgaModel* current = nullptr;

const char* dpmsName(fpgaDpms d) {
  switch (d) {
    case fpgaDpms::On: return "on";
    case fpgaDpms::Standby: return "standby";
    case fpgaDpms::Suspend: return "suspend";
    case fpgaDpms::Off: return "off";
  }
  return "?";
}

// The mode a host with a picture of this PNG's size would drive, or nullptr.
const fpgaVideoMode* pngMode(const videoSource& s, int preferHz) {
  if (s.kind != videoSource::Png) return nullptr;
  // The first hit wins, so the caller's rate comes first: a host running at 75 Hz stays at 75 Hz
  // if the mode table has the picture's size at that rate.
  for (int hz : {preferHz, 60, 0})
    if (const fpgaVideoMode* m = findVideoModeSize(s.png.width, s.png.height, hz)) return m;
  return nullptr;
}

// Splits at whitespace. A run of blanks counts as one separator and there is no quoting, so an
// argument cannot contain a space.
std::vector<std::string> words(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}
}  // namespace

fpgaModel* fpgaCurrent() { return current; }

// Returns nullptr with the reason in err (if given) when the mode, the picture or the window file
// fails, and frees the half-built model itself. A model that is returned must be ended with
// fpgaDestroy.
fpgaModel* fpgaCreate(const fpgaConfig& cfg, std::string* err) {
  auto* m = new fpgaModel;
  m->cfg = cfg;
  m->facts = cfg.facts;
  m->hostOn = cfg.hostOn;
  init_waitqueue_head(&m->readQ);
  init_timer(&m->tick);
  const fpgaVideoMode* mode = findVideoMode(cfg.mode);
  if (!mode) {
    if (err) *err = "unknown video mode " + cfg.mode;
    delete m;
    return nullptr;
  }
  // The picture is loaded first because windowCreate removes whatever file is at the window's
  // path: a bad picture then leaves that file alone.
  if (!loadSource(cfg.picture, &m->source, err) || !windowCreate(m, err)) {
    delete m;
    return nullptr;
  }
  // The second instance has no video input.
  windowStore(m, VEXA_VIDEO1 + VIDEO_STATUS, VST_NO_VSYNC | VST_NO_HSYNC);
  {
    kIrqGuard g;
    // A PNG whose size matches a known mode wins over the configured mode, which then only
    // supplies the preferred refresh rate.
    if (const fpgaVideoMode* own = pngMode(m->source, mode->refreshHz())) mode = own;
    hostSetMode(m, mode);
    m->settling = false;  // a host that was already running has a stable picture
  }
  current = m;
  return m;
}

void fpgaDestroy(fpgaModel* m) {
  if (!m) return;
  // The module goes first, while the model still exists, and only if this model is the current
  // one: destroying another instance must not unload it.
  if (ksvcModuleLoaded(fpgaKernelModule.name) && current == m) ksvcUnloadModule(fpgaKernelModule.name);
  // Needs the big lock free, since the sampler thread takes it to publish tiles. It must come
  // before windowDestroy, which unmaps the ring those tiles are written to.
  videoStopSampler(m);
  windowDestroy(m);
  if (current == m) current = nullptr;
  delete m;
}

int fpgaLoadPicture(fpgaModel* m, const std::string& path, std::string* err) {
  videoSource s;
  // Loaded into a local before the lock is taken, so reading the file does not hold up the timer
  // work, and a bad file leaves the current picture as it was.
  if (!loadSource(path, &s, err)) return -1;
  kIrqGuard g;
  m->source = std::move(s);
  const fpgaVideoMode* own = pngMode(m->source, m->mode->refreshHz());
  if (own && own != m->mode) {
    hostSetMode(m, own);
  } else {
    // Reached when the mode stays the same or no mode has the picture's size. A PNG is then
    // cropped to the frame or surrounded with black, not scaled.
    sourceRender(m->source, m->frame, jiffies);
    videoHostChanged(m);
  }
  return 0;
}

int fpgaSetMode(fpgaModel* m, std::string_view text, std::string* err) {
  const fpgaVideoMode* mode = findVideoMode(text);
  if (!mode) {
    if (err) {
      *err = "unknown video mode " + std::string(text) + "; the host can drive:";
      // The list starts with a space and each name is followed by one, so the search for " name "
      // matches whole names only. A name that several table entries share is listed once.
      std::string listed = " ";
      for (const fpgaVideoMode& known : videoModes())
        if (const std::string name = videoModeName(known) + " "; listed.find(" " + name) == std::string::npos)
          listed += name;
      listed.pop_back();
      *err += listed;
    }
    return -1;
  }
  kIrqGuard g;
  hostSetMode(m, mode);
  return 0;
}

const fpgaVideoMode& fpgaMode(const fpgaModel* m) { return *m->mode; }

void fpgaHostFillRect(fpgaModel* m, int x, int y, int w, int h, uint32_t rgb) {
  kIrqGuard g;
  m->frame.fill(x, y, w, h, rgb);
}

// A position outside the frame reads as 0, which cannot be told from a black pixel.
uint32_t fpgaHostPixel(const fpgaModel* m, int x, int y) {
  kIrqGuard g;
  return x >= 0 && y >= 0 && x < m->frame.width && y < m->frame.height ? m->frame.at(x, y) : 0;
}

int fpgaOverlay(const fpgaModel* m) {
  kIrqGuard g;
  return m->overlay;
}

void fpgaSetSampling(fpgaModel* m, const fpgaSampling& s) {
  kIrqGuard g;
  const fpgaSampling& o = m->sampling;
  // Only a real change may bump the epoch, because a bump makes the sampling in flight give up its
  // frame. A new field that affects sampling has to be added to this comparison.
  const bool same = o.phase == s.phase && o.bestPhase == s.bestPhase && o.pllDivider == s.pllDivider &&
                    o.offsetX == s.offsetX && o.offsetY == s.offsetY && std::equal(o.gain, o.gain + 3, s.gain) &&
                    std::equal(o.offset, o.offset + 3, s.offset);
  m->sampling = s;
  if (!same) m->settingsEpoch.fetch_add(1, std::memory_order_relaxed);
}
fpgaSampling fpgaGetSampling(const fpgaModel* m) {
  kIrqGuard g;
  return m->sampling;
}

void fpgaPower(fpgaModel* m, fpgaPowerAction a) {
  kIrqGuard g;
  switch (a) {
    case fpgaPowerAction::On: hostPowerOn(m); break;
    case fpgaPowerAction::Off: hostPowerOff(m); break;
    // Both halves run under one hold of the lock, so no timer work sees the host off in between.
    case fpgaPowerAction::Cycle: hostPowerOff(m); hostPowerOn(m); break;
    case fpgaPowerAction::Reset: hostReset(m); break;
  }
}

bool fpgaHostOn(const fpgaModel* m) {
  kIrqGuard g;
  return m->hostOn;
}

void fpgaSetDpms(fpgaModel* m, fpgaDpms d) {
  kIrqGuard g;
  m->dpms = d;
  videoHostChanged(m);
}

void fpgaPressButton(fpgaModel* m, int holdMs) {
  pid_t watcher;
  {
    kIrqGuard g;
    m->buttonHeld = true;
    // Converts milliseconds to 10 ms ticks, rounding up: 95 gives (95 + 9) / 10 = 10 ticks. Zero
    // or a negative time is raised to 10 ms first and gives 1 tick.
    m->buttonReleaseAt = jiffies + static_cast<unsigned long>((std::max(holdMs, 10) + 9) / 10);
    watcher = m->watcherPid;
  }
  // The signal is sent after the lock is released, using the copied pid. -ESRCH means the process
  // is gone, so its registration is dropped, but only if it is still the same one: another watcher
  // may have registered meanwhile.
  if (watcher && kill_proc(watcher, SIGURG, 1) == -ESRCH) {
    kIrqGuard g;
    if (m->watcherPid == watcher) m->watcherPid = 0, m->watcherFile = nullptr;
  }
}

void fpgaSetHwFacts(fpgaModel* m, const fpgaHwFacts& f) {
  kIrqGuard g;
  m->facts = f;
}

fpgaHwFacts fpgaGetHwFacts(const fpgaModel* m) {
  kIrqGuard g;
  return m->facts;
}

int fpgaInjectFault(fpgaModel* m, std::string_view name, bool on) {
  kIrqGuard g;
  if (name == "atx") m->atxFault = on;
  else if (name == "fifo-stall") m->fifoStall = on;
  else return -1;
  return 0;
}

void fpgaSetPs2Ports(fpgaModel* m, const fpgaPs2Ports& ports) {
  kIrqGuard g;
  m->ps2 = ports;
}

volatile uint8_t* fpgaWindowBase(fpgaModel* m) { return m->win->regs; }

fpgaCounters fpgaGetCounters(const fpgaModel* m) {
  kIrqGuard g;
  return m->counters;
}

// Builds the whole text under one hold of the lock, so its lines agree with each other. Hold times
// are stored in nanoseconds and printed in microseconds: 4 holds of 6000000 ns in total show an
// average of 1500, and no holds show 0.
std::string fpgaStateText(const fpgaModel* m) {
  kIrqGuard g;
  auto* mm = const_cast<fpgaModel*>(m);
  std::ostringstream o;
  o << "mode " << videoModeName(*m->mode) << "\n"
    << "picture " << (m->source.path.empty() ? "desktop" : m->source.path) << "\n"
    << "power " << (m->hostOn ? (m->booting ? "starting" : "on") : "off") << "\n"
    << "dpms " << dpmsName(m->dpms) << "\n"
    << "signal " << (signalPresent(m) ? "ok" : "none") << "\n"
    << "status 0x" << std::hex << videoStatus(mm) << std::dec << "\n"
    << "frames " << m->counters.frames << "\n"
    << "tiles " << m->counters.tilesQueued << "\n"
    << "deferred " << m->counters.tilesDeferred << "\n"
    << "late-ticks " << m->counters.lateTicks << "\n"
    << "queued " << regwinQueued(*m->win) << "\n"
    << "button " << (m->buttonHeld ? "held" : "up") << "\n"
    << "watcher " << m->watcherPid << "\n"
    << "overlay " << m->overlay << "\n"
    << "videoflag " << m->videoFlag << "\n"
    << "version " << m->facts.fpgaVersion << "\n"
    << "image " << m->fpgaImageBytes << "\n"
    << "phase " << m->sampling.phase << "\n"
    << "samples-discarded " << m->samplesDiscarded << "\n";
  // How long the board's timer work and the publishing of sampled frames
  // held the big lock: what any device request may wait behind.
  for (const auto& [name, hold] : {std::pair{"tick-hold", &m->tickHold}, std::pair{"publish-hold", &m->publishHold}})
    o << name << "-us avg " << (hold->count ? hold->totalNs / hold->count / 1000 : 0) << " max " << hold->maxNs / 1000
      << "\n";
  return o.str();
}

// Returns 0 with "ok" or the state text in reply, or -1 with the reason; reply may be null. It
// takes no lock around the command, as the functions it calls take their own.
int fpgaControl(fpgaModel* m, std::string_view line, std::string* reply) {
  auto w = words(line);
  std::string err;
  auto fail = [&](const std::string& e) {
    if (reply) *reply = e;
    return -1;
  };
  if (w.empty()) return fail("empty command");
  const std::string& cmd = w[0];
  if (cmd == "state" && w.size() == 1) {
    if (reply) *reply = fpgaStateText(m);
    return 0;
  }
  // The word count is part of each match: "power" alone ends as an unknown command, while "power
  // up" gets the list of valid actions.
  if (cmd == "picture" && w.size() == 2) {
    if (fpgaLoadPicture(m, w[1], &err)) return fail(err);
  } else if (cmd == "mode" && w.size() == 2) {
    if (fpgaSetMode(m, w[1], &err)) return fail(err);
  } else if (cmd == "power" && w.size() == 2) {
    static const std::pair<const char*, fpgaPowerAction> actions[] = {
        {"on", fpgaPowerAction::On}, {"off", fpgaPowerAction::Off}, {"cycle", fpgaPowerAction::Cycle}, {"reset", fpgaPowerAction::Reset}};
    auto it = std::find_if(std::begin(actions), std::end(actions), [&](auto& a) { return w[1] == a.first; });
    if (it == std::end(actions)) return fail("power on|off|cycle|reset");
    fpgaPower(m, it->second);
  } else if (cmd == "button" && w.size() <= 2) {
    // Without an argument the button is held for 100 ms. Text that atoi cannot read gives 0, which
    // fpgaPressButton raises to 10 ms.
    fpgaPressButton(m, w.size() == 2 ? atoi(w[1].c_str()) : 100);
  } else if (cmd == "dpms" && w.size() == 2) {
    static const std::pair<const char*, fpgaDpms> states[] = {
        {"on", fpgaDpms::On}, {"standby", fpgaDpms::Standby}, {"suspend", fpgaDpms::Suspend}, {"off", fpgaDpms::Off}};
    auto it = std::find_if(std::begin(states), std::end(states), [&](auto& a) { return w[1] == a.first; });
    if (it == std::end(states)) return fail("dpms on|standby|suspend|off");
    fpgaSetDpms(m, it->second);
  } else if (cmd == "version" && w.size() == 2) {
    // fpgaSetHwFacts replaces the whole set, so the current facts are copied and only the version
    // is changed.
    fpgaHwFacts f;
    {
      kIrqGuard g;
      f = m->facts;
    }
    f.fpgaVersion = atoi(w[1].c_str());
    fpgaSetHwFacts(m, f);
  } else if (cmd == "fault" && w.size() == 3 && (w[2] == "on" || w[2] == "off")) {
    if (fpgaInjectFault(m, w[1], w[2] == "on")) return fail("unknown fault " + w[1]);
  } else {
    return fail("unknown command: " + std::string(line));
  }
  if (reply) *reply = "ok";
  return 0;
}
