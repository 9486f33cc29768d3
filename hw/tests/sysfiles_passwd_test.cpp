// The password file as the login programs see it: each hash checked by the
// openssl command, locked accounts where no password was set, and lines that
// no configured user name can forge.
#include "sysfiles_testutil.h"

#include <algorithm>
#include <map>
#include <set>

namespace {
using namespace sysfilestest;

class SysfilesPasswd : public SysfilesTest {
 protected:
  // Replaces every "$1$salt$hash" field by "<md5>" after checking it with
  // "openssl passwd -1" against the password expected for that line's user.
  std::string checkHashes(const std::string& text, const std::map<std::string, std::string>& passwords) {
    std::string masked;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      // The second field lies between the first two colons. For "bob:!:101:..." they are at 3 and
      // 5, which gives a field of 5 - 3 - 1 = 1 character, the "!".
      size_t colon1 = line.find(':');
      size_t colon2 = line.find(':', colon1 + 1);
      std::string user = line.substr(0, colon1);
      std::string hash = line.substr(colon1 + 1, colon2 - colon1 - 1);
      std::string salt = md5CryptSalt(hash);
      // Fields without a salt, such as "*" and "!", are kept as they are, so the caller's
      // comparison still sees which accounts are locked.
      if (!salt.empty()) {
        auto it = passwords.find(user);
        EXPECT_NE(it, passwords.end()) << "unexpected hash for " << user;
        if (it != passwords.end()) {
          std::string out;
          // The salt is random, so the hash cannot be a constant in the test. It is computed again
          // from the salt found in the file and the password expected for the user.
          EXPECT_EQ(runProgram({"openssl", "passwd", "-1", "-salt", salt, it->second}, &out, scratch), 0);
          EXPECT_EQ(out, hash + "\n") << user;
        }
        // Masked even after a mismatch, so a wrong hash is reported once here and does not also
        // upset the comparison of the whole text.
        hash = "<md5>";
      }
      masked += user + ":" + hash + line.substr(colon2) + "\n";
    }
    return masked;
  }
};

// Slot 1 has no name and takes no id, so bob in slot 2 gets 101 and carol in slot 3 gets 102.
// Class 4294967295 is -1 in 32 bits and maps to the same group 0. Alice's password may hold a
// colon because just its hash reaches the file.
TEST_F(SysfilesPasswd, AccountsHashesAndHomes) {
  // An account gets its own home only if the folder exists; bob and carol have none and fall back
  // to the default one. The three administrator accounts share root's folder.
  fs::create_directories(root / "setup/home/root");
  fs::create_directories(root / "setup/home/alice");
  cfgReadText(
      "passwd=Adm1n pass\n"
      "numusers=4\n"
      "user_0_name=alice\nuser_0_pass=wonder:land\nuser_0_class=1\n"
      "user_2_name=bob\nuser_2_pass=\nuser_2_class=-1\n"
      "user_3_name=carol\nuser_3_pass=c\nuser_3_class=4294967295\n");
  ASSERT_EQ(updateCfgPasswd(), 0);
  std::string text = read(SYSFILE_PASSWD);
  std::string masked = checkHashes(
      text, {{"root", "Adm1n pass"}, {"admin", "Adm1n pass"}, {"administrator", "Adm1n pass"},
             {"alice", "wonder:land"}, {"carol", "c"}});
  EXPECT_EQ(masked,
            "root:<md5>:0:1000:User:/setup/home/root:/bin/sh\n"
            "admin:<md5>:0:1000:User:/setup/home/root:/bin/sh\n"
            "administrator:<md5>:0:1000:User:/setup/home/root:/bin/sh\n"
            "nobody:*:96:65534::/var/empty:nologin\n"
            "stunnel:*:98:65534::/var/empty:nologin\n"
            "sshd:*:99:65534::/var/empty:nologin\n"
            "alice:<md5>:100:2000:View Only:/setup/home/alice:/bin/sh\n"
            "bob:!:101:0:Adminstrator:/setup/home/default:/bin/sh\n"
            "carol:<md5>:102:0:Adminstrator:/setup/home/default:/bin/sh\n");
  // Each account gets its own salt.
  std::set<std::string> salts;
  // The marker is four characters long and the eight after it are the salt. Five accounts have a
  // password; three of them share the same one and would show equal hashes if the salts were
  // equal.
  for (size_t at = text.find(":$1$"); at != std::string::npos; at = text.find(":$1$", at + 1))
    salts.insert(text.substr(at + 4, 8));
  EXPECT_EQ(salts.size(), 5u);
  EXPECT_EQ(modeOf(SYSFILE_PASSWD), 0644u);
}

TEST_F(SysfilesPasswd, EmptyAdminPasswordLocksTheAdminAccounts) {
  ASSERT_EQ(updateCfgPasswd(), 0);
  std::string text = read(SYSFILE_PASSWD);
  EXPECT_TRUE(text.starts_with("root:!:0:1000:User:/setup/home/default:/bin/sh\n"
                               "admin:!:0:1000:User:/setup/home/default:/bin/sh\n"
                               "administrator:!:0:1000:User:/setup/home/default:/bin/sh\n"))
      << text;
  // An empty second field would mean a login without a password, so an unset password must come
  // out as "!".
  EXPECT_EQ(text.find("::0:"), std::string::npos);
}

