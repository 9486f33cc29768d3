// The web pages through the real web server of a running unit (lighttpd in
// the sandbox), asked with curl: status lines, headers, cookies, the login
// page, not-found and fatal answers, the refused command line, and outside
// text that must arrive as text.
#include <gtest/gtest.h>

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
#include "unit_suite.h"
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
            "LoginSession=none; Max-Age=1; HttpOnly; SameSite=Strict; Comment=\"No cookie.\"; Version=1");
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
                                          "Comment=\"Randomly generated session key.\"; HttpOnly; SameSite=Strict; Version=1")))
      << cookie;
  const std::string key = m[1].str();
  ASSERT_EQ(unit->ctl({"config", "passwd", "s3cret"}), 0);
  answer = get("nph-panel.cgi/status.html", {"-H", "Cookie: LoginSession=" + key});
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("id=\"video\""), std::string::npos);
  EXPECT_NE(header(answer, "Set-Cookie").find(key), std::string::npos);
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
}  // namespace
