// The generic settings form: key fields typed by the suffix of their names,
// control fields that set bounds and what happens after, and the batch mode
// that applies a whole settings file.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/tf.h"
#include "common/util.h"
#include "hw/cfgcheck.h"
#include "hw/netcfg.h"
#include "web/pwrctrl.h"
#include "hw/config.h"
#include "hw/machine.h"
#include "hw/sysfiles.h"
#include "web/form.h"
#include "web/forms.h"
#include "web/request.h"

namespace {
// Applies a posted settings form pair by pair: control fields fill a run state, and the other
// fields are stored as configuration keys by takeField(). Bounds and multiplier act on the key
// fields that follow them, so the order of fields in the form matters. After the loop come the
// optional checks, then the after code decides how the changes are saved, and a restart flag may
// schedule a command. In batch mode a refused value is reported on stderr and counted while the
// loop goes on; otherwise the first refused value ends the run with its reason as the message.
constexpr size_t MAX_TEXT = 256;

// State carried from one field to the next within a single run. With these defaults a number field
// accepts only 0 and 1 until the form sends other bounds, which then stay in force until replaced.
struct cfgRun_t {
  // min and max are compared with the value after multiplication, so they are in stored units, not
  // in the units the user types.
  long min = 0, max = 1, mult = 1;
  std::string after;
  bool hasAfter = false;
  // A bit mask: 1 asks for the gateway check, 2 for pwrSerialSetup(), 3 for both.
  long check = 0;
  bool restart = false, restartVNC = false, restartIPMI = false;
  long afterCode = 0;
};

long number(const char* text) { return std::strtol(text, nullptr, 10); }

// Takes one key field; "" when taken or skipped, else the reason. *stored
// tells whether it was stored; *unknownType an unknown type letter.
std::string takeField(cfgRun_t& run, const char* form, const std::string& name, const std::string& value,
                      bool& stored, bool& unknownType) {
  stored = false;
  // The suffix starts at the last dash, so earlier dashes stay in the key: "a-b-tn" gives key
  // "a-b", type 't' and flag 'n'. A name without a dash is a number field with no flag.
  const size_t dash = name.rfind('-');
  const std::string key = dash == std::string::npos ? name : name.substr(0, dash);
  const std::string suffix = dash == std::string::npos ? "" : name.substr(dash + 1);
  const char type = suffix.empty() ? 'n' : suffix[0];
  const char flag = suffix.size() > 1 ? suffix[1] : '\0';
  // Skipped before the type is looked at: an empty field leaves the setting as it is, and a bad
  // suffix on it goes unreported.
  if (value.empty()) return "";
  const bool defined = cfgIsDefined(key.c_str()) != 0;
  // Flag 'n' also admits a key that is not defined yet, 'x' admits only such a key. With another
  // flag or none, an undefined key is passed over without an error.
  if (!defined && flag != 'n' && flag != 'x') return "";
  if (defined && flag == 'x') return "";
  if (!tfKeyIsValid(key.c_str())) return "Bad setting name.";
  char reason[128];
  switch (type) {
    case 'n': {
      errno = 0;
      char* end = nullptr;
      // Base 0 takes decimal, 0x hexadecimal and leading-zero octal, so "010" is read as 8.
      const unsigned long long raw = std::strtoull(value.c_str(), &end, 0);
      const auto product = static_cast<int32_t>(static_cast<uint32_t>(raw * static_cast<unsigned long long>(run.mult)));
      if (end == value.c_str() || product < run.min || product > run.max) {
        // The bounds are divided back into the user's units: with mult 60 and max 3600, an input
        // of 61 makes 3660, is refused, and the text names 60 as the limit. A mult of 0 skips the
        // division.
        std::snprintf(reason, sizeof reason, "Value is out of range (%ld..%ld). Try again.",
                      run.mult ? run.min / run.mult : run.min, run.mult ? run.max / run.mult : run.max);
        return reason;
      }
      cfgSetN(key.c_str(), static_cast<uint32_t>(product));
      break;
    }
    case 'r': {
      char* end = nullptr;
      // Unlike type 'n' this reads base 10 and refuses trailing characters, so "80x" is an error.
      // The bounds of the run do not apply here.
      const unsigned long port = std::strtoul(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || port > 65535) return "Port number is out of range (0..65535). Try again.";
      cfgSetN(key.c_str(), static_cast<uint32_t>(port));
      break;
    }
    case 'i': {
      uint32_t address = 0;
      if (strToIP(value.c_str(), &address) != 0) return "Bad syntax for dotted quad IP address.";
      cfgSetN(key.c_str(), address);
      break;
    }
    case 't':
    case 'T': {
      std::string text = value;
      if (type == 'T') {
        // 'T' trims both ends where 't' keeps them. A value of blanks alone becomes "" and goes on
        // to the checks below, so this is a way to empty a setting.
        const size_t first = text.find_first_not_of(" \t\r\n");
        text = first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
      }
      if (text.size() > MAX_TEXT) return "Value is too long.";
      if (const char* bad = cfgCheckValue(key, text)) return bad;
      cfgSet(key.c_str(), text.c_str());
      break;
    }
    case 'p': {
      // The fallback makes a missing second field fail the comparison for an ordinary password.
      const std::string confirm = formField(form, (key + "-P").c_str(), "\x01");
      if (confirm != value) return "You must give the same password value twice, and both must be the same.";
      if (value.size() > MAX_TEXT) return "Value is too long.";
      if (cfgTextHasControl(value)) return "Value holds control characters.";
      cfgSet(key.c_str(), value.c_str());
      break;
    }
    // Nothing to store: case 'p' looks this field up by name, so it may come before or after the
    // password.
    case 'P': return "";
    // Ends the run in batch mode too, because doCfgForm() tests unknownType before it looks at the
    // reason.
    default: unknownType = true; return "Unknown field type.";
  }
  stored = true;
  return "";
}

// Codes 1, 4, 5 and 6 save the configuration and the system files, and the follow-up of 1, 5 and 6
// starts only when that worked. Codes 2 and 3 save nothing; 0 and unknown codes save the
// configuration alone.
void applyAfterCode(long code, const cfgRun_t& run, std::string& message, std::string& failure) {
  switch (code) {
    case 1:
      // Must come before the save, so that the emptied reject rule is what gets written.
      if (cfgGetN("firewallEnable") && *cfgGet("sourceAccept") && *cfgGet("sourceReject")) {
        cfgSet("sourceReject", "");
        message = "Cannot define both accept and reject rules; deleting the reject rule, since everything not "
                  "accepted will be rejected anyway. " + run.after;
      }
      failure = saveConfigAndFiles();
      if (failure.empty()) runLater("/var/iptables.conf", 5);
      break;
    case 2: rebootPending = 1; break;
    case 3: systemX(machineCommand("truncate-log -c").c_str()); break;
    case 4: failure = saveConfigAndFiles(); break;
    case 5:
      failure = saveConfigAndFiles();
      if (failure.empty()) runLater("localcon", 2);
      break;
    case 6:
      failure = saveConfigAndFiles();
      if (failure.empty()) rebootPending = 1;
      break;
    default: failure = saveConfig(); break;
  }
}
}  // namespace

