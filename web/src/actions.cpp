// The administrator's action form, the user actions, and the host power
// command of the frame page.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "hw/config.h"
#include "hw/ipsh.h"
#include "screen_status.h"
#include "vexa/ioctl.h"
#include "web/form.h"
#include "web/forms.h"
#include "web/pwrctrl.h"
#include "web/request.h"
#include "web/snapshot.h"
#include "web/upgrade.h"

namespace {
// Restores defaults and saves them; "" or the failure to report.
std::string resetTo(bool factory) {
  // The two resets differ in what can fail: only the factory load reports a failure, and its early
  // return leaves before the save, so nothing is saved after a failed load.
  if (factory) {
    if (factoryDefaults() != 0) return "FAILED: the factory configuration could not be loaded.";
  } else {
    netRecover(1);
  }
  const std::string failure = saveConfigAndFiles();
  return failure.empty() ? "" : "FAILED: " + failure;
}
}  // namespace

// Handles the pairs strictly in form order, so one form can carry several actions, and a "msg"
// replaces whatever message stands at that point: "action=clrlog&msg=Cleared" ends with "Cleared".
// A failed reset comes back as 0 with its text in message; -1 is kept for an unknown action or a
// refused upgrade request.
int doActions(const char* form, std::string& message, std::string& page, int batch) {
  message = "Done.";
  const char* position = form;
  char* rawName = nullptr;
  char* rawValue = nullptr;
  while (nextFormPair(form, &position, &rawName, &rawValue) == 0) {
    // The pair's texts are heap copies owned by this loop. They are copied and freed at once, so
    // that the continue and return statements below have nothing left to release. A pair without
    // "=" has a null value, which is handled here as an empty one.
    const std::string name = rawName ? rawName : "", value = rawValue ? rawValue : "";
    std::free(rawName);
    std::free(rawValue);
    rawName = rawValue = nullptr;
    if (name == "msg") {
      message = value;
      continue;
    }
    if (name != "action") continue;
    if (value == "reboot") {
      // Only the flag is set, so the pairs that follow are still handled before any restart.
      rebootPending = 1;
      if (batch) std::fprintf(stderr, "%s\n", "Unit will reset itself in a few seconds.");
    } else if (value == "resetMost" || value == "resetFactory") {
      const bool factory = value == "resetFactory";
      const std::string failure = resetTo(factory);
      if (!failure.empty()) {
        // The return drops the remaining pairs: with "action=resetFactory&action=reboot", a failed
        // reset does not go on to request the reboot.
        message = failure;
        if (batch) std::fprintf(stderr, "%s\n", failure.c_str());
        return 0;
      }
      std::fprintf(stderr, "%s\n", factory ? "Reset to factory configuration values!"
                                           : "Defaulted most network-related configuration values.");
    } else if (value == "clrlog") {
      runLater("truncate-log -c", 0);
    } else if (value == "killvnc") {
      runLater("rfbs -b", 1);
    } else if (value == "getunique" || value == "upgradenow" || value == "getlatest") {
      // The comparisons supply the two switches of the request: "getunique" passes 1 and 1
      // (branding file, fetched by the unit), "upgradenow" 0 and 1 (software, fetched by the
      // unit), "getlatest" 0 and 0 (software, through the browser).
      if (upgradeRequest(value == "getunique", value != "getlatest", message, page) != 0) return -1;
    } else {
      formError = "Unknown action.";
      return -1;
    }
  }
  return 0;
}

