// The local console's end of the pipe for tests: listens where the real one
// does (made with unixPipeSetup under the current unit root), accepts the
// library's connections and reads and writes whole 48-byte messages, every
// wait bounded.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/mux.h"
#include "indev/lcpipe.h"

namespace indevtest {

inline constexpr int CONSOLE_WAIT_MS = 5000;

class consoleEnd {
 public:
  consoleEnd() : listenFd_(unixPipeSetup(LOCALCON_PIPE)) {}
  ~consoleEnd() {
    dropClient();
    if (listenFd_ >= 0) close(listenFd_);
  }
  consoleEnd(const consoleEnd&) = delete;
  consoleEnd& operator=(const consoleEnd&) = delete;

  bool listening() const { return listenFd_ >= 0; }

  // Accepts the next connection (the previous one is closed); false when none came.
  bool accept() {
    dropClient();
    if (!readable(listenFd_)) return false;
    clientFd_ = ::accept(listenFd_, nullptr, nullptr);
    return clientFd_ >= 0;
  }

  // The next 48 bytes from the current connection, accepting one first when
  // there is none; empty when no whole message came.
  std::vector<uint8_t> readMessage() {
    if (clientFd_ < 0 && !accept()) return {};
    std::vector<uint8_t> bytes(sizeof(localconMsg_t));
    size_t got = 0;
    while (got < bytes.size()) {
      if (!readable(clientFd_)) return {};
      const ssize_t n = recv(clientFd_, bytes.data() + got, bytes.size() - got, 0);
      if (n <= 0) return {};
      got += static_cast<size_t>(n);
    }
    return bytes;
  }

  bool send(const void* bytes, size_t length) {
    return clientFd_ >= 0 && ::send(clientFd_, bytes, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
  }
  bool send(const localconMsg_t& msg) { return send(&msg, sizeof msg); }

  // The local console goes away from this connection.
  void dropClient() {
    if (clientFd_ >= 0) close(clientFd_);
    clientFd_ = -1;
  }

  // Whether anything (a message or end of file) waits on the current connection.
  bool pending() const {
    pollfd p{clientFd_, POLLIN, 0};
    return clientFd_ >= 0 && poll(&p, 1, 0) > 0;
  }

 private:
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, CONSOLE_WAIT_MS) > 0;
  }

  int listenFd_;
  int clientFd_ = -1;
};

// Message bytes as a peer sees them: 48 zero bytes with fields written at
// their offsets in native order.
class messageBytes {
 public:
  explicit messageBytes(uint32_t type) { put(0, type); }
  template <typename T>
  messageBytes& put(size_t offset, T value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof value);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  localconMsg_t message() const {
    localconMsg_t msg;
    std::memcpy(&msg, bytes_.data(), sizeof msg);
    return msg;
  }

 private:
  std::vector<uint8_t> bytes_ = std::vector<uint8_t>(sizeof(localconMsg_t), 0);
};

inline std::vector<uint8_t> bytesOf(const localconMsg_t& msg) {
  const auto* p = reinterpret_cast<const uint8_t*>(&msg);
  return std::vector<uint8_t>(p, p + sizeof msg);
}

}  // namespace indevtest
