// The web pages through the real web server of a running unit (lighttpd in
// the sandbox), asked with curl: status lines, headers, cookies, the login
// page, not-found and fatal answers, the refused command line, and outside
// text that must arrive as text.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "common/sessions.h"
#include "common/unitroot.h"
#include "sandbox_harness.h"
#include "testsupport/process.h"
#include "testsupport/skip.h"
#include "testsupport/wait.h"
#include "testsupport/files.h"
#include "unit_suite.h"
#include "viewer_client.h"
#include "web_client.h"

using webtest::curl;
using webtest::header;
using webtest::unit;

namespace {
std::string get(const std::string& path, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-i"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(unit->web() + path);
  std::string out;
  curl(args, &out);
  return out;
}

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The unit's session table as the file holds it, read without the session
// code (which would tidy the table as it maps it).
std::vector<session_t> sessionSlots() {
  const std::string bytes = testsupport::readFile(unit->root() + SESSIONS_PATH);
  std::vector<session_t> slots;
  for (size_t at = sizeof(sessionsHeader_t); at + sizeof(session_t) <= bytes.size(); at += sizeof(session_t)) {
    slots.emplace_back();
    std::memcpy(&slots.back(), bytes.data() + at, sizeof(session_t));
  }
  return slots;
}

class Server : public webtest::UnitSuite {
 protected:
  void SetUp() override {
    UnitSuite::SetUp();
    if (!unitReady()) return;
    ASSERT_EQ(unit->ctl({"config", "passwd", "s3cret"}), 0);
  }
};

TEST_F(Server, LoginPageAndItsHeaders) {
  const std::string answer = get("");
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(header(answer, "Set-Cookie"),
            "LoginSession=none; Max-Age=1; Path=/; HttpOnly; SameSite=Strict; Comment=\"No cookie.\"; Version=1");
  EXPECT_EQ(header(answer, "Cache-Control"), "no-cache");
  EXPECT_EQ(header(answer, "Content-Type"), "text/html; charset=ISO-8859-1");
  EXPECT_NE(answer.find("name=\"login_password\""), std::string::npos);
  const std::string css = get("style.css");
  EXPECT_EQ(statusLine(css), "HTTP/1.1 200 OK");
  EXPECT_EQ(header(css, "Content-Type"), "text/css");
}

TEST_F(Server, NotFoundAndTheRefusedCommandLine) {
  ASSERT_EQ(unit->ctl({"config", "passwd", ""}), 0);
  std::string answer = get("nph-panel.cgi/nosuch.html");
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 404 Not Found");
  EXPECT_NE(answer.find("nosuch.html"), std::string::npos);

  // A query without "=" reaches the program as arguments: never as options.
  ASSERT_EQ(unit->ctl({"config", "passwd", "s3cret"}), 0);
  for (const char* query : {"?-b+frameset.html", "?-P+/var/cur-config.txt", "?-v"}) {
    answer = get(std::string("nph-panel.cgi") + query);
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << query;
    EXPECT_NE(answer.find("name=\"login_password\""), std::string::npos) << query;
    EXPECT_EQ(answer.find("id=\"main\""), std::string::npos) << query;  // not the frameset
    EXPECT_EQ(answer.find("passwd="), std::string::npos) << query;
  }
}

TEST_F(Server, SessionCookieAttributes) {
  ASSERT_EQ(unit->ctl({"config", "passwd", ""}), 0);
  std::string answer = get("nph-panel.cgi/frameset.html");
  const std::string cookie = header(answer, "Set-Cookie");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(cookie, m,
                               std::regex("LoginSession=([0-9a-f]+-[0-9a-f]+-[0-9a-f]+-[0-9a-f]+); Max-Age=3600; "
                                          "Comment=\"Randomly generated session key.\"; HttpOnly; SameSite=Strict; Path=/; Version=1")))
      << cookie;
  const std::string key = m[1].str();
  ASSERT_EQ(unit->ctl({"config", "passwd", "s3cret"}), 0);
  answer = get("nph-panel.cgi/status.html", {"-H", "Cookie: LoginSession=" + key});
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("id=\"video\""), std::string::npos);
  EXPECT_NE(header(answer, "Set-Cookie").find(key), std::string::npos);
}

