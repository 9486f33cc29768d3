// The command URL: a plain-text entry point for scripts that makes the
// remote-console server resynchronise, retune, redraw or pop up a window
// (over its local command channel), or locks remote users out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/fileio.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "web/form.h"
#include "web/forms.h"
#include "web/guard.h"
#include "web/request.h"

namespace {
constexpr int COMMAND_PORT = 5900;
constexpr int REPLY_TIMEOUT_MS = 5000;
constexpr size_t REPLY_MAX = 199;

// Closes the socket on every way out of doCommandURL, including its many early failure returns.
struct fdCloser_t {
  int fd;
  ~fdCloser_t() {
    if (fd >= 0) close(fd);
  }
};

// Reads until a line ends (or, with wholeReply, until the peer closes), at
// most REPLY_MAX bytes, within the time-out. False when nothing came.
bool readReply(int fd, std::string& text, bool wholeReply) {
  // One deadline covers all the reads together, so a peer that sends a byte now and then cannot
  // stretch the wait beyond five seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(REPLY_TIMEOUT_MS);
  while (text.size() < REPLY_MAX) {
    if (!wholeReply && text.find('\n') != std::string::npos) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || netBlockMulti(static_cast<int>(left), 1, fd) <= 0) break;
    char buffer[REPLY_MAX];
    const ssize_t n = read(fd, buffer, REPLY_MAX - text.size());
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  // Text that arrived before a time-out or a close still counts as a reply, even without a line
  // end.
  return !text.empty();
}

void fail(FILE* out, const char* what) { std::fprintf(out, "\n\nFAILURE %s\n", what); }
}  // namespace

// The header goes out before anything is checked, so every failure is reported as text inside a
// 200 answer. The commands are first gathered into one string, and the server is contacted only
// when that string is not empty.
void doCommandURL(const std::string& page) {
  FILE* out = stdout;
  const std::string query = request.query;
  const char* form = query.c_str();
  std::fputs("HTTP/1.0 200 OK\r\nConnection: close\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n", out);
  std::fputs(NO_FRAMING, out);
  std::fputs("Content-type: text/plain\r\n\r\n", out);
  std::fprintf(out, "Got URL: http://.../%s?%s\n\n", page.c_str(), query.c_str());
  std::fflush(out);
  headersSent = 1;
  // Every command here acts on other users' sessions or on the unit.
  if (sessionRights() != webRights::admin) {
    fail(out, PERMISSION_TEXT);
    return;
  }

  std::string commands;
  if (formHas(form, "popup")) {
    const std::string what = formField(form, "popup");
    if (what.size() != 1) {
      fail(out, "Syntax: can only popup one thing");
      return;
    }
    std::fprintf(out, "Popup VNC window: %s\n", what.c_str());
    commands += "popup " + what + "\n";
  }
  bool lockHandled = false;
  if (formHas(form, "lock")) {
    // strtol gives 0 for an empty value, which takes the branch that removes the marker.
    const long lock = std::strtol(formField(form, "lock").c_str(), nullptr, 10);
    std::fprintf(out, "Disable remote connections: %ld\n", lock);
    const std::string marker = unitPath(REMOTE_LOCKOUT_FILE);
    if (lock != 0) {
      FILE* file = std::fopen(marker.c_str(), "w");
      if (file) std::fclose(file);
      runLater("rfbs -b", 1);
    } else {
      std::error_code ignored;
      std::filesystem::remove(marker, ignored);
    }
    // A lock needs no command to the server, so this flag lets a request with nothing else end in
    // SUCCESS instead of "Unknown command".
    lockHandled = true;
  }
  // The commands go out in this fixed order, whatever the order in the query: "redraw&resync"
  // sends "resync" first, then "redraw".
  for (const char* word : {"resync", "tune", "redraw"})
    if (formHas(form, word)) {
      std::fprintf(out, "Immediate command: %s\n", word);
      commands += std::string(word) + "\n";
    }
  if (commands.empty()) {
    if (lockHandled) std::fputs("\n\nSUCCESS\n", out);
    else std::fprintf(out, "\n\nFAILURE Unknown command, or none found: %s\n\n", query.c_str());
    return;
  }

  fdCloser_t sock{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return fail(out, "socket() call");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(COMMAND_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(out, "connect() call");
  // The server speaks first. Waiting for its line and testing the "RFB " prefix makes sure that
  // the listener on this port is a VNC server before any command is sent.
  std::string banner;
  if (!readReply(sock.fd, banner, false) || banner.rfind("RFB ", 0) != 0) return fail(out, "No RFB header");
  // The greeting contains a zero byte, so its length must come from sizeof: less the final
  // terminator that is 13 bytes, where strlen would stop at 11.
  static constexpr char hello[] = "Ferronaxis\n\0\n";
  if (!writeAll(sock.fd, hello, sizeof hello - 1) || !writeAll(sock.fd, commands.data(), commands.size()))
    return fail(out, "Response read");
  // Closing only the sending half tells the server that no more commands follow, while the reply
  // can still be read.
  shutdown(sock.fd, SHUT_WR);
  std::fputs("\n\nExecuting...\n", out);
  std::fflush(out);
  std::string reply;
  // Here the read goes on past line ends until the server closes, the time runs out or REPLY_MAX
  // bytes are in.
  if (!readReply(sock.fd, reply, true)) return fail(out, "Response read");
  std::fprintf(out, "\n\n%s", reply.c_str());
}