TEST_F(SysfilesPasswd, NamesThatWouldForgeLinesAreLeftOut) {
  fs::create_directories(root / "setup/home/x");
  // A colon would add fields, a newline would add a whole line, and an empty name or a control
  // character is refused as well.
  const std::vector<std::string> badNames = {
      "eve:x:0:0::/:/bin/sh", "mal\nroot::0:0::/:/bin/sh", "", "tab\tname", "del\x7f"};
  // Five bad names and two good ones, so the good ones sit in slots 5 and 6 and get the ids 105
  // and 106.
  cfgSetN("numusers", static_cast<uint32_t>(badNames.size() + 2));
  for (size_t n = 0; n < badNames.size(); ++n)
    cfgSet(("user_" + std::to_string(n) + "_name").c_str(), badNames[n].c_str());
  // A name that is a path stays inside the homes folder.
  cfgSet(("user_" + std::to_string(badNames.size()) + "_name").c_str(), "x/..");
  // An ordinary name after the refused ones shows that the loop goes on to the end.
  cfgSet(("user_" + std::to_string(badNames.size() + 1) + "_name").c_str(), "dave");
  ASSERT_EQ(updateCfgPasswd(), 0);
  std::string text = read(SYSFILE_PASSWD);
  std::istringstream lines(text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // Six colons make the seven fields of a passwd line.
    EXPECT_EQ(std::count(line.begin(), line.end(), ':'), 6) << line;
  }
  // Six built-in accounts and the two accepted users.
  EXPECT_EQ(count, 8);
  // Refused users keep their ids counted, so the others keep theirs.
  EXPECT_NE(text.find("x/..:!:105:1000:User:/setup/home/default:/bin/sh\n"), std::string::npos) << text;
  EXPECT_NE(text.find("dave:!:106:1000:User:/setup/home/default:/bin/sh\n"), std::string::npos) << text;
  int refusals = 0;
  for (const auto& l : logs()) refusals += l.find("cannot be written") != std::string::npos;
  // One log entry for each bad name, the empty one included. Unlike a slot whose name was never
  // set, an empty name counts as refused and uses up an id.
  EXPECT_EQ(refusals, 5);
}

TEST_F(SysfilesPasswd, ClassesAndTheUserLimit) {
  cfgSetN("numusers", 40);
  // Slot n gets entry n % 5, so u31 gets entry 1, class 0, and is a plain User. Classes 2 and 7
  // have no meaning of their own and fall into the Unknown group 3000.
  const int classes[] = {-1, 0, 1, 2, 7};
  for (int n = 0; n < 40; ++n) {
    cfgSet(("user_" + std::to_string(n) + "_name").c_str(), ("u" + std::to_string(n)).c_str());
    cfgSetN(("user_" + std::to_string(n) + "_class").c_str(), static_cast<uint32_t>(classes[n % 5]));
  }
  ASSERT_EQ(updateCfgPasswd(), 0);
  std::string text = read(SYSFILE_PASSWD);
  const char* expected[] = {
      "u0:!:100:0:Adminstrator:", "u1:!:101:1000:User:", "u2:!:102:2000:View Only:",
      "u3:!:103:3000:Unknown:",   "u4:!:104:3000:Unknown:", "u31:!:131:1000:User:",
  };
  // The newline in front ties the match to the start of a line.
  for (const char* e : expected) EXPECT_NE(text.find(std::string("\n") + e), std::string::npos) << e;
  EXPECT_EQ(text.find("\nu32:"), std::string::npos);
  // Of the 40 configured users the first 32 are written, after the six built-in lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6 + 32);
}

TEST_F(SysfilesPasswd, ReplacedWholeByRename) {
  write(SYSFILE_PASSWD, "old\n");
  // The second link keeps the old contents reachable. Writing into the file in place would change
  // them here too, while a rename puts a new file under the name and leaves the old one whole for
  // whoever has it open.
  fs::create_hard_link(at(SYSFILE_PASSWD), scratch / "reader");  // a reader's open file
  cfgSet("passwd", "x");
  ASSERT_EQ(updateCfgPasswd(), 0);
  EXPECT_EQ(readFile(scratch / "reader"), "old\n");
  EXPECT_TRUE(read(SYSFILE_PASSWD).starts_with("root:$1$"));
  // The temporary file must be gone once it has taken the final name.
  for (const auto& entry : fs::directory_iterator(root / "var"))
    EXPECT_EQ(entry.path().filename().string().find("passwd."), std::string::npos) << entry.path();
}

TEST_F(SysfilesPasswd, FailedRenameIsReportedAndLeavesNoTemporary) {
  fs::create_directories(at(SYSFILE_PASSWD) / "busy");  // a directory cannot be replaced by a file
  // The writer runs in the test's own process here, so googletest can capture its standard error
  // without a file.
  testing::internal::CaptureStderr();
  EXPECT_EQ(updateCfgPasswd(), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("rename /var/passwd: ")) << err;
  int files = 0;
  // Counts regular files other than the target, so a temporary file left behind would show under
  // whatever name it has.
  for (const auto& entry : fs::directory_iterator(root / "var")) files += entry.path().filename() != "passwd" &&
                                                                         entry.is_regular_file();
  EXPECT_EQ(files, 0);
}
}  // namespace
