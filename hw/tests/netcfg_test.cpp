// Network facts: gateway checks against the subnets (both forms), broadcast
// recalculation, a DHCP lease into the live table, the summary page, and the
// log-size chore.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "boardio_sim.h"
#include "common/tf.h"
#include "common/util.h"
#include "hw/config.h"
#include "hw/netcfg.h"
#include "hw/oem.h"
#include "osd_fixture.h"

namespace {
using hwtest::TempRoot;

void setAddress(const char* key, const char* dotted) {
  uint32_t value = 0;
  ASSERT_EQ(strToIP(dotted, &value), 0) << dotted;
  cfgSetN(key, value);
}

// The configuration table and the two globals belong to the whole process, so they are cleared
// before each test and the table and the interface flag again afterwards. A router taken from a
// lease in one test would otherwise still stand in dhcpDefGateway in the next.
struct NetCfg : ::testing::Test {
  void SetUp() override {
    cfgResetAll();
    hasEthernetOption = 0;
    dhcpDefGateway = 0;
  }
  void TearDown() override {
    cfgResetAll();
    hasEthernetOption = 0;
  }
};

// One stored configuration with the answers expected from both checkers. gw1 is the LAN gateway,
// gw the default gateway and gw2 the WAN gateway. verifyMessage is compared whole, formStart only
// as the beginning of the reason.
struct gatewayCase {
  const char* name;
  int second;
  const char *ip, *mask, *gw1, *gw, *ip2, *mask2, *gw2;
  const char* verifyMessage;  // null: passes
  const char* formStart;      // null: passes
};

const gatewayCase gatewayCases[] = {
    {"all on the subnet", 0, "192.168.2.5", "255.255.255.0", "192.168.2.1", "192.168.2.1", "0.0.0.0", "0.0.0.0",
     "0.0.0.0", nullptr, nullptr},
    {"lan gateway off the subnet", 0, "192.168.2.5", "255.255.255.0", "192.168.1.1", "0.0.0.0", "0.0.0.0", "0.0.0.0",
     "0.0.0.0", "Gateway router (192.168.1.1) is not on same subnet as this machine (192.168.2.0).",
     "LAN Gateway router is not on same subnet"},
    {"default gateway 0 always passes", 0, "10.0.0.5", "255.255.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0",
     "0.0.0.0", nullptr, nullptr},
    {"default gateway off the only subnet", 0, "10.0.0.5", "255.255.0.0", "0.0.0.0", "10.1.0.1", "0.0.0.0",
     "0.0.0.0", "0.0.0.0", "Default gateway router (10.1.0.1) is not on same subnet as this machine.",
     "DEFAULT Gateway router is not on same subnet"},
    {"default gateway on the wan subnet", 1, "10.0.0.5", "255.255.0.0", "0.0.0.0", "172.16.0.1", "172.16.0.9",
     "255.255.255.0", "0.0.0.0", nullptr, nullptr},
    {"default gateway on neither subnet", 1, "10.0.0.5", "255.255.0.0", "0.0.0.0", "192.168.9.1", "172.16.0.9",
     "255.255.255.0", "0.0.0.0", "Default gateway router (192.168.9.1) is not on either subnet of this machine.",
     "DEFAULT Gateway router is not on either subnet"},
    {"wan gateway off its subnet", 1, "10.0.0.5", "255.255.0.0", "0.0.0.0", "0.0.0.0", "172.16.0.9",
     "255.255.255.0", "172.16.1.1", "Gateway router (172.16.1.1) is not on same subnet as this machine (172.16.0.0).",
     "WAN Gateway router is not on same subnet"},
    {"both ports on one address", 1, "10.0.0.5", "255.255.0.0", "0.0.0.0", "0.0.0.0", "10.0.0.5", "255.255.0.0",
     "0.0.0.0", nullptr, "Do not configure both ports to the same IP address."},
};

TEST_F(NetCfg, GatewayChecksOfTheOsdAndOfTheWebForm) {
  for (const gatewayCase& c : gatewayCases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty table, so no key of the row before can decide this one.
    cfgResetAll();
    hasEthernetOption = static_cast<uint8_t>(c.second);
    setAddress("ip", c.ip);
    setAddress("netmask", c.mask);
    setAddress("gateway1", c.gw1);
    setAddress("gateway", c.gw);
    setAddress("ip2", c.ip2);
    setAddress("netmask2", c.mask2);
    setAddress("gateway2", c.gw2);
    char message[160] = "untouched";
    // The two checkers report in opposite ways: this one gives 1 for a pass and 0 for a refusal,
    // checkGateways gives 0 for a pass and -1 for a refusal.
    EXPECT_EQ(verifyNetworkConfig(message, sizeof message), c.verifyMessage ? 0 : 1);
    if (c.verifyMessage) {
      EXPECT_STREQ(message, c.verifyMessage);
    }
    const char* reason = nullptr;
    EXPECT_EQ(checkGateways(&reason), c.formStart ? -1 : 0);
    if (c.formStart) {
      // Must stop the test here, since building a std::string from a null reason below is
      // undefined.
      ASSERT_NE(reason, nullptr);
      // rfind with position 0 can only match at the start, so a result of 0 means "begins with".
      EXPECT_EQ(std::string(reason).rfind(c.formStart, 0), 0u) << reason;
    }
  }
}

TEST_F(NetCfg, BroadcastIsTheAddressWithTheHostBitsSet) {
  setAddress("ip", "10.0.0.5");
  setAddress("netmask", "255.255.0.0");
  setAddress("ip2", "172.16.0.9");
  setAddress("netmask2", "255.255.255.0");
  recalcBCast(0);
  EXPECT_STREQ(ipToStr(cfgGetN("bcast")), "10.0.255.255");
  // Checked between the two calls, because it shows that recalculating the first interface does
  // not define the second one's key.
  EXPECT_FALSE(cfgIsDefined("bcast2"));
  recalcBCast(1);
  EXPECT_STREQ(ipToStr(cfgGetN("bcast2")), "172.16.0.255");
}

TEST_F(NetCfg, LeaseFillsTheLiveTable) {
  TempRoot root;
  // The fresh root holds no lease file yet, and the live table must survive such a call for the
  // steps below.
  EXPECT_EQ(dhcpUpdate(0), -1) << "no lease";
  setAddress("gateway", "192.168.1.1");
  // Mixes good values with ones to be passed over: a log server that is no address, name servers
  // with a leading and a doubled blank, and a domain with characters no domain name has.
  root.write(DHCP_LEASE_ETH0,
             "ip=10.1.2.3\nsubnet=255.255.0.0\nrouter=10.1.0.1\nlogsvr=not-an-address\n"
             "dns=\" 1.2.3.4  5.6.7.8\"\ndomain=\"lab.test; rm -rf /\"\n");
  ASSERT_EQ(dhcpUpdate(0), 0);
  EXPECT_STREQ(ipToStr(cfgGetN("ip")), "10.1.2.3");
  EXPECT_STREQ(ipToStr(cfgGetN("netmask")), "255.255.0.0");
  EXPECT_STREQ(ipToStr(cfgGetN("bcast")), "10.1.255.255") << "recalculated without a lease broadcast";
  EXPECT_FALSE(cfgIsDefined("syslog")) << "a value that is no address is skipped";
  EXPECT_STREQ(ipToStr(dhcpDefGateway), "10.1.0.1");
  EXPECT_EQ(cfgGetN("gateway"), 0u) << "a stored gateway off the leased subnet is dropped";
  // Runs of blanks separate the servers and leave no empty entries; the stored form joins them
  // with a comma.
  EXPECT_STREQ(cfgGet("dns"), "1.2.3.4,5.6.7.8");
  EXPECT_STREQ(cfgGet("dnsDomain"), "") << "a domain no settings form would take is not taken from a lease either";

  root.write(DHCP_LEASE_ETH0, "ip=10.1.2.3\nsubnet=255.255.0.0\nbroadcast=10.1.255.254\ndomain=lab.test\n");
  ASSERT_EQ(dhcpUpdate(0), 0);
  EXPECT_STREQ(cfgGet("dnsDomain"), "lab.test");
  EXPECT_STREQ(ipToStr(cfgGetN("bcast")), "10.1.255.254");
  EXPECT_EQ(dhcpDefGateway, 0u) << "a lease without a router";
}

// Without a lease, a network-booted unit takes what its kernel configured
// from the kernel's log (the sandbox's dmesg prints the simulated kernel's).
TEST_F(NetCfg, NetworkBootedUnitTakesTheKernelsConfiguration) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/tmp"));
  std::filesystem::create_directories(root.path("/bin"));
  // The unit's dmesg must exist inside this root, as the kernel's lines are fetched by running it.
  std::filesystem::copy_file(HW_SANDBOX_ROOTFS "/bin/dmesg", root.path("/bin/dmesg"));
  // The configuration is spread over several lines and stands between unrelated ones, so the
  // values have to be picked out of the right block.
  root.write("/var/log/boardsim.log",
             "[     0.00] eth0: link up\n"
             "[     1.20] IP-Config: Complete:\n"
             "[     1.20]       device=eth0, addr=10.3.4.5, mask=255.255.240.0, gw=10.3.0.1,\n"
             "[     1.20]      host=unit, domain=, nis-domain=(none),\n"
             "[     1.20]      bootserver=10.3.0.2, rootserver=10.3.0.2, rootpath=\n"
             "[     1.21] ip_conntrack version 2.1\n");
  const char* savedRoot = std::getenv("UNIT_ROOT");
  // Copied into a string before setenv, which may invalidate the pointer getenv gave. savedRoot is
  // used later only as a flag for whether the variable was set.
  const std::string saved = savedRoot ? savedRoot : "";
  setenv("UNIT_ROOT", root.dir().c_str(), 1);
  // The log already holds a complete kernel configuration at this point, so only the kernel's
  // command line can be what keeps it from being used.
  root.write("/proc/cmdline", "console=ttyS0,115200 root=/dev/mtdblock4 TYPE=R\n");
  EXPECT_EQ(dhcpUpdate(0), -1) << "booted from flash: no lease, nothing taken";
  EXPECT_FALSE(cfgIsDefined("ip"));
  root.write("/proc/cmdline", "console=ttyS0,115200 root=/dev/nfs ip=dhcp TYPE=R\n");
  EXPECT_EQ(dhcpUpdate(0), 0);
  EXPECT_STREQ(ipToStr(cfgGetN("ip")), "10.3.4.5");
  EXPECT_STREQ(ipToStr(cfgGetN("netmask")), "255.255.240.0");
  EXPECT_STREQ(ipToStr(cfgGetN("bcast")), "10.3.15.255");
  EXPECT_STREQ(ipToStr(dhcpDefGateway), "10.3.0.1");
  EXPECT_FALSE(root.exists("/tmp/kdhcp")) << "the kernel's lines are not left behind";
  // An unset variable is unset again and not left empty, because the two can mean different things
  // to later tests.
  if (savedRoot) setenv("UNIT_ROOT", saved.c_str(), 1);
  else unsetenv("UNIT_ROOT");
}

