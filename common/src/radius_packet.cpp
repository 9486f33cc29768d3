// RADIUS packets: building the Access-Request (password hiding and
// Message-Authenticator) and checking the server's reply.
#include "common/byteorder.h"
#include "common/log.h"
#include "common/radius.h"
#include "common/tf.h"
#include "common/util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>
#include <utility>

namespace {

// The header is the code (1 byte), the identifier (1), the packet length (2, big-endian) and then
// the authenticator (16), 20 bytes in all.
constexpr int AUTH_OFFSET = 4;
constexpr int AUTH_LEN = 16;
constexpr int MD5_LEN = 16;

// While this is null, requests carry the configured address instead.
radiusOwnAddress_t ownAddressLookup = nullptr;

uint8_t nextIdentifier = 0;

int packetLength(const byte_t* msg) { return loadBe16(msg + 2); }

// The length counts the whole packet, header included, so it is also the offset at which the next
// attribute goes.
void setPacketLength(byte_t* msg, int length) { storeBe16(msg + 2, static_cast<uint16_t>(length)); }

// An empty secret may come as a null pointer; the digests want a real one.
const void* secretBytes(std::string_view secret) { return secret.empty() ? "" : secret.data(); }

// MD5 over the concatenation of the given pieces.
bool md5(std::initializer_list<std::pair<const void*, size_t>> pieces, byte_t out[MD5_LEN]) {
  // A failed step makes ok false and the later ones are skipped, yet the context is still freed;
  // freeing a null one does nothing.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
  for (const auto& [data, length] : pieces) ok = ok && EVP_DigestUpdate(ctx, data, length) == 1;
  unsigned int outLen = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out, &outLen) == 1 && outLen == MD5_LEN;
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool hmacMd5(std::string_view secret, const byte_t* data, size_t length, byte_t out[MD5_LEN]) {
  unsigned int outLen = 0;
  return HMAC(EVP_md5(), secretBytes(secret), static_cast<int>(secret.size()), data, length, out,
              &outLen) != nullptr &&
         outLen == MD5_LEN;
}

// User-Password hiding: the password padded with zeros to a multiple of 16
// (at least 16); each block XOR MD5(secret + previous hidden block), the
// request authenticator standing in for the block before the first.
// The hidden length, or -1.
int hidePassword(std::string_view password, std::string_view secret, const byte_t* authenticator,
                 byte_t out[RADIUS_MAX_PASSWORD]) {
  if (password.size() > size_t(RADIUS_MAX_PASSWORD)) return -1;
  // Rounds up to whole blocks: 0 and 16 characters give 16, 20 give 32. The result fits the
  // buffers only while RADIUS_MAX_PASSWORD is itself a multiple of 16.
  int padded = std::max<int>(AUTH_LEN, (static_cast<int>(password.size()) + 15) / 16 * 16);
  byte_t plain[RADIUS_MAX_PASSWORD] = {};
  std::memcpy(plain, password.data(), password.size());
  byte_t pad[MD5_LEN];
  const byte_t* previous = authenticator;
  bool ok = true;
  for (int block = 0; ok && block < padded; block += 16) {
    ok = md5({{secretBytes(secret), secret.size()}, {previous, AUTH_LEN}}, pad);
    for (int i = 0; i < 16; i++) out[block + i] = plain[block + i] ^ pad[i];
    // The chain runs over the hidden bytes, not the plain ones, so the server can rebuild each pad
    // from what it received.
    previous = out + block;
  }
  OPENSSL_cleanse(plain, sizeof plain);
  OPENSSL_cleanse(pad, sizeof pad);
  return ok ? padded : -1;
}

uint32_t configuredAddress() { return cfgGetN("ip"); }

}  // namespace

// Returns the lookup it replaces, so a caller can put it back later; null returns to the
// configured address. The lookup gives the address in host order, as radiusBuildRequest converts
// it.
radiusOwnAddress_t radiusSetOwnAddress(radiusOwnAddress_t lookup) {
  radiusOwnAddress_t previous = ownAddressLookup;
  ownAddressLookup = lookup;
  return previous;
}

