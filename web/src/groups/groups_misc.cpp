// The misc group: the unit's addresses, the time, the viewer ports for this
// client and the reverse-connection control.
#include "groups/groups_misc.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/log.h"
#include "common/sessions.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "groups/render_groups.h"
#include "hw/oem.h"
#include "web/request.h"
#include "web/snapshot.h"

namespace {
// Prints the unit's addresses, time, DHCP lease and viewer ports, and starts or ends reverse
// viewer connections. Most choices combine the session's preference letters with words in the
// request's query, while port choices also depend on the client's address and the configured
// ports. Rendering the "call" word is more than printing: it starts a callback to the client or
// ends the user's running viewer sessions, so a page should hold it once.
constexpr uint32_t PPP_PEER = (99u << 24) | (99u << 16) | (99u << 8) | 100u;

bool onSubnet(uint32_t client, const char* ipKey, const char* maskKey) {
  const uint32_t mask = cfgGetN(maskKey);
  return (client & mask) == (cfgGetN(ipKey) & mask);
}

// A plain substring search over the whole query, so the word matches anywhere, inside a name or a
// value.
bool queryHas(const char* text) { return request.query.find(text) != std::string::npos; }

// The reverse-connection choice of the session.
bool callbackOn() {
  // Preference 'c' is required first. After that the query outranks the stored 'a' preference, and
  // "disc" wins when both words are present.
  if (!usesHasPreference(curSession, 'c')) return false;
  if (queryHas("disc")) return false;
  if (queryHas("conn")) return true;
  return usesHasPreference(curSession, 'a');
}

// The same choice without the test for 'c'; groupMisc checks that 'c' is absent before it calls
// this.
bool javaConnectOn() {
  if (queryHas("disc")) return false;
  if (queryHas("conn")) return true;
  return usesHasPreference(curSession, 'a');
}

void putIp(FILE* out) {
  renPutText(out, ipToStr(oemGetEth0Addr()));
  if (hasEthernetOption) {
    std::fputs("/", out);
    renPutText(out, ipToStr(cfgGetN("ip2")));
  }
}
}  // namespace

int vncPortForClient(int encrypted) {
  // The PPP peer gets fixed ports, whatever the configuration says.
  if (request.clientIp == PPP_PEER) return encrypted ? 15900 : 5900;
  const int first = static_cast<int>(cfgGetN(encrypted ? "rfbsPort" : "vncPort"));
  if (hasEthernetOption) {
    const int second = static_cast<int>(cfgGetN(encrypted ? "rfbs2Port" : "vnc2Port"));
    if (second != 0 && second != first) {
      const char* host = std::getenv("HTTP_HOST");
      // The second port is used when the first is off, or when the browser's Host header is
      // exactly the second address. With neither true the first port is returned, which can be
      // zero.
      if (first == 0 || (host && std::strcmp(host, ipToStr(cfgGetN("ip2"))) == 0)) return second;
    }
  }
  return first;
}

// The first rule that applies decides: preference 'e' forces encryption, 'l' forbids it, and a
// missing encrypted port rules it out. Otherwise clients on one of the unit's own subnets go
// unencrypted and all others encrypted.
int useEncryptedVnc() {
  if (usesHasPreference(curSession, 'e')) return 1;
  if (usesHasPreference(curSession, 'l')) return 0;
  if (cfgGetN("rfbsPort") == 0) return 0;
  if (onSubnet(request.clientIp, "ip", "netmask")) return 0;
  if (!hasEthernetOption) return 1;
  return onSubnet(request.clientIp, "ip2", "netmask2") ? 0 : 1;
}

int timeIsInvalid(time_t when) { return when < 946702800 ? 1 : 0; }

void printDhcpInfo(FILE* out) {
  if (!cfgGetN("dhcpEnable")) {
    std::fputs("(DHCP is disabled)\n", out);
    return;
  }
  const char* path = cfgGetN("bridgeEnable") ? "/var/run/dhcp-br0.info" : "/var/run/dhcp-eth0.info";
  FILE* f = std::fopen(unitPath(path).c_str(), "r");
  if (!f) {
    // A missing file is the normal state before the first lease, so it gets its own text; other
    // errors are shown with their reason.
    if (errno == ENOENT) {
      std::fputs("(No DHCP lease yet)\n", out);
    } else {
      renPutf(out, "(error: %s: %s)\n", path, std::strerror(errno));
    }
    return;
  }
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) renPutText(out, std::string_view(buf, n));
  std::fclose(f);
}

