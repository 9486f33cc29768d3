// Tests of the RADIUS client: the request bytes (checked with an independent
// RFC 2865 computation), the reply checks, and login attempts against a
// throw-away FreeRADIUS server on loopback.
#include "common/log.h"
#include "common/radius.h"
#include "common/tf.h"
#include "testsupport/freeradius.h"
#include "testsupport/logcapture.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace radius_test {

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<byte_t>;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes md5(const Bytes& data) {
  Bytes out(16);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

Bytes hmacMd5(std::string_view key, const Bytes& data) {
  Bytes out(16);
  unsigned int len = 0;
  HMAC(EVP_md5(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// RFC 2865 section 5.2, written out again independently of the client.
Bytes hidePassword(std::string_view password, std::string_view secret, const Bytes& authenticator) {
  Bytes plain = bytesOf(password);
  // Zeros fill the password up to a multiple of 16, with one block at least: 0 bytes become 16, 17
  // become 32, and 128 stay 128.
  plain.resize(std::max<size_t>(16, (plain.size() + 15) / 16 * 16), 0);
  Bytes out, previous = authenticator;
  for (size_t block = 0; block < plain.size(); block += 16) {
    // The first pad comes from the secret and the request authenticator, later ones from the
    // secret and the hidden block before. The blocks must therefore be worked through in order.
    Bytes pad = md5(concat({bytesOf(secret), previous}));
    Bytes c(16);
    for (int i = 0; i < 16; i++) c[i] = plain[block + i] ^ pad[i];
    out.insert(out.end(), c.begin(), c.end());
    previous = c;
  }
  return out;
}

struct Attr {
  int type;
  Bytes value;
  // Counted from the start of the packet, so a test can find the Message-Authenticator in the raw
  // bytes and blank it.
  size_t offset;  // of the type byte
};

// Parses a packet's attributes without the client's own walker.
std::vector<Attr> parseAttrs(const Bytes& packet) {
  std::vector<Attr> attrs;
  // The packet's own big-endian length field sets the end, not the size of the vector.
  size_t length = (size_t(packet[2]) << 8) | packet[3];
  // Attributes start after the 20-byte header: code 1, identifier 1, length 2, authenticator 16.
  for (size_t at = 20; at + 2 <= length;) {
    size_t len = packet[at + 1];
    // An attribute's length counts its own type and length bytes, so less than 2 is impossible,
    // and a 0 would keep the loop on the same spot.
    if (len < 2 || at + len > length) {
      ADD_FAILURE() << "malformed attribute at " << at;
      break;
    }
    attrs.push_back({packet[at], Bytes(packet.begin() + at + 2, packet.begin() + at + len), at});
    at += len;
  }
  return attrs;
}

std::vector<int> typesOf(const std::vector<Attr>& attrs) {
  std::vector<int> types;
  for (const Attr& a : attrs) types.push_back(a.type);
  return types;
}

// The result points into attrs, so the list must outlive it; a temporary list lasts just to the
// end of the full expression. Null means the type is absent, so tests compare the type list first
// where that could happen.
const Attr* findAttr(const std::vector<Attr>& attrs, int type) {
  for (const Attr& a : attrs)
    if (a.type == type) return &a;
  return nullptr;
}

Bytes buildRequest(const radiusState_t& state, const std::string& user, const std::string& password,
                   std::string_view secret) {
  Bytes msg(RADIUS_MAX_REQUEST);
  int length = radiusBuildRequest(msg.data(), &state, user.c_str(), password.c_str(), secret);
  // A refused request becomes an empty vector, which is what the limit tests look for.
  if (length < 0) return {};
  msg.resize(size_t(length));
  return msg;
}

using testsupport::LogCapture;

// Every captured line with its priority, for failure messages.
std::string all(const LogCapture& logs) {
  std::string s;
  for (const auto& [prio, m] : logs.lines()) s += std::to_string(prio) + " " + m + "\n";
  return s;
}

uint32_t loopback() { return INADDR_LOOPBACK; }

// A UDP socket on loopback standing in for a server that never answers; the
// test reads what reached it.
struct UdpListener {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  UdpListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is left at 0, so the kernel picks a free one and getsockname tells which it was.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot bind a loopback UDP socket: " << std::strerror(errno);
    port = ntohs(a.sin_port);
  }
  ~UdpListener() { close(fd); }
  // Every datagram that has arrived (loopback delivery is complete when
  // sendto returns, so nothing is still on its way).
  std::vector<Bytes> received() const {
    std::vector<Bytes> got;
    Bytes buf(65536);
    // recv returns -1 once the queue is empty, which ends the loop; an empty datagram returns 0
    // and is still kept. Reading takes the datagrams out, so a second call returns just what came
    // later.
    for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) >= 0;) got.emplace_back(buf.begin(), buf.begin() + n);
    return got;
  }
};

// The probe's socket is closed on return, so nothing listens on the port unless another program
// binds it in the meantime.
uint16_t freeUdpPort() {
  UdpListener probe;
  return probe.port;
}

// Fills server slot n by adding the number to the three setting names. The slots need not be
// filled without gaps.
void configureServer(int n, uint32_t address, uint16_t port, const char* secret) {
  std::string i = std::to_string(n);
  cfgSetN(("radiusServer" + i).c_str(), address);
  cfgSetN(("radiusPort" + i).c_str(), port);
  cfgSet(("radiusSecret" + i).c_str(), secret);
}

void configureBase(uint32_t retries, uint32_t timeoutSeconds) {
  // The reset also drops the servers of earlier tests and cases, so this has to run before
  // configureServer.
  cfgResetAll();
  cfgSet("hostname", "kvm-lab-7");
  cfgSet("ip", "167838211");  // 10.1.2.3
  cfgSetN("radiusRetries", retries);
  cfgSetN("radiusTimeout", timeoutSeconds);
}

// ---------------------------------------------------------------------------
// Request bytes

TEST(RadiusRequest, LayoutAndPasswordHiding) {
  const std::string secret = "s3cr3t-shared";
  struct Case {
    std::string password;
    Bytes heldState;
  };
  // The lengths meet the block edges: 0 and 16 bytes give one hidden block, 17 give two, 128 give
  // eight. The held State has a zero byte in it, so it must be copied by length and not as a
  // string.
  const Case cases[] = {
      {"", {}},
      {"exactly16bytes!!", {}},
      {"seventeen-bytes!!", {0x00, 0xff, 0x41}},
      {std::string(128, 'p'), {}},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef012345678\x7f", {9}},
  };
  configureBase(1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE("password of " + std::to_string(c.password.size()) + " bytes");
    radiusState_t state{};
    state.stateLen = int32_t(c.heldState.size());
    std::copy(c.heldState.begin(), c.heldState.end(), state.state);
    Bytes msg = buildRequest(state, "jdoe", c.password, secret);
    ASSERT_GE(msg.size(), 20u);
    EXPECT_EQ(msg[0], RADIUS_ACCESS_REQUEST);
    EXPECT_EQ((size_t(msg[2]) << 8) | msg[3], msg.size());

    std::vector<Attr> attrs = parseAttrs(msg);
    // RFC 2865 types in the order they are sent: NAS-IP-Address, NAS-Identifier, Service-Type,
    // State if one is held, User-Name, User-Password, and then Message-Authenticator. An exact
    // match also proves that findAttr below will not return null.
    std::vector<int> expectedTypes = {4, 32, 6};
    if (!c.heldState.empty()) expectedTypes.push_back(24);
    expectedTypes.insert(expectedTypes.end(), {1, 2, 80});
    ASSERT_EQ(typesOf(attrs), expectedTypes);

    EXPECT_EQ(findAttr(attrs, 4)->value, (Bytes{10, 1, 2, 3}));
    EXPECT_EQ(findAttr(attrs, 32)->value, bytesOf("kvm-lab-7"));
    EXPECT_EQ(findAttr(attrs, 6)->value, (Bytes{0, 0, 0, 8}));
    if (!c.heldState.empty()) {
      EXPECT_EQ(findAttr(attrs, 24)->value, c.heldState);
    }
    EXPECT_EQ(findAttr(attrs, 1)->value, bytesOf("jdoe"));

    // The request authenticator is bytes 4 to 19. It differs per request, so the expected hidden
    // password can be worked out just from the packet itself.
    Bytes authenticator(msg.begin() + 4, msg.begin() + 20);
    const Bytes& hidden = findAttr(attrs, 2)->value;
    EXPECT_EQ(hidden.size(), std::max<size_t>(16, (c.password.size() + 15) / 16 * 16));
    EXPECT_EQ(hidden, hidePassword(c.password, secret, authenticator));

    const Attr* mac = findAttr(attrs, 80);
    ASSERT_EQ(mac->value.size(), 16u);
    Bytes zeroed = msg;
    // The code was made while its own 16 bytes were zero, so they are blanked before it is
    // computed again. The + 2 skips the type and length bytes, which stay as they are.
    std::fill(zeroed.begin() + long(mac->offset) + 2, zeroed.begin() + long(mac->offset) + 18, 0);
    EXPECT_EQ(mac->value, hmacMd5(secret, zeroed)) << "Message-Authenticator";
  }
}

TEST(RadiusRequest, IdentifiersAndAuthenticatorsChangePerRequest) {
  configureBase(1, 1);
  radiusState_t state{};
  Bytes first = buildRequest(state, "jdoe", "pw", "k");
  Bytes second = buildRequest(state, "jdoe", "pw", "k");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // The identifier is one byte, so the sum is cut back to a byte: after 255 comes 0.
  EXPECT_EQ(byte_t(first[1] + 1), second[1]);
  EXPECT_NE(Bytes(first.begin() + 4, first.begin() + 20), Bytes(second.begin() + 4, second.begin() + 20));
}

TEST(RadiusRequest, OwnAddressLookupIsUsed) {
  configureBase(1, 1);
  radiusOwnAddress_t previous = radiusSetOwnAddress([]() -> uint32_t { return 0xC0A80A01; });
  radiusState_t state{};
  Bytes msg = buildRequest(state, "jdoe", "pw", "k");
  // Put back before the first assertion, because a failing ASSERT leaves the test at once and
  // later tests would keep the fake address.
  radiusSetOwnAddress(previous);
  ASSERT_FALSE(msg.empty());
  EXPECT_EQ(findAttr(parseAttrs(msg), 4)->value, (Bytes{192, 168, 10, 1}));
}

TEST(RadiusRequest, LengthLimits) {
  configureBase(1, 1);
  radiusState_t state{};
  // The one-byte attribute length counts 2 bytes of its own, so a value may hold 255 - 2 = 253
  // bytes. The password has its own limit of 128, and the held State follows the 253 rule too.
  EXPECT_FALSE(buildRequest(state, std::string(253, 'u'), "pw", "k").empty());
  EXPECT_TRUE(buildRequest(state, std::string(254, 'u'), "pw", "k").empty());
  EXPECT_TRUE(buildRequest(state, std::string(1000, 'u'), "pw", "k").empty());
  EXPECT_TRUE(buildRequest(state, "jdoe", std::string(129, 'p'), "k").empty());
  state.stateLen = 254;
  EXPECT_TRUE(buildRequest(state, "jdoe", "pw", "k").empty());

  // A host name longer than one attribute holds is cut, not wrapped into the
  // length byte; an empty one is left out.
  state.stateLen = 0;
  cfgSet("hostname", std::string(300, 'h').c_str());
  std::vector<Attr> attrs = parseAttrs(buildRequest(state, "jdoe", "pw", "k"));
  ASSERT_EQ(typesOf(attrs), (std::vector<int>{4, 32, 6, 1, 2, 80}));
  EXPECT_EQ(findAttr(attrs, 32)->value, Bytes(253, 'h'));
  cfgSet("hostname", "");
  EXPECT_EQ(typesOf(parseAttrs(buildRequest(state, "jdoe", "pw", "k"))), (std::vector<int>{4, 6, 1, 2, 80}));
}

TEST(RadiusRequest, AddAttrRefusesWhatDoesNotFit) {
  Bytes msg(RADIUS_MAX_REQUEST);
  ASSERT_EQ(radiusStartPacket(msg.data(), RADIUS_ACCESS_REQUEST), 0);
  Bytes value(253, 'v');
  // The second argument is the room in the whole packet. The 20-byte header plus 18 value bytes
  // plus 2 fills 40 exactly, so even the empty attribute in the next call no longer fits.
  EXPECT_EQ(radiusAddAttr(msg.data(), 40, 1, value.data(), 18), 0);  // 20 + 20 = 40
  EXPECT_EQ(radiusAddAttr(msg.data(), 40, 1, value.data(), 0), -1);
  // There is room enough here, but 254 does not fit the length byte. The buffer holds 253 bytes,
  // so the refusal has to come before the value is copied.
  EXPECT_EQ(radiusAddAttr(msg.data(), 2000, 1, value.data(), 254), -1);
  // A refused attribute leaves the packet's length as it was.
  EXPECT_EQ((msg[2] << 8) | msg[3], 40);
}

// ---------------------------------------------------------------------------
// Reply checks

struct ReplySpec {
  int code = RADIUS_ACCESS_ACCEPT;
  int idDelta = 0;
  std::vector<std::pair<int, Bytes>> attrs;
  bool withMac = false;
  std::string authSecret = "shared";  // response authenticator made with this
  // Kept apart from authSecret so that one of the two signatures can be wrong while the other
  // still holds.
  std::string macSecret = "shared";
  // With a size other than 16 the value stays all zeros and no code is computed.
  int macValueLen = 16;
};

// A reply as a server with those secrets would make it.
Bytes makeReply(const Bytes& request, const ReplySpec& s) {
  Bytes r = {byte_t(s.code), byte_t(request[1] + s.idDelta), 0, 0};
  // The request's authenticator holds this place while both signatures are computed; the response
  // authenticator replaces it at the very end.
  r.insert(r.end(), request.begin() + 4, request.begin() + 20);
  size_t macAt = 0;
  for (const auto& [type, value] : s.attrs) {
    r.push_back(byte_t(type));
    r.push_back(byte_t(value.size() + 2));
    r.insert(r.end(), value.begin(), value.end());
  }
  if (s.withMac) {
    r.push_back(80);
    r.push_back(byte_t(s.macValueLen + 2));
    macAt = r.size();
    r.resize(r.size() + size_t(s.macValueLen), 0);
  }
  // The length has to be final before signing, since both signatures cover the header.
  r[2] = byte_t(r.size() >> 8);
  r[3] = byte_t(r.size());
  if (s.withMac && s.macValueLen == 16) {
    Bytes mac = hmacMd5(s.macSecret, r);  // authenticator field holds the request's
    std::copy(mac.begin(), mac.end(), r.begin() + long(macAt));
  }
  // This hash covers the finished packet, with the Message-Authenticator already filled in,
  // followed by the secret. Computing it earlier would sign bytes that change afterwards.
  Bytes auth = md5(concat({r, bytesOf(s.authSecret)}));
  std::copy(auth.begin(), auth.end(), r.begin() + 4);
  return r;
}

TEST(RadiusReply, Checks) {
  configureBase(1, 1);
  radiusState_t state{};
  Bytes request = buildRequest(state, "jdoe", "pw", "shared");
  ASSERT_FALSE(request.empty());
  const Bytes msg = bytesOf("hello");

  struct Case {
    const char* name;
    ReplySpec spec;
    const char* expected;  // null: valid
  };
  // A Message-Authenticator made with another secret still sits under a correct MD5 authenticator,
  // because makeReply computes that one last. The case therefore reaches the second check and
  // fails there.
  const Case cases[] = {
      {"valid, no Message-Authenticator", {.attrs = {{18, msg}}}, nullptr},
      {"valid with Message-Authenticator", {.attrs = {{18, msg}}, .withMac = true}, nullptr},
      {"reject is checked alike", {.code = 3, .withMac = true}, nullptr},
      {"signed with another secret", {.attrs = {{18, msg}}, .authSecret = "other"}, "Bad MD5 authenticator"},
      {"Message-Authenticator with another secret", {.withMac = true, .macSecret = "other"},
       "Bad Message-Authenticator"},
      {"Message-Authenticator of wrong size", {.withMac = true, .macValueLen = 10}, "Bad Message-Authenticator"},
      {"identifier mismatch", {.idDelta = 1, .withMac = true}, "Identifier mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes reply = makeReply(request, c.spec);
    const char* got = radiusCheckReply(reply.data(), reply.size(), request.data(), "shared");
    if (c.expected)
      EXPECT_STREQ(got, c.expected);
    else
      EXPECT_EQ(got, nullptr) << got;
  }

  // Broken framing and tampering after signing.
  Bytes good = makeReply(request, {.attrs = {{18, msg}}, .withMac = true});
  ASSERT_EQ(radiusCheckReply(good.data(), good.size(), request.data(), "shared"), nullptr);
  Bytes tampered = good;
  // The 20-byte header and the attribute's type and length come first, so byte 22 is the "h" of
  // "hello", which turns into "H".
  tampered[22] ^= 0x20;  // a letter of the Reply-Message
  EXPECT_STREQ(radiusCheckReply(tampered.data(), tampered.size(), request.data(), "shared"),
               "Bad MD5 authenticator");
  Bytes shortLength = good;
  // 19 is one less than the header alone. The call after it passes 3 bytes, too few to hold even
  // the length field.
  shortLength[2] = 0, shortLength[3] = 19;
  EXPECT_STREQ(radiusCheckReply(shortLength.data(), shortLength.size(), request.data(), "shared"), "Too short");
  EXPECT_STREQ(radiusCheckReply(good.data(), 3, request.data(), "shared"), "Too short");
  Bytes longLength = good;
  // The buffer is made larger than the claimed 4097 bytes, so the size limit of 4096 is what fails
  // and not a missing tail.
  longLength.resize(5000);
  longLength[2] = 4097 >> 8, longLength[3] = 4097 & 0xff;
  EXPECT_STREQ(radiusCheckReply(longLength.data(), longLength.size(), request.data(), "shared"), "Too long");
  // The header claims one byte more than was received.
  EXPECT_STREQ(radiusCheckReply(good.data(), good.size() - 1, request.data(), "shared"), "Truncated");
}

TEST(RadiusReply, FindAttr) {
  // Service-Type of a wrong length, then a right one, then a Reply-Message
  // whose length runs past the packet's end.
  Bytes p = {2, 7, 0, 0};
  p.resize(20, 0);
  // The first attribute starts at 20 and takes 5 bytes, so the good one is at 25 and the last at
  // 31. The last claims 9 bytes, up to 40, while the packet ends at 35.
  Bytes tail = {6, 5, 0, 0, 6, /**/ 6, 6, 0, 0, 0, 6, /**/ 18, 9, 'a', 'b'};
  p.insert(p.end(), tail.begin(), tail.end());
  p[3] = byte_t(p.size());

  const byte_t* attr = nullptr;
  testing::internal::CaptureStderr();
  // The third argument is the wanted size including the type and length bytes; 0 accepts any size.
  // An attribute of the right type but the wrong size is reported on stderr and the search goes
  // on.
  ASSERT_EQ(radiusFindAttr(p.data(), 6, 6, &attr), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "radiusFindAttr: correct type (6) but wrong size (5, not 6)\n");
  EXPECT_EQ(attr - p.data(), 25);
  EXPECT_EQ(radiusFindAttr(p.data(), 18, 0, &attr), 0) << "attribute past the end";
  EXPECT_EQ(radiusFindAttr(p.data(), 99, 0, &attr), 0);

  // A length byte below 2 ends the scan.
  Bytes q = {2, 7, 0, 26};
  q.resize(20, 0);
  // A length of 1 does not even cover its own two bytes, so it gives no start for the next
  // attribute, and the type 6 bytes behind it must not be found.
  Bytes qtail = {18, 1, 6, 6, 0, 6};
  q.insert(q.end(), qtail.begin(), qtail.end());
  EXPECT_EQ(radiusFindAttr(q.data(), 6, 0, &attr), 0);
}

// ---------------------------------------------------------------------------
// Attempts that never need a server

TEST(RadiusAttempt, RefusedBeforeSending) {
  UdpListener server;
  struct Case {
    const char* name;
    std::string user, password;
    uint32_t retries;
    const char* secret;
    const char* message;
  };
  const Case cases[] = {
      {"empty user name", "", "pw", 1, "k", "Need a user name."},
      {"user name over 253 bytes", std::string(254, 'u'), "pw", 1, "k", "User name too long."},
      {"password over 128 bytes", "jdoe", std::string(129, 'p'), 1, "k", "Password too long."},
      {"no retries", "jdoe", "pw", 0, "k", "RADIUS failure: No servers."},
      {"no shared secret", "jdoe", "pw", 1, "", "RADIUS failure: No shared secret."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A zero timeout keeps a case that does send by mistake from waiting for the silent listener.
    configureBase(c.retries, 0);
    configureServer(1, loopback(), server.port, c.secret);
    radiusState_t state{};
    radiusMakeAttempt(&state, c.user.c_str(), c.password.c_str());
    EXPECT_EQ(state.status, RADIUS_FAILED);
    EXPECT_STREQ(state.message, c.message);
    // One listener serves all the cases. It is read after each attempt, so a stray request is
    // reported under the case that sent it.
    EXPECT_TRUE(server.received().empty()) << "a request was sent";
  }

  // The reset inside removes the server that the last case had set up, which leaves none at all.
  configureBase(1, 0);
  radiusState_t state{};
  radiusMakeAttempt(&state, "jdoe", "pw");
  EXPECT_EQ(state.status, RADIUS_FAILED);
  EXPECT_STREQ(state.message, "RADIUS failure: No servers.") << "no server configured";
}

TEST(RadiusAttempt, LongestNameIsSentWhole) {
  UdpListener server;
  configureBase(1, 0);
  configureServer(1, loopback(), server.port, "k");
  const std::string name(253, 'n');
  radiusState_t state{};
  radiusMakeAttempt(&state, name.c_str(), std::string(128, 'p').c_str());
  EXPECT_EQ(state.status, RADIUS_FAILED);
  // The listener does not answer, so the attempt ends in a timeout, but the request has gone out
  // and can be read back. One retry means one datagram.
  EXPECT_STREQ(state.message, "RADIUS failure: Timeout");
  std::vector<Bytes> got = server.received();
  ASSERT_EQ(got.size(), 1u);
  std::vector<Attr> attrs = parseAttrs(got[0]);
  ASSERT_EQ(typesOf(attrs), (std::vector<int>{4, 32, 6, 1, 2, 80}));
  EXPECT_EQ(findAttr(attrs, 1)->value, bytesOf(name));
  // 128 bytes are already eight whole blocks, so hiding adds no padding.
  EXPECT_EQ(findAttr(attrs, 2)->value.size(), 128u);
}

// ---------------------------------------------------------------------------
// Against FreeRADIUS

using testsupport::FreeRadius;
constexpr const char* SERVER_SECRET = FreeRadius::SECRET;

class RadiusServer : public testing::Test {
 protected:
  // One server process serves the whole suite: it is started before the first test and deleted
  // after the last. The tests share it, while the client's settings are made afresh in SetUp.
  static inline FreeRadius* server = nullptr;

  static void SetUpTestSuite() { server = new FreeRadius; }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    // FreeRADIUS comes from tools/packages.txt: a server that does not run is a failure.
    ASSERT_EQ(server->error, "");
    configureBase(2, 3);
    configureServer(1, loopback(), server->port, SERVER_SECRET);
  }
  void TearDown() override {
    if (HasFailure() && server) std::cerr << "--- server log ---\n" << server->log();
  }
};

TEST_F(RadiusServer, Outcomes) {
  struct Case {
    const char* user;
    std::string password;
    int32_t status;
    const char* message;
    uint8_t admin;
  };
  // A rejection can carry a message as well, and without a Reply-Message the text is empty. The
  // password of longpw is 16 + 48 + 64 = 128 bytes, the longest one accepted.
  const Case cases[] = {
      {"alice", "wonderland", RADIUS_ACCEPTED, "Welcome, alice", 0},
      {"boss", "topsecret", RADIUS_ACCEPTED, "", 1},
      {"alice", "wrong", RADIUS_REJECTED, "Welcome, alice", 0},
      // Two Reply-Messages with line breaks and blanks become one line.
      {"bob", "wrong", RADIUS_REJECTED, "Bad luck try again", 0},
      {"nobody", "x", RADIUS_REJECTED, "", 0},
      {"sixteen", "sixteen-bytes-pw", RADIUS_ACCEPTED, "", 0},
      {"longpw", std::string("0123456789abcdef") + "0123456789abcdef0123456789abcdef0123456789abcdef" +
                     "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       RADIUS_ACCEPTED, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    // Made anew for each case, so the check for one line counts this attempt alone.
    LogCapture logs;
    radiusState_t state{};
    radiusMakeAttempt(&state, c.user, c.password.c_str());
    EXPECT_EQ(state.status, c.status) << state.message;
    EXPECT_STREQ(state.message, c.message);
    EXPECT_EQ(state.admin, c.admin);
    std::string expectedLog = c.status == RADIUS_ACCEPTED ? "RADIUS: Access-Accept for user: "
                                                          : "RADIUS: Access-Reject for would-be user: ";
    ASSERT_EQ(logs.lines().size(), 1u) << all(logs);
    EXPECT_EQ(logs.lines()[0], std::make_pair(LOG_PRIO_AUTH_NOTICE, expectedLog + c.user));
  }
}

TEST_F(RadiusServer, ChallengeIsAnsweredWithItsState) {
  radiusState_t state{};
  radiusMakeAttempt(&state, "chal", "anything");
  ASSERT_EQ(state.status, RADIUS_CHALLENGED) << state.message;
  EXPECT_STREQ(state.message, "Enter the code");
  // The State holds a zero byte, so its length comes from stateLen and not from a terminator.
  ASSERT_EQ(state.stateLen, 4);
  EXPECT_EQ(Bytes(state.state, state.state + 4), (Bytes{0x00, 0xff, 0x41, 0x42}));

  // The server accepts the answer only together with its State; the
  // challenge's prompt is not carried into the new result.
  radiusMakeAttempt(&state, "chal", "4321");
  EXPECT_EQ(state.status, RADIUS_ACCEPTED) << state.message;
  EXPECT_STREQ(state.message, "");

  // Without the State the same answer is rejected, and a rejection starts
  // the next attempt afresh (a new challenge).
  radiusState_t fresh{};
  radiusMakeAttempt(&fresh, "chal", "4321");
  EXPECT_EQ(fresh.status, RADIUS_CHALLENGED);
  // One flipped bit makes the State unknown to the server, so the right answer is rejected. The
  // rejection drops the held State, and the next call is challenged again.
  fresh.state[0] ^= 1;
  radiusMakeAttempt(&fresh, "chal", "4321");
  EXPECT_EQ(fresh.status, RADIUS_REJECTED);
  radiusMakeAttempt(&fresh, "chal", "4321");
  EXPECT_EQ(fresh.status, RADIUS_CHALLENGED);
}

TEST_F(RadiusServer, WrongSecretFailsAfterRetriesAndIsNeverLogged) {
  const char* wrongSecret = "not-the-Secret-9";
  // Two tries at one server with a zero timeout give two log lines, one for each try.
  configureBase(2, 0);
  configureServer(1, loopback(), server->port, wrongSecret);
  LogCapture logs;
  testing::internal::CaptureStderr();
  radiusState_t state{};
  radiusMakeAttempt(&state, "alice", "wonderland");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(state.status, RADIUS_FAILED);
  EXPECT_STREQ(state.message, "RADIUS failure: Timeout");
  ASSERT_EQ(logs.lines().size(), 2u) << all(logs);
  for (const auto& line : logs.lines())
    EXPECT_EQ(line, std::make_pair(LOG_PRIO_LOCAL0_ERR, std::string("RADIUS: Response check failed: Timeout")));
  // The secret and the password are looked for in the log, in stderr and in the message meant for
  // the user.
  for (const std::string& text : {all(logs), err, std::string(state.message)}) {
    EXPECT_EQ(text.find(wrongSecret), std::string::npos);
    EXPECT_EQ(text.find("wonderland"), std::string::npos);
  }
}

TEST_F(RadiusServer, DeadFirstServerFailsOverToSecond) {
  configureBase(1, 1);
  configureServer(1, loopback(), freeUdpPort(), SERVER_SECRET);
  // Slot 2 is left unset and is passed over without a log line, so the two lines below belong to
  // slots 1 and 3.
  configureServer(3, loopback(), server->port, SERVER_SECRET);
  LogCapture logs;
  radiusState_t state{};
  radiusMakeAttempt(&state, "alice", "wonderland");
  EXPECT_EQ(state.status, RADIUS_ACCEPTED) << state.message;
  // The result is the answering server's; the timeout of the first one shows up in the log but not
  // in the message.
  EXPECT_STREQ(state.message, "Welcome, alice");
  ASSERT_EQ(logs.lines().size(), 2u) << all(logs);
  EXPECT_EQ(logs.lines()[0].second, "RADIUS: Response check failed: Timeout");
  EXPECT_EQ(logs.lines()[1].second, "RADIUS: Access-Accept for user: alice");
}

}  // namespace

}  // namespace radius_test