// Must come first for a new packet: it sets the length to the bare header, which radiusAddAttr
// then extends, and draws the authenticator that hidePassword needs.
int radiusStartPacket(byte_t* msg, int code) {
  // Seeded from the low byte of the process id, so process 1300 starts at 20. When the counter
  // wraps to 0 it is seeded again.
  if (nextIdentifier == 0) nextIdentifier = static_cast<uint8_t>(getpid());
  msg[0] = static_cast<byte_t>(code);
  msg[1] = nextIdentifier++;
  setPacketLength(msg, RADIUS_HEADER_LEN);
  // A guessable authenticator would expose the hidden password.
  return randomBytes(msg + AUTH_OFFSET, AUTH_LEN) == 0 ? 0 : -1;
}

// Appends at the current end. On a bare header, a 4-byte value puts the type at 20, the length
// byte 6 at 21 and the value at 22 to 25, and the packet length becomes 26. When it returns -1 the
// packet is unchanged.
int radiusAddAttr(byte_t* msg, int maxLength, int type, const void* value, size_t length) {
  int used = packetLength(msg);
  if (length > size_t(RADIUS_MAX_VALUE) || used + 2 + static_cast<int>(length) > maxLength) return -1;
  msg[used] = static_cast<byte_t>(type);
  msg[used + 1] = static_cast<byte_t>(length + 2);
  if (length) std::memcpy(msg + used + 2, value, length);
  setPacketLength(msg, used + 2 + static_cast<int>(length));
  return 0;
}

// Start with a null cursor; each call moves it to the next attribute, and 0 means the end or a
// malformed attribute, with the cursor left alone. The packet's length field must already have
// been checked against the bytes present.
int radiusNextAttr(const void* msg, const byte_t** cursor) {
  const auto* packet = static_cast<const byte_t*>(msg);
  const byte_t* end = packet + packetLength(packet);
  const byte_t* at = *cursor ? *cursor + (*cursor)[1] : packet + RADIUS_HEADER_LEN;
  // A length byte below 2 would keep the walk on the same spot forever, and one beyond the end
  // would let callers read past the packet.
  if (end - at < 2 || at[1] < 2 || at[1] > end - at) return 0;
  *cursor = at;
  return 1;
}

// Finds the first attribute of the type; size is the full attribute length with its two leading
// bytes, and 0 accepts any. One of the wrong size is reported and the search goes on. *attr is set
// only on success.
int radiusFindAttr(const void* msg, int type, int size, const byte_t** attr) {
  const byte_t* off = nullptr;
  if (!radiusNextAttr(msg, &off)) return 0;
  my_assert(off - (byte_t *)msg == 20);
  do {
    // In a do-while loop, continue jumps to the condition, so the cursor still advances.
    if (off[0] != type) continue;
    if (size == 0 || off[1] == size) {
      *attr = off;
      return 1;
    }
    std::fprintf(stderr, "radiusFindAttr: correct type (%d) but wrong size (%d, not %d)\n", type, off[1],
                 size);
  } while (radiusNextAttr(msg, &off));
  return 0;
}

