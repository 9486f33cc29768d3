// The daemon's one bridge and its control command.
#include <mutex>

#include "usbredir/usbredir.h"

namespace {
// Held for the whole of each function below, so a command never runs on a bridge that
// usbRedirUnload is stopping.
std::mutex loadLock;  // protects loaded
usbRedirBridge* loaded = nullptr;
}  // namespace

bool usbRedirLoad(usbCable_t* cable, const usbRedirConfig& cfg, std::string* err) {
  std::lock_guard<std::mutex> g(loadLock);
  if (loaded) {
    *err = "the usbredir bridge is already loaded";
    return false;
  }
  // A failed start leaves the pointer null, so a later load may try again.
  loaded = usbRedirStart(cable, cfg, err);
  return loaded != nullptr;
}

void usbRedirUnload() {
  std::lock_guard<std::mutex> g(loadLock);
  usbRedirStop(loaded);
  loaded = nullptr;
}

// The lock covers the reading of the pointer alone; a caller must not use it after usbRedirUnload.
usbRedirBridge* usbRedirLoaded() {
  std::lock_guard<std::mutex> g(loadLock);
  return loaded;
}

std::string usbRedirCommand(const std::vector<std::string>& args) {
  std::lock_guard<std::mutex> g(loadLock);
  if (!loaded) return "error: the board's USB port is not bridged to a virtual machine";
  if (args.empty() || args[0] == "state") return usbRedirStateText(loaded);
  // An accepted speed returns an empty string, while refusals start with "error:".
  if (args[0] == "port" && args.size() == 2 && (args[1] == "full" || args[1] == "high")) {
    usbRedirSetPortSpeed(loaded, args[1] == "high" ? usbSpeed_t::HIGH : usbSpeed_t::FULL);
    return "";
  }
  return "error: usbredir takes state, or port full|high";
}
