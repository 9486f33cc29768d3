// The SNMP back-end spoken to as the agent speaks to it: walks of the whole
// subtree, gets of the masked and address keys, sets of the configuration,
// the services, the users and the system group, and the agent's line habits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/tf.h"
#include "hw/config.h"
#include "hw/oem.h"
#include "hw/sysfiles.h"
#include "setup.h"
#include "setup_board.h"
#include "testsupport/logcapture.h"
#include "testsupport/wait.h"

namespace {
using setuptest::SetupBoard;
using setuptest::fs::remove;

const std::string kDefaults =
    "ip=167838211\nnetmask=4294967040\ngateway=167838462\nhostname=unit\nvncPort=5900\nhttpPort=80\n"
    "passwd=secret\nipmisPassword=ipmi\ndyndnsPasswd=dyn\nnumusers=1\nuser_0_name=alice\nuser_0_pass=x\n"
    "user_0_class=0\n";

std::string base() { return snmpBaseOID(); }

// What the back-end answers to the whole input.
std::string serve(const std::string& input) {
  // The stream is opened for reading only, so the cast does not lead to a write into the constant
  // string. The input ends where the string does, which is what makes snmpServe return.
  FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  snmpServe(in, out);
  std::fclose(in);
  // The buffer and its size are certain only after the stream is closed, so the text is copied
  // after this line. The memory then belongs to the caller and is freed here.
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// The line feed at the end of an answer does not add an empty entry: "a\nb\n" gives two lines, so
// an answer of three lines counts as 3.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// Splits an identifier into its numbers, leaving out the leading dot. Vectors of numbers compare
// in SNMP order, where .10 follows .9 and a parent precedes its children; as text, .10 would sort
// before .9.
std::vector<long> numbers(const std::string& oid) {
  std::vector<long> out;
  std::istringstream s(oid.substr(1));
  for (std::string part; std::getline(s, part, '.');) out.push_back(std::stol(part));
  return out;
}

// Talks to snmpServe inside this process, without an agent. A set therefore changes the
// configuration that cfgGet reads here, and the saved file can be checked beside it.
class SnmpBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    SETUP_NEED_BOARD(kDefaults);
    ASSERT_EQ(readConfig(), 0);
    ASSERT_EQ(updateCfgSave(), 0);
    // The reboot and restart tests judge this record by its whole content, so one left by an
    // earlier test has to go. The error code takes the case that there is none.
    remove(SetupBoard::instance().path(MACHINE_RECORD), ec_);
  }
  std::string get(const std::string& oid) { return serve("get\n" + oid + "\n"); }
  // The empty line after the value is part of how the agent ends a set request.
  std::string set(const std::string& oid, const std::string& value) { return serve("set\n" + oid + "\n" + value + "\n\n"); }
  std::string mirror() { return setuptest::readFile(SetupBoard::instance().path(VAR_CONFIG_FILE)); }
  std::error_code ec_;
};

TEST_F(SnmpBackend, AWalkOfTheSubtreeIncreasesAndAnswersInThreeLines) {
  // getnext from each answer, as the agent walks; every answer three lines.
  std::string oid = base();
  std::vector<std::string> seen;
  // The limit only guards against a walk that does not end; the subtree has 397 answers, so a good
  // walk meets NONE long before.
  for (int i = 0; i < 2000; ++i) {
    const std::vector<std::string> answer = lines(serve("getnext\n" + oid + "\n"));
    ASSERT_FALSE(answer.empty());
    if (answer[0] == "NONE") break;
    ASSERT_EQ(answer.size(), 3u) << "after " << oid;
    // Strictly greater, so an answer that repeats the identifier asked for fails here instead of
    // circling.
    ASSERT_GT(numbers(answer[0]), numbers(oid)) << "after " << oid;
    oid = answer[0];
    seen.push_back(answer[0] + " " + answer[1] + " " + answer[2]);
  }
  ASSERT_FALSE(seen.empty());
  const std::string b = base();
  EXPECT_EQ(seen.front(), b + ".1.1.1.1.1 integer 0");
  // Finds the answer that follows a given identifier. The blank added to the search text keeps
  // .3.8 from matching .3.87, and the last answer is left out because nothing follows it.
  auto after = [&](const std::string& what) {
    for (size_t i = 0; i + 1 < seen.size(); ++i)
      if (seen[i].rfind(what + " ", 0) == 0) return seen[i + 1];
    return std::string("(not seen)");
  };
  // Row 87 is the last of the configuration table, so the walk must go on with the system group.
  // Only the identifier is compared: the four characters added to the base length are ".2.1".
  EXPECT_EQ(after(b + ".1.1.1.3.87").substr(0, b.size() + 4), b + ".2.1");
  EXPECT_EQ(after(b + ".2.5"), b + ".3.1.1.1.1 integer 0");
  EXPECT_EQ(seen.back(), b + ".5.1.1.7.15 integer 5900");
  // 87 rows x 3, 5 system, 3 user rows x 6, 8 identity, 15 x 7.
  EXPECT_EQ(seen.size(), 87u * 3 + 5 + 3 * 6 + 8 + 15 * 7);
}

