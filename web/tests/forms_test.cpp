// The forms through the real web server of a running unit (lighttpd in the
// sandbox), posted with curl: login with a local user, the form token, the
// users' rights, each settings form checked where its effect lands (saved
// configuration, generated files, the board), the actions and the command
// URL.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "sandbox_harness.h"
#include "testsupport/freeradius.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/skip.h"
#include "testsupport/wait.h"
#include "unit_suite.h"
#include "web_client.h"

using webtest::header;
using webtest::message;
using webtest::unit;

namespace {
using browser_t = webtest::webClient;

// Reads the unit's saved configuration afresh at each call, so a test sees what the last post
// wrote. A last line without a newline is handled by taking the end of the text as its end.
std::map<std::string, std::string> savedConfig() {
  std::map<std::string, std::string> keys;
  const std::string text = testsupport::readFile(unit->root() + "/var/cur-config.txt");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t eq = line.find('=');
    // The split is at the first "=", so a value may hold further ones. Finding "=" also proves the
    // line is not empty before line[0] is looked at. If a key occurs twice, the later line wins.
    if (eq != std::string::npos && line[0] != '#') keys[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return keys;
}

// "(none)" tells a key that is missing from one saved empty, which gives "". Values come back as
// they stand in the file, quotes included: a location of Rack 4 is compared with "\"Rack 4\"".
std::string saved(const std::string& key) {
  const auto keys = savedConfig();
  const auto it = keys.find(key);
  return it == keys.end() ? "(none)" : it->second;
}

// Gives each test the same start: an administrator already logged in and two local users, olive of
// class 0, an ordinary user, and vera of class 1, who may only view. They are stored from index 0,
// so olive is user_0 and vera user_1.
class Forms : public webtest::UnitSuite {
 protected:
  void SetUp() override {
    UnitSuite::SetUp();
    // If the base class did not get a unit ready, nothing below can work, so the users are not set
    // and admin stays logged out.
    if (!unitReady()) return;
    // A fatal failure inside a helper ends only that helper. The wrapper carries it over, so that
    // setup stops here rather than going on to log in without the users.
    ASSERT_NO_FATAL_FAILURE(setUsers("s3cret", {{"olive", "olivepw", 0}, {"vera", "verapw", 1}}));
    ASSERT_FALSE(admin.login("admin", "s3cret").empty());
    // An answer alone proves little, since a refused login is answered too, with the login page.
    // The session key is what shows that the login worked.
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
    // A new browser for each row, so that the session of an accepted row cannot make a refused one
    // look logged in.
    browser_t b;
    const std::string answer = b.login(r.user, r.password);
    SCOPED_TRACE(r.user);
    if (r.in) {
      EXPECT_NE(answer.find("302 Found"), std::string::npos) << answer;
      // An accepted login is a redirect to the frameset, and the page fetched next with the new
      // session must name the same user.
      EXPECT_EQ(header(answer, "Location"), "frameset.html");
      EXPECT_FALSE(b.key.empty());
      const std::string frameset = b.get("frameset.html");
      EXPECT_NE(frameset.find("<b id=\"user\">" + std::string(r.user) + "</b>"), std::string::npos);
    } else {
      EXPECT_TRUE(b.key.empty());
      // A refused login gets the login page itself as its answer, with the password field and the
      // reason, and no session key.
      EXPECT_NE(answer.find("name=\"login_password\""), std::string::npos);
      EXPECT_NE(answer.find("Bad username/password. Try again."), std::string::npos);
    }
  }
}

TEST_F(Forms, RefusedPosts) {
  browser_t olive, vera, nobody;
  ASSERT_FALSE(olive.login("olive", "olivepw").empty());
  ASSERT_FALSE(vera.login("vera", "verapw").empty());
  // Kept for the comparison after the loop: several rows try to set the host name to "evil".
  const std::string hostBefore = saved("hostname");
  const std::string permission = "You don't have permission to do that. Login as admin and try again.";
  const std::string noToken =
      "This form did not come from a page of this unit, or it has expired. Reload the page and try again.";
  // Each row is a post that must change nothing. withToken decides which guard is tested: the
  // administrator's rows leave the valid token out, so the token check must stop them, while the
  // users' rows carry their own valid token, so that only their rights can.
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
    // postWithToken uses the token of the browser in the row, so a refusal cannot be blamed on a
    // token borrowed from someone else.
    const std::string answer = r.withToken ? r.who->postWithToken(r.page, r.body) : r.who->post(r.page, r.body);
    if (r.wantMessage.empty()) {
      EXPECT_NE(answer.find("name=\"login_password\""), std::string::npos) << answer;
    } else {
      EXPECT_EQ(message(answer), r.wantMessage) << answer;
    }
  }
  // The refusals are judged by their effects as well as their messages: the same host name, a host
  // still powered on after three kinds of power command, and no reboot in the record of machine
  // actions.
  EXPECT_EQ(saved("hostname"), hostBefore);
  std::string status;
  ASSERT_EQ(unit->ctl({"status"}, &status), 0);
  EXPECT_NE(status.find("power on"), std::string::npos) << status;
  EXPECT_EQ(testsupport::readFile(unit->root() + "/var/log/machine-actions").find("reboot "), std::string::npos);

  // The command URL acts on every viewer and the unit: administrators only.
  const std::string command = olive.get("command?lock=1");
  EXPECT_NE(command.find("FAILURE " + permission), std::string::npos) << command;
  // The lock command would leave this marker file, so its absence shows that the command was
  // refused before it acted.
  EXPECT_FALSE(std::filesystem::exists(unit->root() + "/var/remote-lockout"));
}

// A user who is not an administrator asks for the administrators' pages by
// their addresses: none is shown. No page shows how long a password is.
TEST_F(Forms, AdministratorPagesNeedAnAdministrator) {
  browser_t olive, vera;
  ASSERT_FALSE(olive.login("olive", "olivepw").empty());
  ASSERT_FALSE(vera.login("vera", "verapw").empty());
  const std::string permission = "You don't have permission to do that. Login as admin and try again.";
  for (const std::string page : {"users.html", "ident.html", "network.html", "ports.html", "snmp.html", "date.html",
                                 "actions.html", "upgrade.html"}) {
    // The page's own form tag stands for the page having been shown. It is first looked for in the
    // administrator's copy; without that, its absence for the other users could just mean that the
    // tag is spelled differently.
    const std::string form = "<form method=\"POST\" action=\"" + page + "\"";
    EXPECT_NE(admin.get(page).find(form), std::string::npos) << page;
    for (const browser_t* who : {&olive, &vera})
      for (const std::string& path : {"nph-panel.cgi/" + page, page, "nph-panel.cgi/./" + page, "nph-panel.cgi/" + page + "/x"}) {
        // The paths are four spellings of one page: through the CGI program, directly, with a "./"
        // in the middle and with an extra part at the end. curl normally removes "./" before it
        // sends the request, and --path-as-is keeps it in.
        const std::string answer = who->request(path, {"--path-as-is"});
        EXPECT_EQ(message(answer), permission) << path;
        EXPECT_EQ(answer.find(form), std::string::npos) << path;
      }
  }
  // The users list says who has a password, never how long it is, and the
  // class by its name.
  const std::string users = admin.get("users.html");
  // The passwords are seven and six characters long, "olivepw" and "verapw", yet both rows must
  // show the same eight stars.
  for (const char* row : {"<td class=\"name\">olive</td><td>********</td><td class=\"class\">User</td>",
                          "<td class=\"name\">vera</td><td>********</td><td class=\"class\">View only</td>"})
    EXPECT_NE(users.find(row), std::string::npos) << row << "\n" << users;
}

// A NUL cuts the value it is in: a form or a query holding one is refused.
TEST_F(Forms, ValuesWithNulAreRefused) {
  const std::string before = saved("location");
  // "%00" decodes to a NUL byte. The test compares with the location saved before, so storing just
  // the "a" in front of the NUL would be caught too.
  EXPECT_EQ(message(admin.postWithToken("ident.html", "loc=a%00b")), "Bad characters in the form. Nothing changed.");
  EXPECT_EQ(saved("location"), before);
  const std::string answer = admin.get("status.html?x=a%00b");
  // The status line alone is compared. A page request is refused with an HTTP error, unlike the
  // posted form above, which gets a page with a message.
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 400 Bad Request") << answer;
}

TEST_F(Forms, OversizedBodyAndTheDebugAnswer) {
  // A body over the limit is refused whole: no cut value is stored.
  const std::string long_ = "formHandler=cfg&cfgMax=100000&idleTimeout=" + std::string(3000, '1') + "&formToken=" + admin.token();
  // The token is already at the end of the body, so plain post is used; postWithToken would add
  // another.
  std::string answer = admin.post("x.html", long_);
  EXPECT_NE(answer.find("Form input too long"), std::string::npos) << answer;
  EXPECT_NE(saved("idleTimeout").size(), 2048u);

  // A form no handler takes: the debug page shows the form without secrets.
  answer = admin.postWithToken("x.html", "formHandler=nosuch&pass1=Hunter2&RO=commun1ty&dyndnsPasswd=pw9&shown=yes");
  EXPECT_NE(answer.find("POST to unexpected page."), std::string::npos);
  // A harmless field must appear, which proves that the page does list the posted fields. Only
  // then does the absence of the three secrets below mean that they were held back.
  EXPECT_NE(answer.find("shown=yes"), std::string::npos);
  for (const char* secret : {"Hunter2", "commun1ty", "pw9"}) EXPECT_EQ(answer.find(secret), std::string::npos) << secret;
}

TEST_F(Forms, SettingsFormsSaveAndGenerate) {
  // The network form posted below does not send this key. Its row expects "keepme" afterwards, so
  // a form that clears what it was not sent would fail.
  ASSERT_EQ(unit->ctl({"config", "dyndnsUsername", "keepme"}), 0);
  struct row_t {
    const char* page;
    std::string body;
    std::string wantMessage;
    std::vector<std::pair<std::string, std::string>> wantSaved;  // key, value after the post
  } rows[] = {
      {"ident.html", "host=lab-host-7&loc=Rack+4&desc=Lab", "Identfication changes committed.",
       {{"hostname", "lab-host-7"}, {"location", "\"Rack 4\""}, {"description", "Lab"}}},
      {"ident.html", "host=bad%3Bname%0Arm", "Bad characters in hostname: 'bad;name\nrm'. Nothing changed.",
       {{"hostname", "lab-host-7"}}},
      {"network.html", "ip=10.77.0.1&netmask=255.255.255.0&gateway=10.77.0.2&dns=10.77.0.2%2C+10.77.0.3&domain=lab.example",
       "Changes committed. They will take effect at next reset.",
       {{"gateway", std::to_string(0x0A4D0002u)}, {"dns", "\"10.77.0.2, 10.77.0.3\""}, {"dnsDomain", "lab.example"},
        {"dyndnsUsername", "keepme"}, {"bcast", std::to_string(0x0A4D00FFu)}}},
      {"network.html", "dns=10.77.0.2%2C0.0.0.0",
       "Bad dot notation: '10.77.0.2,0.0.0.0'. Only numeric addresses are accepted. Nothing changed.",
       {{"dns", "\"10.77.0.2, 10.77.0.3\""}}},
      {"network.html", "gateway=10.99.0.1",
       "DEFAULT Gateway router is not on same subnet as this machine? Please correct either the IP address, the "
       "default gateway or the netmask.",
       {{"gateway", std::to_string(0x0A4D0002u)}}},
      {"ports.html", "httpPort=8080+&sshdPort=22", "Changes committed. They will take effect at next restart.",
       {{"httpPort", "8080"}, {"sshdPort", "22"}}},
      {"ports.html", "httpPort=70000", "Port number is out of range (0..65535): '70000'. Nothing changed.",
       {{"httpPort", "8080"}}},
      {"ports.html", "httpPort=80a", "Bad characters in value: '80a'. Nothing changed.", {{"httpPort", "8080"}}},
      {"snmp.html", "RO=lab-ro&RW=&loc=Rack+5", "SNMP changes committed and applied.",
       {{"snmpROCommunity", "lab-ro"}, {"location", "\"Rack 5\""}, {"snmpEnabled", "1"}}},
      {"snmp.html", "RO=two+words", "Bad characters in value: 'two words'. Nothing changed.",
       {{"snmpROCommunity", "lab-ro"}}},
      // The page never shows a community: left empty it stays, "remove" empties it.
      {"snmp.html", "RO=&RW=&trapCom=&loc=Rack+6", "SNMP changes committed and applied.",
       {{"snmpROCommunity", "lab-ro"}, {"location", "\"Rack 6\""}, {"snmpEnabled", "1"}}},
      {"snmp.html", "RO=&RO-clear=1&RW=", "SNMP changes committed and applied.",
       {{"snmpROCommunity", ""}, {"snmpEnabled", "0"}}},
      {"snmp.html", "RO=lab-ro&loc=Rack+5", "SNMP changes committed and applied.",
       {{"snmpROCommunity", "lab-ro"}, {"snmpEnabled", "1"}}},
      {"x.html", "formHandler=cfg&cfgMin=60&cfgMax=3600&cfgMult=60&idleTimeout=2&cfgAfter=Saved.", "Saved.",
       {{"idleTimeout", "120"}}},
      {"x.html", "formHandler=cfg&cfgMin=60&cfgMax=3600&cfgMult=60&idleTimeout=100",
       "Value is out of range (1..60). Try again.", {{"idleTimeout", "120"}}},
      {"x.html", "formHandler=cfg&sourceAccept-Tn=10.0.0.0%2F8%3B+reboot", "Bad characters in value. Try again.",
       {{"sourceAccept", "(none)"}}},
      {"x.html", "formHandler=cfg&cfgMax=3&cfgRestart=1", "Nothing was changed.", {}},
  };
  // The cfg rows show the multiplier at work: 2 with cfgMult=60 is saved as 120. The limits 60 and
  // 3600 count in saved units, and the message divides them back to 1..60, the units the user
  // typed, so 100 is refused.
  for (const row_t& r : rows) {
    // The parentheses matter: page is a C string, and adding " " to it directly would be a sum of
    // two pointers, which does not compile.
    SCOPED_TRACE(r.page + (" " + r.body));
    const std::string answer = admin.postWithToken(r.page, r.body);
    EXPECT_EQ(message(answer), r.wantMessage) << answer;
    for (const auto& [key, value] : r.wantSaved) EXPECT_EQ(saved(key), value) << key;
  }
  // What the unit generated from it.
  const std::string shell = testsupport::readFile(unit->root() + "/var/cur-config.sh");
  // The generated files are read once, after the last row, so they show what the accepted posts
  // left: the host name of the first row, the second address of the dns list on a nameserver line
  // of its own, and the community set again by the last SNMP row.
  EXPECT_NE(shell.find("CFG_hostname='lab-host-7'"), std::string::npos) << shell;
  const std::string resolv = testsupport::readFile(unit->root() + "/var/config/resolv.conf");
  EXPECT_NE(resolv.find("nameserver 10.77.0.3"), std::string::npos) << resolv;
  const std::string snmp = testsupport::readFile(unit->root() + "/var/snmp-settings.conf");
  EXPECT_NE(snmp.find("rocommunity lab-ro"), std::string::npos) << snmp;
  // The agent is restarted a few seconds after the answer.
  EXPECT_TRUE(testsupport::waitFor(
      [] { return testsupport::readFile(unit->root() + "/var/log/machine-actions").find("rc.snmp") != std::string::npos; }, 20));

  // An unknown type letter or a key outside the ports: the debug page, nothing kept.
  std::string answer = admin.postWithToken("x.html", "formHandler=cfg&hostname-Q=x");
  EXPECT_NE(answer.find("Unknown field type in the form."), std::string::npos) << answer;
  answer = admin.postWithToken("ports.html", "passwd=1234");
  EXPECT_NE(answer.find("Undefined cfg variable."), std::string::npos) << answer;
  // This passes whether the key is missing, which reads as "(none)", or holds something else; what
  // matters is that the posted digits did not arrive.
  EXPECT_EQ(saved("passwd").find("1234"), std::string::npos);
}

TEST_F(Forms, UsersAddUpdateDelete) {
  // An index of -1 asks for a new user. The blanks around the name are removed, and the class 7,
  // which is neither of the two used here, is saved as 0. With two users present, the new one gets
  // index 2.
  std::string answer = admin.postWithToken("users.html", "name=+carl+&pass1=pw1&pass2=pw1&clss=7&acl=&idx=-1");
  EXPECT_EQ(message(answer), "User `carl' added successfully.");
  EXPECT_EQ(saved("numusers"), "3");
  EXPECT_EQ(saved("user_2_name"), "carl");
  EXPECT_EQ(saved("user_2_class"), "0");
  // The password file's hash is the password's.
  const std::string passwd = testsupport::readFile(unit->root() + "/var/passwd");
  std::smatch m;
  // Group 1 is the whole hash and group 2 the salt inside it. The newline in front of the name
  // ties the match to the start of a line, so a name that merely ends in "carl" does not count.
  ASSERT_TRUE(std::regex_search(passwd, m, std::regex("\ncarl:(\\$1\\$([^$]+)\\$[^:]+):"))) << passwd;
  std::string hashed;
  // The same password gives another hash with another salt, so the salt found in the file is
  // handed to openssl. Equal results prove that the unit hashed "pw1" itself, without its
  // surrounding form text. The newline compared below is the one openssl prints.
  ASSERT_EQ(testsupport::run({"/usr/bin/openssl", "passwd", "-1", "-salt", m[2].str(), "pw1"}, &hashed), 0);
  EXPECT_EQ(hashed, m[1].str() + "\n");

  struct refusal_t {
    std::string body;
    const char* want;
  } refusals[] = {
      {"name=ev%3Ail&pass1=a&pass2=a&idx=-1", "User names cannot hold \":\" or control characters, nor be longer than 31 characters."},
      {"name=ev%0Ail&pass1=a&pass2=a&idx=-1", "User names cannot hold \":\" or control characters, nor be longer than 31 characters."},
      {"name=dan&pass1=a&pass2=b&idx=-1", "The two passwords provided do not match (did nothing)."},
      {"name=+&pass1=a&pass2=a&idx=-1", "No user name given."},
      {"name=olive&pass1=&pass2=&idx=2", "A user by that name already exists. Delete other user first."},
  };
  // The last refusal is an update and not an addition: index 2 is carl, and giving him the name
  // olive would make two users of one name. A name of blanks counts as no name, since it is empty
  // once trimmed.
  for (const refusal_t& r : refusals) EXPECT_EQ(message(admin.postWithToken("users.html", r.body)), r.want) << r.body;
  EXPECT_EQ(saved("numusers"), "3");

  // Deleting a user ends that user's sessions and takes its preferences along.
  browser_t carl;
  // carl logs in before he is deleted, so that there is a live session for the deletion to end.
  ASSERT_FALSE(carl.login("carl", "pw1").empty());
  ASSERT_FALSE(carl.key.empty());
  EXPECT_EQ(message(carl.postWithToken("prefs.html", "formHandler=prefs&p=p&s=s")), "User preferences updated.");
  // The letters of the two fields are joined into one saved value, "p" and "s" giving "ps". A
  // later user at index 2 would inherit the key if the deletion left it behind.
  EXPECT_EQ(saved("user_2_prefs"), "ps");
  EXPECT_EQ(message(admin.postWithToken("users.html", "deluser=1&idx=2")), "User `carl' deleted successfully.");
  EXPECT_EQ(saved("numusers"), "2");
  EXPECT_EQ(saved("user_2_prefs"), "(none)");
  // This request still carries the key of carl's old session, and the answer must be that it has
  // ended.
  const std::string after = carl.get("status.html");
  EXPECT_NE(after.find("Your session has ended."), std::string::npos) << after;
  EXPECT_EQ(testsupport::readFile(unit->root() + "/var/passwd").find("\ncarl:"), std::string::npos);

  // The lists hold 32 users.
  for (int n = 2; n < 32; n++) ASSERT_EQ(unit->ctl({"config", "user_" + std::to_string(n) + "_name", "u" + std::to_string(n)}), 0);
  // olive and vera hold the indexes 0 and 1, and the loop filled 2 to 31. The count is set
  // separately, after the names, and brings the list to its limit of 32.
  ASSERT_EQ(unit->ctl({"config", "numusers", "32"}), 0);
  EXPECT_EQ(message(admin.postWithToken("users.html", "name=one-more&pass1=a&pass2=a&idx=-1")),
            "The unit holds at most 32 users. Delete one first.");
  EXPECT_EQ(saved("numusers"), "32");
  // Index 32 would be the place of a 33rd user, so nothing may have been written there even though
  // the count stayed right.
  EXPECT_EQ(saved("user_32_name"), "(none)");
}

TEST_F(Forms, ActionsPowerAndCommandURL) {
  std::string status;
  // Asks the unit anew at each call and leaves the full text in status, which the failure messages
  // print. If no power state is found the result is empty, which equals neither "on" nor "off", so
  // the waits go on.
  auto power = [&] {
    unit->ctl({"status"}, &status);
    std::smatch m;
    return std::regex_search(status, m, std::regex("power (\\w+)")) ? m[1].str() : "";
  };
  // The first row expects the power to be on already, so the test may not start before it is.
  ASSERT_TRUE(testsupport::waitFor([&] { return power() == "on"; }, 30)) << status;
  // The rows form a chain in which each starts from the power state the one before left. That is
  // how the second "off" comes to be refused as already done, and the reset as useless. Moving a
  // row changes the answers of those after it.
  struct row_t {
    const char* command;
    const char* want;
    const char* powerAfter;
  } rows[] = {
      {"on", "The power is already ON. Doing nothing.", "on"},
      {"off", "Power turned off.", "off"},
      {"off", "The power is already OFF. Doing nothing.", "off"},
      {"reset", "The power is currently OFF, so a reset won't help. Doing nothing.", "off"},
      {"on", "Power turned on.", "on"},
  };
  // The unit's own view of the power (what the command reads) follows the board's.
  auto settled = [&](const std::string& want) {
    return testsupport::waitFor([&] {
      const std::string page = admin.get("status.html");
      // Both views have to agree before the next command is sent. If the page still showed ON
      // after a power-off, the next "off" could be answered from the old state and not as already
      // OFF.
      return power() == want && page.find(std::string("id=\"power\">") + (want == "on" ? "ON" : "OFF")) != std::string::npos;
    }, 30);
  };
  for (const row_t& r : rows) {
    SCOPED_TRACE(r.command);
    EXPECT_EQ(message(admin.postWithToken("frameset.html", std::string("powercmd=") + r.command)), r.want);
    EXPECT_TRUE(settled(r.powerAfter)) << status;
  }
  EXPECT_NE(admin.postWithToken("frameset.html", "powercmd=sideways").find("Bad power command."), std::string::npos);

  // The command URL: the lock marker, and commands over the server's channel.
  std::string answer = admin.get("command?lock=1");
  // The lock is a marker file: lock=1 makes it and lock=0 takes it away. Both are checked on disk
  // and not by the answer alone.
  EXPECT_NE(answer.find("Disable remote connections: 1\n\n\nSUCCESS\n"), std::string::npos) << answer;
  EXPECT_TRUE(std::filesystem::exists(unit->root() + "/var/remote-lockout"));
  answer = admin.get("command?lock=0");
  EXPECT_FALSE(std::filesystem::exists(unit->root() + "/var/remote-lockout"));
  answer = admin.get("command?redraw=1&resync=1");
  // The answer names resync before redraw although the URL has them the other way round, so the
  // order is not taken from the query.
  EXPECT_NE(answer.find("Immediate command: resync\nImmediate command: redraw\n\n\nExecuting...\n\n\nSUCCESS\n"),
            std::string::npos)
      << answer;
  answer = admin.get("command?popup=ab");
  // "ab" asks for two things in one popup, which is a syntax failure.
  EXPECT_NE(answer.find("FAILURE Syntax: can only popup one thing"), std::string::npos) << answer;
  answer = admin.get("command?nothing=1");
  EXPECT_NE(answer.find("FAILURE Unknown command, or none found: nothing=1"), std::string::npos) << answer;

  // Actions: a restart is recorded after the answer; an unknown action fails.
  answer = admin.postWithToken("x.html", "formHandler=action&msg=Restarting.&action=reboot");
  // The form's msg field supplies the text of the answer; the clrlog action below sends none and
  // gets "Done.".
  EXPECT_EQ(message(answer), "Restarting.");
  EXPECT_TRUE(testsupport::waitFor(
      [] { return testsupport::readFile(unit->root() + "/var/log/machine-actions").find("reboot nph-panel\n") != std::string::npos; }, 10));
  EXPECT_EQ(message(admin.postWithToken("x.html", "formHandler=action&action=clrlog")), "Done.");
  EXPECT_TRUE(testsupport::waitFor(
      [] {
        return testsupport::readFile(unit->root() + "/var/log/machine-actions").find("truncate-log -c") != std::string::npos;
      },
      10));
  answer = admin.postWithToken("x.html", "formHandler=action&action=explode");
  EXPECT_NE(answer.find("Unknown action."), std::string::npos);

  // Factory defaults do the work: the saved configuration is the defaults'.
  ASSERT_EQ(unit->ctl({"config", "hostname", "not-default"}), 0);
  EXPECT_EQ(message(admin.postWithToken("x.html", "formHandler=action&action=resetFactory")), "Done.");
  // The host name was changed just before, so finding the default again shows a real reset. The
  // count of 0 shows that the local users went with the other settings.
  EXPECT_EQ(saved("hostname"), "kvm-unit");
  EXPECT_EQ(saved("numusers"), "0");
}

// A FreeRADIUS server in the unit's own network, where the unit finds it at
// 127.0.0.1, and the unit's RADIUS settings pointing at it; the unit is back
// on its own password list when it goes.
struct unitRadius_t {
  std::unique_ptr<testsupport::FreeRadius> server;
  // Empty once the server runs and the unit is pointed at it. A constructor cannot return a
  // result, so a test checks this first; server may be null when it is not empty.
  std::string error;
  unitRadius_t() {
    const std::string inside = testsupport::readFile(unit->root() + "/run/sandbox.pid");
    const int netns = open(("/proc/" + std::to_string(std::atoi(inside.c_str())) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (netns < 0) {
      error = "no network namespace for the unit's process " + inside;
      return;
    }
    server = std::make_unique<testsupport::FreeRadius>(netns);
    // The descriptor is needed only while the server object is being made, so it is closed before
    // the error is looked at and is not leaked on the early return.
    close(netns);
    error = server->error;
    if (!error.empty()) return;
    // The port is taken from the running server. The map is walked in the order of its keys and
    // not as written, and a failure does not stop the loop, so error names the last key that could
    // not be set.
    for (const auto& [k, v] : std::map<std::string, std::string>{{"radiusServer1", "127.0.0.1"},
                                                                 {"radiusPort1", std::to_string(server->port)},
                                                                 {"radiusSecret1", testsupport::FreeRadius::SECRET},
                                                                 {"radiusRetries", "1"},
                                                                 {"radiusTimeout", "3"},
                                                                 {"radiusEnable", "1"}})
      if (unit->ctl({"config", k, v}) != 0) error = "could not set " + k;
  }
  // Runs at the end of a test even when a fatal check left it early, so that later tests log in
  // with local passwords again. The other RADIUS settings stay, without effect while the switch is
  // off.
  ~unitRadius_t() { unit->ctl({"config", "radiusEnable", "0"}); }
};

TEST_F(Forms, RadiusLogin) {
  // Has to live as long as the test: its end turns RADIUS off in the unit and stops the server
  // whose requests are read further down.
  const unitRadius_t radius;
  ASSERT_EQ(radius.error, "");
  // The configured address differs from the one eth0 has (10.77.0.1).
  ASSERT_EQ(unit->ctl({"config", "ip", "10.77.0.99"}), 0);
  // Puts the address back however the test ends, including through a failed ASSERT. It is declared
  // after radius and so is destroyed before it.
  struct ipBack_t {
    ~ipBack_t() { unit->ctl({"config", "ip", "10.77.0.1"}); }
  } ipBack;

  // The name typed and the name of the session can differ. "boss" is let in as admin, and
  // "olive.local" becomes the local user olive. shown is looked for on the frameset when
  // signedInAs is set and is otherwise the exact notice on the login page.
  struct row_t {
    const char* user;
    const char* password;
    const char* signedInAs;  // null: the login page again
    const char* shown;       // on the frameset, or the login page's message
  } rows[] = {
      {"alice", "wonderland", "alice", "Signed in as"},
      {"boss", "topsecret", "admin", "(administrator)"},
      {"alice", "wrong", nullptr, "Welcome, alice"},
      {"nobody", "x", nullptr, "RADIUS username/password rejected."},
      // A local user is reached only by its ".local" name: no fall-back.
      {"olive", "olivepw", nullptr, "RADIUS username/password rejected."},
      {"olive.local", "olivepw", "olive", "Signed in as"},
  };
  for (const row_t& r : rows) {
    SCOPED_TRACE(std::string(r.user) + " / " + r.password);
    browser_t b;
    const std::string answer = b.login(r.user, r.password);
    if (r.signedInAs) {
      ASSERT_FALSE(b.key.empty()) << answer;
      const std::string frameset = b.get("frameset.html");
      EXPECT_NE(frameset.find("<b id=\"user\">" + std::string(r.signedInAs) + "</b>"), std::string::npos) << frameset;
      EXPECT_NE(frameset.find(r.shown), std::string::npos);
      // An ordinary RADIUS user must not be marked as administrator, so the mark that boss needs
      // has to be missing here.
      if (std::string(r.signedInAs) != "admin") {
        EXPECT_EQ(frameset.find("(administrator)"), std::string::npos);
      }
    } else {
      EXPECT_TRUE(b.key.empty());
      EXPECT_NE(answer.find("<p class=\"notice\" id=\"message\">" + std::string(r.shown) + "</p>"), std::string::npos) << answer;
    }
  }

  // Every request named the unit by eth0's address, not by the configured one.
  const std::vector<testsupport::RadiusRequest> asked = radius.server->requests();
  // Without this check the loop below would also pass if the server had been asked nothing.
  EXPECT_FALSE(asked.empty()) << radius.server->log();
  for (const testsupport::RadiusRequest& r : asked)
    EXPECT_EQ(r["NAS-IP-Address"], "10.77.0.1") << r["User-Name"] << ": configured ip is 10.77.0.99";

  // A challenge: the login page asks again and carries the server's State.
  browser_t c;
  std::string answer = c.login("chal", "anything");
  // A challenge is neither a login nor a plain refusal: there is no session yet, but the page has
  // a field for the reply. The State is carried in hex, two digits a byte, so that even its zero
  // byte gets through the form.
  EXPECT_TRUE(c.key.empty());
  EXPECT_NE(answer.find("Enter the"), std::string::npos) << answer;
  EXPECT_NE(answer.find("<input type=hidden name=login_state value=\"00ff4142\">"), std::string::npos) << answer;
  answer = c.post("frameset.html", "login_username=chal&login_password=4321&login_state=00ff4142");
  // This text in the cookie is taken as the sign of a new session.
  EXPECT_NE(header(answer, "Set-Cookie").find("Randomly generated"), std::string::npos) << answer;
  // The same reply with the last digit of the State changed, 43 for 42, gets no session. The
  // server's State must therefore come back to it exactly as sent.
  answer = c.post("frameset.html", "login_username=chal&login_password=4321&login_state=00ff4143");
  EXPECT_EQ(header(answer, "Set-Cookie").find("Randomly generated"), std::string::npos) << answer;
}

TEST_F(Forms, InABrowser) {
  // The folder for the script's pictures has to exist before the script is started.
  const std::string shots = std::string(UNIT_TEST_OUTPUT) + "/web";
  std::filesystem::create_directories(shots);
  std::string out;
  // The script does the clicking, and the test then checks the unit. Its output is kept so that a
  // failed run prints what the script had to say.
  const int rc = testsupport::run(
      {"/usr/bin/python3", std::string(WEB_SOURCE_DIR) + "/tests/forms_browser.py", unit->web(), "admin", "s3cret", shots}, &out);
  EXPECT_EQ(rc, 0) << out;
  // Each change where it landed.
  EXPECT_EQ(saved("hostname"), "browser-host");
  // The expected values here are the ones the script types, so the two have to be changed
  // together. The gateway is compared as the number for 10.77.0.2.
  EXPECT_EQ(saved("gateway"), std::to_string(0x0A4D0002u));
  EXPECT_EQ(saved("dns"), "10.77.0.2");
  EXPECT_EQ(saved("vncPort"), "5901");
  // The user the script worked with must be gone from the password file by the end.
  EXPECT_EQ(testsupport::readFile(unit->root() + "/var/passwd").find("webuser"), std::string::npos);
  EXPECT_NE(testsupport::readFile(unit->root() + "/var/cur-config.sh").find("CFG_hostname='browser-host'"), std::string::npos);
  std::string status;
  unit->ctl({"status"}, &status);
  // The script leaves the host powered off, which is why it is switched on again below. Other
  // tests here, such as the refused posts, expect it to be on.
  EXPECT_NE(status.find("power off"), std::string::npos) << status;
  // The viewer port goes back; the host on again.
  ASSERT_EQ(unit->ctl({"config", "vncPort", "5900"}), 0);
  // Uses the control program and not the web form, so that the clean-up does not depend on what is
  // under test.
  ASSERT_EQ(unit->ctl({"power", "on"}), 0);
}

// Runs one of the browser scripts against the unit; its failed checks.
std::string browserScript(const std::string& script, std::vector<std::string> args) {
  const std::string shots = std::string(UNIT_TEST_OUTPUT) + "/web";
  std::filesystem::create_directories(shots);
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(WEB_SOURCE_DIR) + "/tests/" + script, unit->web(), shots};
  // The scripts run this way expect the unit's web address, the picture folder and then their own
  // arguments. forms_browser.py takes the folder last, so it cannot be started through this
  // helper.
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  const int rc = testsupport::run(argv, &out);
  // Empty means success. Callers compare the result with "", so that a failed check prints the
  // exit code and the script's output by itself.
  return rc == 0 ? "" : "exit " + std::to_string(rc) + ": " + out;
}

TEST_F(Forms, RadiusLoginInABrowser) {
  const unitRadius_t radius;
  ASSERT_EQ(radius.error, "");
  EXPECT_EQ(browserScript("radius_browser.py", {}), "");

  // What the server was asked: the ".local" name never reached it, and the
  // answer to the challenge carried the State the server had sent.
  bool answeredWithState = false;
  // Looks at the requests from the server's side, where the page cannot hide a mistake. A name
  // ending in ".local" would show here if the unit had passed it on.
  for (const testsupport::RadiusRequest& r : radius.server->requests()) {
    EXPECT_NE(r["User-Name"], "olive.local");
    // The request shows the State with a leading "0x"; the digits are those of the login page's
    // hidden field, 00ff4142.
    if (r["User-Name"] == "chal" && r["State"] == "0x00ff4142") answeredWithState = true;
  }
  EXPECT_TRUE(answeredWithState) << radius.server->log();
}

// Each settings form edited in a browser as a person does: one field
// changed, every other setting kept, the secrets the pages never show too.
TEST_F(Forms, EditingOneSettingKeepsEveryOther) {
  // The secrets get real values first. A page that leaves them blank might post the blank back,
  // and that loss is visible only if there was something to lose.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"snmpROCommunity", "lab-ro"}, {"snmpRWCommunity", "lab-rw"}, {"snmpTrapCommunity", "lab-trap"},
           {"snmpEnabled", "1"}, {"location", "Rack 5"}, {"dyndnsUsername", "acct"}, {"dyndnsPasswd", "dynpw"},
           {"httpPort", "0"}, {"snmpPort", "0"}, {"user_1_acl", "10.0.0.0/8"}})
    ASSERT_EQ(unit->ctl({"config", key, value}), 0) << key;
  // The script also gets the unit's root folder. The three checks after it are made from this
  // side, on the saved configuration.
  EXPECT_EQ(browserScript("settings_browser.py", {"admin", "s3cret", unit->root()}), "");
  EXPECT_EQ(saved("snmpEnabled"), "1");
  EXPECT_EQ(saved("snmpRWCommunity"), "lab-rw");
  // user_1 is vera, whose class the setup made 1. Changing another of her settings must not turn
  // her into an ordinary user.
  EXPECT_EQ(saved("user_1_class"), "1");
}