TEST_F(NetCfg, LogIsCutBackFromItsLimitOn) {
  TempRoot root;
  // A stand-in truncate-log that records its run under the root.
  root.write("/bin/truncate-log", "#!/bin/sh\necho ran >>\"$0.ran\"\n");
  // A freshly written file has no execute permission, and without it the script could not be run.
  ASSERT_EQ(chmod(root.path("/bin/truncate-log").c_str(), 0755), 0);
  const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Put first on the path, so the recording script is found before a truncate-log installed on the
  // host.
  setenv("PATH", (root.path("/bin") + ":" + savedPath).c_str(), 1);
  houseKeeping();  // no log at all is fine
  // One byte under the limit must leave the log alone and the limit itself must trigger the run;
  // together the two sizes fix the comparison as "at least".
  root.write("/var/log/messages", std::string(LOG_TRUNCATE_SIZE - 1, 'x'));
  houseKeeping();
  EXPECT_FALSE(root.exists("/bin/truncate-log.ran"));
  root.write("/var/log/messages", std::string(LOG_TRUNCATE_SIZE, 'x'));
  houseKeeping();
  // Put back before the check, so the changed path does not outlast the root's folder whatever the
  // check finds.
  setenv("PATH", savedPath.c_str(), 1);
  // The script appends, so exactly one line also proves that the earlier calls did not run it.
  EXPECT_EQ(root.read("/bin/truncate-log.ran"), "ran\n");
}

