// One RADIUS login attempt: tries the configured servers in turn, each up to
// radiusRetries times, and turns the first valid reply into the caller's state.
#include "common/byteorder.h"
#include "common/log.h"
#include "common/radius.h"
#include "common/tf.h"

#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char* INTERNAL_ERROR = "Internal error (this end)";
constexpr int POLL_INTERVAL_MS = 50;
constexpr size_t RECEIVE_SIZE = 16384;
// One byte is kept back for the terminator. The sizeof works only while message is an array inside
// the state, not a pointer.
constexpr size_t MESSAGE_MAX = sizeof(radiusState_t::message) - 1;

// Owns one descriptor: the member initializer opens it, fd is -1 when that fails, and the
// destructor closes it on each way out of requestOnce. Copying is deleted because two owners would
// close the same descriptor twice.
struct UdpSocket {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  UdpSocket() = default;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() {
    if (fd >= 0) close(fd);
  }
};

// The wait is for a real peer on the network, so it is measured on the real
// monotonic clock even while tests run the programs' virtual clock.
int64_t realNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Server {
  uint32_t address;  // host order
  uint16_t port;
  std::string secret;
};

// `retry` means the server stayed silent or its reply failed the check, so asking it again may
// help. `abandon` means this end could not build, send or receive, and radiusMakeAttempt goes on
// to the next server.
enum class Outcome { reply, retry, abandon };

