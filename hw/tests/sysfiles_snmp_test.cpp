// The SNMP agent's settings: listening addresses, the subtree registration,
// settings that could break a line, and what Debian's snmpd makes of the file.
#include "sysfiles_testutil.h"
#include "testsupport/skip.h"

#include <set>

namespace {
using namespace sysfilestest;

class SysfilesSnmp : public SysfilesTest {
 protected:
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(read(SYSFILE_SNMP));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  int countStarting(const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines()) n += l.starts_with(prefix);
    return n;
  }
  std::string lineStarting(const std::string& prefix) {
    for (const auto& l : lines())
      if (l.starts_with(prefix)) return l;
    return "";
  }

  // Runs snmpd on the file inside a private network namespace; `then` is a
  // shell text run while it serves (the agent is stopped afterwards). The
  // agent's log and the command's output come back in one text.
  int runAgent(const fs::path& config, const std::string& then, std::string* out) {
    // The agent and the client keep their state in the scratch folder, not
    // in the machine's /var/lib/snmp.
    std::string agent = "snmpd -f -Lo -C -M /nonexistent -c " + shellQuote(config.string());
    std::string script = "export SNMP_PERSISTENT_DIR=" + shellQuote(scratch.string()) +
                         " SNMPCONFPATH=" + shellQuote(scratch.string()) + " MIBDIRS=/nonexistent MIBS=\n" +
                         "ip link set lo up || exit 9\n";
    if (then.empty()) {
      script += agent + "\n";
    } else {
      script += agent + " &\nagent=$!\n" + then + "\nrc=$?\nkill $agent\nwait $agent\nexit $rc\n";
    }
    return runProgram({"unshare", "-n", "sh", "-c", script}, out, scratch);
  }
};

TEST_F(SysfilesSnmp, AgentAddresses) {
  struct Case {
    uint8_t option;
    const char* snmpPort;
    const char* snmp2Port;
    const char* expected;
  } cases[] = {
      {0, "161", "1161", "agentaddress 161,161@127.0.0.1"},
      {0, "0", "0", "agentaddress 161@127.0.0.1"},
      {1, "161", "1161", "agentaddress 161,1161@10.0.0.5,161@127.0.0.1"},
      {1, "0", "1161", "agentaddress 1161@10.0.0.5,161@127.0.0.1"},
      {1, "1610", "0", "agentaddress 1610,161@127.0.0.1"},
  };
  cfgSetN("ip2", 0x0A000005);
  for (const auto& c : cases) {
    hasEthernetOption = c.option;
    cfgSet("snmpPort", c.snmpPort);
    cfgSet("snmp2Port", c.snmp2Port);
    ASSERT_EQ(updateSNMP(), 0);
    EXPECT_EQ(lines().back(), c.expected);
  }
  EXPECT_EQ(modeOf(SYSFILE_SNMP), 0600u);
}

TEST_F(SysfilesSnmp, SubtreeOfTheBrandOrTheDefault) {
  struct Case {
    const char* brandOID;  // null: the brand has none
    const char* expected;
    bool logs;
  } cases[] = {
      {nullptr, "pass_persist .1.3.6.1.4.1.32473.2 /bin/setup -S", false},
      {".1.3.6.1.4.1.4242.7", "pass_persist .1.3.6.1.4.1.4242.7 /bin/setup -S", false},
      {".1.3.6\nrwcommunity x", "pass_persist .1.3.6.1.4.1.32473.2 /bin/setup -S", true},
      {"1.3.6.1", "pass_persist .1.3.6.1.4.1.32473.2 /bin/setup -S", true},
      {".1..3", "pass_persist .1.3.6.1.4.1.32473.2 /bin/setup -S", true},
  };
  for (const auto& c : cases) {
    clearLogs();
    tfResetAll(oemDB);
    if (c.brandOID) tfSet(oemDB, "snmpOID", c.brandOID);
    ASSERT_EQ(updateSNMP(), 0);
    EXPECT_EQ(lineStarting("pass_persist"), c.expected);
    EXPECT_EQ(countStarting("rwcommunity"), 0);
    EXPECT_EQ(logged("not a numeric identifier"), c.logs);
  }
}