// Signed in through the program's address, a browser typing a page's
// address at the top level is still signed in: the cookie reaches both.
TEST_F(Server, TheSessionCookieReachesEveryAddressOfThePages) {
  const std::string jar = unit->root() + "/tmp/cookie-jar";
  std::string answer;
  curl({"-s", "-i", "-c", jar, "--data-binary", "login_username=admin&login_password=s3cret",
        unit->web() + "nph-panel.cgi/frameset.html"},
       &answer);
  ASSERT_NE(header(answer, "Set-Cookie").find("Randomly generated"), std::string::npos) << answer;
  for (const char* page : {"status.html", "nph-panel.cgi/status.html"}) {
    curl({"-s", "-b", jar, unit->web() + page}, &answer);
    EXPECT_NE(answer.find("id=\"video\""), std::string::npos) << page << "\n" << answer;
  }
}

// What a page of another site could do with the unit: frame it, reach it
// under a name of its own (DNS rebinding), read the pages' sources.
TEST_F(Server, PagesOfOtherSitesGetNothing) {
  ASSERT_EQ(unit->ctl({"config", "passwd", ""}), 0);
  ASSERT_EQ(unit->ctl({"config", "hostname", "kvm-unit"}), 0);
  // Every answer forbids framing by other sites; the frameset (the top page)
  // and what is not a page forbid it outright.
  const struct {
    const char* path;
    const char* options;
    const char* policy;
  } framing[] = {
      {"", "DENY", "frame-ancestors 'none'"},
      {"nph-panel.cgi/frameset.html", "DENY", "frame-ancestors 'none'"},
      {"nph-panel.cgi/status.html", "SAMEORIGIN", "frame-ancestors 'self'"},
      {"snmp.html", "SAMEORIGIN", "frame-ancestors 'self'"},
      {"nph-panel.cgi/nosuch.html", "SAMEORIGIN", "frame-ancestors 'self'"},
      {"nph-panel.cgi/command?status=1", "DENY", "frame-ancestors 'none'"},
      {"nph-panel.cgi/snapshot.png?scale=4", "DENY", "frame-ancestors 'none'"},
  };
  for (const auto& f : framing) {
    const std::string answer = get(f.path);
    EXPECT_EQ(header(answer, "X-Frame-Options"), f.options) << f.path;
    EXPECT_EQ(header(answer, "Content-Security-Policy"), f.policy) << f.path;
  }

  // The unit answers to its own names and addresses (loopback is how the
  // machine's forwarder and the TLS tunnel reach it) and to no other.
  const struct {
    const char* host;
    bool served;
  } hosts[] = {
      {"evil.example", false}, {"kvm-unit.evil.example", false}, {"10.9.9.9", false}, {"127.0.0.1.evil.example", false},
      {"kvm-unit", true},      {"KVM-UNIT:8080", true},          {"10.77.0.1", true}, {"127.0.0.1:1", true},
      {"localhost", true},     {"[::1]:80", true},
  };
  for (const auto& h : hosts) {
    const std::string answer = get("nph-panel.cgi/status.html", {"-H", std::string("Host: ") + h.host});
    EXPECT_EQ(statusLine(answer), h.served ? "HTTP/1.1 200 OK" : "HTTP/1.1 421 Misdirected Request") << h.host;
    EXPECT_EQ(answer.find("id=\"video\"") != std::string::npos, h.served) << h.host;
  }
  // The attack: a cookie-less lock request under a rebound name.
  ASSERT_EQ(unit->ctl({"config", "kickable", "1"}), 0);
  const std::string answer = get("nph-panel.cgi/command?lock=1", {"-H", "Host: attacker.example"});
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 421 Misdirected Request") << answer;
  EXPECT_FALSE(std::filesystem::exists(unit->root() + "/var/remote-lockout"));
  std::filesystem::remove(unit->root() + "/var/remote-lockout");  // a lock that got through ends with the test
  ASSERT_EQ(unit->ctl({"config", "kickable", "0"}), 0);

  // The pages' sources are never sent as they are, signed in or not.
  for (const char* path : {"content/status.html", "content/users.html", "content/", "%63ontent/snmp.html", "./content/log.html",
                           "content//status.html"}) {
    const std::string source = get(path);
    EXPECT_EQ(source.find("^"), std::string::npos) << path << "\n" << source;
    EXPECT_NE(statusLine(source), "HTTP/1.1 200 OK") << path;
  }
}

