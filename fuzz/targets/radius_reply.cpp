// RADIUS replies: a login attempt goes to a server on the loopback address
// that answers with the input. The first byte chooses how: bit 0 sends the
// rest as it is; otherwise the second byte is the code and the rest the
// attributes of a reply with the right identifier, length and response
// authenticator (bit 1 adds a correct Message-Authenticator), so that the
// attribute handling behind the checks is reached.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/radius.h"
#include "common/tf.h"
#include "fuzz_util.h"

namespace {
constexpr const char* SECRET = "fuzz-secret";
constexpr size_t MAX_REPLY = 4096;

std::mutex inputLock;
std::vector<uint8_t> input;  // what the server answers with

std::vector<uint8_t> md5(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out(16);
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

std::vector<uint8_t> reply(const uint8_t* request, size_t requestLen) {
  std::lock_guard<std::mutex> g(inputLock);
  if (input.empty() || (input[0] & 1) || requestLen < 20) {
    if (input.empty()) return {};
    return std::vector<uint8_t>(input.begin() + 1, input.end());
  }
  std::vector<uint8_t> r(20, 0);
  r[0] = input.size() > 1 ? input[1] : 2;
  r[1] = request[1];
  if (input.size() > 2) r.insert(r.end(), input.begin() + 2, input.end());
  size_t macAt = 0;
  if (input[0] & 2) {
    macAt = r.size();
    r.push_back(80);
    r.push_back(18);
    r.resize(r.size() + 16, 0);
  }
  if (r.size() > MAX_REPLY) return {};
  r[2] = static_cast<uint8_t>(r.size() >> 8);
  r[3] = static_cast<uint8_t>(r.size());
  std::memcpy(r.data() + 4, request + 4, 16);  // the request authenticator, for both sums
  if (macAt) {
    unsigned len = 0;
    HMAC(EVP_md5(), SECRET, static_cast<int>(strlen(SECRET)), r.data(), r.size(), r.data() + macAt + 2, &len);
  }
  std::vector<uint8_t> sum(r.begin(), r.end());
  sum.insert(sum.end(), SECRET, SECRET + strlen(SECRET));
  const std::vector<uint8_t> auth = md5(sum);
  std::memcpy(r.data() + 4, auth.data(), 16);
  return r;
}

// The server: answers every request with the current input.
int startServer() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread([fd] {
    for (;;) {
      uint8_t request[RADIUS_MAX_REQUEST];
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = recvfrom(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) continue;
      std::vector<uint8_t> r = reply(request, static_cast<size_t>(n));
      sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }).detach();
  return ntohs(a.sin_port);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int port = [] {
    fuzz::quietLog();
    const int p = startServer();
    cfgSetN("radiusServer1", INADDR_LOOPBACK);
    cfgSetN("radiusPort1", static_cast<uint32_t>(p));
    cfgSet("radiusSecret1", SECRET);
    cfgSetN("radiusRetries", 1);
    cfgSetN("radiusTimeout", 2);
    return p;
  }();
  (void)port;
  {
    std::lock_guard<std::mutex> g(inputLock);
    input.assign(data, data + size);
  }
  radiusState_t state{};
  radiusMakeAttempt(&state, "alice", "password");
  if (state.status == RADIUS_CHALLENGED) radiusMakeAttempt(&state, "alice", "123456");  // answers with the State
  if (strnlen(state.message, sizeof state.message) == sizeof state.message) abort();
  return 0;
}