// Has its own TearDown for the configuration and must still call the base one, which returns the
// process from the virtual clock to the real one.
struct NetSummary : osdFixture {
  void TearDown() override {
    cfgResetAll();
    hasEthernetOption = 0;
    osdFixture::TearDown();
  }
};

TEST_F(NetSummary, PageShowsTheUrlAndTheRows) {
  TempRoot root;
  // The page reloads a changed configuration: the values come as a saved mirror.
  root.write(VAR_CONFIG_FILE, "dhcpEnable=0\nip=167772165\nnetmask=4294901760\ngateway=0\nhttpsPort=8443\n");
  ASSERT_EQ(readConfig(), 0);
  genNetworkSummary(0, 0);
  EXPECT_EQ(row(2), " Enter this web URL:");
  EXPECT_NE(row(4).find(":8443"), std::string::npos) << row(4);
  EXPECT_EQ(row(7), "      DHCP: No");
  EXPECT_EQ(row(8), "  LAN addr: 10.0.0.5");
  EXPECT_EQ(row(9), "   Netmask: 255.255.0.0");
  EXPECT_EQ(row(10), "   Gateway: n/a");
  EXPECT_EQ(row(11).rfind("  Ethernet: ", 0), 0u) << row(11);
  EXPECT_EQ(row(12), "") << "no WAN rows without a second interface";

  root.write(VAR_CONFIG_FILE + std::string(".new"), "ip=167772165\nhttpsPort=443\n");
  // The new file is written beside the old one and renamed over it, so the configuration is
  // replaced in one step. There is no readConfig here: the page itself has to notice the change to
  // port 443.
  ASSERT_EQ(std::rename(root.path(VAR_CONFIG_FILE + std::string(".new")).c_str(), root.path(VAR_CONFIG_FILE).c_str()), 0);
  // Clears the old page, so that text left from the first drawing cannot be taken for the second
  // one's.
  mtvClear(0);
  genNetworkSummary(0, 0);
  // Searches from the "//" on, because the colon of "https:" comes before it and is not a port.
  EXPECT_EQ(row(4).find(':', row(4).find("//")), std::string::npos) << row(4);
}
TEST_F(NetSummary, LeasedRouterIsTheLanGatewayOnlyAndTheWanKeepsItsOwn) {
  TempRoot root;
  hasEthernetOption = 1;
  root.write(VAR_CONFIG_FILE, "dhcpEnable=1\nbridgeEnable=0\nip=167772165\nnetmask=4294901760\nip2=3232237826\n"
                              "netmask2=4294967040\ngateway2=3232237825\nhttpsPort=443\n");
  ASSERT_EQ(readConfig(), 0);
  root.write(DHCP_LEASE_ETH0, "ip=10.0.0.5\nsubnet=255.255.0.0\nrouter=10.0.0.1\n");
  genNetworkSummary(0, 0);
  // With WAN rows on the page the LAN gateway stands one row higher than on the page for a single
  // interface.
  EXPECT_EQ(row(9), "   Gateway: 10.0.0.1");
  EXPECT_EQ(row(12), " W Netmask: 255.255.255.0");
  EXPECT_EQ(row(13), " W Gateway: 192.168.9.1");
}