TEST_F(Server, TheStartPagesLinksReachTheProgram) {
  ASSERT_EQ(unit->ctl({"config", "passwd", ""}), 0);
  std::string answer = get("");
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("src=\"home.html\""), std::string::npos);
  const std::string cookie = header(answer, "Set-Cookie");
  const std::string key = cookie.substr(0, cookie.find(';'));
  // The frame's pages are named relative to "/", as a browser resolves them.
  for (const char* page : {"home.html", "status.html", "log.html"}) {
    answer = get(page, {"-H", "Cookie: " + key});
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << page;
  }
  EXPECT_EQ(statusLine(get("nosuch.html", {"-H", "Cookie: " + key})), "HTTP/1.1 404 Not Found");
}

TEST_F(Server, FatalAnswers) {
  ASSERT_EQ(unit->ctl({"config", "passwd", ""}), 0);
  const std::string content = unit->root() + "/web/content/";
  {
    std::ofstream(content + "broken.sh") << "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nhalf a page\\n'\nexit 2\n";
  }
  std::filesystem::permissions(content + "broken.sh", std::filesystem::perms(0755));
  std::string answer = get("nph-panel.cgi/broken.sh");
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("half a page\n<HTML><HEAD><TITLE>Error</TITLE>"), std::string::npos) << answer;

  std::filesystem::rename(content + "error404.html", content + "error404.away");
  answer = get("nph-panel.cgi/nosuch.html");
  std::filesystem::rename(content + "error404.away", content + "error404.html");
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 500 Internal Server Error");  // the server words the status its own way
  EXPECT_NE(answer.find("No HTML available!"), std::string::npos);
}

