// The forms through the real web server of a running unit (lighttpd in the
// sandbox), posted with curl: login with a local user, the form token, the
// users' rights, each settings form checked where its effect lands (saved
// configuration, generated files, the board), the actions and the command
// URL.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "sandbox_harness.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/skip.h"
#include "testsupport/wait.h"

using webtest::curl;
using webtest::runningUnit;

namespace {
std::unique_ptr<runningUnit> unit;

std::string header(const std::string& answer, const std::string& name) {
  std::smatch m;
  return std::regex_search(answer, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase)) ? m[1].str() : "";
}

std::string urlDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// One browser: its session cookie and the form token of its pages.
struct browser_t {
  std::string key;  // "" before a login

  std::string request(const std::string& path, const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {"-s", "-i"};
    if (!key.empty()) args.insert(args.end(), {"-H", "Cookie: LoginSession=" + key});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(unit->web() + path);
    std::string out;
    curl(args, &out);
    return out;
  }
  std::string get(const std::string& path) const { return request("nph-panel.cgi/" + path, {}); }
  // Posts a form body as a browser does.
  std::string post(const std::string& page, const std::string& body) const {
    return request("nph-panel.cgi/" + page, {"--data-binary", body, "-H", "Content-Type: application/x-www-form-urlencoded"});
  }
  // The token the unit put into its forms for this session.
  std::string token() const {
    std::smatch m;
    const std::string page = get("users.html");
    return std::regex_search(page, m, std::regex("name=\"formToken\" value=\"([0-9a-f]+)\"")) ? m[1].str() : "";
  }
  std::string postWithToken(const std::string& page, const std::string& body) const {
    return post(page, body + "&formToken=" + token());
  }
  // Logs in; the answer.
  std::string login(const std::string& user, const std::string& password) {
    const std::string answer = post("frameset.html", "login_username=" + user + "&login_password=" + password);
    std::smatch m;
    const std::string cookie = header(answer, "Set-Cookie");
    if (std::regex_search(cookie, m, std::regex("LoginSession=([0-9a-f]+-[0-9a-f]+-[0-9a-f]+-[0-9a-f]+)"))) key = m[1].str();
    return answer;
  }
};

// The message the answer carries.
std::string message(const std::string& answer) { return urlDecode(header(answer, "X-QM-Message")); }

std::map<std::string, std::string> savedConfig() {
  std::map<std::string, std::string> keys;
  const std::string text = testsupport::readFile(unit->root() + "/var/cur-config.txt");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t eq = line.find('=');
    if (eq != std::string::npos && line[0] != '#') keys[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return keys;
}

std::string saved(const std::string& key) {
  const auto keys = savedConfig();
  const auto it = keys.find(key);
  return it == keys.end() ? "(none)" : it->second;
}

class Forms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!webtest::sandboxReason().empty()) return;
    unit = std::make_unique<runningUnit>();
  }
  static void TearDownTestSuite() { unit.reset(); }
  void SetUp() override {
    MACHINE_CANNOT_IF(webtest::sandboxReason());
    ASSERT_TRUE(unit && unit->ok()) << (unit ? unit->why() : "");
    for (const auto& [k, v] : std::map<std::string, std::string>{
             {"passwd", "s3cret"}, {"numusers", "2"}, {"user_0_name", "olive"}, {"user_0_pass", "olivepw"},
             {"user_0_class", "0"}, {"user_1_name", "vera"}, {"user_1_pass", "verapw"}, {"user_1_class", "1"}})
      ASSERT_EQ(unit->ctl({"config", k, v}), 0) << k;
    ASSERT_FALSE(admin.login("admin", "s3cret").empty());
    ASSERT_FALSE(admin.key.empty()) << "the administrator could not log in";
  }
  browser_t admin;
};

TEST_F(Forms, LoginWithLocalUsers) {
  struct row_t {
    const char* user;
    const char* password;
    bool in;
  } rows[] = {{"olive", "olivepw", true}, {"vera", "verapw", true}, {"admin", "s3cret", true},
              {"olive", "wrong", false},  {"nobody", "x", false}};
  for (const row_t& r : rows) {
    browser_t b;
    const std::string answer = b.login(r.user, r.password);
    SCOPED_TRACE(r.user);
    if (r.in) {
      EXPECT_NE(answer.find("302 Found"), std::string::npos) << answer;
      EXPECT_EQ(header(answer, "Location"), "frameset.html");
      EXPECT_FALSE(b.key.empty());
      const std::string frameset = b.get("frameset.html");
      EXPECT_NE(frameset.find("<b id=\"user\">" + std::string(r.user) + "</b>"), std::string::npos);
    } else {
      EXPECT_TRUE(b.key.empty());
      EXPECT_NE(answer.find("name=\"login_password\""), std::string::npos);
      EXPECT_NE(answer.find("Bad username/password. Try again."), std::string::npos);
    }
  }
}