// The URL rows of the page for the https ports the configuration names: an
// address with the port unless it is 443, and none for a port of 0 (https
// off there), which would otherwise read ":0".
struct urlCase {
  const char* name;
  // Lines added to the configuration shared by all cases; an empty string leaves the https port
  // out altogether.
  const char* config;
  bool wan;
  // The URL's port part ("" for 443), or nullptr where no URL may be.
  const char* lanPort;
  // Also nullptr when the case has no WAN at all.
  const char* wanPort;
};

// The port part of a URL row ("" without one); "no URL" for an empty row.
std::string urlPort(const std::string& line) {
  if (line.empty()) return "no URL";
  // Unexpected text is handed back with a label, so a failing comparison shows what the row held.
  if (line.rfind("    https://", 0) != 0) return "not a URL: " + line;
  const size_t colon = line.find(':', std::string("    https://").size());
  return colon == std::string::npos ? "" : line.substr(colon);
}

TEST_F(NetSummary, UrlRowsOnlyForTheHttpsPortsServed) {
  const urlCase cases[] = {
      {"the usual port: no port in the URL", "httpsPort=443\n", false, "", nullptr},
      {"another port follows the address", "httpsPort=8443\n", false, ":8443", nullptr},
      {"no https port: no URL", "httpsPort=0\n", false, nullptr, nullptr},
      {"no https port named at all: no URL", "", false, nullptr, nullptr},
      {"WAN with both ports", "httpsPort=443\nhttps2Port=8443\n", true, "", ":8443"},
      {"WAN without its https port", "httpsPort=443\nhttps2Port=0\n", true, "", nullptr},
      {"WAN with only its https port", "httpsPort=0\nhttps2Port=443\n", true, nullptr, ""},
  };
  for (const urlCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    // Ports set by the case before must not reach the case that names none.
    cfgResetAll();
    hasEthernetOption = c.wan ? 1 : 0;
    root.write(VAR_CONFIG_FILE, std::string("dhcpEnable=0\nbridgeEnable=0\nip=167772165\nip2=3232237826\n") + c.config);
    ASSERT_EQ(readConfig(), 0);
    mtvClear(0);
    genNetworkSummary(0, 0);
    // With the WAN its URL takes row 4 and the LAN's moves up to row 3.
    const std::string lan = row(c.wan ? 3 : 4), wan = row(c.wan ? 4 : 3);
    EXPECT_EQ(urlPort(lan), c.lanPort ? c.lanPort : "no URL") << lan;
    if (!c.wan) {
      EXPECT_EQ(wan, "");
    } else if (c.wanPort) {
      // The whole row is compared here, so a WAN URL showing the LAN address would fail even with
      // the right port.
      EXPECT_EQ(wan, std::string("    https://192.168.9.2") + c.wanPort);
    } else {
      EXPECT_EQ(wan, "");
    }
  }
}
}  // namespace