TEST_F(SnmpBackend, TheConfigurationColumnMasksSecretsAndShowsAddresses) {
  struct Row {
    int row;
    const char* value;
  } rows[] = {{2, "10.1.2.3"}, {3, "10.1.2.254"}, {11, "*"}, {32, "unit"}, {66, "*"}, {84, "*"}, {23, "5900"}};
  // The type is string for each of these rows, even for the port 5900 in row 23. The addresses are
  // turned from their stored number into dotted form, and the secrets show as a single star.
  for (const Row& r : rows) {
    const std::string oid = base() + ".1.1.1.3." + std::to_string(r.row);
    EXPECT_EQ(get(oid), oid + "\nstring\n" + r.value + "\n") << "row " << r.row;
  }
  EXPECT_EQ(get(base() + ".1.1.1.2.11"), base() + ".1.1.1.2.11\nstring\npasswd\n");
  // Column 4 does not exist in the table and the next identifier lies outside the subtree; both
  // get the one-line refusal.
  EXPECT_EQ(get(base() + ".1.1.1.4.1"), "NONE\n");
  EXPECT_EQ(get(".1.3.6.1.2.1.1.1.0"), "NONE\n");
}

TEST_F(SnmpBackend, TheMacAddressIsOneLineAndTheNextRequestIsUnharmed) {
  // The PING behind the get shows that the answer took exactly its three lines. A stray line feed
  // or leftover text would appear between the octets and PONG.
  const std::string out = serve("get\n" + base() + ".4.3\nPING\n");
  EXPECT_EQ(out, base() + ".4.3\noctet\n00 00 00 00 00 00.\nPONG\n");
}

TEST_F(SnmpBackend, EmptyLinesBetweenRequestsAreIgnored) {
  testsupport::LogCapture log;
  // The first empty line ends the set, and the two between the PINGs belong to no request. They
  // must neither produce an answer nor be logged as a bad command.
  const std::string out = serve("set\n" + base() + ".5.1.1.6.2\ninteger 8080\n\nPING\n\n\nPING\n");
  EXPECT_EQ(out, "success\nPONG\nPONG\n");
  EXPECT_FALSE(log.mentions("Bad cmd line"));
  // An unknown command gets no answer at all, only the log entry checked next.
  EXPECT_EQ(serve("bogus\n"), "");
  EXPECT_TRUE(log.mentions("SNMP: Bad cmd line: bogus"));
}

