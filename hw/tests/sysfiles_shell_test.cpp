// The shell-variable file as the start-up scripts see it: dash sources it and
// must read back every value exactly, run nothing, and never see a secret.
#include "sysfiles_testutil.h"

#include "hw/config.h"

namespace {
using namespace sysfilestest;

struct ShellCase {
  const char* key;
  std::string value;
};

class SysfilesShell : public SysfilesTest {
 protected:
  // Sources the file in dash and prints the named variables, each followed
  // by a NUL byte; the values in order.
  std::vector<std::string> sourceAndPrint(const std::vector<std::string>& keys, std::string* errors) {
    // printf repeats its format for each argument, so every value ends with a NUL. A shell
    // variable cannot hold that byte, which makes it a separator that values with newlines or
    // blanks cannot imitate. Status 9 means the file could not be sourced.
    std::string script = ". " + shellQuote(at(SYSFILE_SHELL).string()) + " || exit 9\nprintf '%s\\0'";
    // The double quotes keep dash from splitting the value or expanding wildcards in it, so what
    // is printed is what the variable holds.
    for (const auto& k : keys) script += " \"$" + k + "\"";
    script += "\n";
    std::string out;
    int status = runProgram({"dash", "-c", script}, &out, scratch);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> values;
    size_t start = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] != '\0') continue;
      values.push_back(out.substr(start, i - start));
      start = i + 1;
    }
    // Whatever follows the last NUL is no value, so callers expect it to be empty.
    if (errors) *errors = out.substr(start);
    return values;
  }
};

// The values hold what a shell treats specially: substitutions, both kinds of quotes, backslashes,
// wildcards, separators and control characters. Each one must come back byte for byte, including
// the trailing newline and the empty string.
TEST_F(SysfilesShell, DashReadsBackEveryTrickyValueExactly) {
  // Two of the values would create this file if dash ran them instead of reading them as text.
  const std::string canary = (scratch / "ran").string();
  const std::vector<ShellCase> cases = {
      {"hostname", "kvm-lab"},
      {"location", "Rack 4, row B"},
      {"contact", "$(touch " + canary + ")"},
      {"description", "`touch " + canary + "`"},
      {"dnsDomain", "a$HOME${PATH}$1$$"},
      {"cdromUrl", "it's Bob's"},
      {"modemInit", "say \"hi\" \\\"there\\\""},
      {"syslogHost", "back\\slash\\"},
      {"sshBypass", "line one\nline two\n"},
      {"pwrDevice", "tab\there\rcr"},
      {"aclDefault", "'"},
      {"fancyLogin", "''\\''"},
      {"kbdLocale", ""},
      {"vidFilterD", "a;b|c&d>e<f *?[x] ~ !1 #x"},
      {"dyndnsUsername", "caf\xc3\xa9 \x7f"},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) {
    cfgSet(c.key, c.value.c_str());
    names.push_back(std::string("CFG_") + c.key);
  }
  // The bytes C0, A8, 01 and 0A are 192, 168, 1 and 10.
  cfgSetN("ip", 0xC0A8010A);  // an address-valued key: its dotted quad
  names.push_back("CFG_ip");
  // This variable is not a stored key; it is the address ANDed with the netmask. With no netmask
  // set, that is 0.0.0.0.
  names.push_back("CFG_x_net");

  ASSERT_EQ(updateCfgShell(), 0);
  std::string errors;
  auto values = sourceAndPrint(names, &errors);
  EXPECT_EQ(errors, "");
  // The loop below indexes by position, so a short list has to stop the test here.
  ASSERT_EQ(values.size(), names.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(values[i], cases[i].value) << cases[i].key;
  EXPECT_EQ(values[cases.size()], "192.168.1.10");
  EXPECT_EQ(values[cases.size() + 1], "0.0.0.0");  // no netmask configured
  EXPECT_FALSE(fs::exists(canary)) << "sourcing the file ran a command";
  EXPECT_EQ(modeOf(SYSFILE_SHELL), 0600u);
}

TEST_F(SysfilesShell, LongValueIsCutWithoutBreakingTheQuotes) {
  // 1019 letters then quotes: the first quote's escape ends exactly at the
  // limit of 1023 quoted characters, the second one's would cross it and is
  // dropped whole.
  std::string value(1019, 'a');
  // Inside single quotes a quote takes four characters, so the first brings the text to 1019 + 4 =
  // 1023 and the next would need 1027. Half an escape would leave the quoting open and spoil the
  // lines that follow.
  value += "'''";
  cfgSet("description", value.c_str());
  ASSERT_EQ(updateCfgShell(), 0);
  std::string errors;
  auto values = sourceAndPrint({"CFG_description"}, &errors);
  EXPECT_EQ(errors, "");
  ASSERT_EQ(values.size(), 1u);
  // The 1019 letters and the one quote that fitted.
  EXPECT_EQ(values[0].size(), 1020u);
  EXPECT_EQ(values[0], std::string(1019, 'a') + "'");
}

// Secret keys, and the user names with them, must be missing altogether and not merely empty. The
// file must still source and deliver the ordinary values.
TEST_F(SysfilesShell, SecretsAndNonNamesAreLeftOut) {
  const std::vector<ShellCase> secrets = {
      {"passwd", "adminSecret1"},        {"snmpRWCommunity", "rwSecret2"}, {"user_0_name", "userName3"},
      {"user_0_pass", "userSecret4"},    {"radiusSecret2", "radSecret5"},  {"ipmisPassword", "ipmiSecret6"},
      {"dyndnsPasswd", "dynSecret7"},
  };
  for (const auto& s : secrets) cfgSet(s.key, s.value.c_str());
  // As a variable name this key would be run as a command when the file is sourced. It is dropped
  // and logged.
  cfgSet("x$(id)", "1");
  cfgSet("hostname", "visible");
  ASSERT_EQ(updateCfgShell(), 0);
  std::string text = read(SYSFILE_SHELL);
  for (const auto& s : secrets) {
    // The value is searched for in the whole text, so a secret written under some other name would
    // be found too.
    EXPECT_EQ(text.find(s.value), std::string::npos) << s.key;
    EXPECT_EQ(text.find(std::string("CFG_") + s.key + "="), std::string::npos) << s.key;
  }
  EXPECT_EQ(text.find("x$(id)"), std::string::npos);
  EXPECT_TRUE(logged("not a shell name"));
  std::string errors;
  auto values = sourceAndPrint({"CFG_hostname"}, &errors);
  EXPECT_EQ(errors, "");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0], "visible");
}

