// A whole sandboxed unit as a person meets it: the launcher says where the
// SNMP agent answers, a manager walks the unit's subtree there, and a
// terminal on the serial console activates the menu and changes the address.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "hw/sysfiles.h"
#include "pty_program.h"
#include "testsupport/e2e.h"
#include "testsupport/sandbox.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace {
using testsupport::firstLine;
using testsupport::readUntil;
using testsupport::whyNoSandbox;

TEST(SandboxUnit, SnmpAndTheSerialConsole) {
  MACHINE_CANNOT_IF(whyNoSandbox());
  char tmpl[] = "/tmp/sandbox-setup.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string work = tmpl, root = work + "/root", record = work + "/unit-current";
  int out = -1;
  const pid_t launcher = testsupport::spawn(
      {UNIT_SANDBOX, UNIT_BUILD_DIR, "--root", root, "--record", record, "--vnc-port", "0", "--web-port", "0", "--snmp-port", "0"}, -1, &out);
  ASSERT_GT(launcher, 0);
  std::string text;
  const bool started = readUntil(out, text, [&] { return text.find("unit: running") != std::string::npos; }, 90);
  EXPECT_TRUE(started) << text;
  const size_t snmpLine = text.find("\nsnmp: tcp:127.0.0.1:");
  EXPECT_NE(snmpLine, std::string::npos) << text;

  if (started) {
    // A manager in the unit's network walks the subtree: in order, and the
    // configuration table shows the unit's settings.
    const std::string lan = firstLine(root + "/run/sandbox.lan");
    std::vector<std::string> enter = testsupport::enterNamespaces(lan, {"-n"});
    std::vector<std::string> walk = enter;
    for (const char* w : {"/usr/bin/snmpwalk", "-v2c", "-On", "-m", "", "-c", "public", "10.77.0.1"}) walk.push_back(w);
    walk.push_back(SNMP_DEFAULT_BASE_OID);
    std::string walked;
    EXPECT_EQ(testsupport::run(walk, &walked), 0) << walked;
    EXPECT_NE(walked.find(std::string(SNMP_DEFAULT_BASE_OID) + ".1.1.1.3.23 = STRING: \"5900\""), std::string::npos)
        << walked;
    EXPECT_NE(walked.find(std::string(SNMP_DEFAULT_BASE_OID) + ".5.1.1.7.15 = INTEGER: 5900"), std::string::npos);

    // The printed address answers from this machine (the agent's TCP port,
    // forwarded), with the same subtree.
    if (snmpLine != std::string::npos) {
      const std::string address = text.substr(snmpLine + 7, text.find('\n', snmpLine + 1) - snmpLine - 7);
      std::string fromOutside;
      EXPECT_EQ(testsupport::run({"/usr/bin/snmpwalk", "-v2c", "-On", "-m", "", "-c", "public", address,
                                  SNMP_DEFAULT_BASE_OID},
                                 &fromOutside),
                0)
          << address << ": " << fromOutside;
      EXPECT_EQ(fromOutside, walked);
    }

    // A person's terminal on the serial console, as ./unit ctl console attaches it.
    setuptest::PtyProgram console;
    ASSERT_TRUE(console.start("/usr/bin/socat",
                              {"socat", "-,raw,echo=0", "UNIX-CONNECT:" + root + "/run/serial0.sock"}));
    EXPECT_TRUE(console.expect("Please press Enter to activate this console... ", 30)) << console.output();
    console.send("\r");
    EXPECT_TRUE(console.expect("Choice: ", 20)) << console.output();
    // The port report says what answers on the unit's LAN: its web pages on
    // 80 and 443, the agent on 161 (walked above), viewers on 5900.
    console.send("?\r");
    EXPECT_TRUE(console.expect("Press Enter to continue...", 20)) << console.unconsumed();
    std::string report = console.output();
    std::erase(report, '\r');
    for (const char* row : {"http    Web redirector (to https)   80      80\n",
                            "snmp    SNMP Agent (UDP)            161     161\n",
                            "https   SSL Encrypted web control   443     443\n",
                            "vnc     VNC/RFB Protocol Server     5900    5900\n"})
      EXPECT_NE(report.find(row), std::string::npos) << row << " in:\n" << report;
    console.send("\r");
    EXPECT_TRUE(console.expect("Choice: ", 20)) << console.unconsumed();
    console.send("i\r");
    EXPECT_TRUE(console.expect("IP Address [10.77.0.1]: ")) << console.unconsumed();
    console.send("10.77.0.9\r");
    EXPECT_TRUE(console.expect("Choice: "));
    console.send("w\r");
    EXPECT_TRUE(console.expect("Changes commited.", 20)) << console.unconsumed();
    std::string saved;
    std::getline(std::ifstream(root + "/var/cur-config.txt"), saved, '\0');
    EXPECT_NE(saved.find("ip=" + std::to_string(0x0a4d0009u) + "\n"), std::string::npos) << saved;
    console.stop();

    // The production loopback cable from the unit's USB device port to its
    // host port 1: test h passes inside the running unit, whose local console
    // reads the same hiddev node, and fails again once the cable is out.
    const auto boardctl = [&](std::vector<std::string> words) {
      words.insert(words.begin(), {testsupport::binDir() + "/boardctl", "--root", root});
      std::string said;
      return testsupport::run(words, &said) == 0 ? said : "error: " + said;
    };
    std::vector<std::string> inside = testsupport::enterNamespaces(firstLine(root + "/run/sandbox.pid"), {"-m"});
    for (const std::string& w : {std::string("/usr/bin/env"), "UNIT_ROOT=" + root, testsupport::binDir() + "/setup",
                                 std::string("-t"), std::string("h")})
      inside.push_back(w);
    EXPECT_EQ(boardctl({"usb", "loopback", "on"}).rfind("error: ", 0), std::string::npos);
    EXPECT_TRUE(testsupport::waitFor([&] { return boardctl({"usb", "devices"}).find("Lev=01") != std::string::npos; }, 20))
        << boardctl({"usb", "devices"});
    std::string testH;
    EXPECT_EQ(testsupport::run(inside, &testH), 0) << testH;
    EXPECT_EQ(testH, "PASSED\n");
    EXPECT_EQ(boardctl({"usb", "loopback", "off"}).rfind("error: ", 0), std::string::npos);
    EXPECT_EQ(testsupport::run(inside, &testH), 1) << testH;
    EXPECT_EQ(testH, "USB does not seem to be connected to port #1\nFAILED\n");
  }

  kill(launcher, SIGTERM);
  const int status = testsupport::waitExit(launcher, 30);
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  close(out);
  EXPECT_EQ(testsupport::processesMentioning(root), std::vector<std::string>{});
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
}

}  // namespace
