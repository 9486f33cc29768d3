// The value checks every path that stores settings shares.
#include <gtest/gtest.h>

#include <string>

#include "hw/cfgcheck.h"

namespace {

// Colons and blanks matter for numbered user names only when the middle part is a number:
// user_3_name refuses "eve:x:0:0", while user_x_name takes "a:b". Likewise angle brackets are
// refused in hostname but accepted in location, so the same text can pass or fail depending on its
// key.
TEST(CfgCheck, EachKindOfValueAdmitsOnlyWhatItsFileCanCarry) {
  struct Case {
    const char* key;
    // Held as std::string so that a value can contain a NUL: the contact row passes 8 characters,
    // "cut", NUL and "here", which a plain C string would end after "cut".
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"hostname", "lab-7.example", true},
      {"hostname", "<b>x</b>", false},
      {"hostname", "a$(reboot)", false},
      {"dnsDomain", "in side", false},
      {"syslog", "10.0.0.9", true},
      {"snmpTrapSink1", "sink;reboot", false},
      {"sourceAccept", "10.0.0.0/8, 192.168.1.1", true},
      {"sourceAccept", "", true},
      {"sourceReject", "10.0.0.0/8; reboot", false},
      {"snmpROCommunity", "public", true},
      {"snmpRWCommunity", "pri vate", false},
      {"snmpTrapCommunity", "it's", false},
      {"dyndnsPasswd", "a`b`", false},
      {"user_3_name", "carol", true},
      {"user_3_name", "eve:x:0:0", false},
      {"user_3_name", " carol", false},
      {"user_3_name", "", false},
      {"user_3_name", std::string(32, 'a'), false},
      {"user_x_name", "a:b", true},  // not a user-list key: any text without control characters
      {"location", "Room 4, <2nd> floor", true},
      {"location", "two\nlines", false},
      {"contact", std::string("cut\0here", 8), false},
      {"passwd", "tab\there", false},
  };
  // A null result means the value is accepted. Any other result is the refusal, and its wording is
  // not compared here.
  for (const Case& c : cases)
    EXPECT_EQ(cfgCheckValue(c.key, c.value) == nullptr, c.ok) << c.key << " = '" << c.value << "'";
}


// Matching is exact in case and in the number's place: radiusServer2 is known, but radiusServer
// without a number, serial1a with a trailing letter and user__name with an empty number are not.
TEST(CfgCheck, KnownKeysIncludeTheNumberedFamiliesAndNothingElse) {
  const struct {
    const char* key;
    bool known;
  } rows[] = {
      {"allShared", true},      {"passwd", true},         {"user_3_name", true},   {"user_12_prefs", true},
      {"radiusServer2", true},  {"serial1", true},        {"upgradeServer", true}, {"allshared", false},
      {"bogusKey", false},      {"user__name", false},    {"user_x_name", false},  {"radiusServer", false},
      {"serial1a", false},      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(cfgIsKnownKey(row.key), row.known) << row.key;
}

// Counted with case, ALLSHARED differs from allShared in eight of nine letters, yet it must still
// find it. Misspellings count too: pasword is three single-letter edits away from passwd.
TEST(CfgCheck, TheNearestKeyIgnoresCaseFirst) {
  const struct {
    const char* given;
    const char* nearest;
  } rows[] = {
      {"allshared", "allShared"}, {"ALLSHARED", "allShared"}, {"pasword", "passwd"},
      {"hostnme", "hostname"},    {"vncport", "vncPort"},     {"idleTimout", "idleTimeout"},
  };
  for (const auto& row : rows) EXPECT_EQ(cfgNearestKey(row.given), row.nearest) << row.given;
}

TEST(CfgCheck, AnySettingsValueIsCheckedByItsKeysKind) {
  const std::string refusedAddress = "Bad syntax for dotted quad IP address.";
  const std::string refusedPort = "Port number is out of range (0..65535). Try again.";
  const std::string refusedSwitch = "Value is out of range (0..1). Try again.";
  const std::string refusedText = "Bad characters in value. Try again.";
  const struct {
    const char* key;
    std::string value;
    // Empty when the value is accepted, otherwise the exact message expected.
    std::string problem;
    bool isNumber;
    uint32_t number;
  } rows[] = {
      {"ip", "10.77.0.99", "", true, 0x0A4D0063},
      {"netmask", "255.255.255.0", "", true, 0xFFFFFF00},
      {"gateway", "", "", true, 0},
      {"ip", "10.77.0.300", refusedAddress, true, 0},
      {"ip", "10.77.0", refusedAddress, true, 0},
      {"ip", "172818531", refusedAddress, true, 0},
      {"ip", "10.77.0.0/24", refusedAddress, true, 0},
      {"radiusServer1", "127.0.0.1", "", true, 0x7F000001},
      {"vncPort", "5901", "", true, 5901},
      {"vncPort", "65536", refusedPort, false, 0},
      {"httpsPort", "44x", refusedPort, false, 0},
      {"dhcpEnable", "1", "", true, 1},
      {"usbMSDisable", "0", "", true, 0},
      {"dhcpEnable", "yes", refusedSwitch, false, 0},
      {"dhcpEnable", "2", refusedSwitch, false, 0},
      {"hostname", "kvm-unit", "", false, 0},
      {"hostname", "<script>", refusedText, false, 0},
      {"snmpROCommunity", "pub lic", refusedText, false, 0},
      {"sourceAccept", "10.0.0.0/8, 192.168.1.1", "", false, 0},
      {"sourceAccept", "10.0.0.0/33", refusedText, false, 0},
      {"location", "<rack 4>", "", false, 0},
      {"location", "two\tfields", "Value holds control characters.", false, 0},
      {"passwd", std::string(257, 'x'), "Value is too long.", false, 0},
  };
  for (const auto& row : rows) {
    const cfgValueCheck check = cfgCheckSetting(row.key, row.value);
    SCOPED_TRACE(std::string(row.key) + " " + row.value);
    EXPECT_EQ(check.problem, row.problem);
    // The number fields are compared only for accepted values, so what the refused rows list for
    // isNumber and number has no effect.
    if (row.problem.empty()) {
      EXPECT_EQ(check.isNumber, row.isNumber);
      EXPECT_EQ(check.number, row.number);
    }
  }
}
}  // namespace