TEST_F(SysfilesSnmp, LineBreaksCannotAddDirectives) {
  cfgSet("location", "Lab\nrwcommunity evil");
  cfgSet("contact", "ops\r\tdesk");
  cfgSet("snmpROCommunity", "public\nrwcommunity evil2");
  cfgSet("snmpTrapCommunity", "t\nrwcommunity evil3");
  cfgSet("snmpTrapSink1", "192.0.2.7\nrwcommunity evil4");
  cfgSet("snmpTrapSink2", "192.0.2.8");
  ASSERT_EQ(updateSNMP(), 0);
  // Free text keeps its words on one line; a word setting is left out.
  EXPECT_EQ(lineStarting("syslocation"), "syslocation Lab rwcommunity evil");
  EXPECT_EQ(lineStarting("syscontact"), "syscontact ops  desk");
  EXPECT_EQ(countStarting("rwcommunity"), 0);
  EXPECT_EQ(countStarting("rocommunity"), 0);
  EXPECT_EQ(countStarting("trapcommunity"), 0);
  EXPECT_EQ(lineStarting("trapsink"), "trapsink 192.0.2.8");
  EXPECT_EQ(countStarting("informsink"), 1);
  EXPECT_TRUE(logged("snmpROCommunity holds a control character"));
  EXPECT_TRUE(logged("snmpTrapCommunity holds a control character"));
  EXPECT_TRUE(logged("snmpTrapSink1 holds a control character"));
}

TEST_F(SysfilesSnmp, DebianAgentReadsTheFile) {
  if (!canUnshare()) MACHINE_CANNOT("the agent's ports need a private network namespace (root)");
  cfgReadText(
      "snmpROCommunity=public\nsnmpRWCommunity=private\nsnmpTrapCommunity=traps\n"
      "location=\"Rack 4\\nrow B\"\ncontact=ops@example.com\nsnmpTrapSink1=192.0.2.7\nsnmpPort=161\n");
  ASSERT_EQ(updateSNMP(), 0);
  const std::vector<std::string> file = lines();

  // As written: the agent reads every line, reports those it does not take,
  // and then stops because it cannot open the "port@address" listener.
  std::string out;
  EXPECT_NE(runAgent(at(SYSFILE_SNMP), "", &out), 0);
  std::set<std::string> rejected;
  std::istringstream log(out);
  const std::string prefix = at(SYSFILE_SNMP).string() + ": line ";
  for (std::string l; std::getline(log, l);) {
    if (!l.starts_with(prefix)) continue;
    size_t number = std::stoul(l.substr(prefix.size()));
    ASSERT_LE(number, file.size()) << l;
    rejected.insert(file[number - 1]);
  }
  // The current agent no longer takes "exec" with an identifier.
  EXPECT_EQ(rejected, (std::set<std::string>{"exec .1.3.6.1.4.1.2021.50 system-log /bin/cat /var/log/messages",
                                             "exec .1.3.6.1.4.1.2021.51 ps /bin/sh -c ps "}))
      << out;
  EXPECT_NE(out.find("Error opening specified endpoint \"161@127.0.0.1\""), std::string::npos) << out;

  // With a listener the current agent understands, it serves the settings.
  std::string served = read(SYSFILE_SNMP);
  served.replace(served.rfind("agentaddress "), std::string::npos, "agentaddress udp:127.0.0.1:161\n");
  fs::path copy = scratch / "served.conf";
  std::ofstream(copy) << served;
  ASSERT_EQ(runAgent(copy,
                     "snmpget -v2c -c public -t 1 -r 20 -On -Ov 127.0.0.1:161 .1.3.6.1.2.1.1.6.0 "
                     ".1.3.6.1.2.1.1.4.0",
                     &out),
            0)
      << out;
  EXPECT_NE(out.find("STRING: \"Rack 4 row B\"\nSTRING: \"ops@example.com\"\n"), std::string::npos) << out;
}
}  // namespace