TEST_F(SysfilesShell, UnitFactsWithAndWithoutSecondInterface) {
  cfgSetN("ip", 0xC0A8010A);
  cfgSetN("netmask", 0xFFFFFF00);
  cfgSetN("ip2", 0x0A000005);
  cfgSetN("netmask2", 0xFF000000);
  struct Case {
    uint8_t option;
    char code, board;
    // The letter K needs no quotes, but a backquote would start a command substitution and is
    // written in single quotes.
    const char* expected;  // everything after the CFG_ lines of the table
  } cases[] = {
      {0, 'K', 'R',
       "OEM_etheroption=0\nOEM_eth0_MAC=\"02:00:00:00:00:01\"\nOEM_product=K\nOEM_board=R\n"
       "OEM_generation=2\nOEM_micro=405ep\nCFG_x_net=192.168.1.0\nCFG_x_net2=10.0.0.0\n# EOF\n"},
      {1, '`', 'X',
       "OEM_etheroption=1\nOEM_eth1_MAC=\"02:00:00:00:00:02\"\nOEM_eth0_MAC=\"02:00:00:00:00:01\"\n"
       "OEM_product='`'\nOEM_board=X\n"
       "OEM_generation=2\nOEM_micro=405ep\nCFG_x_net=192.168.1.0\nCFG_x_net2=10.0.0.0\n# EOF\n"},
  };
  for (const auto& c : cases) {
    hasEthernetOption = c.option;
    oem->code = c.code;
    oem->board = c.board;
    ASSERT_EQ(updateCfgShell(), 0);
    std::string text = read(SYSFILE_SHELL);
    EXPECT_TRUE(text.starts_with("#!/bin/sh\n# auto-generated from stored values.\n")) << text;
    // The first of the facts marks where the stored keys end; the comparison from there also fixes
    // the order of the lines and the closing one.
    size_t tail = text.find("OEM_etheroption");
    ASSERT_NE(tail, std::string::npos);
    EXPECT_EQ(text.substr(tail), c.expected);
    std::string errors;
    auto values = sourceAndPrint({"OEM_product"}, &errors);
    ASSERT_EQ(values.size(), 1u);
    // Reads the product code back through dash, which shows that the quoted backquote arrives as a
    // plain character.
    EXPECT_EQ(values[0], std::string(1, c.code));
  }
}
}  // namespace
