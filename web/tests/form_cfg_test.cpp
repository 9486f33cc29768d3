// The generic settings form's checks, run as the web server runs the
// program (no board: every case here is refused before anything is saved),
// and the same form in batch mode reporting each bad field.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "cgi_harness.h"
#include "testsupport/process.h"
#include "testsupport/skip.h"

using namespace cgitest;

namespace {
// Posts settings forms to nph-panel and checks how bad fields are refused. SetUp obtains a session
// cookie and a form token from two page requests, and post() sends both along with each form body.
// Each request is a run of its own, so what lasts between them is the cookie and token kept here
// and the files under root. The web cases read the verdict from a response header through
// messageOf(), while the batch case starts the program itself to read its error stream.
class CfgForm : public ::testing::Test {
 protected:
  void SetUp() override {
    MACHINE_CANNOT_IF(namespaceReason());
    // An empty administrator password signs the browser in as admin.
    const result_t page = runCgi(root, webGet("/users.html"));
    // The match refers into the searched string, so each answer stays in a named variable for as
    // long as m is read.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page.output, m, std::regex("LoginSession=([0-9a-f-]+)"))) << page.output;
    cookie = "LoginSession=" + m[1].str();
    std::map<std::string, std::string> env = webGet("/users.html");
    env["HTTP_COOKIE"] = cookie;
    // The token is taken from a page requested with the cookie, so that both belong to the same
    // session.
    const result_t withSession = runCgi(root, env);
    ASSERT_TRUE(std::regex_search(withSession.output, m, std::regex("name=\"formToken\" value=\"([0-9a-f]+)\"")));
    token = m[1].str();
  }
  // The token goes last, which leaves the order of the fields in body as written; the rows about
  // bounds depend on that order.
  result_t post(const std::string& body) {
    std::map<std::string, std::string> env = webGet("/x.html");
    env["REQUEST_METHOD"] = "POST";
    env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    const std::string whole = body + "&formToken=" + token;
    // The length counts the appended token too; taken from body alone it would cut the token off.
    env["CONTENT_LENGTH"] = std::to_string(whole.size());
    env["HTTP_COOKIE"] = cookie;
    return runCgi(root, env, {}, whole);
  }
  testRoot root;
  std::string cookie, token;
};

// Returns the value still URL-encoded, up to the CR that ends the header line, or "" when the
// header is absent.
std::string messageOf(const result_t& r) {
  std::smatch m;
  // A named copy, because the match points into it after the search.
  const std::string headers = r.headers();
  return std::regex_search(headers, m, std::regex("X-QM-Message: ([^\r]*)")) ? m[1].str() : "";
}

// Bounds apply to the fields that follow them and are reported divided by cfgMult: 60 and 3600
// with a factor of 60 give 1..60, so 100 is refused. The row with cfgMax after its field still
// gets 0..1.
TEST_F(CfgForm, FieldChecks) {
  struct row_t {
    const char* what;
    std::string body;
    const char* message;  // URL-encoded as the header carries it
  } rows[] = {
      {"default bounds are 0..1", "formHandler=cfg&idleTimeout=30", "Value+is+out+of+range+(0..1).+Try+again."},
      {"bounds in the form's units", "formHandler=cfg&cfgMin=60&cfgMax=3600&cfgMult=60&idleTimeout=100",
       "Value+is+out+of+range+(1..60).+Try+again."},
      {"a bound after the field does not govern it", "formHandler=cfg&idleTimeout=5&cfgMax=10",
       "Value+is+out+of+range+(0..1).+Try+again."},
      {"port", "formHandler=cfg&vncPort-r=65536", "Port+number+is+out+of+range+(0..65535).+Try+again."},
      {"address", "formHandler=cfg&ip-i=10.1.2", "Bad+syntax+for+dotted+quad+IP+address."},
      {"text too long", "formHandler=cfg&hostname-T=" + std::string(257, 'a'), "Value+is+too+long."},
      {"passwords differ", "formHandler=cfg&passwd-p=one&passwd-P=two",
       "You+must+give+the+same+password+value+twice,+and+both+must+be+the+same."},
      {"a line break in a text", "formHandler=cfg&hostname-t=a%0Abad%3D1", "Value+holds+control+characters."},
      {"a host name with a shell character", "formHandler=cfg&hostname-T=a%3Breboot", "Bad+characters+in+value.+Try+again."},
      {"only control fields", "formHandler=cfg&cfgMax=9&cfgRestart=1&cfgAfterCode=2", "Nothing+was+changed."},
      {"an empty password leaves it alone", "formHandler=cfg&passwd-p=&passwd-P=", "Nothing+was+changed."},
      {"an undefined key without a flag is skipped", "formHandler=cfg&nosuchKey-T=x", "Nothing+was+changed."},
  };
  for (const row_t& r : rows) {
    const result_t got = post(r.body);
    EXPECT_EQ(messageOf(got), r.message) << r.what << "\n" << got.headers();
    // One row sends the host name a;reboot, which must not end up as a machine action. The root is
    // the same for all rows, so a trace left by one would still be seen later.
    EXPECT_EQ(root.read("/var/log/machine-actions").find("reboot"), std::string::npos) << r.what;
  }
  // A key with a hyphen and no type: the text after it is an unknown type.
  const result_t got = post("formHandler=cfg&hostname-Q=1&passwd-p=secret9&passwd-P=secret9");
  EXPECT_NE(got.body().find("Unknown field type in the form."), std::string::npos) << got.output;
  // The whole output is searched, headers included, since the password must not appear in either
  // part.
  EXPECT_EQ(got.output.find("secret9"), std::string::npos) << "the debug answer shows a password";
}

// One run must report several bad fields, in plain text and with name and value, whereas a
// password mismatch is reported without its values.
TEST_F(CfgForm, BatchReportsEachBadField) {
  root.write("/var/settings.txt",
             "formHandler=bootstrap&cfgMax=10&idleTimeout=30&ip-i=10.1.2&passwd-p=a&passwd-P=b&kbdLocale=2");
  // The reports go to the error stream.
  result_t got;
  // The program runs in a new network namespace, so a veth pair supplies its eth0 first. The two
  // paths arrive as $0 and $1 and need no quoting inside the script. The order of the redirections
  // matters: the error stream takes over the captured output before standard output is discarded;
  // the other way round both would be lost.
  got.status = testsupport::run(
      {"/usr/bin/env", "UNIT_ROOT=" + root.path(), "UNIT_LOG_FILE=" + root.path() + "/var/log/messages", "unshare", "-n",
       "sh", "-c",
       "ip link add eth0 address 02:00:00:00:00:01 type veth peer name peer0 && ip link set eth0 up && "
       "exec \"$0\" -b frameset.html -P \"$1\" 2>&1 >/dev/null",
       std::string(UNIT_BIN_DIR) + "/nph-panel", root.path() + "/var/settings.txt"},
      &got.output);
  // The upper bound is the file's cfgMax=10, the lower one the default 0.
  EXPECT_NE(got.output.find("Value is out of range (0..10). Try again. (name=idleTimeout value='30')\n"), std::string::npos)
      << got.output;
  EXPECT_NE(got.output.find("Bad syntax for dotted quad IP address. (name=ip-i value='10.1.2')\n"), std::string::npos) << got.output;
  EXPECT_NE(got.output.find("You must give the same password value twice, and both must be the same.\n"), std::string::npos);
  EXPECT_EQ(got.output.find("value='a'"), std::string::npos) << "a password shown";
}
}  // namespace
