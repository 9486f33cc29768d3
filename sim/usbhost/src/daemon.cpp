// The daemon's one host: loaded on the device controller model's cable, with
// a thread that polls it every millisecond, and the control-tool commands.
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "usbhost/hostdisk.h"
#include "usbhost/usbhost.h"

namespace {
// Owns the single host and the thread that polls it. usbHostLoad creates the host, plugs it into
// the cable and starts run, which alternates between a poll and a short wait; usbHostUnload takes
// the instance out of loaded, stops and joins the thread, then destroys the host. Control-tool
// commands enter through hostInputCommand as text and are answered with text. loadLock guards
// which host is loaded, while stopLock covers only the request to stop.
constexpr auto POLL_PERIOD = std::chrono::milliseconds(1);
// A disk request from the control tool waits this long for the polling thread.
constexpr auto DISK_REQUEST_LIMIT = std::chrono::seconds(30);

// The thread holds a raw pointer to this object, so it must stay at one heap address until the
// join; only the unique_ptr to it moves.
struct daemonHost {
  usbHostPtr host;
  std::thread thread;
  std::mutex stopLock;  // protects stop
  std::condition_variable stopped;
  bool stop = false;
};

std::mutex loadLock;  // protects loaded: held while a command uses the host
std::unique_ptr<daemonHost> loaded;

void run(daemonHost* d) {
  std::unique_lock<std::mutex> g(d->stopLock);
  while (!d->stop) {
    // Polling runs without stopLock so that an unload can set stop meanwhile. The wait tests the
    // flag before it sleeps, so such a request is not missed.
    g.unlock();
    usbHostPoll(d->host.get());
    g.lock();
    d->stopped.wait_for(g, POLL_PERIOD, [d] { return d->stop; });
  }
}

bool parseSize(const std::string& s, int* w, int* h) {
  char tail = 0;
  // The %c catches trailing characters: "800x600" converts two items and passes, "800x600a"
  // converts three and is refused.
  return std::sscanf(s.c_str(), "%dx%d%c", w, h, &tail) == 2 && *w > 0 && *h > 0 && *w <= 16384 && *h <= 16384;
}
}  // namespace

bool usbHostLoad(usbCable_t* cable, std::string* err, bool (*powered)(void* ctx), void* powerCtx,
                 bool (*screenSize)(void* ctx, int* width, int* height)) {
  std::lock_guard<std::mutex> g(loadLock);
  if (loaded) {
    *err = "the USB host is already loaded";
    return false;
  }
  if (!cable) {
    *err = "no USB cable to plug the host into";
    return false;
  }
  auto d = std::make_unique<daemonHost>();
  usbHostConfig cfg;
  cfg.powered = powered;
  cfg.powerCtx = powerCtx;
  cfg.screenSize = screenSize;
  d->host = usbHostCreate(cfg);
  usbHostPlug(d->host.get(), cable);
  d->thread = std::thread(run, d.get());
  loaded = std::move(d);
  return true;
}

void usbHostUnload() {
  std::unique_ptr<daemonHost> d;
  {
    std::lock_guard<std::mutex> g(loadLock);
    // Taken out under the lock, so later commands find no host, while the join below runs without
    // holding loadLock.
    d = std::move(loaded);
  }
  if (!d) return;
  {
    // Setting the flag under stopLock keeps it from falling between the thread's test and its
    // sleep, where the notification would be lost.
    std::lock_guard<std::mutex> g(d->stopLock);
    d->stop = true;
  }
  d->stopped.notify_all();
  // The join must come before the reset, because run uses the host until it returns.
  d->thread.join();
  d->host.reset();  // unplugs
}

usbHost* usbHostLoaded() {
  std::lock_guard<std::mutex> g(loadLock);
  return loaded ? loaded->host.get() : nullptr;
}

std::string hostInputCommand(std::string_view command, const std::vector<std::string>& args) {
  // Needs only the log, so it works with no host loaded and does not wait for loadLock.
  if (command == "host-input") return hostInputTake(hostInputDefaultLog());
  std::lock_guard<std::mutex> g(loadLock);
  if (command == "host-enum") {
    if (!loaded) return "error: no USB host is loaded\n";
    return usbHostEnumText(usbHostEnumeration(loaded->host.get()));
  }
  if (command == "host-screen") {
    int w = 0, h = 0;
    const bool follow = args.size() == 1 && args[0] == "auto";
    if (args.size() != 1 || (!follow && !parseSize(args[0], &w, &h)))
      return "error: host-screen takes WIDTHxHEIGHT or auto\n";
    if (!loaded) return "error: no USB host is loaded\n";
    if (follow)
      usbHostFollowScreen(loaded->host.get());
    else
      usbHostSetScreen(loaded->host.get(), w, h);
    return "";
  }
  if (command == "host-leds") {
    bool lit[3] = {};
    if (args.size() != 3) return "error: host-leds takes NUM CAPS SCROLL, each 0 or 1\n";
    // All three values are checked before the LEDs are set, so a bad argument changes nothing.
    for (size_t i = 0; i < 3; i++) {
      if (args[i] != "0" && args[i] != "1") return "error: host-leds takes NUM CAPS SCROLL, each 0 or 1\n";
      lit[i] = args[i] == "1";
    }
    if (!loaded) return "error: no USB host is loaded\n";
    usbHostSetLeds(loaded->host.get(), lit[0], lit[1], lit[2]);
    return "";
  }
  if (command == "host-disk") {
    if (!loaded) return "error: no USB host is loaded\n";
    // The callback waits for the job and returns false if it is unfinished after the limit.
    // loadLock stays held throughout, so an unload or another command that needs the lock waits
    // too; run does not take it and can keep polling.
    return hostDiskCommand(loaded->host.get(), args, [](hostDiskJob& job) {
      std::unique_lock<std::mutex> jobLock(job.lock);
      return job.done.wait_for(jobLock, DISK_REQUEST_LIMIT, [&job] { return job.finished; });
    });
  }
  return "error: unknown host command \"" + std::string(command) + "\"\n";
}