// The power unit on the unit's serial line, in a known state, configured.
void attachPowerUnit() {
  // The unit keeps its state between tests, so a fault left by an earlier one is cleared here and
  // not assumed away. A failed ASSERT leaves this function but not the test that called it.
  for (const std::vector<std::string>& c : {std::vector<std::string>{"pwrunit", "attach"},
                                            {"pwrunit", "fault", "none"},
                                            {"pwrunit", "current", "27"},
                                            {"config", "pwrDevice", "1"},
                                            {"config", "pwrAnyone", "0"}})
    ASSERT_EQ(unit->ctl(c), 0) << c[1];
  // Outlet 2 starts off and the others on, so a page that shows one state for all, or that counts
  // outlets from the wrong end, does not match.
  for (int i = 1; i <= 8; i++) {
    ASSERT_EQ(unit->ctl({"pwrunit", "outlet", std::to_string(i), i == 2 ? "off" : "on"}), 0);
    ASSERT_EQ(unit->ctl({"pwrunit", "trouble", std::to_string(i), "off"}), 0);
  }
}

// Asks the power unit itself and not the web page. The result of the call is not looked at: if the
// call fails, the text a caller searches for is not there, and its own check reports it.
std::string powerUnitStatus() {
  std::string status;
  unit->ctl({"pwrunit", "status"}, &status);
  return status;
}

