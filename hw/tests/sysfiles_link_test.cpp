// Link modes applied to eth0 and eth1: in a private network namespace with
// veth interfaces, through the simulator's recording PHY and through the
// kernel's ethtool request (which a veth refuses).
#include "sysfiles_testutil.h"
#include "testsupport/skip.h"

namespace {
using namespace sysfilestest;

class SysfilesLink : public SysfilesTest {
 protected:
  // In a private network namespace: makes the named veth interfaces, runs
  // updateSetLinkSpeeds with its standard error in a file; the exit status.
  int applyInNamespace(const std::vector<const char*>& interfaces, bool simulated, std::string* errors) {
    fs::path errFile = scratch / "link.err";
    int rc = inPrivateNetwork([&] {
      int n = 0;
      for (const char* name : interfaces) {
        std::string peer = "peer" + std::to_string(n++);
        const char* const argv[] = {"ip", "link", "add", name, "type", "veth", "peer", "name", peer.c_str(), nullptr};
        if (systemXArgv(argv, -1, -1) != 0) return 3;
      }
      if (!simulated) unitRootSet("");
      int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      updateSetLinkSpeeds();
      return 0;
    });
    if (errors) *errors = readFile(errFile);
    return rc;
  }
  std::string recorded(const char* ifname) {
    return readFile(root / netphyRecordPath(ifname).substr(1));
  }
};

TEST_F(SysfilesLink, ModesRecordedByTheSimulatedPhy) {
  struct Case {
    const char* link;
    const char* mode;
  } cases[] = {
      {"102", "autoneg=off speed=100 duplex=full advertising=0x0\n"},
      {"100", "autoneg=off speed=100 duplex=half advertising=0x0\n"},
      {"12", "autoneg=off speed=10 duplex=full advertising=0x0\n"},
      {"10", "autoneg=off speed=10 duplex=half advertising=0x0\n"},
      {"0", "autoneg=on speed=100 duplex=full advertising=0xcf\n"},
      {"55", "autoneg=on speed=100 duplex=full advertising=0xcf\n"},
      {"", "autoneg=on speed=100 duplex=full advertising=0xcf\n"},
  };
  hasEthernetOption = 1;
  for (const auto& c : cases) {
    cfgSet("link", c.link);
    cfgSet("link2", "12");
    std::string errors;
    int rc = applyInNamespace({"eth0", "eth1"}, true, &errors);
    if (rc == 77) MACHINE_CANNOT("no private network namespace");
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(recorded("eth0"), c.mode) << c.link;
    EXPECT_EQ(recorded("eth1"), "autoneg=off speed=10 duplex=full advertising=0x0\n");
  }
}

TEST_F(SysfilesLink, SecondInterfaceOnlyWithTheOption) {
  cfgSet("link", "102");
  cfgSet("link2", "10");
  hasEthernetOption = 0;
  int rc = applyInNamespace({"eth0", "eth1"}, true, nullptr);
  if (rc == 77) MACHINE_CANNOT("no private network namespace");
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(recorded("eth0"), "autoneg=off speed=100 duplex=full advertising=0x0\n");
  EXPECT_FALSE(fs::exists(root / netphyRecordPath("eth1").substr(1)));

  // The option set but no eth1: reported, eth0 still set.
  hasEthernetOption = 1;
  fs::remove(root / netphyRecordPath("eth0").substr(1));
  std::string errors;
  ASSERT_EQ(applyInNamespace({"eth0"}, true, &errors), 0);
  EXPECT_EQ(errors, "eth1: ioctl(SIOCETHTOOL:SSET): No such device\n");
  EXPECT_EQ(recorded("eth0"), "autoneg=off speed=100 duplex=full advertising=0x0\n");
}

TEST_F(SysfilesLink, KernelRequestOnTheBoardPath) {
  // Without a unit root the ethtool request goes to the kernel; a veth takes
  // no link mode, so each interface reports the failed request and the
  // next one is still tried.
  cfgSet("link", "102");
  hasEthernetOption = 1;
  std::string errors;
  int rc = applyInNamespace({"eth0", "eth1"}, false, &errors);
  if (rc == 77) MACHINE_CANNOT("no private network namespace");
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(errors,
            "eth0: ioctl(SIOCETHTOOL:SSET): Operation not supported\n"
            "eth1: ioctl(SIOCETHTOOL:SSET): Operation not supported\n");
  EXPECT_FALSE(fs::exists(root / netphyRecordPath("eth0").substr(1)));
}
}  // namespace
