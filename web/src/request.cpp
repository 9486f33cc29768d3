// The main routine of nph-panel: options, set-up, the session from the
// cookie, the lock-out page, routing to the special pages, and the headers.
#include "web/request.h"

#include <fcntl.h>
#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/byteorder.h"
#include "common/log.h"
#include "common/radius.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "hw/config.h"
#include "hw/machine.h"
#include "hw/oem.h"
#include "web/disk.h"
#include "web/form.h"
#include "web/forms.h"
#include "web/guard.h"
#include "web/render.h"
#include "web/snapshot.h"

session_t* curSession = nullptr;
std::string formMessage;
std::string formError;
std::string redirectURL;
std::string refreshURL;
std::string backURL;
int rebootPending = 0;
int headersSent = 0;
requestInfo_t request;

namespace {
[[noreturn]] void usage() { _die("main", "Usage: this is a CGI program"); }

// A web server starts us with these set; its command line is then the query
// text, never options.
bool underWebServer() {
  return std::getenv("GATEWAY_INTERFACE") || std::getenv("SERVER_SOFTWARE") || std::getenv("REQUEST_METHOD");
}

void onFatalSignal(int sig) {
  char message[64];
  std::snprintf(message, sizeof message, "Unexpected signal: %d", sig);
  webDie(message);
}

void dieHook(const char* report) { webDie(report); }

// Text without line breaks, so that it cannot end a header early.
std::string headerSafe(const std::string& text) {
  std::string out;
  for (const char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A page name from the request must stay inside the pages' folder.
bool climbsOut(const std::string& page) {
  size_t start = 0;
  while (start <= page.size()) {
    const size_t slash = page.find('/', start);
    const std::string part = page.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return false;
}

// A web request may only ever take over a web session: a viewer's or a
// disk session's slot of the same user stays that session's own.
session_t* findWebUser(const char* user) {
  session_t* slot = nullptr;
  for (int index = 0; usesSessionIter(&index, &slot) == 0;)
    if (slot->kind == SESSION_WEB && std::strcmp(slot->user, user) == 0) return slot;
  return nullptr;
}

// Compares in the same time wherever the keys differ.
bool sameKey(const uint8_t a[16], const uint8_t b[16]) {
  uint8_t diff = 0;
  for (int i = 0; i < 16; i++) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// The web session with that key: the lookup refreshes the slot as a web
// session, so a key that names another kind of session is never looked up.
session_t* findWebKey(const uint8_t key[16]) {
  session_t* slot = nullptr;
  for (int index = 0; usesSessionIter(&index, &slot) == 0;)
    if (sameKey(slot->key, key))
      return slot->kind == SESSION_WEB ? usesFindByKey(key, request.clientIp, request.clientPort) : nullptr;
  return nullptr;
}

void clientAddress() {
  char how[TUNNEL_HOW_MAX] = "";
  char user[TUNNEL_USER_MAX] = "";
  uint32_t ip = 0;
  uint16_t port = 0;
  if (tunnelConnInfo(STDIN_FILENO, &ip, &port, how, user) == 0) {
    request.clientIp = ip;
    request.clientPort = port;
    request.tunnel = how;
  } else {
    // A web server that hands us the body through a pipe names the client in
    // the CGI variables.
    const char* addr = std::getenv("REMOTE_ADDR");
    const char* port_ = std::getenv("REMOTE_PORT");
    uint32_t a = 0;
    if (addr && strToIP(addr, &a) == 0) request.clientIp = a;
    if (port_) request.clientPort = static_cast<uint16_t>(std::strtoul(port_, nullptr, 10));
  }
  const char* https = std::getenv("HTTPS");
  request.overTls = (https && strcasecmp(https, "on") == 0) ||
                    (!request.tunnel.empty() && request.tunnel != "SSH tunnel");
}

}  // namespace

std::string sessionKeyText(const uint8_t key[16]) {
  char text[40];
  std::snprintf(text, sizeof text, "%x-%x-%x-%x", loadBe32(key), loadBe32(key + 4), loadBe32(key + 8),
                loadBe32(key + 12));
  return text;
}

std::string cookieHeader() {
  // The pages are served both under the program's name and at the top
  // level: the cookie must reach both.
  const std::string path = "Path=/; ";
  const std::string flags = std::string("HttpOnly; SameSite=Strict; ") + (request.overTls ? "Secure; " : "");
  char line[512];
  if (!curSession) {
    std::snprintf(line, sizeof line, "Set-Cookie: LoginSession=none; Max-Age=1; %s%sComment=\"No cookie.\"; Version=1\r\n",
                  path.c_str(), flags.c_str());
    return line;
  }
  const uint64_t idle = cfgGetN("idleTimeout");
  const uint64_t age = idle == 0 ? 86400 : std::min<uint64_t>(2 * idle, INT_MAX);
  std::snprintf(line, sizeof line,
                "Set-Cookie: LoginSession=%s; Max-Age=%d; Comment=\"Randomly generated session key.\"; "
                "%s%sVersion=1\r\n",
                sessionKeyText(curSession->key).c_str(), static_cast<int>(age), flags.c_str(), path.c_str());
  return line;
}

void checkCookie() {
  curSession = nullptr;
  const char* cookie = std::getenv("HTTP_COOKIE");
  request.noCookie = cookie == nullptr;
  if (cookie) {
    for (const char* eq = std::strchr(cookie, '='); eq && !curSession; eq = std::strchr(eq + 1, '=')) {
      unsigned words[4];
      const char* at = eq + 1;
      int got = 0;
      for (; got < 4; got++) {
        char* endp = nullptr;
        if (!std::isxdigit(static_cast<unsigned char>(*at))) break;
        words[got] = static_cast<unsigned>(std::strtoul(at, &endp, 16));
        at = endp;
        if (got < 3) {
          if (*at != '-') {
            got++;
            break;
          }
          at++;
        }
      }
      if (got != 4 || !std::isxdigit(static_cast<unsigned char>(at[-1]))) continue;
      uint8_t key[16];
      for (int i = 0; i < 4; i++)
        for (int b = 0; b < 4; b++) key[i * 4 + b] = static_cast<uint8_t>(words[i] >> (24 - 8 * b));
      curSession = findWebKey(key);
    }
  }
  if (!curSession && *cfgGet("passwd") == '\0') {
    session_t* slot = findWebUser("admin");
    if (!slot) slot = usesLogin("admin", nullptr, request.clientIp, request.clientPort, "admin", SESSION_WEB, 1);
    if (slot) {
      slot->admin = 1;
      curSession = slot;
      request.noCookie = false;
    }
  }
}

void remoteReboot() {
  // The web server ends us once the answer is complete: the restart, once
  // decided, must not be lost to that.
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  std::fclose(stdin);
  std::fflush(stdout);
  close(STDOUT_FILENO);
  std::fputs("Doing remote reboot.\n", stderr);
  logIt(LOG_PRIO_LOCAL0_NOTICE, "Performing remote reboot via web interface.");
  std::fflush(nullptr);
  machineReboot("nph-panel", 2);
}

void webDie(const char* message) {
  static int dying = 0;
  if (dying++) std::_Exit(0);
  if (!headersSent) {
    std::fputs("HTTP/1.0 500 Internal error.\r\n", stdout);
    std::fputs(NO_FRAMING, stdout);
    std::fputs("Content-Type: text/html\r\n\r\n", stdout);
  }
  std::fputs("<HTML><HEAD><TITLE>Error</TITLE></HEAD><BODY><H1>Internal Error:</H1>\n<pre>\n", stdout);
  std::fputs(htmlEscape(message).c_str(), stdout);
  std::fputs("\n</pre>\n</BODY></HTML>\r\n", stdout);
  std::fflush(stdout);
  logIt(LOG_PRIO_LOCAL0_NOTICE, "NPH-CGI: Died w/ msg: %s", message);
  if (rebootPending) remoteReboot();
  std::exit(0);
}

int nphMain(int argc, char** argv) {
  redirectURL.clear();
  dieSetHandler(dieHook);
  const bool webServer = underWebServer();
  int firstArg = argc;
  if (!webServer) {
    int opt;
    while ((opt = getopt(argc, argv, "q:P:b:xfhv?")) != -1) {
      switch (opt) {
        case 'q': setenv("QUERY_STRING", optarg, 1); break;
        case 'P': {
          if (!std::freopen(optarg, "r", stdin)) _pdie("main", "%s", optarg);
          struct stat st {};
          fstat(STDIN_FILENO, &st);
          setenv("REQUEST_METHOD", "POST", 1);
          setenv("CONTENT_TYPE", "text/plan", 1);
          setenv("CONTENT_LENGTH", std::to_string(static_cast<long>(st.st_size)).c_str(), 1);
          break;
        }
        case 'b':
          request.batch = true;
          setenv("PATH_INFO", optarg, 1);
          break;
        case 'v':
          std::fprintf(stderr, "nph-panel.cgi version: %s\n", NPH_VERSION);
          std::exit(0);
        case 'x':
          std::fputs("Looping...\n", stderr);
          for (;;) sleep(5);
        default: usage();
      }
    }
    firstArg = optind;
  }

  for (int sig : {SIGSEGV, SIGABRT, SIGHUP, SIGINT, SIGQUIT, SIGTRAP, SIGILL, SIGBUS}) signal(sig, onFatalSignal);
  if (chdir(unitPath(WEB_CONTENT).c_str()) != 0) _pdie("main", "chdir %s", WEB_CONTENT);

  if (!webServer) {
    if (!std::getenv("QUERY_STRING") && firstArg < argc) setenv("QUERY_STRING", argv[firstArg], 1);
  } else {
    const int console = open(unitPath("/dev/console").c_str(), O_WRONLY | O_CLOEXEC);
    if (console >= 0) {
      dup2(console, STDERR_FILENO);
      close(console);
    }
  }
  const char* agent = std::getenv("HTTP_USER_AGENT");
  request.lynx = agent && std::strstr(agent, "Lynx/");

  oemSetup();
  readConfig();
  // RADIUS requests name the unit by the address its eth0 has, as the
  // remote-console server's do, not by the configured one.
  radiusSetOwnAddress(oemGetEth0Addr);

  const char* pathInfo = std::getenv("PATH_INFO");
  std::string page = pathInfo ? pathInfo : "";
  page.erase(0, page.find_first_not_of('/') == std::string::npos ? page.size() : page.find_first_not_of('/'));
  if (page.empty()) page = "frameset.html";
  const bool refused = climbsOut(page);
  bool missing = false;

  clientAddress();
  const char* query = std::getenv("QUERY_STRING");
  request.hasQuery = query != nullptr;
  request.query = query ? query : "";
  renReset();

  // A browser that reached us under a name that is not the unit's (a
  // rebound name of another site) gets nothing, and neither does a query
  // whose values a NUL would cut.
  const char* host = std::getenv("HTTP_HOST");
  const bool foreignHost = webServer && host && !hostIsOwn(host);
  if (foreignHost || hasEncodedNul(request.query)) {
    std::fputs(foreignHost ? "HTTP/1.0 421 Misdirected Request\r\n" : "HTTP/1.0 400 Bad Request\r\n", stdout);
    std::fputs("Connection: close\r\n", stdout);
    std::fputs(NO_FRAMING, stdout);
    std::fputs("Content-Type: text/plain\r\n\r\n", stdout);
    std::fputs(foreignHost ? "This is not the name of this unit.\n" : "Bad characters in the request.\n", stdout);
    return 0;
  }

  if (request.batch) {
    session_t* slot = findWebUser("U.S.B.");
    if (!slot) slot = usesLogin("U.S.B.", nullptr, request.clientIp, request.clientPort, "U.S.B.", SESSION_WEB, 0);
    if (!slot) _die("main", "no session slot for the batch request");
    slot->admin = 1;
    curSession = slot;
  } else {
    checkCookie();
  }

  FILE* out = stdout;
  bool lockedOut = false;
  if (!startsWith(page, "command") && cfgGetN("kickable") != 0 &&
      std::filesystem::exists(unitPath(REMOTE_LOCKOUT_FILE))) {
    if (renOpenPage("offline.html") != 0) _die("main", "No HTML available!");
    std::fputs("HTTP/1.0 503 Service Unavailable.\r\n", out);
    lockedOut = true;
  }

  if (!lockedOut) {
    if (doFormInput(page, request.query) != 0 && !curSession) page = request.noCookie ? "../index.html" : "logout.html";

    if (curSession && (startsWith(page, "browse.html") || startsWith(page, "browse.txt"))) {
      const int browse = diskCheckUrl(page);
      if (browse == 1) {
        diskSendDownload(out, cookieHeader());
        if (rebootPending) remoteReboot();
        return 0;
      }
      missing = browse < 0;
    }
    if (startsWith(page, "snapshot.png")) {
      makepngGenerate();
      if (rebootPending) remoteReboot();
      return 0;
    }
    if (startsWith(page, "command")) {
      doCommandURL(page);
      std::fflush(nullptr);
      if (rebootPending) remoteReboot();
      return 0;
    }
    if (page == "help-on.html" || page == "help-off.html") setHelpPref(page, request.query, page == "help-on.html");
    // The menu offers these pages to administrators alone; asked for by
    // their address they need an administrator too.
    if (curSession && adminOnlyPage(renPageFile(page.c_str())) && sessionRights() != webRights::admin) {
      formMessage = PERMISSION_TEXT;
      page = "delay.html";
    }

    if (!redirectURL.empty()) {
      std::fputs("HTTP/1.0 302 Found\r\n", out);
      std::fprintf(out, "Location: %s\r\n", headerSafe(redirectURL).c_str());
    } else {
      const bool opened = !refused && !missing && renOpenPage(page.c_str()) == 0;
      if (!opened && renOpenPage("error404.html") != 0) _die("main", "No HTML available!");
      if (!request.batch) std::fputs(opened ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.0 404 Not Found.\r\n", out);
    }
  }

  if (!request.batch) {
    std::fputs("Connection: close\r\n", out);
    // Only the pages the frameset shows may be framed, and by the unit alone.
    const bool framed = !lockedOut && page != "frameset.html" && page.find("index.html") == std::string::npos;
    std::fputs(framed ? OWN_FRAMING : NO_FRAMING, out);
    std::fputs(cookieHeader().c_str(), out);
    if (!redirectURL.empty() && !lockedOut) {
      const std::string url = htmlEscape(redirectURL);
      std::fputs("Refresh: 0\r\nContent-Type: text/html\r\n\r\n", out);
      std::fprintf(out, "\n<BR><BR>Please see: <A HREF=\"%s\">%s</A>\n", url.c_str(), url.c_str());
      std::fflush(out);
      if (rebootPending) remoteReboot();
      return 0;
    }
    if (!refreshURL.empty()) std::fprintf(out, "Refresh: 1; URL=%s\r\n", headerSafe(refreshURL).c_str());
    if (renContentLength() >= 0) std::fprintf(out, "Content-Length: %ld\r\n", renContentLength());
    if (renIsTemplate()) std::fputs("Cache-Control: no-cache\r\nPragma: no-cache\r\n", out);
    if (!formMessage.empty()) std::fprintf(out, "X-QM-Message: %s\r\n", urlEncode(formMessage).c_str());
    if (const char* type = renContentType()) std::fprintf(out, "Content-Type: %s\r\n\r\n", type);
  }
  headersSent = 1;
  std::fflush(nullptr);
  renSendURL(out);
  std::fflush(out);
  if (rebootPending) remoteReboot();
  return 0;
}
