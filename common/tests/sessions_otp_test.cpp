// One-time VNC passwords: their form, their encipherment under the unit's own
// key, the key file, single use, and refusal when no key can be had.
#include "sessions_testenv.h"

#include <sys/stat.h>

#include "common/des.h"

using namespace sessions_test;

namespace {

class SessionOTP : public SessionEnv {
 protected:
  std::string keyPath() const { return root + "/var/otp.key"; }

  // What the viewer side computes: otpEnc deciphered under the unit's key.
  static std::string decipher(const uint8_t key[8], const uint8_t block[8]) {
    uint8_t out[8];
    deskey(key, DES_MODE_DECIPHER);
    des(block, out);
    return std::string(reinterpret_cast<char*>(out), 8);
  }
  static std::string bytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
};

TEST_F(SessionOTP, IssuedUnderAPrivateStableUnitKey) {
  session_t* s = loginAs("alice");
  ASSERT_NE(s, nullptr);

  struct stat st {};
  ASSERT_EQ(stat(keyPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string key = readFile(keyPath());
  ASSERT_EQ(key.size(), 8u);
  const uint8_t factoryKey[8] = {0xa3, 0x0c, 0x9e, 0x51, 0xf4, 0x2d, 0x68, 0xb7};
  EXPECT_NE(key, bytes(factoryKey, 8));

  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  for (int i = 0; i < 300; ++i) {
    usesNewOTP(s);
    ASSERT_EQ(bytes(s->otp, 8).find('\0'), std::string::npos) << "a zero byte in the password";
    ASSERT_EQ(decipher(k, s->otpEnc), bytes(s->otp, 8));
  }
  uint8_t reported[8];
  ASSERT_EQ(usesOTPKey(reported), 0);
  EXPECT_EQ(bytes(reported, 8), key);

  usesDetach();  // another process, same unit
  session_t* other = loginAs("bob");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(readFile(keyPath()), key);
  EXPECT_EQ(decipher(k, other->otpEnc), bytes(other->otp, 8));
}

TEST_F(SessionOTP, KeyIsPerUnit) {
  ASSERT_NE(loginAs("alice"), nullptr);
  const std::string first = readFile(keyPath());
  usesDetach();
  ASSERT_EQ(unlink(keyPath().c_str()), 0);
  ASSERT_NE(loginAs("alice"), nullptr);
  const std::string second = readFile(keyPath());
  ASSERT_EQ(second.size(), 8u);
  EXPECT_NE(first, second);
}

// A viewer that answered with a session's one-time password is logged in
// again as that user, and the password is replaced so it works only once.
TEST_F(SessionOTP, UsedPasswordIsReplaced) {
  session_t* web = loginAs("bob");
  ASSERT_NE(web, nullptr);
  const std::string used = bytes(web->otp, 8);
  session_t* viewer = usesLoginSession(web, 1, kClientIp, 5900, "VNC OTP", SESSION_VNC);
  ASSERT_NE(viewer, nullptr);
  usesNewOTP(web);
  EXPECT_NE(bytes(web->otp, 8), used);
  EXPECT_NE(bytes(viewer->otp, 8), used);
  EXPECT_EQ(web->inUse, 1);
  EXPECT_STREQ(viewer->user, "bob");
}

TEST_F(SessionOTP, LeavesTheCallersDesKeyAlone) {
  const uint8_t callerKey[8] = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
  const uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t before[8], after[8];
  deskey(callerKey, DES_MODE_ENCIPHER);
  des(block, before);
  session_t* s = loginAs("alice");  // issues a password
  ASSERT_NE(s, nullptr);
  usesNewOTP(s);
  des(block, after);
  EXPECT_EQ(bytes(before, 8), bytes(after, 8));
}

// Without a usable key there is no one-time password at all (never one under
// a guessable key); the login itself still works.
TEST_F(SessionOTP, NoKeyNoPassword) {
  ASSERT_EQ(mkdir(keyPath().c_str(), 0700), 0);  // the key cannot be read or made
  session_t* s = loginAs("alice");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(bytes(s->otp, 8), std::string(8, '\0'));
  EXPECT_EQ(bytes(s->otpEnc, 8), std::string(8, '\0'));
  uint8_t key[8];
  EXPECT_EQ(usesOTPKey(key), -1);
  EXPECT_FALSE(linesWith("one-time passwords disabled").empty()) << allLogged();

  ASSERT_EQ(rmdir(keyPath().c_str()), 0);
  {
    std::ofstream(keyPath(), std::ios::binary) << "short";
  }
  usesNewOTP(s);
  EXPECT_EQ(bytes(s->otp, 8), std::string(8, '\0'));
  EXPECT_EQ(readFile(keyPath()), "short") << "a damaged key file is reported, not silently replaced";
}

}  // namespace