TEST_F(Forms, ClockAndPowerUnitInABrowser) {
  attachPowerUnit();
  const time_t when = 1900000000;  // 2030-03-17 17:46:40 UTC
  // The script gets the same time as the test, in seconds, so both sides compare with one value.
  // The unit's message log is printed if it fails.
  EXPECT_EQ(browserScript("pages_browser.py", {"admin", "s3cret", std::to_string(when)}), "")
      << testsupport::readFile(unit->root() + "/var/log/messages");

  // The clock chip holds the new local time (and has ticked on since), and
  // the system clock's setting is recorded, once: the refused value set nothing.
  std::string rtc;
  ASSERT_EQ(unit->ctl({"rtc", "status"}, &rtc), 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(rtc, m, std::regex("time (\\d+)-(\\d+)-(\\d+) (\\d+):(\\d+):(\\d+)"))) << rtc;
  struct tm chip {};
  // struct tm counts years from 1900 and months from 0, so 2030 becomes 130 and March becomes 2.
  chip.tm_year = std::stoi(m[1]) - 1900;
  chip.tm_mon = std::stoi(m[2]) - 1;
  chip.tm_mday = std::stoi(m[3]);
  chip.tm_hour = std::stoi(m[4]);
  chip.tm_min = std::stoi(m[5]);
  chip.tm_sec = std::stoi(m[6]);
  struct tm local {};
  localtime_r(&when, &local);
  // Both are local wall-clock readings. Treating both as UTC shifts them equally, so the zone
  // drops out and the difference is the time the chip has run since it was set.
  const time_t ticked = timegm(&chip) - timegm(&local);
  // A negative value means that the chip holds an earlier time than was set. The upper limit
  // leaves room for a slow script but still catches a clock that is a full hour ahead from a wrong
  // zone.
  EXPECT_TRUE(ticked >= 0 && ticked < 3600) << rtc;
  const std::string actions = testsupport::readFile(unit->root() + "/var/log/machine-actions");
  EXPECT_NE(actions.find("clock " + std::to_string(when) + "\n"), std::string::npos) << actions;
  // 12 is the refused value. Had the form acted on it, the record would hold a line of its own for
  // it.
  EXPECT_EQ(actions.find("clock 12\n"), std::string::npos) << actions;

  // The outlets the browser switched, as the power unit itself has them; the
  // cycled one comes back on by the unit's own timer.
  const std::string status = powerUnitStatus();
  EXPECT_NE(status.find("outlet 3 off\n"), std::string::npos) << status;
  EXPECT_NE(status.find("OF 01 03\n"), std::string::npos) << status;
  // The search text spans two lines, so the timer line has to follow the off command for outlet 1
  // directly. Two separate searches would accept them in any order.
  EXPECT_NE(status.find("OF 01 01\ntf 01 01 ON 00:00:15\n"), std::string::npos) << status;
  // The browser run may end before the timer has, so the outlet is asked for until it is on again.
  EXPECT_TRUE(testsupport::waitFor([] { return powerUnitStatus().find("outlet 1 on\n") != std::string::npos; }, 60))
      << powerUnitStatus();
}

