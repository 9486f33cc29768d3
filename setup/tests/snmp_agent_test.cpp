// The back-end behind Debian's SNMP agent, as a manager sees it: snmpwalk of
// the whole subtree (the tool itself refuses an order that does not increase),
// snmpget, and snmpset of a port reaching the saved configuration.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/tf.h"
#include "hw/config.h"
#include "hw/sysfiles.h"
#include "setup_board.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace {
using setuptest::SetupBoard;

// Binds to port 0 on the loopback address, which lets the kernel choose a free port, and reads the
// choice back with getsockname. The socket is closed before returning because snmpd has to bind
// the same port itself. Returns the port in host byte order, or -1 on failure.
int freeUdpPort() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  // The order matters: a failed socket ends the chain before bind, and getsockname knows the
  // chosen port only after bind.
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  close(s);
  return ntohs(a.sin_port);
}

// Runs a real snmpd for each test, which starts the setup program as its back-end. Requests thus
// pass from a net-snmp tool through the agent to a separate process, and the tests see that
// process's changes only through answers and the saved file.
class SnmpAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    SETUP_NEED_BOARD(
        "hostname=agent-unit\nvncPort=5900\nhttpPort=80\nsnmpPort=161\nnumusers=1\nuser_0_name=alice\n"
        "user_0_pass=x\nuser_0_class=0\n");
    // The defaults are loaded and saved before the agent starts, so its back-end finds the same
    // configuration that this process holds.
    ASSERT_EQ(readConfig(), 0);
    ASSERT_EQ(updateCfgSave(), 0);
    // Must be set before the spawn below: snmpd takes over this environment and passes it on to
    // the back-end.
    setenv(UNIT_ROOT_ENV, SetupBoard::instance().root().c_str(), 1);
    port_ = freeUdpPort();
    ASSERT_GT(port_, 0);
    dir_ = SetupBoard::instance().path("/tmp/snmpd");
    setuptest::fs::create_directories(dir_);
    // The public community may only read and the private one may also write. The pass_persist line
    // hands the whole subtree to one setup process, which stays running and is spoken to over its
    // standard input and output.
    setuptest::writeFile(dir_ + "/snmpd.conf",
                         "agentaddress udp:127.0.0.1:" + std::to_string(port_) + "\n" +
                             "rocommunity public 127.0.0.1\n" + "rwcommunity private 127.0.0.1\n" + "pass_persist " +
                             snmpBaseOID() + " " + testsupport::binDir() + "/setup -S\n");
    setenv("SNMP_PERSISTENT_DIR", dir_.c_str(), 1);
    setenv("MIBDIRS", dir_.c_str(), 1);  // numeric identifiers only: no MIB files to read
    int log = open((dir_ + "/snmpd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // With -f the agent stays in the foreground, so the process started here is the one TearDown
    // has to end. -C with -c makes it read this configuration file and no other.
    agent_ = testsupport::spawn({"/usr/sbin/snmpd", "-f", "-C", "-c", dir_ + "/snmpd.conf", "-Lo", "-p",
                                 dir_ + "/snmpd.pid"},
                                log);
    close(log);
    ASSERT_GT(agent_, 0);
    // A failed request returns text without "sorry", so the loop goes on until an answer has come
    // through both agent and back-end. An open port alone would not prove that the back-end runs.
    const bool up = testsupport::waitFor(
        [&] { return tool("snmpget", {"-c", "public", target(), snmpBaseOID() + ".4.7"}).find("sorry") != std::string::npos; },
        20);
    ASSERT_TRUE(up) << setuptest::readFile(dir_ + "/snmpd.out");
  }
  void TearDown() override { testsupport::terminate(agent_, 10); }

  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  // Runs a net-snmp tool (numeric OIDs, no MIBs); its output, with "exit N" appended on failure.
  std::string tool(const std::string& name, std::vector<std::string> args) {
    // -On prints identifiers as numbers with a leading dot, the form the tests compare with
    // snmpBaseOID(). One retry after a timeout of 3 seconds bounds a request to a dead agent at
    // about 6 seconds.
    std::vector<std::string> argv = {"/usr/bin/" + name, "-v2c", "-On", "-m", "", "-t", "3", "-r", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int status = testsupport::run(argv, &out);
    if (status != 0) out += "exit " + std::to_string(status);
    return out;
  }

  int port_ = -1;
  pid_t agent_ = -1;
  std::string dir_;
};

TEST_F(SnmpAgent, AWalkIsInOrderAndMatchesTheConfiguration) {
  const std::string base = snmpBaseOID();
  const std::string walk = tool("snmpwalk", {"-c", "public", target(), base});
  EXPECT_EQ(walk.find("exit"), std::string::npos) << walk;
  EXPECT_EQ(walk.find("not increasing"), std::string::npos) << walk;
  std::istringstream s(walk);
  std::vector<std::string> rows;
  for (std::string line; std::getline(s, line);) rows.push_back(line);
  // 261 + 5 + 18 + 8 + 105 = 397 lines, one for each answer. A value that broke over two lines
  // would change the count too.
  EXPECT_EQ(rows.size(), 87u * 3 + 5 + 3 * 6 + 8 + 15 * 7) << walk;
  EXPECT_NE(walk.find(base + ".1.1.1.3.32 = STRING: \"agent-unit\""), std::string::npos) << walk;
  // The first configured user, user_0, sits in row 2 of the user table.
  EXPECT_NE(walk.find(base + ".3.1.1.3.2 = STRING: \"alice\""), std::string::npos);
  EXPECT_NE(walk.find(base + ".5.1.1.6.3 = INTEGER: 161"), std::string::npos);
  // The address given to eth0 in prepareBoard, which must arrive as six octets and not as text.
  EXPECT_NE(walk.find(base + ".4.3 = Hex-STRING: " + std::string("02 00 00 12 34 56")), std::string::npos) << walk;
  // The identity after the MAC address still answers (one line per answer).
  EXPECT_NE(walk.find(base + ".4.4 = STRING:"), std::string::npos);
}

TEST_F(SnmpAgent, ASetOfAPortIsSaved) {
  const std::string base = snmpBaseOID();
  const std::string oid = base + ".5.1.1.6.2";
  const std::string out = tool("snmpset", {"-c", "private", target(), oid, "i", "8080"});
  EXPECT_EQ(out.find("exit"), std::string::npos) << out;
  EXPECT_NE(tool("snmpget", {"-c", "public", target(), oid}).find("INTEGER: 8080"), std::string::npos);
  EXPECT_NE(setuptest::readFile(SetupBoard::instance().path(VAR_CONFIG_FILE)).find("httpPort=8080\n"), std::string::npos);
  // The agent's back-end changed the configuration in another process, so this one still holds
  // httpPort=80. Reset and read again, it shows what was really saved.
  cfgResetAll();
  ASSERT_EQ(readConfig(), 0);
  EXPECT_EQ(cfgGetN("httpPort"), 8080u);

  // Row 13 of the services has no configuration key behind it, so there is nothing a new port
  // could be saved to.
  const std::string refused = tool("snmpset", {"-c", "private", target(), base + ".5.1.1.6.13", "i", "81"});
  EXPECT_NE(refused.find("notWritable"), std::string::npos) << refused;
  // A text with a byte that is not printable comes as octets; a line end cannot be kept.
  const std::string octets = tool("snmpset", {"-c", "private", target(), base + ".1.1.1.3.33", "x", "6c0a62"});
  EXPECT_NE(octets.find("wrongType"), std::string::npos) << octets;
}

}  // namespace
