// Configuration loading without the EEPROM: the layer order with the mirror
// present, noticing a new mirror, the default resets, and the size limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "boardio_sim.h"
#include "common/log.h"
#include "common/tf.h"
#include "hw/config.h"

namespace {
using hwtest::TempRoot;

class ConfigLayers : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.write(CFG_DEFAULT_SOFTWARE, "a=software\nb=software\nc=software\nd=software\nvncPort=5900\nip=0\n");
    root_.write(CFG_DEFAULT_BRAND, "b=brand\nc=brand\nd=brand\n");
    root_.write(CFG_DEFAULT_UNIT, "c=unit\nd=unit\n");
  }
  void TearDown() override { cfgResetAll(); }

  // A new mirror as another process's save leaves it: a new file renamed over.
  void saveMirror(const std::string& text) {
    root_.write(std::string(VAR_CONFIG_FILE) + ".new", text);
    ASSERT_EQ(std::rename(root_.path(std::string(VAR_CONFIG_FILE) + ".new").c_str(),
                          root_.path(VAR_CONFIG_FILE).c_str()), 0);
  }

  TempRoot root_;
};

TEST_F(ConfigLayers, LaterLayersReplaceEarlierOnesKeyByKey) {
  root_.write(VAR_CONFIG_FILE, "d=mirror\ne=mirror\n");
  cfgSet("stale", "from before");
  ASSERT_EQ(readConfig(), 0);
  EXPECT_STREQ(cfgGet("a"), "software");
  EXPECT_STREQ(cfgGet("b"), "brand");
  EXPECT_STREQ(cfgGet("c"), "unit");
  EXPECT_STREQ(cfgGet("d"), "mirror");
  EXPECT_STREQ(cfgGet("e"), "mirror");
  EXPECT_EQ(cfgIsDefined("stale"), 0);
}

TEST_F(ConfigLayers, MissingDefaultLayersAreSkipped) {
  std::remove(root_.path(CFG_DEFAULT_BRAND).c_str());
  std::remove(root_.path(CFG_DEFAULT_SOFTWARE).c_str());
  root_.write(VAR_CONFIG_FILE, "e=mirror\n");
  ASSERT_EQ(readConfig(), 0);
  EXPECT_STREQ(cfgGet("a"), "");
  EXPECT_STREQ(cfgGet("c"), "unit");
  EXPECT_STREQ(cfgGet("e"), "mirror");
}

// Saves follow each other faster than the file clock's seconds: each one
// must still be noticed, and nothing else may cause a reload.
TEST_F(ConfigLayers, ReadConfigUpdateNoticesEveryNewMirror) {
  root_.write(VAR_CONFIG_FILE, "e=1\n");
  EXPECT_EQ(readConfigUpdate(), 1);  // first call loads
  EXPECT_EQ(readConfigUpdate(), 0);
  EXPECT_EQ(readConfigUpdate(), 0);
  for (int i = 2; i <= 4; ++i) {
    saveMirror("e=" + std::to_string(i) + "\n");
    EXPECT_EQ(readConfigUpdate(), 1) << "save " << i;
    EXPECT_EQ(cfgGetN("e"), static_cast<uint32_t>(i));
    EXPECT_EQ(readConfigUpdate(), 0) << "after save " << i;
  }
}

TEST_F(ConfigLayers, FactoryDefaultsRemovesTheLeaseOfTheActiveInterface) {
  struct Case {
    const char* bridge;
    const char* removed;
    const char* kept;
  };
  const Case cases[] = {
      {"1", "/var/run/dhcp-br0.info", "/var/run/dhcp-eth0.info"},
      {"0", "/var/run/dhcp-eth0.info", "/var/run/dhcp-br0.info"},
  };
  for (const auto& c : cases) {
    root_.write("/var/run/dhcp-br0.info", "lease\n");
    root_.write("/var/run/dhcp-eth0.info", "lease\n");
    cfgResetAll();
    cfgSet("bridgeEnable", c.bridge);
    cfgSet("hostname", "unit7");
    ASSERT_EQ(factoryDefaults(), 0);
    EXPECT_FALSE(root_.exists(c.removed)) << c.removed;
    EXPECT_TRUE(root_.exists(c.kept)) << c.kept;
    EXPECT_EQ(cfgIsDefined("hostname"), 0);
    EXPECT_EQ(cfgIsDefined("bridgeEnable"), 0);
    EXPECT_STREQ(cfgGet("d"), "unit");
  }
}

TEST_F(ConfigLayers, NetRecoverRestoresServiceKeysAndOptionallyAddresses) {
  root_.write(CFG_DEFAULT_UNIT, "c=unit\nip=167772161\ndhcpEnable=1\ndns=10.0.0.53\n");
  struct Case {
    int all;
    const char* ip;
    const char* dhcp;
    const char* dns;
  };
  const Case cases[] = {{0, "3232235777", "0", "192.168.1.53"}, {1, "167772161", "1", "10.0.0.53"}};
  for (const auto& c : cases) {
    cfgResetAll();
    cfgSet("vncPort", "0");
    cfgSet("ip", "3232235777");
    cfgSet("dhcpEnable", "0");
    cfgSet("dns", "192.168.1.53");
    cfgSet("hostname", "unit7");
    cfgSet("httpPort", "8080");
    netRecover(c.all);
    EXPECT_STREQ(cfgGet("vncPort"), "5900") << "all=" << c.all;
    EXPECT_STREQ(cfgGet("ip"), c.ip) << "all=" << c.all;
    EXPECT_STREQ(cfgGet("dhcpEnable"), c.dhcp) << "all=" << c.all;
    EXPECT_STREQ(cfgGet("dns"), c.dns) << "all=" << c.all;
    EXPECT_STREQ(cfgGet("hostname"), "unit7");
    // A service key no default layer names is set to the empty text.
    EXPECT_EQ(cfgIsDefined("httpPort"), 1);
    EXPECT_STREQ(cfgGet("httpPort"), "");
    EXPECT_EQ(cfgIsDefined("c"), 0) << "other default keys are not copied";
  }
}

TEST(ConfigSave, TooBigForTheEepromIsRefusedBeforeAnythingIsWritten) {
  TempRoot root;
  root.write(VAR_CONFIG_FILE, "old=1\n");
  cfgResetAll();
  // "k=" + value + "\n": 8190 characters, two more than the chip can hold with its NUL.
  cfgSet("k", std::string(8187, 'v').c_str());
  hwtest::LogCapture log;
  EXPECT_EQ(updateCfgSave(), -1);
  EXPECT_TRUE(log.has(LOG_PRIO_LOCAL0_ERR, "Config file too big for EPROM!!!"));
  EXPECT_EQ(root.read(VAR_CONFIG_FILE), "old=1\n");
  // A commit whose save fails touches no generated file.
  EXPECT_EQ(commitCfgChanges(), -1);
  EXPECT_EQ(root.read(VAR_CONFIG_FILE), "old=1\n");
  EXPECT_TRUE(hwtest::fs::is_empty(root.path("/etc")));
  cfgResetAll();
}

TEST(ConfigKeys, AddressValuedKeys) {
  for (const char* key : {"ip", "netmask", "gateway", "bcast", "gateway1", "ip2", "netmask2", "gateway2", "bcast2",
                          "syslog", "radiusServer1", "radiusServer2", "radiusServer3"})
    EXPECT_EQ(cfgIsIPAddress(key), 1) << key;
  for (const char* key : {"dns", "dnsDomain", "IP", "ip3", "radiusServer", "", "hostname"})
    EXPECT_EQ(cfgIsIPAddress(key), 0) << key;
}
}  // namespace
