// /var/passwd: the accounts of the SSH server and the serial console: the
// administrator under three names, the system accounts and the users.
#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/fileio.h"
#include "common/log.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "config/config_store.h"
#include "hw/sysfiles.h"
#include "sysfiles/sysfiles_out.h"

namespace {
constexpr int kMaxUsers = 32;
constexpr int kFirstUserId = 100;
// No password, or none that can be checked: nobody can log in with it.
constexpr const char* kLockedHash = "!";

struct classInfo {
  int group;
  const char* description;
};

classInfo userClass(int cls) {
  switch (cls) {
    case -1: return {0, "Adminstrator"};
    case 0: return {1000, "User"};
    case 1: return {2000, "View Only"};
    default: return {3000, "Unknown"};
  }
}

bool isUsableName(std::string_view name) {
  return !name.empty() && name.find(':') == std::string_view::npos && !hasControlChar(name);
}

// The user's own home folder when it exists, else the shared one. A name
// that is a path of its own never leaves the homes folder.
std::string homeOf(std::string_view name) {
  if (name.find('/') != std::string_view::npos || name == "." || name == "..") return "default";
  struct stat st{};
  std::string path = unitPath(USER_HOMES) + "/" + std::string(name);
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::string(name);
  return "default";
}

std::string passwordHash(std::string_view name, std::string_view password) {
  if (password.empty()) return kLockedHash;
  std::string setting = passwdMakeSalt();
  if (setting.empty()) {
    logIt(LOG_PRIO_LOCAL0_ERR, "updateCfgPasswd: no random salt for %.*s; account locked",
          static_cast<int>(name.size()), name.data());
    return kLockedHash;
  }
  auto data = std::make_unique<crypt_data>();
  std::string clear(password);
  const char* hash = crypt_r(clear.c_str(), setting.c_str(), data.get());
  if (!hash || hash[0] != '$') {
    logIt(LOG_PRIO_LOCAL0_ERR, "updateCfgPasswd: crypt failed for %.*s; account locked",
          static_cast<int>(name.size()), name.data());
    return kLockedHash;
  }
  return hash;
}

}  // namespace

std::string passwdMakeSalt() {
  uint8_t bytes[8];
  if (randomBytes(bytes, sizeof bytes) != 0) return "";
  std::string setting = "$1$";
  for (uint8_t b : bytes) {
    unsigned v = b & 0x7f;
    if (std::isalnum(static_cast<unsigned char>(v)))
      setting += static_cast<char>(v);
    else
      setting += static_cast<char>((v & 0x40 ? 'A' : 'a') + v % 26);
  }
  return setting + "$";
}

namespace {
std::string accountLine(std::string_view name, std::string_view password, int uid, int cls,
                        const std::string& home) {
  if (!isUsableName(name)) return "";
  classInfo info = userClass(cls);
  char ids[32];
  std::snprintf(ids, sizeof ids, ":%d:%d:", uid, info.group);
  return std::string(name) + ":" + passwordHash(name, password) + ids + info.description + ":" + USER_HOMES +
         "/" + home + ":/bin/sh\n";
}
}  // namespace

std::string passwdAddUser(std::string_view name, std::string_view password, int uid, int cls) {
  return accountLine(name, password, uid, cls, homeOf(name));
}

int updateCfgPasswd() {
  std::string text;
  // The administrator's three names all live in root's home.
  for (const char* admin : {"root", "admin", "administrator"})
    text += accountLine(admin, cfgGet("passwd"), 0, 0, homeOf("root"));
  text +=
      "nobody:*:96:65534::/var/empty:nologin\n"
      "stunnel:*:98:65534::/var/empty:nologin\n"
      "sshd:*:99:65534::/var/empty:nologin\n";

  int count = static_cast<int>(std::min<uint32_t>(cfgGetN("numusers"), kMaxUsers));
  int uid = kFirstUserId;
  for (int n = 0; n < count; ++n) {
    char key[32];
    std::snprintf(key, sizeof key, "user_%d_name", n);
    if (!cfgIsDefined(key)) continue;
    std::string name = cfgGet(key);
    std::snprintf(key, sizeof key, "user_%d_pass", n);
    std::string password = cfgGet(key);
    std::snprintf(key, sizeof key, "user_%d_class", n);
    int cls = static_cast<int>(cfgGetN(key));
    // Ids stay with their users even when an earlier user is refused.
    std::string line = passwdAddUser(name, password, uid++, cls);
    if (line.empty()) {
      logIt(LOG_PRIO_LOCAL0_ERR, "updateCfgPasswd: user %d has a name that cannot be written; left out", n);
      continue;
    }
    text += line;
  }

  // Replaced whole under the configuration lock, so that two writers never
  // interleave and a reader sees the old or the new file.
  CfgLock lock(true);
  fileReplaceError error;
  if (fileReplace(unitPath(SYSFILE_PASSWD), text, 0644, &error) == 0) return 0;
  perror(error.step == fileReplaceStep::Rename ? "rename /var/passwd" : error.temporary.c_str());
  return -1;
}