// Sends one request and waits for its reply. On `reply` the checked reply is
// in `reply`; otherwise *failure says why.
Outcome requestOnce(const Server& server, int64_t timeoutMs, const radiusState_t* state, const char* user,
                    const char* password, std::array<byte_t, RECEIVE_SIZE>& reply, const char** failure) {
  *failure = INTERNAL_ERROR;
  // Built anew for each try, so each has its own identifier and authenticator. It has to outlive
  // the wait, because radiusCheckReply compares the reply with both.
  byte_t request[RADIUS_MAX_REQUEST];
  int length = radiusBuildRequest(request, state, user, password, server.secret);
  if (length < 0) return Outcome::abandon;

  UdpSocket sock;
  if (sock.fd < 0) {
    std::perror("RADIUS socket");
    return Outcome::abandon;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(server.address);
  to.sin_port = htons(server.port);
  int64_t sentAt = realNowMs();
  if (sendto(sock.fd, request, size_t(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != length) {
    std::perror("RADIUS sendto");
    return Outcome::abandon;
  }
  // With a blocking socket a silent server would hold recvfrom for good and the timeout below
  // would never be looked at.
  int flags = fcntl(sock.fd, F_GETFL);
  if (flags < 0 || fcntl(sock.fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    std::perror("RADIUS fcntl");
    return Outcome::abandon;
  }

  for (;;) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(sock.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n >= 0) {
      // Datagrams from anyone but the server are not replies; keep waiting.
      if (from.sin_addr.s_addr == to.sin_addr.s_addr && from.sin_port == to.sin_port) {
        *failure = radiusCheckReply(reply.data(), size_t(n), request, server.secret);
        // A null failure text means the reply passed. A reply from the server that fails the check
        // ends this try at once instead of waiting out the timeout.
        return *failure ? Outcome::retry : Outcome::reply;
      }
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      std::perror("RADIUS recvfrom");
      return Outcome::abandon;
    }
    if (realNowMs() - sentAt > timeoutMs) {
      *failure = "Timeout";
      return Outcome::retry;
    }
    // Wakes early when a datagram arrives. The result can be ignored because the next recvfrom
    // finds out what happened; the short interval limits how far the wait overshoots, so a timeout
    // of 3000 ms ends at roughly 3050 ms at the latest.
    pollfd waitFor{sock.fd, POLLIN, 0};
    poll(&waitFor, 1, POLL_INTERVAL_MS);
  }
}

// Non-printable characters and white space become blanks; runs of blanks
// shrink to one; no blank at either end.
std::string cleanMessage(const std::string& raw) {
  std::string out;
  for (char c : raw) {
    // The character tests are undefined for negative values, which a plain char above 0x7f may
    // have.
    auto u = static_cast<unsigned char>(c);
    bool blank = !std::isprint(u) || std::isspace(u);
    if (!blank)
      out += c;
    else if (!out.empty() && out.back() != ' ')
      out += ' ';
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void setMessage(radiusState_t* state, const std::string& text) {
  std::snprintf(state->message, sizeof state->message, "%s", text.c_str());
}

void fail(radiusState_t* state, const char* text) {
  state->status = RADIUS_FAILED;
  setMessage(state, text);
}

// Expects a reply that radiusCheckReply has passed, since the attribute walk relies on the
// packet's own length field. The texts of all Reply-Message attributes are joined until the
// message field would be full, then cut and cleaned, so "Hello\r\n" followed by " Bob" is shown as
// "Hello Bob".
void takeReply(radiusState_t* state, const char* user, const byte_t* reply) {
  std::string messages;
  for (const byte_t* attr = nullptr; radiusNextAttr(reply, &attr) && messages.size() < MESSAGE_MAX;) {
    if (attr[0] == RADIUS_ATTR_REPLY_MESSAGE)
      messages.append(reinterpret_cast<const char*>(attr + 2), size_t(attr[1] - 2));
  }
  if (messages.size() > MESSAGE_MAX) messages.resize(MESSAGE_MAX);
  setMessage(state, cleanMessage(messages));

  const byte_t* attr = nullptr;
  switch (int code = reply[0]) {
    case RADIUS_ACCESS_ACCEPT:
      // The size 6 counts the type and length bytes plus a four-byte value, so loadBe32 stays
      // inside the attribute.
      if (radiusFindAttr(reply, RADIUS_ATTR_SERVICE_TYPE, 6, &attr) &&
          loadBe32(attr + 2) == RADIUS_SERVICE_ADMINISTRATIVE)
        state->admin = 1;
      logIt(LOG_PRIO_AUTH_NOTICE, "RADIUS: Access-Accept for user: %s", user);
      state->status = RADIUS_ACCEPTED;
      break;
    case RADIUS_ACCESS_REJECT:
      logIt(LOG_PRIO_AUTH_NOTICE, "RADIUS: Access-Reject for would-be user: %s", user);
      state->status = RADIUS_REJECTED;
      break;
    case RADIUS_ACCESS_CHALLENGE:
      logIt(LOG_PRIO_AUTH_NOTICE, "RADIUS: Further challenge for user: %s", user);
      state->status = RADIUS_CHALLENGED;
      // Cleared first so that a challenge without a State attribute does not leave an older one to
      // be sent with the next request. The length byte is at most 255, so the value has at most
      // 253 bytes.
      state->stateLen = 0;
      if (radiusFindAttr(reply, RADIUS_ATTR_STATE, 0, &attr)) {
        state->stateLen = attr[1] - 2;
        std::memcpy(state->state, attr + 2, size_t(state->stateLen));
      }
      break;
    default:
      logIt(LOG_PRIO_LOCAL0_ERR, "RADIUS: Unexpected response: %d", code);
      std::snprintf(state->message, sizeof state->message, "Unexpected response code: %d", code);
      state->status = RADIUS_FAILED;
      break;
  }
}

}  // namespace

void radiusMakeAttempt(radiusState_t* state, const char* user, const char* password) {
  // After a rejection the next attempt starts from nothing. Other outcomes keep the stored State,
  // which the answer to a challenge must carry back.
  if (state->status == RADIUS_REJECTED) std::memset(state, 0, sizeof *state);
  // Reset before anything can fail, so administrator rights come only from an Access-Accept in
  // this very attempt.
  state->admin = 0;
  // The message describes this attempt only, never an earlier one.
  state->message[0] = '\0';
  if (!password) password = "";

  if (!user || !*user) return fail(state, "Need a user name.");
  // Longer values would not fit the attribute's one-byte length.
  if (std::strlen(user) > size_t(RADIUS_MAX_USER)) return fail(state, "User name too long.");
  if (std::strlen(password) > size_t(RADIUS_MAX_PASSWORD)) return fail(state, "Password too long.");
  if (state->stateLen < 0 || state->stateLen > RADIUS_MAX_VALUE) return fail(state, "Bad challenge state.");

  const char* failure = "No servers.";
  uint32_t retries = cfgGetN("radiusRetries");
  // Widened before multiplying, as a large number of seconds would overflow 32 bits once turned
  // into milliseconds.
  int64_t timeoutMs = int64_t(cfgGetN("radiusTimeout")) * 1000;
  std::array<byte_t, RECEIVE_SIZE> reply{};
  bool answered = false;

  // Any checked reply ends the search, a rejection included; later servers are asked only when
  // earlier ones gave no valid answer. The call blocks meanwhile: three silent servers with 2
  // tries of 5 s each take about 30 s.
  for (int n = 1; n <= 3 && !answered; n++) {
    char key[32];
    std::snprintf(key, sizeof key, "radiusServer%d", n);
    Server server{cfgGetN(key), 0, {}};
    if (server.address == 0) continue;
    std::snprintf(key, sizeof key, "radiusPort%d", n);
    uint32_t port = cfgGetN(key);
    server.port = static_cast<uint16_t>(port ? port : RADIUS_DEFAULT_PORT);
    std::snprintf(key, sizeof key, "radiusSecret%d", n);
    server.secret = cfgGet(key);
    if (server.secret.empty()) {
      // Without a secret the hidden password could be read by anyone.
      failure = "No shared secret.";
      logIt(LOG_PRIO_LOCAL0_ERR, "RADIUS: Response check failed: %s", failure);
      continue;
    }
    for (uint32_t attempt = 0; attempt < retries; attempt++) {
      Outcome outcome = requestOnce(server, timeoutMs, state, user, password, reply, &failure);
      if (outcome == Outcome::reply) {
        answered = true;
        break;
      }
      logIt(LOG_PRIO_LOCAL0_ERR, "RADIUS: Response check failed: %s", failure);
      if (outcome == Outcome::abandon) break;
    }
  }

  // The text is that of the last failure, so it describes the last server tried and not the
  // earlier ones.
  if (!answered) {
    state->status = RADIUS_FAILED;
    std::snprintf(state->message, sizeof state->message, "RADIUS failure: %s", failure);
    return;
  }
  takeReply(state, user, reply.data());
}