TEST_F(Server, OutsideTextArrivesAsText) {
  ASSERT_EQ(unit->ctl({"config", "passwd", ""}), 0);
  // The location is free text (a host name with mark-up is refused).
  ASSERT_EQ(unit->ctl({"config", "location", "<script>alert(1)</script>"}), 0);
  {
    std::ofstream(unit->root() + "/var/log/messages", std::ios::app)
        << "Dec 16 18:00:00 unit rfbs[1]: Login failed for '<img src=x onerror=alert(2)>'\n";
  }
  // A signed-in user whose name is mark-up.
  unitRootSet(unit->root());
  usesDetach();
  session_t* slot = usesLogin("<b>eve</b>", nullptr, 0x0A4D0002, 1234, "Web", SESSION_WEB, 0);
  ASSERT_NE(slot, nullptr);

  std::string answer = get("nph-panel.cgi/log.html");
  EXPECT_EQ(answer.find("<img src=x"), std::string::npos);
  EXPECT_NE(answer.find("&lt;img src=x onerror=alert(2)&gt;"), std::string::npos);
  answer = get("nph-panel.cgi/ident.html");
  EXPECT_EQ(answer.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(answer.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  answer = get("nph-panel.cgi/sessions.html");
  EXPECT_EQ(answer.find("<b>eve</b>"), std::string::npos);
  EXPECT_NE(answer.find("&lt;b&gt;eve&lt;/b&gt;"), std::string::npos) << answer;

  usesLogout(slot, 0, nullptr);
  usesDetach();
  unitRootSet("");
  ASSERT_EQ(unit->ctl({"config", "location", ""}), 0);
}
// snapshot.png through the web server is the picture the unit's own snapshot
// service took of the host's screen: a valid PNG of the mode's size that
// matches what the board shows, once the unit has tuned itself.
TEST_F(Server, SnapshotIsThePictureOfTheHostsScreen) {
  ASSERT_EQ(unit->ctl({"config", "passwd", ""}), 0);
  const std::string dir = unit->root() + "/tmp", got = dir + "/web-snapshot.png", board = dir + "/board-picture.png";
  std::string answer;
  ASSERT_EQ(curl({"-s", "-o", got, "-w", "%{http_code} %{content_type}", unit->web() + "nph-panel.cgi/snapshot.png?scale=1"},
                 &answer),
            0);
  EXPECT_EQ(answer, "200 image/png");
  std::string checked;
  EXPECT_EQ(testsupport::run({"/usr/bin/pngcheck", got}, &checked), 0) << checked;
  EXPECT_NE(checked.find("(1024x768, 24-bit RGB"), std::string::npos) << checked;

  // The board's own view of the host's screen (the local monitor with the
  // OSD off). The capture keeps 5 or 6 bits per colour, so values may differ
  // by up to 8 of 255 (3%); beyond that no pixel may differ once the phase
  // and position are tuned (the unit tunes itself within a few seconds).
  std::string differing;
  const bool same = testsupport::waitFor(
      [&] {
        if (curl({"-s", "-o", got, unit->web() + "nph-panel.cgi/snapshot.png?scale=1"}, &answer) != 0) return false;
        if (unit->ctl({"osd", board}) != 0) return false;
        testsupport::run({"/usr/bin/compare", "-fuzz", "3%", "-metric", "AE", got, board, "null:"}, &differing);
        return differing == "0";
      },
      60);
  EXPECT_TRUE(same) << "pixels differing from the board's picture: " << differing;
}

// A viewer let in without a password is an "admin" session too: a browser
// opening the pages beside it, by curl and in Chromium, signing in, browsing
// and signing out, must get a web session of its own and leave the viewer's
// slot and connection alone.
TEST_F(Server, ABrowserNeverTakesOverAViewersSession) {
  ASSERT_EQ(unit->ctl({"config", "passwd", ""}), 0);
  // No web administrator session left from earlier tests: the viewer's slot
  // is then the only "admin" one when the browser comes.
  unitRootSet(unit->root());
  usesDetach();
  session_t* slot = nullptr;
  for (int index = 0; usesSessionIter(&index, &slot) == 0;)
    if (slot->kind == SESSION_WEB) usesLogout(slot, 0, nullptr);
  usesDetach();
  unitRootSet("");

  // The server takes the emptied password within a second or so.
  webtest::viewer_t viewer;
  ASSERT_TRUE(testsupport::waitFor([&] { return (viewer = webtest::connectViewer(unit->vncPort())) != nullptr; }, 30))
      << "the viewer was not let in without a password";
  int index = -1;
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        const auto slots = sessionSlots();
        for (size_t i = 0; i < slots.size(); i++)
          if (slots[i].inUse && slots[i].kind == SESSION_VNC && slots[i].pid > 0) index = static_cast<int>(i);
        return index >= 0;
      },
      30))
      << "no viewer session in the table";
  const session_t before = sessionSlots()[index];
  const auto viewerUnchanged = [&](const char* after) {
    const session_t now = sessionSlots()[index];
    EXPECT_TRUE(now.inUse) << after;
    EXPECT_EQ(now.kind, SESSION_VNC) << after;
    EXPECT_EQ(now.pid, before.pid) << after;
    EXPECT_EQ(now.ip, before.ip) << after;
    EXPECT_EQ(now.port, before.port) << after;
    EXPECT_EQ(std::memcmp(now.key, before.key, sizeof now.key), 0) << after;
    EXPECT_TRUE(webtest::viewerStillServed(viewer.get())) << "the viewer lost its connection " << after;
  };

  // curl: the start page signs the browser in; it browses and signs out.
  std::string answer = get("");
  const std::string cookie = header(answer, "Set-Cookie");
  ASSERT_NE(cookie.find("Randomly generated"), std::string::npos) << answer;
  const std::string key = cookie.substr(0, cookie.find(';'));
  for (const char* page : {"status.html", "sessions.html"}) {
    answer = get(std::string("nph-panel.cgi/") + page, {"-H", "Cookie: " + key});
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << page;
  }
  EXPECT_NE(answer.find("<td class=\"type\">VNC</td>"), std::string::npos) << answer;
  answer = get("nph-panel.cgi/logout.html", {"-H", "Cookie: " + key});
  EXPECT_NE(answer.find("Signed out"), std::string::npos);
  viewerUnchanged("after curl");

  // The same in a real browser.
  const std::string shots = std::string(UNIT_TEST_OUTPUT) + "/web";
  std::filesystem::create_directories(shots);
  std::string out;
  EXPECT_EQ(testsupport::run({"/usr/bin/python3", std::string(WEB_SOURCE_DIR) + "/tests/viewer_browser.py", unit->web(), shots},
                             &out),
            0)
      << out;
  viewerUnchanged("after Chromium");
}
}  // namespace
