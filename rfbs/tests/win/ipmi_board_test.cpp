// The IPMI power commands on the simulated board: they switch the host's
// power through the board's IPMI service, and fail when the service is gone.
#include <gtest/gtest.h>

#include <string>

#include "common/unitroot.h"
#include "rfbs/ipmi.h"
#include "testsupport/board.h"
#include "testsupport/namespace.h"
#include "testsupport/skip.h"
#include "testsupport/wait.h"

namespace {

class IpmiBoard : public ::testing::Test {
 protected:
  testsupport::Board board{"rfbs-ipmi"};
  std::string previousRoot;

  void SetUp() override {
    MACHINE_CANNOT_IF(testsupport::privateNamespace());
    ASSERT_EQ(board.start(60), "");
    previousRoot = unitRoot();
    unitRootSet(board.root());
  }
  void TearDown() override {
    ipmiDiscard();
    board.stop();
    unitRootSet(previousRoot);
  }
  std::string power() {
    const std::string s = board.ctl({"status"});
    const size_t at = s.find("power ");
    return at == std::string::npos ? s : s.substr(at + 6, s.find('\n', at) - at - 6);
  }
};

TEST_F(IpmiBoard, PowerCommandsSwitchTheHost) {
  ipmiSetup();
  ASSERT_EQ(ipmiAvailable(), 1);
  ASSERT_EQ(ipmiCommand('f'), 0);
  EXPECT_EQ(power(), "off");
  ASSERT_EQ(ipmiCommand('o'), 0);
  EXPECT_NE(power(), "off");
  EXPECT_EQ(board.ctl({"ipmi", "power"}), "01\n");

  // The service goes: the command fails and the host stays as it is.
  ASSERT_TRUE(board.ok({"ipmi", "absent"}));
  EXPECT_EQ(ipmiCommand('f'), -1);
  EXPECT_NE(power(), "off");
  ASSERT_TRUE(board.ok({"ipmi", "normal"}));
  EXPECT_TRUE(testsupport::waitFor([] { return ipmiCommand('f') == 0; }, 10));
  EXPECT_EQ(power(), "off");
}

}  // namespace