// Returns -1 for an unknown field type and, in batch mode, when a failure was counted before the
// save. Other outcomes return 0 with the text in message, a failed save included.
int doCfgForm(const char* form, std::string& message, int batch) {
  cfgRun_t run;
  int changed = 0, failures = 0;
  const char* position = form;
  char* rawName = nullptr;
  char* value = nullptr;
  while (nextFormPair(form, &position, &rawName, &value) == 0) {
    const std::string name = urlDecode(rawName ? rawName : "");
    const std::string text = value ? value : "";
    std::free(rawName);
    std::free(value);
    rawName = value = nullptr;
    // Control fields do not count as changes, so a form made of them alone ends at "Nothing was
    // changed."
    if (name == "cfgMin") run.min = number(text.c_str());
    else if (name == "cfgMax") run.max = number(text.c_str());
    else if (name == "cfgMult") run.mult = number(text.c_str());
    else if (name == "cfgAfter") run.after = text, run.hasAfter = true;
    else if (name == "cfgCheck") run.check = number(text.c_str());
    else if (name == "cfgRestart") run.restart = true;
    else if (name == "cfgRestartVNC") run.restartVNC = true;
    else if (name == "cfgRestartIPMI") run.restartIPMI = true;
    else if (name == "cfgAfterCode") run.afterCode = number(text.c_str());
    else if (name == "formHandler" || name == FORM_TOKEN_FIELD) continue;
    else {
      bool stored = false, unknownType = false;
      const std::string reason = takeField(run, form, name, text, stored, unknownType);
      if (unknownType) {
        formError = "Unknown field type in the form.";
        return -1;
      }
      if (!reason.empty()) {
        if (!batch) {
          message = reason;
          return 0;
        }
        const bool secret = !name.empty() && (name.find("-p") != std::string::npos || name.find("-P") != std::string::npos);
        if (secret) std::fprintf(stderr, "%s\n", reason.c_str());
        else std::fprintf(stderr, "%s (name=%s value='%s')\n", reason.c_str(), name.c_str(), text.c_str());
        failures++;
        continue;
      }
      if (stored) changed++;
    }
  }
  // changed counts stored fields, not differences: sending the value a key already has still leads
  // to a save.
  if (changed == 0) {
    message = "Nothing was changed.";
    if (!batch) return 0;
    std::fprintf(stderr, "%s\n", message.c_str());
    failures++;
  }
  if (run.check & 1) {
    const char* reason = nullptr;
    if (checkGateways(&reason) != 0) {
      if (!batch) {
        message = reason;
        return 0;
      }
      std::fprintf(stderr, "%s\n", reason);
      failures++;
    }
  }
  if (run.check & 2) pwrSerialSetup();
  // Counted failures end a batch run here, before anything is saved or restarted.
  if (batch && failures) return -1;
  // Set before applyAfterCode(), which may replace it when it drops the reject rule.
  message = run.hasAfter ? run.after : "";
  if (batch && !message.empty()) std::fprintf(stderr, "%s\n", message.c_str());
  std::string failure;
  applyAfterCode(run.afterCode, run, message, failure);
  if (!failure.empty()) {
    message = failure;
    if (batch) std::fprintf(stderr, "%s\n", failure.c_str());
    return 0;
  }
  // At most one restart is scheduled: the network goes before VNC, and VNC before IPMI.
  if (run.restart) runLater(RC_NETWORK, 5);
  else if (run.restartVNC) runLater("rfbs -b", 1);
  else if (run.restartIPMI) runLater("/etc/rc.ipmi", 1);
  return 0;
}