TEST_F(Forms, RefusedPosts) {
  browser_t olive, vera, nobody;
  ASSERT_FALSE(olive.login("olive", "olivepw").empty());
  ASSERT_FALSE(vera.login("vera", "verapw").empty());
  const std::string hostBefore = saved("hostname");
  const std::string permission = "You don't have permission to do that. Login as admin and try again.";
  const std::string noToken =
      "This form did not come from a page of this unit, or it has expired. Reload the page and try again.";
  struct row_t {
    const char* what;
    const browser_t* who;
    const char* page;
    std::string body;
    bool withToken;
    std::string wantMessage;  // "" : the login page
  } rows[] = {
      {"logged out: identity", &nobody, "ident.html", "host=evil", false, ""},
      {"logged out: host power", &nobody, "frameset.html", "powercmd=off", false, ""},
      {"admin without token: identity", &admin, "ident.html", "host=evil", false, noToken},
      {"admin with another token: identity", &admin, "ident.html", "host=evil&formToken=00112233445566778899aabbccddeeff",
       false, noToken},
      {"admin without token: cfg", &admin, "x.html", "formHandler=cfg&hostname-T=evil", false, noToken},
      {"admin without token: power", &admin, "frameset.html", "powercmd=off", false, noToken},
      {"user: identity", &olive, "ident.html", "host=evil", true, permission},
      {"user: cfg", &olive, "x.html", "formHandler=cfg&hostname-T=evil", true, permission},
      {"user: action", &olive, "x.html", "formHandler=action&action=reboot", true, permission},
      {"user: users", &olive, "users.html", "name=evil&pass1=a&pass2=a&idx=-1", true, permission},
      {"user: host power", &olive, "frameset.html", "powercmd=off", true, permission},
      {"user: power unit", &olive, "x.html", "formHandler=uaction&action=pwrctrl:1off", true, permission},
      {"view-only: preferences", &vera, "prefs.html", "formHandler=prefs&p=p", true, permission},
      {"view-only: user action", &vera, "x.html", "formHandler=uaction&action=vncconnect&arg=10.77.0.2", true,
       permission},
      {"view-only: identity", &vera, "ident.html", "host=evil", true, permission},
  };
  for (const row_t& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string answer = r.withToken ? r.who->postWithToken(r.page, r.body) : r.who->post(r.page, r.body);
    if (r.wantMessage.empty()) {
      EXPECT_NE(answer.find("name=\"login_password\""), std::string::npos) << answer;
    } else {
      EXPECT_EQ(message(answer), r.wantMessage) << answer;
    }
  }
  EXPECT_EQ(saved("hostname"), hostBefore);
  std::string status;
  ASSERT_EQ(unit->ctl({"status"}, &status), 0);
  EXPECT_NE(status.find("power on"), std::string::npos) << status;
  EXPECT_FALSE(std::filesystem::exists(unit->root() + "/var/log/reboot-requests"));

  // The command URL acts on every viewer and the unit: administrators only.
  const std::string command = olive.get("command?lock=1");
  EXPECT_NE(command.find("FAILURE " + permission), std::string::npos) << command;
  EXPECT_FALSE(std::filesystem::exists(unit->root() + "/var/remote-lockout"));
}

TEST_F(Forms, OversizedBodyAndTheDebugAnswer) {
  // A body over the limit is refused whole: no cut value is stored.
  const std::string long_ = "formHandler=cfg&cfgMax=100000&idleTimeout=" + std::string(3000, '1') + "&formToken=" + admin.token();
  std::string answer = admin.post("x.html", long_);
  EXPECT_NE(answer.find("Form input too long"), std::string::npos) << answer;
  EXPECT_NE(saved("idleTimeout").size(), 2048u);

  // A form no handler takes: the debug page shows the form without secrets.
  answer = admin.postWithToken("x.html", "formHandler=nosuch&pass1=Hunter2&RO=commun1ty&dyndnsPasswd=pw9&shown=yes");
  EXPECT_NE(answer.find("POST to unexpected page."), std::string::npos);
  EXPECT_NE(answer.find("shown=yes"), std::string::npos);
  for (const char* secret : {"Hunter2", "commun1ty", "pw9"}) EXPECT_EQ(answer.find(secret), std::string::npos) << secret;
}
}  // namespace