TEST_F(Forms, ClockFormRefusals) {
  // The whole record is compared after the refusals, so one clock command from any of them would
  // show.
  const std::string before = testsupport::readFile(unit->root() + "/var/log/machine-actions");
  // The numbers sit just outside the limits: 946684799 is the last second of 1999 and 4102444800
  // the first of 2100, both in UTC. "1e9" is refused although it could be read as a number. In the
  // last row a good utcTime does not help, because local selects the other field.
  struct row_t {
    std::string body;
    std::string want;
  } rows[] = {
      {"utcTime=", "Bad time: ''. Give the seconds since 1970 of a date from 2000 to 2099. Nothing changed."},
      {"utcTime=abc", "Bad time: 'abc'. Give the seconds since 1970 of a date from 2000 to 2099. Nothing changed."},
      {"utcTime=-5", "Bad time: '-5'. Give the seconds since 1970 of a date from 2000 to 2099. Nothing changed."},
      {"utcTime=946684799", "Bad time: '946684799'. Give the seconds since 1970 of a date from 2000 to 2099. Nothing changed."},
      {"utcTime=4102444800", "Bad time: '4102444800'. Give the seconds since 1970 of a date from 2000 to 2099. Nothing changed."},
      {"local=1&utcTime=1900000000&localTime=1e9",
       "Bad time: '1e9'. Give the seconds since 1970 of a date from 2000 to 2099. Nothing changed."},
  };
  for (const row_t& r : rows) EXPECT_EQ(message(admin.postWithToken("date.html", r.body)), r.want) << r.body;
  EXPECT_EQ(testsupport::readFile(unit->root() + "/var/log/machine-actions"), before);

  // The field "local" picks the local time's field.
  EXPECT_EQ(message(admin.postWithToken("date.html", "local=1&utcTime=1&localTime=1900000100")), "Time and date changed.");
  // The unused field held 1, far too early to be accepted, and did not matter. The time on record
  // is that of localTime.
  EXPECT_NE(testsupport::readFile(unit->root() + "/var/log/machine-actions").find("clock 1900000100\n"), std::string::npos);
}

