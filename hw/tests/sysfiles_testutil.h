// Shared set-up of the system-file tests: a fresh unit root with the folders
// the writers need, a clean configuration table, a known unit identity, the
// log captured, and running a peer program or a piece of code in a private
// network namespace.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "hw/oem.h"
#include "hw/sysfiles.h"
#include "testsupport/files.h"
#include "testsupport/logcapture.h"

namespace sysfilestest {
namespace fs = std::filesystem;
using testsupport::readFile;

inline std::string fixture(const std::string& name) {
  return readFile(fs::path(UNIT_TEST_FIXTURES) / "sysfiles" / name);
}

// Exit status of a program run without a shell, its standard output and
// error collected in `output`.
inline int runProgram(const std::vector<std::string>& args, std::string* output, const fs::path& scratch) {
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  fs::path out = scratch / "program.out";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Standard error goes with standard output: the child inherits 2, so point
  // it at the same file for the call.
  std::fflush(stderr);
  int savedErr = ::dup(2);
  ::dup2(fd, 2);
  int status = systemXArgv(argv.data(), fd, -1);
  ::dup2(savedErr, 2);
  ::close(savedErr);
  ::close(fd);
  if (output) *output = readFile(out);
  return status;
}

// Runs fn in a child process inside a new, empty network namespace (as root
// directly, otherwise inside a user namespace mapping the caller to root).
// The child's result is its exit status; 77 when no namespace could be made.
inline int inPrivateNetwork(const std::function<int()>& fn) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0) {
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    } else {
      uid_t uid = ::geteuid();
      gid_t gid = ::getegid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(77);
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    int rc = fn();
    std::fflush(nullptr);
    ::_exit(rc);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A "$1$salt$hash" field of the MD5 method: 8 salt characters (letters and
// digits, as the unit makes them) and 22 hash characters. The salt or "".
inline std::string md5CryptSalt(std::string_view field) {
  auto inSet = [](char c, bool hashChar) {
    return std::isalnum(static_cast<unsigned char>(c)) || (hashChar && (c == '.' || c == '/'));
  };
  if (field.size() != 3 + 8 + 1 + 22 || !field.starts_with("$1$") || field[11] != '$') return "";
  for (size_t i = 3; i < 11; ++i)
    if (!inSet(field[i], false)) return "";
  for (size_t i = 12; i < field.size(); ++i)
    if (!inSet(field[i], true)) return "";
  return std::string(field.substr(3, 8));
}

// The text with every MD5 hash field of a password file replaced by "<md5>".
inline std::string maskHashes(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t start = text.find(":$1$", pos);
    if (start == std::string::npos) break;
    size_t end = text.find(':', start + 1);
    out += text.substr(pos, start + 1 - pos);
    std::string_view field(text.data() + start + 1, end - start - 1);
    out += md5CryptSalt(field).empty() ? std::string(field) : "<md5>";
    pos = end;
  }
  return out + text.substr(pos);
}

// Peers that need root (a network namespace with a packet filter, an agent
// on port 161) are run through unshare(1).
inline bool canUnshare() { return ::geteuid() == 0; }

class SysfilesTest : public testing::Test {
 protected:
  void SetUp() override {
    savedRoot_ = unitRoot();
    std::string pattern = (fs::temp_directory_path() / "sysfiles.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    unitRootSet(root.string());
    for (const char* dir : {"var/config", "var/run", "etc", "setup/home", "setup/certs", "scratch"})
      fs::create_directories(root / dir);
    scratch = root / "scratch";
    cfgResetAll();
    tfResetAll(oemDB);

    savedOem_ = *oem;
    std::memcpy(savedMac_, unitMacAddress, 6);
    std::memcpy(savedMac2_, unitMacAddress2, 6);
    savedOption_ = hasEthernetOption;
    oem->code = 'K';
    oem->board = 'R';
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    const uint8_t mac2[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    std::memcpy(unitMacAddress, mac, 6);
    std::memcpy(unitMacAddress2, mac2, 6);
    hasEthernetOption = 0;

    capture_.emplace();
  }

  void TearDown() override {
    capture_.reset();
    *oem = savedOem_;
    std::memcpy(unitMacAddress, savedMac_, 6);
    std::memcpy(unitMacAddress2, savedMac2_, 6);
    hasEthernetOption = savedOption_;
    cfgResetAll();
    tfResetAll(oemDB);
    unitRootSet(savedRoot_);
    fs::remove_all(root);
  }

  fs::path at(const char* unitFile) const { return root / (unitFile + 1); }
  std::string read(const char* unitFile) const { return readFile(at(unitFile)); }
  void write(const char* unitFile, const std::string& text) const {
    fs::create_directories(at(unitFile).parent_path());
    std::ofstream(at(unitFile), std::ios::binary) << text;
  }
  bool exists(const char* unitFile) const { return fs::exists(at(unitFile)); }
  unsigned modeOf(const char* unitFile) const {
    struct stat st{};
    ::stat(at(unitFile).c_str(), &st);
    return st.st_mode & 07777;
  }
  bool logged(std::string_view part) const {
    return capture_->mentions(part);
  }

  fs::path root;
  fs::path scratch;
  // What was logged since SetUp (or the last clearLogs()).
  std::vector<std::string> logs() const { return capture_->messages(); }
  void clearLogs() { capture_->clear(); }

 private:
  std::string savedRoot_;
  oemInfo_t savedOem_{};
  uint8_t savedMac_[6]{}, savedMac2_[6]{};
  uint8_t savedOption_ = 0;
  std::optional<testsupport::LogCapture> capture_;
};
}  // namespace sysfilestest
