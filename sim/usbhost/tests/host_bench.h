// A host and a scripted device on one cable, on a clock the test moves.
#pragma once
#include <string>

#include "scripted_device.h"
#include "usbhost/usbhost.h"

struct hostBench {
  uint64_t nowUs = 0;
  hostInputLog log;
  scriptedDevice dev;
  usbHostPtr host;

  explicit hostBench(scriptedOptions options = {}, usbHostConfig config = {}) : dev(std::move(options)) {
    config.nowUs = [](void* clock) { return *static_cast<uint64_t*>(clock); };
    config.clockCtx = &nowUs;
    config.log = &log;
    config.nakLimit = 32;
    config.nakBackoff = [](unsigned) {};
    host = usbHostCreate(config);
    usbHostPlug(host.get(), &dev.cable);
  }
  void poll() { usbHostPoll(host.get()); }
  // Moves the host clock forward a millisecond at a time, polling after each.
  void advanceMs(unsigned ms) {
    for (unsigned i = 0; i < ms; ++i) {
      nowUs += 1000;
      poll();
    }
  }
  usbEnumResult result() { return usbHostEnumeration(host.get()); }
  std::string take() { return hostInputTake(log); }
  std::string errors() {
    std::string all;
    for (const std::string& e : result().errors) all += e + "\n";
    return all;
  }
};