int groupMisc(int command, FILE* out, void*, int, uint32_t key, const char* word) {
  if (command == gfaTest) {
    switch (key) {
      case wordKey("encr"): return useEncryptedVnc() ? 4 : 5;
      // This test needs preference 'c' and the next one needs its absence, so at most one of the
      // two is true for a session.
      case wordKey("call"): return usesHasPreference(curSession, 'c') && callbackOn() ? 4 : 5;
      case wordKey("jcon"): return !usesHasPreference(curSession, 'c') && javaConnectOn() ? 4 : 5;
      case wordKey("fldo"):
        // Signal 0 delivers nothing and only checks that a flashwr process exists, so both the
        // progress file and a running writer are needed.
        return access(unitPath("/var/progress").c_str(), R_OK) == 0 && systemXS("killall -0 flashwr 2>/dev/null") == 0
                   ? 4
                   : 5;
      default: return 1;
    }
  }
  if (command == gfaIter2) return 2;
  if (command != gfaInsert) return 0;
  switch (key) {
    case wordKey("ip"): putIp(out); break;
    case wordKey("eth0"): renPutText(out, ipToStr(oemGetEth0Addr())); break;
    case wordKey("iden"):
      renPutf(out, "%s (%s", cfgGet("hostname"), ipToStr(oemGetEth0Addr()));
      if (hasEthernetOption) renPutf(out, "/%s)", ipToStr(cfgGetN("ip2")));
      else std::fputs(")", out);
      break;
    case wordKey("now"): {
      const time_t now = std::time(nullptr);
      if (timeIsInvalid(now)) std::fputs("(System time invalid)", out);
      else renPutText(out, std::ctime(&now));
      break;
    }
    case wordKey("rand"): {
      uint32_t r = 0;
      randomBytes(&r, sizeof r);
      renPutf(out, "%u", r);
      break;
    }
    case wordKey("dhcp"): printDhcpInfo(out); break;
    case wordKey("vpor"): renPutf(out, "%d", vncPortForClient(0)); break;
    case wordKey("vspo"): renPutf(out, "%d", vncPortForClient(1)); break;
    case wordKey("vncp"): renPutf(out, "%d", vncPortForClient(useEncryptedVnc())); break;
    // This word opens an HTML comment and "star" closes it, so page text placed between the two is
    // hidden.
    case wordKey("end"): std::fputs("<!-- ", out); break;
    case wordKey("star"): std::fputs(" -->", out); break;
    case wordKey("chan"): break;
    case wordKey("call"):
      if (callbackOn()) {
        if (request.clientIp == 0) {
          std::fputs("No remote IP?", out);
          break;
        }
        std::string error;
        const std::string dest = std::string(ipToStr(request.clientIp)) + ":5500";
        if (vncCallback(dest.c_str(), error) == 0) std::fputs("Call back started okay", out);
        else renPutText(out, error);
      } else if (usesHasPreference(curSession, 'c') && queryHas("disc")) {
        std::fputs("Killing callback client", out);
        session_t* slot = nullptr;
        for (int index = 0; usesSessionIter(&index, &slot) == 0;) {
          // Only viewer sessions of the same user are ended, and not the current process. A pid of
          // 0 must be skipped, since kill would then signal the whole process group.
          if (slot->kind != SESSION_VNC || slot->pid == 0 || slot->pid == getpid() ||
              std::strncmp(slot->user, curSession->user, sizeof slot->user) != 0)
            continue;
          logIt(LOG_PRIO_LOCAL0_NOTICE, "Killing VNC server by request of web user (callback disconnect)");
          kill(slot->pid, SIGTERM);
        }
      } else {
        std::fputs("Java VNC client used.", out);
      }
      break;
    default: renUnknown(out, word);
  }
  return 0;
}
