// The renderer's own groups: test (self-test), args (query variables), cfg
// (configuration values) and http (request facts).
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "common/tf.h"
#include "common/util.h"
#include "groups/render_groups.h"
#include "web/form.h"
#include "web/forms.h"
#include "web/request.h"

namespace {
// Answers the page renderer for four groups of words. Each group function receives a command:
// gfaInsert writes the word's text to the page, while tests and loop steps answer through the
// return code. In args and cfg a test gives 4 for true and 5 for false; in the loops of test and
// cfg, 0 goes on and 2 ends. Those two groups keep their loop position in the caller's state
// block, so it must survive from one call to the next.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

int groupTest(int command, FILE* out, void* state, int stateSize, uint32_t, const char* word) {
  struct myState_t {
    int loopStarts;
    int pass;
  };
  auto& s = groupState<myState_t>(state, stateSize);
  switch (command) {
    case gfaInsert:
      if (std::strcmp(word, "args") == 0) {
        std::fputs("args='", out);
        renPutText(out, request.query);
        std::fputs("'", out);
      } else if (std::strcmp(word, "num") == 0) {
        renPutf(out, "%d-%d", s.loopStarts, s.pass);
      } else {
        renUnknown(out, word);
      }
      return 0;
    case gfaIter1:
      s.pass = 1;
      // The count before the increment is tested, so from a zeroed state the first loop runs and
      // later starts end at once.
      return s.loopStarts++ == 0 ? 0 : 2;
    case gfaIter2:
      // The pass number starts at 1 and the loop ends on reaching 10, so the body runs for passes
      // 1 to 9.
      return ++s.pass >= 10 ? 2 : 0;
    case gfaTest:
      return 4;
    default:
      return 0;
  }
}

int groupArgs(int command, FILE* out, void*, int, uint32_t, const char* word) {
  // Only the first four characters of the word are looked up: "username" searches for "user".
  const std::string name = std::string(word).substr(0, 4);
  const char* value = nullptr;
  size_t length = 0;
  const int found = request.hasQuery ? findFormVar(request.query.c_str(), name.c_str(), &value, &length) : 0;
  switch (command) {
    case gfaInsert:
      // A variable that is present but empty writes nothing, yet still tests as true below.
      if (found && value && length) renPutText(out, urlDecode(std::string_view(value, length)));
      return 0;
    case gfaTest: return found ? 4 : 5;
    case gfaIter1: return 1;
    case gfaIter2: return 2;
    default: return 0;
  }
}

int groupCfg(int command, FILE* out, void* state, int stateSize, uint32_t, const char* word) {
  struct myState_t {
    tfEntry_t* cursor;
    const char* key;
    const char* value;
  };
  auto& s = groupState<myState_t>(state, stateSize);
  switch (command) {
    case gfaIter1:
      // A null cursor starts the walk from the beginning. Each step also leaves the current key
      // and value in the state, where the words "k" and "v" find them.
      s.cursor = nullptr;
      return cfgWalk(&s.cursor, &s.key, &s.value) == 0 ? 0 : 2;
    case gfaIter2:
      return cfgWalk(&s.cursor, &s.key, &s.value) == 0 ? 0 : 2;
    case gfaTest:
      // Tests the key's number and not whether it has text, so a stored "0" is false.
      return cfgGetN(word) != 0 ? 4 : 5;
    case gfaInsert: break;
    default: return 0;
  }
  if (std::strcmp(word, "k") == 0) {
    if (s.key) renPutText(out, s.key);
    return 0;
  }
  if (std::strcmp(word, "v") == 0) {
    if (!s.key) return 0;
    // Passwords and other sensitive values are replaced by a fixed mark when the whole
    // configuration is listed. The two keys named here are masked in addition to those
    // cfgIsSensitive reports.
    if (cfgIsSensitive(s.key) || std::strcmp(s.key, "ipmisPassword") == 0 || std::strcmp(s.key, "dyndnsPasswd") == 0)
      std::fputs("xXx", out);
    else
      renPutText(out, s.value);
    return 0;
  }
  // The last dash separates key from format, so a key may itself contain dashes. "snmpEnabled-c"
  // reads snmpEnabled and writes CHECKED if it isn't 0. Words without a dash, or shorter than
  // three characters, are looked up whole.
  const char* dash = std::strrchr(word, '-');
  if (std::strlen(word) < 3 || !dash) {
    renPutText(out, cfgGet(word));
    return 0;
  }
  const std::string key(word, dash);
  const char format = dash[1];
  const char* value = cfgGet(key.c_str());
  const uint32_t number = cfgGetN(key.c_str());
  switch (format) {
    // Whole division, so 150 is shown as 2.
    case '6': renPutf(out, "%u", number / 60); break;
    // The rest of the word is the option's value, compared as text without regard to case; 'o'
    // below compares numbers instead.
    case 'O': if (strcasecmp(value, dash + 2) == 0) std::fputs("SELECTED", out); break;
    case 'c': if (number != 0) std::fputs("CHECKED", out); break;
    case 'h': renPutf(out, "0x%x", number); break;
    case 'i': renPutText(out, ipToStr(number)); break;
    // The reverse of 'c', so two buttons can show the two states of one key.
    case 'n': if (number == 0) std::fputs("CHECKED", out); break;
    // Base 0 lets the page write the option in decimal, in hexadecimal with 0x or in octal with a
    // leading 0: "-o0x10" matches a stored 16.
    case 'o': if (number == std::strtoul(dash + 2, nullptr, 0)) std::fputs("SELECTED", out); break;
    case 'p':
      // Whether a secret is set, never how long it is.
      std::fputs(*value == '\0' ? "&nbsp;" : "********", out);
      break;
    case 'e':
      // The placeholder of a secret field the page leaves empty.
      std::fputs(*value == '\0' ? "not set" : "set; left empty it stays as it is", out);
      break;
    // Shows the unsigned number as signed: 4294967295 appears as -1.
    case 's': renPutf(out, "%d", static_cast<int>(number)); break;
    case 'd': if (number != 0) renPutf(out, "%u", number); break;  // empty: the default
    default:
      std::fputs("[unknown format: ", out);
      renPutText(out, std::string(1, format));
      std::fputs("]", out);
  }
  return 0;
}

int groupHttp(int command, FILE* out, void*, int, uint32_t key, const char* word) {
  switch (command) {
    case gfaTest: return 1;
    case gfaIter1: return 0;
    case gfaIter2: return 2;
    case gfaInsert: break;
    default: return 0;
  }
  // The case is chosen by the numeric key passed in; the word itself serves only to report an
  // unknown one.
  switch (key) {
    case wordKey("arg"): renPutText(out, formError); break;
    case wordKey("args"): renPutText(out, request.query); break;
    // A back address set while handling the request wins over the page the browser says it came
    // from.
    case wordKey("back"): std::fputs(safeLink(!backURL.empty() ? backURL : env("HTTP_REFERER")).c_str(), out); break;
    case wordKey("ciph"): renPutText(out, request.tunnel.empty() ? "(none)" : request.tunnel); break;
    case wordKey("cook"):
      if (curSession) {
        renPutf(out, "LoginSession=%s", sessionKeyText(curSession->key).c_str());
      }
      break;
    case wordKey("debu"): {
      // A message of several lines ends each with "<BR>": those become line
      // breaks, everything else stays text.
      const std::string_view text = formMessage;
      // Marks the start of the text not yet written. For "a<BR>b" the match at 1 writes "a" and a
      // break and moves the start to 5; "b" is written after the loop. The loop's limit keeps the
      // four-character comparison inside the text.
      size_t start = 0;
      for (size_t at = 0; at + 4 <= text.size(); at++) {
        if (strncasecmp(text.data() + at, "<br>", 4) != 0) continue;
        renPutText(out, text.substr(start, at - start));
        std::fputs("<br>", out);
        start = at + 4;
        // Together with the loop's own increment this steps over all four characters of the tag.
        at += 3;
      }
      renPutText(out, text.substr(start));
      break;
    }
    case wordKey("tokn"):
      // The hidden field every state-changing form carries.
      if (curSession)
        std::fprintf(out, "<input type=\"hidden\" name=\"%s\" value=\"%s\">", FORM_TOKEN_FIELD, formToken().c_str());
      break;
    case wordKey("down"): std::fputs(safeLink(refreshURL).c_str(), out); break;
    case wordKey("fip"): renPutText(out, ipToStr(request.clientIp)); break;
    case wordKey("fpor"): renPutf(out, "%d", request.clientPort); break;
    case wordKey("host"): {
      std::string host = env("HTTP_HOST");
      if (host.empty()) {
        std::string ref = env("HTTP_REFERER");
        if (ref.rfind("http://", 0) == 0) ref.erase(0, 7);
        host = ref.substr(0, ref.find('/'));
      }
      renPutText(out, host);
      break;
    }
    case wordKey("lout"):
      if (curSession) {
        // Inserting this word has a lasting effect: it ends the session while the page is being
        // written. The pointer is cleared so that later words such as "tokn" and "cook" find no
        // session and write nothing; a page that needs them must place them earlier.
        usesLogout(curSession, 1, "Logout page");
        curSession = nullptr;
      }
      break;
    case wordKey("port"): renPutText(out, env("SERVER_PORT")); break;
    case wordKey("refe"): std::fputs(safeLink(env("HTTP_REFERER")).c_str(), out); break;
    case wordKey("url"): {
      const char* path = std::getenv("PATH_INFO");
      // The leading slash is dropped: "/status.html" with query "a=1" gives "status.html?a=1". A
      // missing or empty path gives "/".
      std::string url = path && *path ? std::string(path + 1) : "/";
      if (request.hasQuery) url += "?" + request.query;
      renPutText(out, url);
      break;
    }
    default: renUnknown(out, word);
  }
  return 0;
}
