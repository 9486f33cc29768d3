// nph-panel run as a web server runs it: the exact status lines and headers
// of every kind of answer, the session cookie, the lock-out page, the fatal
// page, batch mode, and a command line that a web server must not control.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "cgi_harness.h"
#include "testsupport/skip.h"
#include "web/guard.h"

using namespace cgitest;

namespace {
const std::string cookieRe = "[0-9a-f]{1,8}-[0-9a-f]{1,8}-[0-9a-f]{1,8}-[0-9a-f]{1,8}";
const std::string templateTail =
    "Cache-Control: no-cache\r\nPragma: no-cache\r\nContent-Type: text/html; charset=ISO-8859-1\r\n\r\n";
const std::string noCookie =
    "Set-Cookie: LoginSession=none; Max-Age=1; Path=/; HttpOnly; SameSite=Strict; Comment=\"No cookie.\"; Version=1\r\n";
// The frameset and the sign-in page may be framed by nothing, the pages the
// frameset shows by the unit's own pages alone.
const std::string closeTop = "Connection: close\r\n" + std::string(NO_FRAMING);
const std::string closeFramed = "Connection: close\r\n" + std::string(OWN_FRAMING);

std::string sessionCookie(const std::string& maxAge, const std::string& extra = "") {
  return "Set-Cookie: LoginSession=" + cookieRe + "; Max-Age=" + maxAge +
         "; Comment=\"Randomly generated session key\\.\"; HttpOnly; SameSite=Strict; " + extra + "Path=/; Version=1\r\n";
}

// The cookie value the answer set ("" when none).
std::string cookieOf(const result_t& r) {
  std::smatch m;
  const std::regex re("LoginSession=(" + cookieRe + ")");
  return std::regex_search(r.output, m, re) ? m[1].str() : "";
}

class Cgi : public ::testing::Test {
 protected:
  void SetUp() override { MACHINE_CANNOT_IF(namespaceReason()); }
  testRoot root;
};

TEST_F(Cgi, HeadersOfEachAnswer) {
  // Without a session every page is the login page.
  root.config({{"passwd", "s3cret"}});
  for (const char* path : {"", "///", "/status.html", "/nosuch.html"}) {
    const result_t got = runCgi(root, webGet(path));
    EXPECT_EQ(got.status, 0) << path;
    EXPECT_EQ(got.headers(), "HTTP/1.0 200 OK\r\n" + closeTop + noCookie + templateTail) << path;
    EXPECT_NE(got.body().find("name=\"login_password\""), std::string::npos) << path;
  }
  // With a session (an empty administrator password gives one).
  root.config({});
  root.write("/web/content/picture.png", "0123456789abcdef");
  struct row {
    const char* name;
    std::string path;
    std::string headers;  // a regular expression of the whole header block
    const char* inBody;
  } rows[] = {
      {"no path: the frameset", "", "HTTP/1\\.0 200 OK\r\n" + closeTop + sessionCookie("3600") + templateTail,
       "id=\"main\""},
      {"only slashes: the same", "///", "HTTP/1\\.0 200 OK\r\n" + closeTop + sessionCookie("3600") + templateTail,
       "id=\"main\""},
      {"a page that does not exist", "/nosuch.html",
       "HTTP/1\\.0 404 Not Found\\.\r\n" + closeFramed + sessionCookie("3600") + templateTail, "nosuch.html"},
      {"a path out of the pages' folder", "/../../etc/default-config.cfg",
       "HTTP/1\\.0 404 Not Found\\.\r\n" + closeFramed + sessionCookie("3600") + templateTail, "does not exist"},
      {"a raw file has its length", "/picture.png",
       "HTTP/1\\.0 200 OK\r\n" + closeFramed + sessionCookie("3600") + "Content-Length: 16\r\nContent-Type: image/png\r\n\r\n",
       "0123456789abcdef"},
  };
  for (auto& r : rows) {
    const result_t got = runCgi(root, webGet(r.path));
    EXPECT_EQ(got.status, 0) << r.name;
    EXPECT_TRUE(std::regex_match(got.headers(), std::regex(r.headers))) << r.name << "\n" << got.headers();
    EXPECT_NE(got.body().find(r.inBody), std::string::npos) << r.name;
    EXPECT_EQ(got.body().find("passwd="), std::string::npos) << r.name;
  }
}

TEST_F(Cgi, SessionCookie) {
  const struct {
    const char* idle;
    const char* maxAge;
  } ages[] = {{"0", "86400"}, {"600", "1200"}, {"1800", "3600"}, {"4000000000", "2147483647"}};
  for (const auto& a : ages) {
    root.config({{"idleTimeout", a.idle}});
    const result_t got = runCgi(root, webGet("/frameset.html"));
    EXPECT_TRUE(std::regex_match(got.headers(), std::regex("HTTP/1\\.0 200 OK\r\n" + closeTop +
                                                           sessionCookie(a.maxAge) + templateTail)))
        << a.idle << "\n" << got.headers();
  }
  root.config({});
  auto env = webGet("/frameset.html");
  env["HTTPS"] = "on";
  EXPECT_TRUE(std::regex_search(runCgi(root, env).headers(), std::regex(sessionCookie("3600", "Secure; "))));

  env = webGet("/frameset.html");
  env["HTTP_USER_AGENT"] = "Lynx/2.9.0 libwww-FM/2.14";
  EXPECT_TRUE(std::regex_search(runCgi(root, env).headers(),
                                std::regex("HttpOnly; SameSite=Strict; Path=/; Version=1\r\n")));

  // Repeated requests without a cookie share one administrator session.
  const std::string first = cookieOf(runCgi(root, webGet("/home.html")));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(cookieOf(runCgi(root, webGet("/home.html"))), first);

  // Once a password is set, the cookie still carries the session; without it
  // the login page comes; with a stale one the signed-out page.
  root.config({{"passwd", "s3cret"}});
  env = webGet("/home.html");
  env["HTTP_COOKIE"] = "other=1; LoginSession=" + first;
  result_t got = runCgi(root, env);
  EXPECT_EQ(cookieOf(got), first);
  EXPECT_NE(got.body().find("id=\"video\""), std::string::npos);
  got = runCgi(root, webGet("/home.html"));
  EXPECT_NE(got.headers().find(noCookie), std::string::npos);
  EXPECT_NE(got.body().find("login_password"), std::string::npos);
  env["HTTP_COOKIE"] = "LoginSession=1-2-3-4";
  got = runCgi(root, env);
  EXPECT_NE(got.body().find("Signed out"), std::string::npos);
}

TEST_F(Cgi, LockOut) {
  root.config({{"kickable", "1"}});
  root.write("/var/remote-lockout", "");
  result_t got = runCgi(root, webGet("/status.html"));
  EXPECT_TRUE(std::regex_match(got.headers(), std::regex("HTTP/1\\.0 503 Service Unavailable\\.\r\n" + closeTop +
                                                         sessionCookie("3600") + templateTail)))
      << got.headers();
  EXPECT_NE(got.body().find("Remote access is locked"), std::string::npos);
  // The command URL is not locked out: it is how a script lifts the lock.
  got = runCgi(root, webGet("/command", "lock=0"));
  EXPECT_EQ(got.output.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got.headers();
  EXPECT_NE(got.body().find("Disable remote connections: 0\n\n\nSUCCESS\n"), std::string::npos) << got.body();
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/var/remote-lockout"));
  root.write("/var/remote-lockout", "");
  root.config({{"kickable", "0"}});
  got = runCgi(root, webGet("/status.html"));
  EXPECT_EQ(got.output.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got.headers();
}

TEST_F(Cgi, FatalErrors) {
  // A program page that fails: its output and headers are out, so the error
  // block follows without a second status line.
  root.write("/web/content/fail.sh", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\npartial\\n'\nexit 3\n", 0755);
  result_t got = runCgi(root, webGet("/fail.sh"));
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.output.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got.output;
  EXPECT_EQ(got.output.find("HTTP/1.0 500"), std::string::npos) << got.output;
  EXPECT_NE(got.output.find("partial\n<HTML><HEAD><TITLE>Error</TITLE></HEAD><BODY><H1>Internal Error:</H1>\n<pre>\n"),
            std::string::npos)
      << got.output;
  EXPECT_NE(root.read("/var/log/messages").find("NPH-CGI: Died w/ msg: "), std::string::npos);

  // Neither the page nor the not-found page: a 500 answer before any header.
  std::filesystem::remove(root.path() + "/web/content/error404.html");
  got = runCgi(root, webGet("/nosuch.html"));
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.output.rfind("HTTP/1.0 500 Internal error.\r\n" + std::string(NO_FRAMING) + "Content-Type: text/html\r\n\r\n<HTML>", 0), 0u) << got.output;
  EXPECT_NE(got.output.find("No HTML available!"), std::string::npos);
}

TEST_F(Cgi, CommandLine) {
  root.config({{"passwd", "s3cret"}});
  // From a shell: batch mode answers with the page alone, as the administrator.
  result_t got = runCgi(root, {}, {"-b", "status.html"});
  EXPECT_EQ(got.output.rfind("<!DOCTYPE html>", 0), 0u) << got.output.substr(0, 200);
  EXPECT_EQ(got.output.find("HTTP/1.0"), std::string::npos);
  EXPECT_EQ(got.output.find("Set-Cookie"), std::string::npos);
  EXPECT_NE(got.output.find("id=\"video\""), std::string::npos);

  got = runCgi(root, {}, {"-v"});
  EXPECT_EQ(got.status, 0);

  // Under a web server a query without "=" arrives as arguments: they are
  // never options. No batch page, no posted file: the login page.
  root.write("/var/private.txt", "TOPSECRET");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-b", "frameset.html"}, std::vector<std::string>{"-P", root.path() + "/var/private.txt"},
        std::vector<std::string>{"-x"}}) {
    auto env = webGet("/frameset.html", args[0] + "+" + args[1 % args.size()]);
    got = runCgi(root, env, args);
    EXPECT_EQ(got.output.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << args[0] << got.output.substr(0, 200);
    EXPECT_NE(got.headers().find(noCookie), std::string::npos) << args[0];
    EXPECT_NE(got.body().find("login_password"), std::string::npos) << args[0];
    EXPECT_EQ(got.output.find("TOPSECRET"), std::string::npos) << args[0];
  }
}

TEST_F(Cgi, OutsideTextIsShownAsText) {
  root.config({{"hostname", "<script>alert('h')</script>"}});
  root.write("/var/log/messages",
             "Dec 16 18:00:00 unit rfbs[1]: Failed login for '<img src=x onerror=alert(1)>'\n");
  result_t got = runCgi(root, webGet("/log.html"));
  EXPECT_EQ(got.body().find("<img src=x"), std::string::npos);
  EXPECT_NE(got.body().find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << got.body();
  got = runCgi(root, webGet("/frameset.html"));
  EXPECT_EQ(got.body().find("<script>alert"), std::string::npos);
  EXPECT_NE(got.body().find("&lt;script&gt;alert(&#39;h&#39;)&lt;/script&gt;"), std::string::npos);
  got = runCgi(root, webGet("/nosuch<b>x</b>.html"));
  EXPECT_EQ(got.body().find("<b>x</b>"), std::string::npos);
}
}  // namespace
