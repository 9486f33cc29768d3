// The detached image signature: Ed25519 through libcrypto, against the unit's
// own public key file when it has one, else the built-in release key.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "common/fileio.h"
#include "common/unitroot.h"
#include "flashwr/flashwr.h"

namespace {
// The release key; its private half is kept by whoever signs release images.
constexpr const char* BUILT_IN_KEY =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAIqwP4UFL90UT6uE0DolxqblT7zYwtBBmiNicoCUUlJ4=\n"
    "-----END PUBLIC KEY-----\n";

struct bioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct mdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

std::string firmwarePublicKeyPem() {
  std::string text;
  return readWholeFile(unitPath(FIRMWARE_KEY_PATH), &text) ? text : BUILT_IN_KEY;
}

bool signatureValid(std::span<const uint8_t> data, std::span<const uint8_t> signature, std::string_view publicKeyPem) {
  if (signature.empty() || publicKeyPem.empty()) return false;
  std::unique_ptr<BIO, bioFree> bio(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, pkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return false;
  std::unique_ptr<EVP_MD_CTX, mdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}
