// The fixture of the tests that start a whole unit with the launcher, in
// namespaces of its own: its root, what the launcher said, commands inside
// the unit, the control tool and the OSD's text. Stopping it must leave no
// process of the unit behind.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/tf.h"
#include "testsupport/e2e.h"
#include "testsupport/files.h"
#include "testsupport/sandbox.h"

namespace lctest {

// A file in the configuration text form, as key -> value.
struct TfFile {
  tfTable_t table{};
  explicit TfFile(const std::string& path) { tfReadFile(table, path.c_str()); }
  ~TfFile() { tfResetAll(table); }
  TfFile(const TfFile&) = delete;
  TfFile& operator=(const TfFile&) = delete;
  std::string get(const char* key) { return tfIsDefined(table, key) ? tfGet(table, key) : "<undefined>"; }
};

class SandboxUnit : public ::testing::Test {
 protected:
  std::string work, root;
  pid_t launcher = -1;
  int out = -1;
  std::string said;

  // The launcher's options beyond the root, the record and the ports.
  virtual std::vector<std::string> options() { return {}; }

  void SetUp() override {
    MACHINE_CANNOT_IF(testsupport::whyNoSandbox());
    char tmpl[] = "/tmp/sandbox-unit.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    work = tmpl;
    root = work + "/root";
    std::vector<std::string> argv{UNIT_SANDBOX, UNIT_BUILD_DIR, "--root", root, "--record", work + "/unit-current",
                                  "--vnc-port", "0", "--web-port", "0", "--snmp-port", "0"};
    for (const std::string& o : options()) argv.push_back(o);
    launcher = testsupport::spawn(argv, -1, &out);
    ASSERT_GT(launcher, 0);
    ASSERT_TRUE(testsupport::readUntil(out, said, [&] { return said.find("unit: running") != std::string::npos; }, 120))
        << said << testsupport::readFile(root + "/var/log/udhcpc.out")
        << testsupport::readFile(root + "/var/log/udhcpd.out");
  }
  void TearDown() override {
    if (launcher > 0) {
      kill(launcher, SIGTERM);
      const int status = testsupport::waitExit(launcher, 30);
      EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_EQ(testsupport::processesMentioning(root), std::vector<std::string>{});
    }
    if (out >= 0) close(out);
    std::error_code ec;
    if (!work.empty()) std::filesystem::remove_all(work, ec);
  }

  // A command in the running unit's own namespaces (mount and network).
  std::vector<std::string> inUnit(const std::vector<std::string>& command) {
    std::vector<std::string> argv =
        testsupport::enterNamespaces(testsupport::firstLine(root + "/run/sandbox.pid"), {"-m", "-n"});
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }
  // Whether the process the unit knows by `pid` (a number inside its own
  // process-id namespace, as its pid files hold them) runs `program`.
  bool unitProcessRuns(int pid, const std::string& program) {
    if (pid <= 0) return false;
    const std::string unit = testsupport::firstLine(root + "/run/sandbox.pid");
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + unit + "/root/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && exe.filename() == program;
  }
  // The control tool on this unit: its output, and whether it succeeded.
  bool ctl(std::vector<std::string> args, std::string* output = nullptr) {
    args.insert(args.begin(), {testsupport::binDir() + "/boardctl", "--root", root});
    std::string text;
    return testsupport::run(args, output ? output : &text) == 0;
  }
  std::string osd() {
    std::string text;
    ctl({"osd", "--text"}, &text);
    return text;
  }
  bool shows(const std::string& text, double seconds = 30) {
    return testsupport::waitFor([&] { return osd().find(text) != std::string::npos; }, seconds);
  }
  std::string config(const char* key) { return TfFile(root + "/var/cur-config.txt").get(key); }
};

}  // namespace lctest
