// The packet-filter script: its exact rules, the items it refuses, and what
// iptables holds after the script ran in a private network namespace.
#include "sysfiles_testutil.h"
#include "testsupport/skip.h"

namespace {
using namespace sysfilestest;

// The head and tail surround every expected script, also when the firewall is disabled.
constexpr const char* kHead = "#!/bin/sh\n# auto generated. Add to /setup/iptables.conf if desired\n";
// The unit's own additions are sourced last, after the rules and the policy, so they can still
// change both.
constexpr const char* kTail = "if [ -f /setup/iptables.conf ]; then\n\t. /setup/iptables.conf\nfi\n";

class SysfilesFirewall : public SysfilesTest {};

TEST_F(SysfilesFirewall, RulesAndPolicy) {
  struct Case {
    const char* name;
    const char* enable;
    const char* accept;
    const char* reject;
    std::string body;
  } cases[] = {
      {"disabled", "0", "10.0.0.0/8", "", "# firewall features disabled.\niptables -P INPUT ACCEPT\niptables -F INPUT\n"},
      {"accept only gives the DROP policy", "1", "10.0.0.0/8, 192.168.1.5", "",
       "iptables -F INPUT\niptables -A INPUT -d 127.0.0.0/8 -j ACCEPT\n"
       "iptables -A INPUT -s 10.0.0.0/8 -j ACCEPT\niptables -A INPUT -s 192.168.1.5 -j ACCEPT\n"
       "iptables -P INPUT DROP\n"},
      {"any reject item keeps the ACCEPT policy", "1", "10.0.0.0/8, 192.168.1.5", "172.16.0.0/12",
       "iptables -F INPUT\niptables -A INPUT -d 127.0.0.0/8 -j ACCEPT\n"
       "iptables -A INPUT -s 10.0.0.0/8 -j ACCEPT\niptables -A INPUT -s 192.168.1.5 -j ACCEPT\n"
       "iptables -A INPUT -s 172.16.0.0/12 -j DROP\niptables -P INPUT ACCEPT\n"},
      {"an empty item ends the list", "1", "10.0.0.1,,10.0.0.2", "",
       "iptables -F INPUT\niptables -A INPUT -d 127.0.0.0/8 -j ACCEPT\n"
       "iptables -A INPUT -s 10.0.0.1 -j ACCEPT\niptables -P INPUT DROP\n"},
      {"nothing configured", "1", "", "",
       "iptables -F INPUT\niptables -A INPUT -d 127.0.0.0/8 -j ACCEPT\niptables -P INPUT ACCEPT\n"},
      {"only refused items: no rule, no DROP policy", "1", "10.0.0.1;reboot", "",
       "iptables -F INPUT\niptables -A INPUT -d 127.0.0.0/8 -j ACCEPT\niptables -P INPUT ACCEPT\n"},
  };
  for (const auto& c : cases) {
    // All three keys are set for each case, so no list is carried over from the case before.
    cfgSet("firewallEnable", c.enable);
    cfgSet("sourceAccept", c.accept);
    cfgSet("sourceReject", c.reject);
    ASSERT_EQ(updateFirewall(), 0);
    EXPECT_EQ(read(SYSFILE_FIREWALL), kHead + c.body + kTail) << c.name;
  }
  EXPECT_EQ(modeOf(SYSFILE_FIREWALL), 0700u);
}

// An item must be one dotted quad with an optional prefix length from 0 to 32, after blanks around
// it are trimmed. Shell characters, further iptables options, host names and numbers with a
// leading zero are refused, the last because some address parsers read them as octal. The long
// item has 7 + 80 characters before its junk, so the cut at 79 leaves the address and 72 blanks.
TEST_F(SysfilesFirewall, OnlyAddressItemsReachTheScript) {
  struct Item {
    std::string text;
    const char* rule;  // what is written after "-s", or null when refused
  } items[] = {
      {"192.168.1.5", "192.168.1.5"},
      {" \t7.7.7.7  ", "7.7.7.7"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"255.255.255.255/32", "255.255.255.255/32"},
      {"1.2.3.4" + std::string(80, ' ') + "junk", "1.2.3.4"},  // cut at 79 characters first
      {"10.0.0.1;reboot", nullptr},
      {"$(id)", nullptr},
      {"`id`", nullptr},
      {"1.2.3.4 -j ACCEPT", nullptr},
      {"-F", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3.4/33", nullptr},
      {"1.2.3.4/", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"010.0.0.1", nullptr},
      {"1.2.3.4/08", nullptr},
      {"host.example", nullptr},
      {"1.2.3.4\nreboot", nullptr},
  };
  cfgSetN("firewallEnable", 1);
  for (const auto& item : items) {
    clearLogs();
    cfgSet("sourceAccept", item.text.c_str());
    ASSERT_EQ(updateFirewall(), 0);
    std::string text = read(SYSFILE_FIREWALL);
    if (item.rule) {
      // The match runs from the option to the target, so the address must stand there trimmed and
      // with nothing added.
      EXPECT_NE(text.find(std::string("iptables -A INPUT -s ") + item.rule + " -j ACCEPT\n"), std::string::npos)
          << item.text;
      // Trimming and cutting are not refusals and leave no log entry.
      EXPECT_TRUE(logs().empty()) << item.text;
    } else {
      // The loopback rule uses -d, so a refused item must leave no -s anywhere in the script.
      EXPECT_EQ(text.find("-s "), std::string::npos) << item.text;
      EXPECT_TRUE(logged("is not an address; skipped")) << item.text;
    }
  }
}

// Runs the generated script through a real shell and lets iptables report the result, so quoting
// and rule syntax are tested as well as the text.
TEST_F(SysfilesFirewall, IptablesHoldsExactlyTheAcceptedRules) {
  if (!canUnshare()) MACHINE_CANNOT("a private network namespace needs root");
  // The refused item would create this file if the shell ever expanded it.
  const std::string canary = (scratch / "ran").string();
  cfgSetN("firewallEnable", 1);
  // Two items are addresses, one is a command substitution and one smuggles in a second target.
  // The first two alone must become rules.
  cfgSet("sourceAccept", ("10.0.0.0/8, 192.168.1.5, $(touch " + canary + "), 1.2.3.4 -j DROP").c_str());
  ASSERT_EQ(updateFirewall(), 0);
  // The script ends by sourcing the unit's local addition; the machine's own
  // /setup (if it has one) is hidden under an empty folder in the namespace.
  std::string script = "[ -d /setup ] && { mount -t tmpfs none /setup || exit 9; }\n"
                       "sh " + shellQuote(at(SYSFILE_FIREWALL).string()) + " || exit 8\niptables -S\n";
  std::string out;
  // The new network namespace starts with empty tables, so the machine's own rules neither appear
  // in the listing nor change. Status 9 means the mount failed and 8 that the generated script
  // did.
  ASSERT_EQ(runProgram({"unshare", "-n", "-m", "sh", "-c", script}, &out, scratch), 0) << out;
  EXPECT_EQ(out,
            "-P INPUT DROP\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n"
            "-A INPUT -d 127.0.0.0/8 -j ACCEPT\n"
            "-A INPUT -s 10.0.0.0/8 -j ACCEPT\n"
            "-A INPUT -s 192.168.1.5/32 -j ACCEPT\n");
  EXPECT_FALSE(fs::exists(canary));
}
}  // namespace
