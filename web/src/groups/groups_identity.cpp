// Status groups about the unit and the request's user: oem (brand identity),
// user, version, locale, prefs, radius, wan and multi.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/procsvc.h"
#include "common/sessions.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "groups/render_groups.h"
#include "hw/oem.h"
#include "vexa/ioctl.h"
#include "web/forms.h"
#include "web/request.h"

namespace {
// Answers page words about the unit's identity, the session's user, versions, keyboard locale,
// preferences and login state. The group functions share one shape: a test returns 4 for true and
// 5 for false, loop commands go through loopOnce so that a loop body runs a single time, and what
// remains is an insert that prints one value. Several groups return 1 for a test word they do not
// know. Only the version group keeps values between calls, in the state its caller passes in; the
// rest read the session, configuration and identity records afresh each time.
bool unitFileExists(const char* path) { return std::filesystem::exists(unitPath(path)); }

void putMac(FILE* out, const uint8_t m[6]) {
  renPutf(out, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

void putHex8(FILE* out, const uint8_t bytes[8]) {
  // Two digits per byte keep leading zeros, so 0x0a prints as "0a" and eight bytes make sixteen
  // characters.
  for (int i = 0; i < 8; i++) std::fprintf(out, "%02x", bytes[i]);
}

// The index is the stored kbdLocale value, so the order must agree with the numbers that
// groupLocale tests: 1 for jp, 3 for fr, 4 for es and 5 for kr.
constexpr const char* localeName[8] = {
    "Generic or US/English",         "Japanese (106/109 keys)",   "German (QWERTZ layout)",
    "French (AZERTY layout)",        "Spanish (European layout)", "Korean (QWERTY + Hangul layout)",
    "UK English (Shift-3 is &pound;)", "Norwegian (QWERTY)",
};

// Init and the first iteration return 0 and the second returns 2, which ends the loop after one
// pass.
int loopOnce(int command) { return command == gfaIter2 ? 2 : 0; }
}  // namespace

int groupOem(int command, FILE* out, void*, int, uint32_t key, const char* word) {
  if (command == gfaTest) {
    switch (key) {
      case wordKey("mode"): return 4;
      // True when there is no maker name, whether the pointer is null or the text is empty.
      case wordKey("gene"): return (!oem->from || *oem->from == '\0') ? 4 : 5;
      case wordKey("lpi"): return (cfgGetN("lpiDetected") || cfgGetN("lightpenCal")) ? 4 : 5;
      case wordKey("uhos"): return unitFileExists("/dev/usb") ? 4 : 5;
      // The sense is reversed here: the file's presence turns the answer to false.
      case wordKey("usb"): return unitFileExists("/setup/.disable-ft") ? 5 : 4;
      // These words have fixed answers that no setting changes: this set is true, the next one
      // false.
      case wordKey("ebox"): case wordKey("sing"): case wordKey("tavl"):
      case wordKey("ipmi"): case wordKey("ipmb"): case wordKey("fire"): case wordKey("radi"):
      case wordKey("snmp"): case wordKey("ssh"): return 4;
      case wordKey("mult"): case wordKey("modu"): case wordKey("cat5"): case wordKey("muxi"):
      case wordKey("pcar"): return 5;
      default: return 1;
    }
  }
  if (command != gfaInsert) return loopOnce(command);
  // Turns a null identity field into empty text, so that the inserts below print nothing for it.
  auto text = [](const char* t) { return t ? t : ""; };
  switch (key) {
    case wordKey("prod"): renPutText(out, text(oem->product)); break;
    case wordKey("make"): renPutText(out, text(oem->from)); break;
    case wordKey("from"):
      // The word "from " is printed together with the name or not at all, so the page never shows
      // it on its own.
      if (oem->from && *oem->from) {
        std::fputs("from ", out);
        renPutText(out, oem->from);
      }
      break;
    case wordKey("mode"): renPutText(out, text(oem->model)); break;
    case wordKey("pro2"): renPutText(out, text(oem->productNS)); break;
    case wordKey("doma"): renPutText(out, text(oem->domain)); break;
    case wordKey("url"): renPutText(out, text(oem->url)); break;
    case wordKey("vers"): renPutf(out, "%d", static_cast<int>(oem->version)); break;
    case wordKey("boar"): renPutf(out, "%c", oem->board); break;
    case wordKey("bran"): renPutText(out, tfGet(oemDatabase, "brand")); break;
    case wordKey("mac"): putMac(out, unitMacAddress); break;
    case wordKey("mac2"): putMac(out, unitMacAddress2); break;
    default: renUnknown(out, word);
  }
  return 0;
}

int groupUser(int command, FILE* out, void*, int, uint32_t key, const char* word) {
  if (command == gfaTest) {
    if (key == wordKey("supe")) return curSession && curSession->admin ? 4 : 5;
    return 1;
  }
  if (command != gfaInsert) return loopOnce(command);
  // The inserts below all use the session, so without one they print nothing.
  if (!curSession) return 0;
  switch (key) {
    // strnlen stops at the size of the field, so a name that fills it with no terminator is not
    // read past its end.
    case wordKey("name"): renPutText(out, std::string(curSession->user, strnlen(curSession->user, sizeof curSession->user))); break;
    case wordKey("otp"): putHex8(out, curSession->otp); break;
    case wordKey("votp"): putHex8(out, curSession->otpEnc); break;
    // Prints nothing; the word is there for its effect on the session.
    case wordKey("reke"): usesNewOTP(curSession); break;
    default: renUnknown(out, word);
  }
  return 0;
}

int groupVersion(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word) {
  struct myState_t {
    int fpga, cpld, mux;
  };
  auto& s = groupState<myState_t>(state, stateSize);
  if (command == gfaInit) return 0;
  // Zero means not read yet. The first call after init asks the device and later ones reuse the
  // answer; if the device cannot be opened or asked, the value stays zero and the next call tries
  // again.
  if (s.fpga == 0) {
    const int fd = open(unitPath("/dev/vexa/0").c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      int value = HWINFO_FPGA_VERSION;
      if (ioctl(fd, VEXA_GET_HW_INFO, &value) == 0) s.fpga = value;
      // The same variable carries the question in and the answer out, so it must be set again
      // before the second request.
      value = HWINFO_CPLD;
      if (ioctl(fd, VEXA_GET_HW_INFO, &value) == 0) s.cpld = value;
      close(fd);
    }
  }
  if (command == gfaTest) {
    if (key == wordKey("mux")) return s.mux != 0 ? 4 : 5;
    if (key == wordKey("ka")) return 5;
    return 1;
  }
  if (command != gfaInsert) return loopOnce(command);
  switch (key) {
    case wordKey("fpga"): renPutf(out, "%d", s.fpga); break;
    case wordKey("cpld"): renPutf(out, "%d", s.cpld); break;
    case wordKey("mux"): renPutf(out, "%d", s.mux); break;
    case wordKey("cgi"): renPutText(out, NPH_VERSION); break;
    case wordKey("firm"): {
      size_t length = 0;
      char* text = qreadFile("/etc/version", &length, QREAD_QUIET);
      if (text) {
        // At most 4095 bytes of the file are shown. The length is passed along, so the text needs
        // no terminator, and the buffer is freed after printing.
        renPutText(out, std::string_view(text, std::min<size_t>(length, 4095)));
        std::free(text);
      } else {
        std::fputs("(unknown)", out);
      }
      break;
    }
    case wordKey("linu"): {
      std::string text;
      if (FILE* f = std::fopen(unitPath("/proc/version").c_str(), "r")) {
        char buf[1024];
        // Up to 1023 bytes are read and taken by count; if the file cannot be opened, the text
        // stays empty and an empty value is printed.
        const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        text.assign(buf, n);
      }
      const size_t open = text.find('('), close = text.rfind(')');
      // Everything from the first "(" to the last ")" goes, then the fourteen characters of the
      // prefix: "Linux version X (a@b) (gcc) #1" ends as "X  #1". The order check keeps a ")" that
      // comes before the "(" from giving a negative length.
      if (open != std::string::npos && close != std::string::npos && close > open) text.erase(open, close - open + 1);
      if (text.rfind("Linux version ", 0) == 0) text.erase(0, 14);
      renPutText(out, text);
      break;
    }
    case wordKey("prog"): {
      size_t length = 0;
      char* text = qreadFile("/var/progress", &length, QREAD_QUIET);
      renPutText(out, text ? std::string_view(text, length) : std::string_view("Wait..."));
      // When the file could not be read, text is null, which free accepts.
      std::free(text);
      break;
    }
    // Padded with zeros to eight digits, so 42 prints as 00000042.
    case wordKey("seri"): renPutf(out, "%08d", static_cast<int>(oem->serial)); break;
    default: renUnknown(out, word);
  }
  return 0;
}

int groupLocale(int command, FILE* out, void*, int, uint32_t key, const char* word) {
  const uint32_t locale = cfgGetN("kbdLocale");
  if (command == gfaTest) {
    switch (key) {
      case wordKey("jp"): return locale == 1 ? 4 : 5;
      case wordKey("fr"): return locale == 3 ? 4 : 5;
      case wordKey("es"): return locale == 4 ? 4 : 5;
      case wordKey("kr"): return locale == 5 ? 4 : 5;
      default: return 1;
    }
  }
  if (command != gfaInsert) return loopOnce(command);
  if (key == wordKey("list")) {
    // The names are the unit's own mark-up (one holds an entity).
    for (uint32_t i = 0; i < 8; i++)
      std::fprintf(out, "<option %s value=%u>%s</option>\n", i == locale ? "SELECTED" : "", i, localeName[i]);
  } else if (key == wordKey("text")) {
    // The value is unsigned, so this one comparison is enough to keep the index inside the table.
    if (locale < 8) std::fputs(localeName[locale], out);
  } else {
    renUnknown(out, word);
  }
  return 0;
}

int groupPrefs(int command, FILE* out, void*, int, uint32_t, const char* word) {
  // The first character of the word is the preference letter to look up; no session or an empty
  // word gives false.
  if (command == gfaTest) return curSession && *word && usesHasPreference(curSession, word[0]) ? 4 : 5;
  if (command != gfaInsert) return loopOnce(command);
  // Without a session every insert word prints "1", before its form is checked.
  if (!curSession) {
    std::fputs("1", out);
    return 0;
  }
  // This must come before the form check, which would reject "text" for having no dash in second
  // place.
  if (std::strcmp(word, "text") == 0) {
    renPutText(out, std::string(curSession->prefs, strnlen(curSession->prefs, sizeof curSession->prefs)));
    return 0;
  }
  if (std::strlen(word) < 2 || word[1] != '-') {
    std::fputs("[bad prefs: ", out);
    renPutText(out, word);
    std::fputs("]", out);
    return 0;
  }
  bool any = false;
  // The letters after the dash form a set, and any becomes true when the session has at least one
  // of them. An empty set, as in "y-", leaves it false.
  for (const char* c = word + 2; *c; c++) any = any || usesHasPreference(curSession, *c);
  switch (word[0]) {
    case 's':
      if (any) {
        // Prints the letters of the list that the session has, in list order: with only b set,
        // "s-abc" prints "b". When none is set a dash is printed instead.
        for (const char* c = word + 2; *c; c++)
          if (usesHasPreference(curSession, *c)) renPutText(out, std::string(1, *c));
      } else {
        std::fputs("-", out);
      }
      break;
    case 'y': std::fputs(any ? "SELECTED" : " ", out); break;
    // The opposite of 'y': the option is selected when none of the listed letters is set.
    case 'n': std::fputs(any ? " " : "SELECTED", out); break;
    default: renUnknown(out, word);
  }
  return 0;
}

int groupRadius(int command, FILE* out, void*, int, uint32_t key, const char* word) {
  // A failed login of this request shows its reason on the login page again.
  if (command == gfaTest) return key == wordKey("fail") ? (webLoginFailed() ? 4 : 5) : 1;
  if (command != gfaInsert) return loopOnce(command);
  const radiusState_t* state = webRadiusState();
  if (key == wordKey("form")) {
    if (state && state->stateLen > 0) {
      std::fputs("<input type=hidden name=login_state value=\"", out);
      // The state bytes travel through the hidden field as two hex digits each. The loop stops at
      // the size of the array even if stateLen is larger.
      for (int i = 0; i < state->stateLen && i < static_cast<int>(sizeof state->state); i++)
        std::fprintf(out, "%02x", state->state[i]);
      std::fputs("\">\n", out);
    }
    return 0;
  }
  if (key == wordKey("msg")) {
    // A login that left no RADIUS state gets the general message.
    if (state) renPutText(out, state->message);
    else std::fputs("Bad username/password. Try again.", out);
    return 0;
  }
  renUnknown(out, word);
  return 0;
}

// Prints nothing; its one useful word is "yes", true when the unit has the Ethernet option.
int groupWan(int command, FILE*, void*, int, uint32_t key, const char*) {
  if (command == gfaTest) return key == wordKey("yes") && hasEthernetOption ? 4 : 5;
  return loopOnce(command);
}

// Each test is false, so page parts that depend on this group stay out.
int groupMulti(int command, FILE*, void*, int, uint32_t, const char*) {
  if (command == gfaTest) return 5;
  return loopOnce(command);
}
