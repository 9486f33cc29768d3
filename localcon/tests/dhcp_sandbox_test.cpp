// A sandboxed unit set to DHCP: the DHCP client on its eth0 takes a lease
// from the DHCP server at the other end of its link, and the address reaches
// the interface, the saved configuration, the generated files and the OSD's
// network summary. Lease values are network input: a domain full of shell
// and quote characters reaches the configuration unchanged and the generated
// files only in their quoted forms.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sandbox_unit.h"

namespace {
using testsupport::readFile;

class DhcpSandbox : public lctest::SandboxUnit {
 protected:
  std::vector<std::string> options() override { return {"--dhcp"}; }

  // What sh makes of the configuration's shell form: the value of one variable.
  std::string fromShellFile(const char* name) {
    std::string value;
    testsupport::run({"/bin/sh", "-c", std::string(". \"$1\" && printf '%s' \"$") + name + "\"", "sh",
                      root + "/var/cur-config.sh"},
                     &value);
    return value;
  }
};

TEST_F(DhcpSandbox, TheLeaseReachesInterfaceConfigurationFilesAndSummary) {
  // The lease file the client's script wrote.
  lctest::TfFile lease(root + "/var/run/dhcp-eth0.info");
  EXPECT_EQ(lease.get("ip"), "10.77.0.10");
  EXPECT_EQ(lease.get("subnet"), "255.255.255.0");
  EXPECT_EQ(lease.get("router"), "10.77.0.2");
  EXPECT_EQ(lease.get("dns"), "10.77.0.2");
  EXPECT_EQ(lease.get("domain"), "unit.lan");

  // The interface carries the leased address, not the unit's fixed one.
  std::string addresses;
  EXPECT_EQ(testsupport::run(inUnit({"ip", "-4", "-o", "addr", "show", "dev", "eth0"}), &addresses), 0) << addresses;
  EXPECT_NE(addresses.find("inet 10.77.0.10/24"), std::string::npos) << addresses;
  EXPECT_EQ(addresses.find("10.77.0.1/"), std::string::npos) << addresses;

  // The saved configuration and the files generated from it.
  EXPECT_EQ(config("dhcpEnable"), "1");
  EXPECT_EQ(config("ip"), std::to_string(0x0a4d000au));
  EXPECT_EQ(config("netmask"), std::to_string(0xffffff00u));
  EXPECT_EQ(config("bcast"), std::to_string(0x0a4d00ffu));
  EXPECT_EQ(config("dns"), "10.77.0.2");
  EXPECT_EQ(config("dnsDomain"), "unit.lan");
  EXPECT_EQ(fromShellFile("CFG_dnsDomain"), "unit.lan");
  EXPECT_EQ(fromShellFile("CFG_ip"), "10.77.0.10");
  const std::string resolv = readFile(root + "/var/config/resolv.conf");
  EXPECT_NE(resolv.find("\ndomain unit.lan\n"), std::string::npos) << resolv;
  EXPECT_NE(resolv.find("\nnameserver 10.77.0.2\n"), std::string::npos) << resolv;

  // The boot ends on the network summary: DHCP on, the leased address and
  // the lease's router as the gateway.
  ASSERT_TRUE(testsupport::waitFor([&] { return osd().find(" LAN addr: 10.77.0.10") != std::string::npos; }, 60))
      << osd();
  const std::string page = osd();
  EXPECT_NE(page.find("     DHCP: Yes"), std::string::npos) << page;
  EXPECT_NE(page.find("  Netmask: 255.255.255.0"), std::string::npos) << page;
  EXPECT_NE(page.find("  Gateway: 10.77.0.2"), std::string::npos) << page;
  // The web address the summary tells to enter: the unit's https on its usual port.
  EXPECT_NE(page.find("https://10.77.0.10\n"), std::string::npos) << page;
}

// Renewals whose domain carries shell and quote characters, line breaks and
// a would-be second key, handed to the client's script as the client hands
// them over: the lease is taken, but a domain that no settings form would
// take is not, so the configuration and the shell file keep the domain they
// had, nothing runs, and the client's own resolver file leaves out a domain
// that is not one word.
TEST_F(DhcpSandbox, HostileLeaseValuesNeverReachGeneratedFiles) {
  struct hostile {
    const char* name;
    std::string domain;
    bool inResolver;  // the client's script writes a one-word domain itself
  };
  const std::string domainBefore = config("dnsDomain");
  ASSERT_NE(domainBefore, "");
  const std::string marker = work + "/ran";
  const hostile cases[] = {
      {"single quotes and a command", "x';touch " + marker + ";'", false},
      {"double quotes and substitutions", "\"$(touch " + marker + ")`touch " + marker + "`\"", false},
      {"quotes in one word", "x'y\"z$(id)`id`", true},
      {"a line break and a second key", "lan\nip=1.2.3.4", false},
      {"a blank and a backslash", "a b\\", false},
  };
  for (const hostile& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output;
    std::vector<std::string> script = {"/usr/bin/env", "interface=eth0", "ip=10.77.0.10", "mask=24",
                                       "subnet=255.255.255.0", "router=10.77.0.2", "dns=10.77.0.2 *",
                                       "domain=" + c.domain, "UNIT_ROOT=" + root,
                                       "UNIT_LOG_FILE=" + root + "/var/log/messages",
                                       "UNIT_BIN=" + testsupport::binDir(), root + "/etc/udhcpc.script", "renew"};
    EXPECT_EQ(testsupport::run(inUnit(script), &output), 0) << output;

    lctest::TfFile lease(root + "/var/run/dhcp-eth0.info");
    EXPECT_EQ(lease.get("domain"), c.domain);
    EXPECT_EQ(lease.get("ip"), "10.77.0.10");
    EXPECT_EQ(config("dnsDomain"), domainBefore);
    EXPECT_EQ(config("ip"), std::to_string(0x0a4d000au));
    EXPECT_EQ(config("dns"), "10.77.0.2,*");
    EXPECT_EQ(fromShellFile("CFG_dnsDomain"), domainBefore);
    EXPECT_FALSE(std::filesystem::exists(marker));

    const std::string resolv = readFile(root + "/var/config/resolv.conf");
    EXPECT_EQ(resolv.find("domain " + c.domain + "\n") != std::string::npos, c.inResolver) << resolv;
    EXPECT_EQ(resolv.find("1.2.3.4"), std::string::npos) << resolv;
    EXPECT_EQ(resolv.find('*'), std::string::npos) << resolv;
  }
}

}  // namespace