TEST_F(Forms, PowerUnitPage) {
  attachPowerUnit();
  browser_t olive, vera;
  ASSERT_FALSE(olive.login("olive", "olivepw").empty());
  ASSERT_FALSE(vera.login("vera", "verapw").empty());
  const std::string warning = "<p><em>ERROR: Unable to communicate with power control device.</em>";
  const std::string permission = "You don't have permission to do that. Login as admin and try again.";
  // Boils the page down to text such as "1ON 2OFF ", so one comparison covers the number, state
  // and order of the outlets. The state must be on the line right after the row's opening tag,
  // which keeps a match from running on into another row.
  auto outletRows = [](const std::string& page) {
    const std::regex row("<tr class=\"outlet\" id=\"outlet-(\\d)\">[^\\n]*\n<td class=\"state\">(ON|OFF)</td>");
    std::string rows;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator(); ++it)
      rows += (*it)[1].str() + (*it)[2].str() + " ";
    return rows;
  };
  // The command names the outlet after "p" and the action after "c": p4c0 turns outlet 4 off, p4c1
  // turns it on and p6c2 turns outlet 6 off for a while. "%3A" is the colon between the action's
  // name and the command.
  auto switchOutlet = [](const browser_t& who, const std::string& command) {
    return message(who.postWithToken("pwrctrl.html", "formHandler=uaction&action=pwrctrl%3A" + command));
  };

  // Who may switch: administrators, and users too when the unit allows it.
  std::string page = admin.get("pwrctrl.html");
  EXPECT_EQ(outletRows(page), "1ON 2OFF 3ON 4ON 5ON 6ON 7ON 8ON ") << page;
  EXPECT_EQ(page.find(warning), std::string::npos);
  // anyone is the setting that lets ordinary users switch, set before each post. The rows build on
  // one another: outlet 4 is turned off by the first, so olive's refused attempt to turn it on
  // must find it still off, and vera's refused attempt to turn it off must find it on.
  struct rights_t {
    const char* what;
    const browser_t* who;
    const char* anyone;
    const char* command;
    std::string want;
    const char* outletAfter;
  } rights[] = {
      {"administrator", &admin, "0", "p4c0", "Done.", "outlet 4 off\n"},
      {"administrator, off for a while", &admin, "0", "p6c2", "Done.", "outlet 6 off timer\n"},
      {"user", &olive, "0", "p4c1", permission, "outlet 4 off\n"},
      {"user, the unit allowing it", &olive, "1", "p4c1", "Done.", "outlet 4 on\n"},
      {"view-only, the unit allowing it", &vera, "1", "p4c0", permission, "outlet 4 on\n"},
      {"administrator, outlet out of range", &admin, "0", "p9c1", "FAILED: Unable to control power unit.", "outlet 4 on\n"},
  };
  for (const rights_t& r : rights) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(unit->ctl({"config", "pwrAnyone", r.anyone}), 0);
    EXPECT_EQ(switchOutlet(*r.who, r.command), r.want);
    // Asked of the power unit and not the page, so that a "Done." without any switching would be
    // caught.
    EXPECT_NE(powerUnitStatus().find(r.outletAfter), std::string::npos) << powerUnitStatus();
  }
  // After the rows only outlet 6 still differs from the starting state. The list below therefore
  // equals the first one again once the timer of that outlet has run.
  ASSERT_EQ(unit->ctl({"config", "pwrAnyone", "0"}), 0);
  // The page follows the unit, also when its own timer switches an outlet back on.
  EXPECT_TRUE(testsupport::waitFor([&] { return outletRows(page = admin.get("pwrctrl.html")) == "1ON 2OFF 3ON 4ON 5ON 6ON 7ON 8ON "; }, 60))
      << page;

  // A unit that cannot be reached: the warning and no outlets, and switching fails.
  struct trouble_t {
    const char* what;
    // The steps add up from row to row. "silent" attaches the unit again, since the row before
    // detached it, and the last row clears the fault, so that the wrong device type alone is to
    // blame.
    std::vector<std::vector<std::string>> ctl;
  } troubles[] = {
      {"detached", {{"pwrunit", "detach"}}},
      {"silent", {{"pwrunit", "attach"}, {"pwrunit", "fault", "silent"}}},
      {"another kind of unit", {{"pwrunit", "fault", "none"}, {"config", "pwrDevice", "2"}}},
  };
  for (const trouble_t& t : troubles) {
    SCOPED_TRACE(t.what);
    for (const auto& c : t.ctl) ASSERT_EQ(unit->ctl(c), 0) << c[1];
    page = admin.get("pwrctrl.html");
    EXPECT_NE(page.find("<div id=\"warning\">" + warning + "</div>"), std::string::npos) << page;
    EXPECT_NE(page.find("data-count=\"0\""), std::string::npos) << page;
    EXPECT_EQ(outletRows(page), "");
    // A page that lists no outlets does not stop a post that names one, so the command is sent
    // anyway and has to fail.
    EXPECT_EQ(switchOutlet(admin, "p1c0"), "FAILED: Unable to control power unit.");
  }
  // Outlet 1 was on before, and three commands tried to turn it off. None may have reached the
  // power unit behind a failure message.
  EXPECT_NE(powerUnitStatus().find("outlet 1 on\n"), std::string::npos) << powerUnitStatus();

  // None configured: the page says so and the menu leaves it out.
  ASSERT_EQ(unit->ctl({"config", "pwrDevice", "0"}), 0);
  page = admin.get("pwrctrl.html");
  EXPECT_NE(page.find("No power unit is attached to this unit."), std::string::npos) << page;
  EXPECT_EQ(page.find("ERROR"), std::string::npos);
  // With no unit configured the menu has no link to the page. Setting the device back to 1 must
  // bring the link back, which shows that the setting decides and the text searched for is right.
  EXPECT_EQ(admin.get("frameset.html").find("pwrctrl.html"), std::string::npos);
  ASSERT_EQ(unit->ctl({"config", "pwrDevice", "1"}), 0);
  EXPECT_NE(admin.get("frameset.html").find("pwrctrl.html"), std::string::npos);
  // Leaves the unit with no power unit configured or attached; the tests that need one call
  // attachPowerUnit themselves.
  ASSERT_EQ(unit->ctl({"config", "pwrDevice", "0"}), 0);
  ASSERT_EQ(unit->ctl({"pwrunit", "detach"}), 0);
}