TEST_F(SnmpBackend, SetsAreCheckedSavedOrRefused) {
  struct Case {
    const char* name;
    std::string oid;
    const char* value;
    const char* answer;
    const char* key;     // checked in the saved mirror when not null
    const char* stored;  // the line expected there
  } cases[] = {
      {"service port", ".5.1.1.6.2", "integer 8080", "success\n", "httpPort", "httpPort=8080"},
      {"service without key", ".5.1.1.6.13", "integer 81", "not-writable\n", nullptr, nullptr},
      {"service default column", ".5.1.1.7.2", "integer 81", "not-writable\n", nullptr, nullptr},
      {"service port too big", ".5.1.1.6.2", "integer 65536", "not-writable\n", nullptr, nullptr},
      {"service wrong type", ".5.1.1.6.2", "string 81", "not-writable\n", nullptr, nullptr},
      {"hostname", ".1.1.1.3.32", "string \"lab-7\"", "success\n", "hostname", "hostname=lab-7"},
      {"address", ".1.1.1.3.2", "string 10.9.8.7", "success\n", "ip", nullptr},
      {"bad address", ".1.1.1.3.2", "string 10.9.8", "not-writable\n", nullptr, nullptr},
      {"key-name column", ".1.1.1.2.32", "string other", "not-writable\n", nullptr, nullptr},
      {"row-number column", ".1.1.1.1.32", "integer 3", "not-writable\n", nullptr, nullptr},
      {"row 88", ".1.1.1.3.88", "string x", "not-writable\n", nullptr, nullptr},
      {"printable octets", ".1.1.1.3.33", "octet \"6c 61 62 20 31\"", "success\n", "location", nullptr},
      // The web forms' checks hold here too.
      {"octets with a tab", ".1.1.1.3.34", "octet \"6c 61 62 09 31\"", "not-writable\n", nullptr, nullptr},
      {"markup and shell in the host name", ".1.1.1.3.32", "string \"<b>x</b>$(reboot)\"", "not-writable\n", nullptr,
       nullptr},
      {"command in the filter list", ".1.1.1.3.58", "string \"10.0.0.0/8; reboot\"", "not-writable\n", nullptr, nullptr},
      {"filter list", ".1.1.1.3.58", "string \"10.0.0.0/8,192.168.1.1\"", "success\n", "sourceAccept",
       "sourceAccept=10.0.0.0/8,192.168.1.1"},
      {"blank in a community", ".1.1.1.3.14", "string \"pub lic\"", "not-writable\n", nullptr, nullptr},
      {"quote in the log host", ".1.1.1.3.62", "string \"h'x\"", "not-writable\n", nullptr, nullptr},
      {"octets with a line end", ".1.1.1.3.33", "octet \"6c 0a 62\"", "wrong-type\n", nullptr, nullptr},
      {"octets not hex", ".1.1.1.3.33", "octet \"zz\"", "wrong-type\n", nullptr, nullptr},
      {"no value", ".1.1.1.3.33", "string", "not-writable\n", nullptr, nullptr},
      {"identity is read-only", ".4.1", "string x", "not-writable\n", nullptr, nullptr},
      {"letters in the OID", ".1.1.1.3.x", "string x", "not-writable\n", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Taken before each set, so that a refusal can be shown to have left the saved file untouched,
    // byte for byte.
    const std::string before = mirror();
    EXPECT_EQ(set(base() + c.oid, c.value), c.answer) << c.name;
    if (c.stored) {
      // The line feed in the search closes the value: httpPort=8080 must not be satisfied by a
      // longer number that begins the same way.
      EXPECT_NE(mirror().find(std::string(c.stored) + "\n"), std::string::npos) << c.name << "\n" << mirror();
    } else if (std::string(c.answer) != "success\n") {
      EXPECT_EQ(mirror(), before) << c.name;
    }
  }
  // The address case names no stored line, as the file keeps a number and not the dotted text. It
  // is checked here by reading it back.
  EXPECT_EQ(get(base() + ".1.1.1.3.2"), base() + ".1.1.1.3.2\nstring\n10.9.8.7\n");
  // Dropping the values in memory and reading again shows that the accepted sets were saved. The
  // octets 6c 61 62 20 31 must come back as "lab 1".
  cfgResetAll();
  ASSERT_EQ(readConfig(), 0);
  EXPECT_EQ(cfgGet("location"), std::string("lab 1")) << "the decoded octets were saved";
  EXPECT_EQ(get(base() + ".5.1.1.6.2"), base() + ".5.1.1.6.2\ninteger\n8080\n");
}

TEST_F(SnmpBackend, SettingThePasswordRewritesThePasswordFile) {
  const std::string file = SetupBoard::instance().path(SYSFILE_PASSWD);
  // Removed first, so that finding the file afterwards proves that the set wrote it.
  remove(file, ec_);
  EXPECT_EQ(set(base() + ".1.1.1.3.11", "string newpass"), "success\n");
  const std::string text = setuptest::readFile(file);
  ASSERT_FALSE(text.empty()) << "the password file was not written";
  // $1$ is the prefix of an MD5 crypt hash, so the file carries a hashed password, while the
  // configuration key below holds the text as it was set.
  EXPECT_NE(text.find("$1$"), std::string::npos) << text;
  EXPECT_EQ(cfgGet("passwd"), std::string("newpass"));
}

// Row 1 of the user table is the admin and row n stands for user_(n-2), so row 2 is user_0 and row
// 4 is user_2. Refused names must reach neither the configuration nor the password file.
TEST_F(SnmpBackend, UserNamesAndRowsAreChecked) {
  const std::string file = SetupBoard::instance().path(SYSFILE_PASSWD);
  struct Case {
    const char* name;
    std::string oid;
    const char* value;
    const char* answer;
  } cases[] = {
      {"colon forges fields", ".3.1.1.3.2", "string \"eve:x:0:0\"", "not-writable\n"},
      {"empty name", ".3.1.1.3.2", "string \"  \"", "not-writable\n"},
      {"too long", ".3.1.1.3.2", "string aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "not-writable\n"},
      {"row beyond the users kept", ".3.1.1.3.40", "string bob", "not-writable\n"},
      {"create on the admin row", ".3.1.1.2.1", "integer 2", "not-writable\n"},
      {"status column", ".3.1.1.5.2", "integer 1", "not-writable\n"},
      {"new user", ".3.1.1.3.4", "string \" carol \"", "success\n"},
      {"class", ".3.1.1.6.4", "integer 2", "success\n"},
  };
  // The order counts: the class case changes row 4, which the case before it created.
  for (const Case& c : cases) EXPECT_EQ(set(base() + c.oid, c.value), c.answer) << c.name;
  EXPECT_EQ(cfgGet("user_0_name"), std::string("alice"));
  // The blanks around the name were cut off. Row 3 was skipped, yet numusers becomes 3, because it
  // has to reach user_2.
  EXPECT_EQ(cfgGet("user_2_name"), std::string("carol"));
  EXPECT_EQ(cfgGet("user_2_pass"), std::string("NONE"));
  // The class is stored one lower than it is sent: 2 in the request becomes 1 in the
  // configuration.
  EXPECT_EQ(cfgGetN("user_2_class"), 1u);
  EXPECT_EQ(cfgGetN("numusers"), 3u);
  EXPECT_NE(mirror().find("user_2_class=1\n"), std::string::npos) << mirror();
  EXPECT_NE(setuptest::readFile(file).find("carol:"), std::string::npos);
  EXPECT_EQ(setuptest::readFile(file).find("eve"), std::string::npos);
  EXPECT_EQ(get(base() + ".3.1.1.3.4"), base() + ".3.1.1.3.4\nstring\ncarol\n");
  EXPECT_EQ(get(base() + ".3.1.1.2.5"), base() + ".3.1.1.2.5\ninteger\n4\n") << "the free row";
}

// A getnext past the end of the users' or the services' table has no
// position there: the log says so instead of showing whatever was in memory.
TEST_F(SnmpBackend, GetnextPastATableLogsNoPosition) {
  const struct {
    const char* oid;
    const char* branch;
  } cases[] = {{".3.2.1", "doUsers"}, {".5.9.1", "doPortNumber"}};
  for (const auto& c : cases) {
    // A new capture for each case, so the message of the first table cannot satisfy the check for
    // the second.
    testsupport::LogCapture log;
    const std::string oid = base() + c.oid;
    serve("getnext\n" + oid + "\n");
    EXPECT_TRUE(log.mentions(std::string("SNMP: ") + c.branch + ": oid='" + oid + "' (0,0) next=1")) << c.oid;
  }
}

// The guard number must come as an integer and on the right identifier: a plain 1 is refused, the
// guard as a string has the wrong type, and the guard on .2.3 changes nothing.
TEST_F(SnmpBackend, RebootNeedsTheGuardAndIsRecordedNotDone) {
  const std::string record = SetupBoard::instance().path(MACHINE_RECORD);
  EXPECT_EQ(set(base() + ".2.1", "integer 1"), "not-writable\n");
  EXPECT_EQ(set(base() + ".2.1", "string " + std::to_string(SNMP_REBOOT_GUARD)), "wrong-type\n");
  EXPECT_EQ(set(base() + ".2.3", "integer " + std::to_string(SNMP_REBOOT_GUARD)), "not-writable\n");
  // Checked after all three refusals and before the accepted request, as the record would exist
  // afterwards in any case.
  EXPECT_FALSE(setuptest::fs::exists(record));
  testsupport::LogCapture log;
  EXPECT_EQ(set(base() + ".2.1", "integer " + std::to_string(SNMP_REBOOT_GUARD)), "success\n");
  EXPECT_TRUE(log.has(LOG_PRIO_LOCAL0_NOTICE, "System reboot via SNMP request."));
  // The record may appear after the answer has been given, so it is polled. Comparing the whole
  // content also rules out a second entry.
  EXPECT_TRUE(testsupport::waitFor([&] { return setuptest::readFile(record) == "reboot setup\n"; }, 10))
      << setuptest::readFile(record);
}

TEST_F(SnmpBackend, NetworkRestartNeedsItsGuardAndRunsTheNetworkScript) {
  const std::string record = SetupBoard::instance().path(MACHINE_RECORD);
  const std::string script = SetupBoard::instance().path(RC_NETWORK);
  setuptest::writeFile(script, "#!/bin/sh\necho rc.network >>'" + record + "'\n");
  // A newly written file is not executable by itself, and the back-end has to be able to run it.
  chmod(script.c_str(), 0755);
  // The guard for a reboot must not start a network restart; each action accepts its own number
  // only.
  EXPECT_EQ(set(base() + ".2.2", "integer " + std::to_string(SNMP_REBOOT_GUARD)), "not-writable\n");
  testsupport::LogCapture log;
  EXPECT_EQ(set(base() + ".2.2", "integer " + std::to_string(SNMP_RESTART_GUARD)), "success\n");
  EXPECT_TRUE(log.has(LOG_PRIO_LOCAL0_NOTICE, "Warm restart via SNMP request."));
  EXPECT_TRUE(testsupport::waitFor([&] { return setuptest::readFile(record) == "rc.network\n"; }, 10))
      << setuptest::readFile(record);
}

}  // namespace
