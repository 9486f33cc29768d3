// The value checks every path that stores settings shares.
#include <gtest/gtest.h>

#include <string>

#include "hw/cfgcheck.h"

namespace {

TEST(CfgCheck, EachKindOfValueAdmitsOnlyWhatItsFileCanCarry) {
  struct Case {
    const char* key;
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
  for (const Case& c : cases)
    EXPECT_EQ(cfgCheckValue(c.key, c.value) == nullptr, c.ok) << c.key << " = '" << c.value << "'";
}

}  // namespace