// The generic settings form after its fields: each after-code, the restarts
// (only the first asked of network, remote-console server, IPMI), the
// gateway and power-unit line checks, create-only fields and numbers in
// other bases. What ran is read from the commands' records in the unit.
TEST_F(Forms, CfgFormAfterCodesAndRestarts) {
  const std::string actions = unit->root() + "/var/log/machine-actions";
  // Stand-ins for the programs the form starts later, recording as the
  // sandbox's own stand-ins do.
  const std::vector<std::string> standIns = {"/bin/rfbs", "/bin/localcon", "/etc/rc.ipmi"};
  for (const std::string& path : standIns) {
    const std::string name = std::filesystem::path(path).filename();
    testsupport::writeFile(unit->root() + path,
                           "#!/bin/sh\necho \"" + name + " $*\" >>\"$UNIT_ROOT/var/log/machine-actions\"\n");
    // The form can start the file only if it is executable.
    std::filesystem::permissions(unit->root() + path, std::filesystem::perms(0755));
  }
  const auto actionLines = [&] {
    std::vector<std::string> lines;
    std::istringstream text(testsupport::readFile(actions));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  };
  // Restarts of the unit are counted apart from the other commands, because the list made below
  // leaves them out.
  const auto reboots = [&] {
    const std::vector<std::string> lines = actionLines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("reboot "); });
  };
  // first is the number of lines present before the test, so that records of earlier tests are
  // skipped.
  const auto actionsSince = [&](size_t first) {
    const std::vector<std::string> all = actionLines();
    std::vector<std::string> lines;
    for (size_t n = first; n < all.size(); n++) {
      std::string line = all[n];
      while (!line.empty() && line.back() == ' ') line.pop_back();
      // Only what this form starts: other forms' restarts may land meanwhile.
      const std::string program = line.substr(0, line.find(' '));
      const bool fromForm = program == "rc.network" || program == "rfbs" || program == "rc.ipmi" ||
                            program == "localcon" || program == "truncate-log";
      if (fromForm) lines.push_back(line);
    }
    return lines;
  };
  // Read now and not written as a constant, because other tests change the gateway. The refused
  // row has to leave whatever was there.
  const std::string gatewayBefore = saved("gateway");
  const std::string bothRules =
      "Cannot define both accept and reject rules; deleting the reject rule, since everything not accepted will be "
      "rejected anyway. Filter saved.";
  // The rows depend on their order. Numbers are read by their prefix: 0x10 is saved as 16 and 010,
  // being octal, as 8. After-codes 2 and 3 save no fields, so 900 stays although 60 and 61 are
  // posted. "cfgCreated-Tx" is stored once and then kept, so "again" changes nothing. The serial
  // line is set to "9600 8N1" only where cfgCheck=2 comes along with the device.
  struct row_t {
    std::string body;
    std::string wantMessage;
    std::vector<std::pair<std::string, std::string>> wantSaved;  // key, value after the post
    // Empty where nothing may run. The first row asks for three restarts and expects rc.network
    // alone; leaving that one out gives the remote-console server, and leaving both out gives
    // IPMI.
    std::vector<std::string> wantRun;                            // commands run after the answer, in order
    bool reboots;
    std::string inShell;  // what the regenerated shell settings hold, "" for no check
  } rows[] = {
      {"cfgRestartIPMI=1&cfgRestartVNC=1&cfgRestart=1&cfgMax=7200&idleTimeout=0x10&cfgAfter=Saved.", "Saved.",
       {{"idleTimeout", "16"}}, {"rc.network"}, false, ""},
      {"cfgRestartIPMI=1&cfgRestartVNC=1&cfgMax=7200&idleTimeout=010&cfgAfter=Saved.", "Saved.", {{"idleTimeout", "8"}},
       {"rfbs -b"}, false, ""},
      {"cfgRestartIPMI=1&cfgMax=7200&idleTimeout=900&cfgAfter=Saved.", "Saved.", {{"idleTimeout", "900"}},
       {"rc.ipmi"}, false, ""},
      {"cfgAfterCode=3&cfgMax=7200&idleTimeout=60&cfgAfter=Log+cleared.", "Log cleared.", {{"idleTimeout", "900"}},
       {"truncate-log -c"}, false, ""},
      {"cfgAfterCode=2&cfgMax=7200&idleTimeout=61&cfgRestart=1&cfgAfter=Restarting.", "Restarting.",
       {{"idleTimeout", "900"}}, {"rc.network"}, true, ""},
      {"cfgAfterCode=4&hostname-T=cfg-host-4&cfgAfter=Saved.", "Saved.", {{"hostname", "cfg-host-4"}}, {}, false,
       "CFG_hostname='cfg-host-4'"},
      {"cfgAfterCode=6&hostname-T=cfg-host-6&cfgAfter=Restarting.", "Restarting.", {{"hostname", "cfg-host-6"}}, {},
       true, "CFG_hostname='cfg-host-6'"},
      {"cfgAfterCode=9&hostname-T=cfg-host-9&cfgAfter=Saved.", "Saved.", {{"hostname", "cfg-host-9"}}, {}, false, ""},
      {"cfgAfterCode=1&firewallEnable-nn=1&sourceAccept-Tn=0.0.0.0%2F0&sourceReject-Tn=10.1.0.0%2F16&cfgAfter=Filter+"
       "saved.",
       bothRules, {{"firewallEnable", "1"}, {"sourceAccept", "0.0.0.0/0"}, {"sourceReject", ""}}, {}, false, ""},
      {"cfgAfterCode=1&firewallEnable-nn=0&cfgAfter=Filter+off.", "Filter off.", {{"firewallEnable", "0"}}, {}, false,
       ""},
      {"cfgCreated-Tx=made&cfgAfter=Saved.", "Saved.", {{"cfgCreated", "made"}}, {}, false, ""},
      {"cfgCreated-Tx=again&cfgMax=7200&idleTimeout-nx=5&cfgAfter=Saved.", "Nothing was changed.",
       {{"cfgCreated", "made"}, {"idleTimeout", "900"}}, {}, false, ""},
      {"cfgCheck=1&gateway-in=10.99.0.1&cfgAfter=Saved.",
       "DEFAULT Gateway router is not on same subnet as this machine? Please correct either the IP address, the "
       "default gateway or the netmask.",
       {{"gateway", gatewayBefore}}, {}, false, ""},
      {"cfgCheck=1&gateway-in=10.77.0.254&cfgAfter=Saved.", "Saved.", {{"gateway", std::to_string(0x0A4D00FEu)}}, {},
       false, ""},
      {"pwrDevice-nn=1&cfgAfter=Saved.", "Saved.", {{"pwrDevice", "1"}, {"serial0", "(none)"}}, {}, false, ""},
      {"cfgCheck=2&pwrDevice-nn=1&cfgAfter=Saved.", "Saved.", {{"serial0", "\"9600 8N1\""}}, {}, false, ""},
      {"cfgCheck=2&pwrDevice-nn=0&cfgAfter=Saved.", "Saved.", {{"pwrDevice", "0"}, {"serial0", "(none)"}}, {}, false,
       ""},
      {"cfgAfterCode=5&hostname-T=cfg-host-5&cfgAfter=Saved.", "Saved.", {{"hostname", "cfg-host-5"}}, {"localcon"},
       false, "CFG_hostname='cfg-host-5'"},
  };
  // Both counts are taken before the first post. The wanted ones then grow with the rows, so the
  // test always compares the whole run so far and not one row by itself.
  const size_t actionsBefore = actionLines().size();
  auto rebootsWanted = reboots();
  std::vector<std::string> runWanted;
  for (const row_t& r : rows) {
    SCOPED_TRACE(r.body);
    const std::string answer = admin.postWithToken("x.html", "formHandler=cfg&" + r.body);
    EXPECT_EQ(message(answer), r.wantMessage) << answer;
    for (const auto& [key, value] : r.wantSaved) EXPECT_EQ(saved(key), value) << key;
    if (!r.inShell.empty()) {
      EXPECT_NE(testsupport::readFile(unit->root() + "/var/cur-config.sh").find(r.inShell), std::string::npos);
    }
    runWanted.insert(runWanted.end(), r.wantRun.begin(), r.wantRun.end());
    // The wait ends once enough commands are on record, and the comparison after it tells whether
    // they are the right ones, in order and without extras. A row that starts nothing does not
    // wait here.
    EXPECT_TRUE(testsupport::waitFor([&] { return actionsSince(actionsBefore).size() >= runWanted.size(); }, 30));
    EXPECT_EQ(actionsSince(actionsBefore), runWanted);
    if (r.reboots) rebootsWanted++;
    // The wait accepts the wanted number or more, and the next line then asks for exactly that
    // number, so a unit restarted twice is caught.
    EXPECT_TRUE(testsupport::waitFor([&] { return reboots() >= rebootsWanted; }, 20));
    EXPECT_EQ(reboots(), rebootsWanted);
  }
  // The packet filter was written with the accept rule alone, then cleared.
  EXPECT_NE(testsupport::readFile(unit->root() + "/var/iptables.conf").find("firewall features disabled"),
            std::string::npos);
  // A command started late by a row would show here, after every row ran.
  EXPECT_EQ(actionsSince(actionsBefore), runWanted);
  for (const std::string& path : standIns) std::filesystem::remove(unit->root() + path);
}
}  // namespace
