// Every generated file of a small configuration, byte for byte, and how
// updateCfgFiles runs its writers and the network script.
#include "sysfiles_testutil.h"

#include "hw/config.h"

namespace {
using namespace sysfilestest;

// Each test starts from the same small configuration, with the stunnel template in place and the
// second interface present. Tests change single keys or remove single files from there.
class SysfilesContent : public SysfilesTest {
 protected:
  // The base set-up comes first because the template is written through its helpers. A failed
  // ASSERT here is fatal, so googletest does not run the test body with a half-loaded
  // configuration.
  void SetUp() override {
    SysfilesTest::SetUp();
    ASSERT_EQ(cfgReadFile((fs::path(UNIT_TEST_FIXTURES) / "sysfiles/small.cfg").c_str()), 0);
    write(STUNNEL_TEMPLATE, fixture("stunnel-template.conf"));
    hasEthernetOption = 1;
  }
  // In a private network namespace the unit has no eth0 address of its own,
  // so its configured `ip` is the address the front end listens on.
  int inUnitNetwork(const std::function<int()>& fn) {
    // Status 77 means that no namespace could be made. Here that is a failure, not a skip, and the
    // non-zero status returned also fails the caller's comparison with 0.
    int rc = inPrivateNetwork(fn);
    if (rc == 77) ADD_FAILURE() << "no private network namespace";
    return rc;
  }
};

TEST_F(SysfilesContent, EveryFileOfASmallConfiguration) {
  // The callback's result becomes an exit status, so the writers' 0 or -1 is turned into 0 or 1
  // first.
  ASSERT_EQ(inUnitNetwork([] { return updateCfgFiles(0) == 0 ? 0 : 1; }), 0);
  // Pairs each output with its fixture and its permission bits. The firewall file is a script and
  // needs the execute bit; the resolver and password files are readable by all users, the rest by
  // the owner alone.
  struct Expected {
    const char* file;
    const char* fixture;
    unsigned mode;
  } files[] = {
      {SYSFILE_SHELL, "cur-config.sh", 0600},     {SYSFILE_SNMP, "snmp-settings.conf", 0600},
      {SYSFILE_STUNNEL, "stunnel.conf", 0600},    {SYSFILE_FIREWALL, "iptables.conf", 0700},
      {SYSFILE_RESOLV, "resolv.conf", 0644},      {VAR_CONFIG_FILE, "cur-config.txt", 0600},
      {SYSFILE_PASSWD, "passwd", 0644},
  };
  for (const auto& f : files) {
    // The password hashes carry a salt that differs from run to run, so they are masked before the
    // byte comparison. In files without hashes the text is compared as it stands.
    EXPECT_EQ(maskHashes(read(f.file)), fixture(f.fixture)) << f.file;
    EXPECT_EQ(modeOf(f.file), f.mode) << f.file;
  }
}

// Checks which stunnel sections come out for the LAN and WAN addresses. Listening ports count up
// from the configured base and the local ports from 5900, so vnc2 on the LAN pairs 15902 with
// 5902.
TEST_F(SysfilesContent, TunnelSectionsPerInterface) {
  constexpr const char* kLan =
      "[vnc0]\n accept  = 192.168.1.10:15900\n connect = 127.0.0.1:5900\n"
      "[vnc1]\n accept  = 192.168.1.10:15901\n connect = 127.0.0.1:5901\n"
      "[vnc2]\n accept  = 192.168.1.10:15902\n connect = 127.0.0.1:5902\n";
  constexpr const char* kHttps = "[https]\n accept  = 192.168.1.10:443\n connect = 127.0.0.1:80\n TIMEOUTclose = 0\n";
  // Section vnc0 is the full view, and each bit set in vncSizes adds one more. The value 8 has one
  // bit and gives vnc0 and vnc1; 15 has four and gives vnc0 to vnc4. Numbers follow the order of
  // the sections and not the bit position, so 8 yields port 25901. A port of 0 drops that service
  // on that interface.
  struct Case {
    const char* name;
    const char* settings;
    uint8_t option;
    std::string sections;
  } cases[] = {
      {"bridged: no WAN sections", "bridgeEnable=1\n", 1, std::string(kLan) + kHttps},
      {"no second interface", "", 0, std::string(kLan) + kHttps},
      {"LAN port 0: the WAN sections count from 0", "rfbsPort=0\nvncSizes=8\nhttpsPort=0\n", 1,
       "[vnc0]\n accept  = 10.0.0.5:25900\n connect = 127.0.0.1:5900\n"
       "[vnc1]\n accept  = 10.0.0.5:25901\n connect = 127.0.0.1:5901\n"
       "[https2]\n accept  = 10.0.0.5:8443\n connect = 127.0.0.1:80\n TIMEOUTclose = 0\n"},
      {"all four scaled views", "rfbs2Port=0\nvncSizes=15\nhttpsPort=0\nhttps2Port=0\n", 1,
       "[vnc0]\n accept  = 192.168.1.10:15900\n connect = 127.0.0.1:5900\n"
       "[vnc1]\n accept  = 192.168.1.10:15901\n connect = 127.0.0.1:5901\n"
       "[vnc2]\n accept  = 192.168.1.10:15902\n connect = 127.0.0.1:5902\n"
       "[vnc3]\n accept  = 192.168.1.10:15903\n connect = 127.0.0.1:5903\n"
       "[vnc4]\n accept  = 192.168.1.10:15904\n connect = 127.0.0.1:5904\n"},
  };
  for (const auto& c : cases) {
    // The settings are laid over small.cfg, so addresses and ports that a case does not name keep
    // their values from that file.
    cfgReadText(c.settings);
    hasEthernetOption = c.option;
    ASSERT_EQ(inUnitNetwork([] { return updateStunnel() == 0 ? 0 : 1; }), 0) << c.name;
    std::string text = read(SYSFILE_STUNNEL);
    // This is the end of the fixed PPP part. The https sections also have a TIMEOUTclose line, but
    // no two empty lines after it, so they cannot match. The marker is 20 characters long, hence
    // the offset used below.
    size_t ppp = text.find(" TIMEOUTclose = 0\n\n\n");
    ASSERT_NE(ppp, std::string::npos);
    EXPECT_EQ(text.substr(ppp + 20), c.sections) << c.name;
    // Takes back the overrides of this case. Otherwise rfbsPort=0 from the third case would
    // suppress the LAN sections that the fourth one expects.
    ASSERT_EQ(cfgReadFile((fs::path(UNIT_TEST_FIXTURES) / "sysfiles/small.cfg").c_str()), 0);
  }
}

// A missing template makes updateStunnel return -1, but it still writes the certificate line, the
// PPP part and the interface sections. The custom certificate is named by its path on the unit,
// without the test's root folder.
TEST_F(SysfilesContent, TunnelCertificateAndMissingTemplate) {
  write(CERT_CUSTOM, "PEM");
  fs::remove(at(STUNNEL_TEMPLATE));
  std::string errFile = (scratch / "err").string();
  EXPECT_EQ(inUnitNetwork([&] {
              // Standard error is redirected inside the callback, which runs in the namespace's
              // own process. The message therefore goes through a file that the test reads
              // afterwards.
              int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
              ::dup2(fd, 2);
              return updateStunnel() == -1 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(readFile(errFile), at(STUNNEL_TEMPLATE).string() + ": No such file or directory\n");
  // The rest of the file is still written.
  std::string text = read(SYSFILE_STUNNEL);
  EXPECT_TRUE(text.starts_with("# Certificate file:\ncert = /setup/certs/custom.pem\n\n\n# Additions solely for PPP use.")) << text;
  // A WAN section shows that the writer went on past the missing template as far as the
  // per-interface part.
  EXPECT_NE(text.find("[https2]"), std::string::npos);
}

TEST_F(SysfilesContent, ResolverFile) {
  struct Case {
    const char* name;
    const char* settings;
    std::string expected;
    // True when something was refused. An empty domain and an empty list item are ordinary input
    // and log nothing.
    bool logs;
  } cases[] = {
      {"domain that is not one name", "dnsDomain=\"lab.example\\nnameserver 6.6.6.6\"\ndns=192.0.2.1\n",
       "# auto-generated\nnameserver 192.0.2.1\n", true},
      {"no domain; an empty item ends the list", "dnsDomain=\ndns=192.0.2.1,,192.0.2.2\n",
       "# auto-generated\nnameserver 192.0.2.1\n", false},
      {"items that are not addresses are skipped",
       "dnsDomain=a.example\ndns=\"192.0.2.1 x,192.0.2.0/24, 192.0.2.3\\nnameserver 6.6.6.6,192.0.2.4\"\n",
       "# auto-generated\ndomain a.example\nnameserver 192.0.2.4\n", true},
  };
  for (const auto& c : cases) {
    // Without this, a refusal logged by an earlier case would count for the next one.
    clearLogs();
    cfgReadText(c.settings);
    ASSERT_EQ(updateDNS(), 0);
    EXPECT_EQ(read(SYSFILE_RESOLV), c.expected) << c.name;
    EXPECT_EQ(!logs().empty(), c.logs) << c.name;
  }

  // With DHCP the DHCP client owns the file.
  write(SYSFILE_RESOLV, "# from the lease\nnameserver 198.51.100.1\n");
  // Both the single writer and the full update must report success and leave the lease's text
  // untouched.
  cfgSetN("dhcpEnable", 1);
  ASSERT_EQ(updateDNS(), 0);
  ASSERT_EQ(inUnitNetwork([] { return updateCfgFiles(0) == 0 ? 0 : 1; }), 0);
  EXPECT_EQ(read(SYSFILE_RESOLV), "# from the lease\nnameserver 198.51.100.1\n");
}

TEST_F(SysfilesContent, FailedWriterIsReportedAndTheOthersStillRun) {
  // The resolver file lives in this folder, so its writer cannot create it. The other outputs lie
  // elsewhere and are not affected.
  fs::remove_all(root / "var/config");
  std::string errFile = (scratch / "err").string();
  EXPECT_EQ(inUnitNetwork([&] {
              int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
              ::dup2(fd, 2);
              // One failed writer makes the whole update return -1, although the others have done
              // their work.
              return updateCfgFiles(0) == -1 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(readFile(errFile), at(SYSFILE_RESOLV).string() + ": No such file or directory\n");
  for (const char* file : {SYSFILE_SHELL, SYSFILE_SNMP, SYSFILE_STUNNEL, SYSFILE_FIREWALL, VAR_CONFIG_FILE, SYSFILE_PASSWD})
    EXPECT_TRUE(exists(file)) << file;
}

TEST_F(SysfilesContent, NetworkScriptRunsAfterTheFilesWhenAsked) {
  const fs::path marker = scratch / "network";
  // The script leaves a line only if the password file already exists, which proves the order of
  // files first, script second. It appends, so a second run would show as a second line, and $#
  // records how many arguments it was given.
  write(RC_NETWORK, "#!/bin/sh\n[ -f " + shellQuote(at(SYSFILE_PASSWD).string()) + " ] && echo \"ran $#\" >> " +
                        shellQuote(marker.string()) + "\n");
  fs::permissions(at(RC_NETWORK), fs::perms::owner_all);
  ASSERT_EQ(inUnitNetwork([] { return updateCfgFiles(0) == 0 ? 0 : 1; }), 0);
  EXPECT_FALSE(fs::exists(marker));
  // The first update has already made this file. Left in place, it would satisfy the script's
  // check even if the script ran before the writers.
  fs::remove(at(SYSFILE_PASSWD));
  ASSERT_EQ(inUnitNetwork([] { return updateCfgFiles(1) == 0 ? 0 : 1; }), 0);
  EXPECT_EQ(readFile(marker), "ran 0\n");
}
}  // namespace
