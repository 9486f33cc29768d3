// One-time VNC passwords: the per-unit key file (made on first use from the
// kernel's random generator, readable only by root) and issuing a password.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/des.h"
#include "common/log.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "sessions_internal.h"

namespace {

constexpr size_t kKeyLen = 8;

enum class keyRead { ok, missing, bad };

keyRead readKey(const std::string& path, uint8_t key[kKeyLen]) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? keyRead::missing : keyRead::bad;
  struct stat st {};
  keyRead result = keyRead::bad;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kKeyLen)) {
    if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    size_t got = 0;
    while (got < kKeyLen) {
      const ssize_t n = ::read(fd, key + got, kKeyLen - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == kKeyLen) result = keyRead::ok;
  }
  ::close(fd);
  return result;
}

// Writes a fresh key to a private temporary file and links it into place, so
// the key file is never seen half written and, when two processes start at
// once, exactly one key wins.
void makeKey(const std::string& path) {
  uint8_t key[kKeyLen];
  if (randomBytes(key, sizeof key) < 0) return;
  const std::string temp = path + ".new." + std::to_string(::getpid());
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    logIt(LOG_PRIO_LOCAL0_ERR, "usesNewOTP: cannot create %s: %s", temp.c_str(), std::strerror(errno));
    std::memset(key, 0, sizeof key);
    return;
  }
  const bool written = ::write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key) && ::fsync(fd) == 0;
  std::memset(key, 0, sizeof key);
  ::close(fd);
  if (written && ::link(temp.c_str(), path.c_str()) < 0 && errno != EEXIST)
    logIt(LOG_PRIO_LOCAL0_ERR, "usesNewOTP: cannot create %s: %s", path.c_str(), std::strerror(errno));
  ::unlink(temp.c_str());
}

}  // namespace

int usesOTPKey(uint8_t key[8]) {
  const std::string path = unitPath(OTP_KEY_PATH);
  keyRead r = readKey(path, key);
  if (r == keyRead::missing) {
    makeKey(path);
    r = readKey(path, key);
  }
  if (r == keyRead::ok) return 0;
  std::memset(key, 0, kKeyLen);
  if (r == keyRead::bad)
    logIt(LOG_PRIO_LOCAL0_ERR, "usesNewOTP: unusable key file %s; one-time passwords disabled", path.c_str());
  return -1;
}

void usesNewOTP(session_t* slot) {
  if (!slot) return;
  uint8_t key[kKeyLen];
  uint8_t otp[sizeof slot->otp];
  uint8_t enciphered[sizeof slot->otpEnc] = {};
  // Without a secret key or unpredictable bytes there is no safe password:
  // the slot gets none (all zero), which the viewer login skips.
  if (usesOTPKey(key) < 0 || randomBytes(otp, sizeof otp) < 0) {
    std::memset(slot->otp, 0, sizeof slot->otp);
    std::memset(slot->otpEnc, 0, sizeof slot->otpEnc);
    logIt(LOG_PRIO_LOCAL0_ERR, "usesNewOTP: no one-time password issued");
    return;
  }
  for (uint8_t& b : otp)
    if (b == 0) b = 0xFF;
  // The DES schedule is process-wide; the caller may be in the middle of its own use of it.
  uint32_t saved[32];
  desCopyKey(saved);
  deskey(key, DES_MODE_ENCIPHER);
  des(otp, enciphered);
  desUseKey(saved);
  std::memcpy(slot->otp, otp, sizeof otp);
  std::memcpy(slot->otpEnc, enciphered, sizeof enciphered);
  std::memset(key, 0, sizeof key);
  std::memset(otp, 0, sizeof otp);
  std::memset(saved, 0, sizeof saved);
}