// An "arg" is only remembered until an action uses it, so it must come first:
// "arg=desk:5501&action=vncconnect" connects to that host, while the reverse order would pass an
// empty destination. Except for a refused power command, the page always becomes "delay.html".
int doUserActions(const char* form, std::string& message, std::string& page) {
  message = "Done.";
  std::string argument;
  const char* position = form;
  char* rawName = nullptr;
  char* rawValue = nullptr;
  int result = 0;
  bool stop = false;
  // stop is tested before the next pair is fetched; the other way round, the last pair's heap
  // copies would never be freed.
  while (!stop && nextFormPair(form, &position, &rawName, &rawValue) == 0) {
    const std::string name = rawName ? rawName : "", value = rawValue ? rawValue : "";
    std::free(rawName);
    std::free(rawValue);
    rawName = rawValue = nullptr;
    if (name == "msg") message = value;
    else if (name == "arg") argument = value;
    else if (name != "action") continue;
    else if (value.starts_with("pwrctrl:")) {
      // A nonzero "pwrAnyone" opens power control to every session that gets here; otherwise it
      // takes administrator rights. The refusal leaves the page as it was.
      if (cfgGetN("pwrAnyone") == 0 && sessionRights() != webRights::admin) return -1;
      if (pwrCtrlByName(value.c_str() + std::strlen("pwrctrl:")) != 0) {
        message = "FAILED: Unable to control power unit.";
        // Stopping here keeps a later "msg" pair from covering the failure text.
        stop = true;
      }
    } else if (value == "vncconnect") {
      message = "Success.";
      std::string error;
      if (vncCallback(argument.c_str(), error) != 0) message = error;
    } else {
      logIt(LOG_PRIO_LOCAL0_ERR, "Unknown user action: %s", value.c_str());
      stop = true;
    }
  }
  page = "delay.html";
  return result;
}

// The host's present state picks both the message and whether anything is done at all. Only an
// unknown command gives -1; a command that fails still returns 0, with the failure in message.
int doPowerCommand(const char* command, std::string& message) {
  struct powerRow_t {
    const char* command;
    const char* ifOn;   // message when the host is on; null: done already
    const char* ifOff;
    bool actOn, actOff;
    unsigned long request;
    uint32_t argument;
    char pipeByte;  // the IPMI service's request
  };
  static constexpr powerRow_t rows[] = {
      {"on", "The power is already ON. Doing nothing.", "Power turned on.", false, true, VEXA_POWER_ON, 0, IPSH_POWER_ON},
      {"off", "Power turned off.", "The power is already OFF. Doing nothing.", true, false, VEXA_POWER_OFF, 0, IPSH_POWER_OFF},
      {"cycle", "Power cycle done (off for 5 seconds).", "The power is already OFF, now turning it ON.", true, true,
       VEXA_POWER_CYCLE, 5, IPSH_POWER_CYCLE},
      {"reset", "Hardware reset performed.", "The power is currently OFF, so a reset won't help. Doing nothing.", true,
       false, VEXA_POWER_RESET, 250, IPSH_POWER_RESET},
  };
  const powerRow_t* row = nullptr;
  for (const powerRow_t& r : rows)
    if (std::strcmp(command, r.command) == 0) row = &r;
  if (!row) {
    formError = "Bad power command.";
    return -1;
  }
  const bool on = setupStatus() != 0;
  message = on ? row->ifOn : row->ifOff;
  // For "on" with the host already on, actOn is false, so the message set above is the whole
  // answer and neither the service nor the driver is asked.
  if (on ? !row->actOn : !row->actOff) return 0;
  unsigned long driverRequest = row->request;
  uint32_t argument = row->argument;
  char pipeByte = row->pipeByte;
  // Cycling a host that is off is reduced to switching it on. All three values must change
  // together, because the service uses the byte while the driver uses the request and its
  // argument, which drops from 5 to 0.
  if (!on && driverRequest == VEXA_POWER_CYCLE) driverRequest = VEXA_POWER_ON, argument = 0, pipeByte = IPSH_POWER_ON;

  // The IPMI service does it when it runs and says done; else the driver.
  if (const int pipe = ipshClientSetup(0); pipe >= 0) {
    const int done = ipshPower(pipe, pipeByte);
    close(pipe);
    // Any other result falls through to the driver, so the command is then tried a second way.
    if (done == 0) return 0;
  }
  const int fd = open(unitPath("/dev/vexa/0").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "open /dev/vexa/0: %s\n", std::strerror(errno));
    // message already holds the success text from the table, so each failure from here on has to
    // replace it.
    message = "Unable to perform command.";
    return 0;
  }
  // The driver takes the argument as the request's value.
  if (ioctl(fd, driverRequest, static_cast<unsigned long>(argument)) != 0) message = "Unable to perform command.";
  close(fd);
  return 0;
}