int radiusBuildRequest(byte_t* msg, const radiusState_t* state, const char* user, const char* password,
                       std::string_view secret) {
  std::string_view name(user), pass(password);
  if (name.empty() || name.size() > size_t(RADIUS_MAX_USER) || pass.size() > size_t(RADIUS_MAX_PASSWORD) ||
      state->stateLen < 0 || state->stateLen > RADIUS_MAX_VALUE)
    return -1;
  if (radiusStartPacket(msg, RADIUS_ACCESS_REQUEST) != 0) return -1;

  // Attributes that do not fit are left out; with the limits above they all fit.
  uint32_t nasAddress = htonl(ownAddressLookup ? ownAddressLookup() : configuredAddress());
  radiusAddAttr(msg, RADIUS_MAX_REQUEST, RADIUS_ATTR_NAS_IP_ADDRESS, &nasAddress, 4);
  // An attribute holds at most 253 bytes, and an empty text is not a valid value.
  std::string_view hostname(cfgGet("hostname"));
  hostname = hostname.substr(0, RADIUS_MAX_VALUE);
  if (!hostname.empty())
    radiusAddAttr(msg, RADIUS_MAX_REQUEST, RADIUS_ATTR_NAS_IDENTIFIER, hostname.data(), hostname.size());
  uint32_t service = htonl(RADIUS_SERVICE_AUTHENTICATE_ONLY);
  radiusAddAttr(msg, RADIUS_MAX_REQUEST, RADIUS_ATTR_SERVICE_TYPE, &service, 4);
  if (state->stateLen > 0)
    radiusAddAttr(msg, RADIUS_MAX_REQUEST, RADIUS_ATTR_STATE, state->state, size_t(state->stateLen));
  radiusAddAttr(msg, RADIUS_MAX_REQUEST, RADIUS_ATTR_USER_NAME, name.data(), name.size());

  byte_t hidden[RADIUS_MAX_PASSWORD];
  int hiddenLen = hidePassword(pass, secret, msg + AUTH_OFFSET, hidden);
  if (hiddenLen < 0) return -1;
  radiusAddAttr(msg, RADIUS_MAX_REQUEST, RADIUS_ATTR_USER_PASSWORD, hidden, size_t(hiddenLen));

  // Message-Authenticator: HMAC-MD5 of the whole packet with its own value zero.
  byte_t mac[MD5_LEN] = {};
  // Taken before the attribute is added, while the packet length still marks where it will start;
  // the 2 skips its type and length bytes.
  int macAt = packetLength(msg) + 2;
  if (radiusAddAttr(msg, RADIUS_MAX_REQUEST, RADIUS_ATTR_MESSAGE_AUTHENTICATOR, mac, MD5_LEN) != 0) return -1;
  // The attribute is already in place with zeros, so the digest covers the final length. Anything
  // added or changed after this would make the value wrong.
  if (!hmacMd5(secret, msg, size_t(packetLength(msg)), mac)) return -1;
  std::memcpy(msg + macAt, mac, MD5_LEN);
  return packetLength(msg);
}

// Returns null for a valid reply, otherwise a fixed text saying what failed. The length checks
// come first because the digests and the attribute walk rely on them; bytes received beyond the
// stated length are ignored.
const char* radiusCheckReply(const byte_t* reply, size_t received, const byte_t* request,
                             std::string_view secret) {
  if (received < 4) return "Too short";
  int length = packetLength(reply);
  if (length < RADIUS_HEADER_LEN) return "Too short";
  if (length > RADIUS_MAX_REPLY) return "Too long";
  if (size_t(length) > received) return "Truncated";

  byte_t expected[MD5_LEN];
  // The digest covers the reply with the request's authenticator in place of its own, followed by
  // the secret, which ties the reply to this one request. CRYPTO_memcmp takes the same time
  // wherever the first difference lies.
  if (!md5({{reply, AUTH_OFFSET},
            {request + AUTH_OFFSET, AUTH_LEN},
            {reply + RADIUS_HEADER_LEN, size_t(length - RADIUS_HEADER_LEN)},
            {secretBytes(secret), secret.size()}},
           expected) ||
      CRYPTO_memcmp(expected, reply + AUTH_OFFSET, MD5_LEN) != 0)
    return "Bad MD5 authenticator";

  // The reply's Message-Authenticator is computed over the reply with the
  // request authenticator in the header and its own value zeroed.
  const byte_t* attr = nullptr;
  if (radiusFindAttr(reply, RADIUS_ATTR_MESSAGE_AUTHENTICATOR, 0, &attr)) {
    // Checked before the value is used, since 16 bytes are zeroed and compared below.
    if (attr[1] != 2 + MD5_LEN) return "Bad Message-Authenticator";
    // Worked on as a copy, because the caller still reads the reply's attributes afterwards. It
    // fits, as the length was held to RADIUS_MAX_REPLY above.
    byte_t copy[RADIUS_MAX_REPLY];
    std::memcpy(copy, reply, size_t(length));
    std::memcpy(copy + AUTH_OFFSET, request + AUTH_OFFSET, AUTH_LEN);
    std::memset(copy + (attr - reply) + 2, 0, MD5_LEN);
    byte_t mac[MD5_LEN];
    if (!hmacMd5(secret, copy, size_t(length), mac) || CRYPTO_memcmp(mac, attr + 2, MD5_LEN) != 0)
      return "Bad Message-Authenticator";
  }

  if (reply[1] != request[1]) return "Identifier mismatch";
  return nullptr;
}
