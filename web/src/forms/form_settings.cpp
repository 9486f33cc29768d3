// The SNMP, identity and clock forms.
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/log.h"
#include "common/sessions.h"
#include "common/tf.h"
#include "hw/boardio.h"
#include "hw/machine.h"
#include "web/forms.h"
#include "web/request.h"

namespace {
// Applies three posted forms: SNMP settings, identity texts and the clock. The first two check
// each posted field, put it in the configuration and call saveConfigAndFiles only after the last
// field has passed. The clock form accepts a count of seconds and sets the clock chip before the
// system clock. Each handler returns 0 for refused input and failed saves too, so the outcome
// reaches the user only through the message.
std::string leftTrimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  return first == std::string::npos ? "" : text.substr(first);
}

std::string badHost(const std::string& host) {
  char text[400];
  std::snprintf(text, sizeof text, "Bad characters in hostname: '%s'. Nothing changed.", host.c_str());
  return text;
}

// 2000-01-01 00:00:00 and 2099-12-31 23:59:59 UTC.
constexpr long long CLOCK_FIRST = 946684800;
constexpr long long CLOCK_LAST = 4102444799;

// At most 64 characters of the posted text are quoted, which keeps the advice after it within the
// 200 bytes.
std::string badTime(const std::string& text) {
  char line[200];
  std::snprintf(line, sizeof line, "Bad time: '%.64s'. Give the seconds since 1970 of a date from 2000 to 2099. Nothing changed.",
                text.c_str());
  return line;
}
}  // namespace

int doSnmpForm(const char* form, std::string& message) {
  struct field_t {
    const char* name;
    const char* key;
    bool word;    // one word in snmpd's file; else free text on one line
    bool secret;  // never shown: left empty it keeps its value, "<name>-clear" empties it
  };
  static constexpr field_t fields[] = {
      {"RO", "snmpROCommunity", true, true},     {"RW", "snmpRWCommunity", true, true},
      {"loc", "location", false, false},         {"cont", "contact", false, false},
      {"trapCom", "snmpTrapCommunity", true, true}, {"sink1", "snmpTrapSink1", true, false},
      {"sink2", "snmpTrapSink2", true, false},
  };
  for (const field_t& f : fields) {
    // The clear field is tested first, so "RO-clear" empties the community even if text was posted
    // in "RO" as well.
    if (f.secret && formHas(form, (std::string(f.name) + "-clear").c_str())) {
      cfgSet(f.key, "");
      continue;
    }
    // A field missing from the form keeps its stored value, which is different from a field posted
    // empty.
    if (!formHas(form, f.name)) continue;
    // Only leading white space is removed. A secret made of blanks alone becomes empty here and so
    // counts as left empty, keeping its stored value.
    const std::string value = leftTrimmed(formField(form, f.name));
    if (f.secret && value.empty()) continue;
    // Sinks are recognised by the start of their key, so another table row with such a key would
    // get the host name check too.
    const bool sink = std::string(f.key).starts_with("snmpTrapSink");
    if (cfgTextHasControl(value) || (f.word && !cfgTextIsPlainWord(value)) || (sink && !cfgTextIsHostName(value))) {
      char text[400];
      std::snprintf(text, sizeof text, "Bad characters in value: '%s'. Nothing changed.", value.c_str());
      message = text;
      return 0;
    }
    cfgSet(f.key, value.c_str());
  }
  // The enable flag is worked out, not posted: 1 if either community has text, 0 if both are
  // empty. It has to follow the loop, which may just have changed them, and precede the save that
  // stores it.
  cfgSetN("snmpEnabled", (*cfgGet("snmpROCommunity") || *cfgGet("snmpRWCommunity")) ? 1 : 0);
  const std::string failure = saveConfigAndFiles();
  if (!failure.empty()) {
    message = failure;
    return 0;
  }
  // Reached only when the save succeeded; a failed one has already returned with its own text.
  runLater("/etc/rc.snmp", 5);
  message = "SNMP changes committed and applied.";
  return 0;
}

int doIdentForm(const char* form, std::string& message) {
  if (formHas(form, "host")) {
    const std::string host = formField(form, "host");
    if (!cfgTextIsHostName(host)) {
      message = badHost(host);
      return 0;
    }
    cfgSet("hostname", host.c_str());
  }
  struct field_t {
    const char* name;
    const char* key;
  };
  static constexpr field_t fields[] = {
      {"loc", "location"}, {"cont", "contact"}, {"naddr", "netaddr"}, {"desc", "description"}};
  for (const field_t& f : fields) {
    if (!formHas(form, f.name)) continue;
    const std::string value = formField(form, f.name);
    if (cfgTextHasControl(value)) {
      message = "Line breaks and control characters are not accepted. Nothing changed.";
      return 0;
    }
    cfgSet(f.key, value.c_str());
  }
  const std::string failure = saveConfigAndFiles();
  // An empty failure text means that the save worked.
  message = failure.empty() ? "Identfication changes committed." : failure;
  return 0;
}

int doTimeForm(const char* form, std::string& message) {
  // The "local" field only chooses which field is read; both are taken as seconds since 1970 with
  // no zone shift. If the chosen field is missing, the present system time is used, so the chip is
  // set from the running clock.
  const char* field = formHas(form, "local") ? "localTime" : "utcTime";
  time_t when = std::time(nullptr);
  if (formHas(form, field)) {
    // Only whole seconds the clock chip can hold: it keeps two year digits of
    // this century, so anything else would read back as another date.
    const std::string text = formField(form, field);
    const long long value = std::strtoll(text.c_str(), nullptr, 10);  // saturates: out of range below
    // strtoll alone would accept "-5", " 12" or "12x", so the digit test refuses these. A number
    // too long for the type becomes the largest long long and fails the upper limit.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || value < CLOCK_FIRST ||
        value > CLOCK_LAST) {
      message = badTime(text);
      return 0;
    }
    when = static_cast<time_t>(value);
  }
  struct tm broken {};
  localtime_r(&when, &broken);
  // The chip goes first and receives broken-down local time, while the system clock below receives
  // the plain seconds. If the chip fails, the system clock is not touched.
  if (rtcSetup() < 0 || rtcSetTime(&broken) != 0) {
    message = "Clock set failed; check battery.";
    return 0;
  }
  // One entry before the change and one after it put both the old and the new time in the log.
  logIt(LOG_PRIO_LOCAL0_NOTICE, "Changing system time/date (from this).");
  if (machineSetClock(when) != 0) {
    message = "Clock set failed; check battery.";
    return 0;
  }
  logIt(LOG_PRIO_LOCAL0_NOTICE, "New system time/date set.");
  // The old stamp was taken from the clock before the change. Without a new one, a clock moved
  // ahead by a day would make this session look idle for a day.
  if (curSession) curSession->lastActive = static_cast<uint32_t>(std::time(nullptr));
  message = "Time and date changed.";
  return 0;
}
