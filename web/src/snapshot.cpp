// snapshot.png: the host's picture from the server's snapshot socket, through
// cache files when pngCache is set, or the thumbnail file; and the
// connect-back request.
#include "web/snapshot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/channels.h"
#include "common/fileio.h"
#include "common/log.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "web/form.h"
#include "web/guard.h"
#include "web/request.h"

namespace {
constexpr long MIN_IMAGE_BYTES = 10;

// Looks one name up in the request's query. A result that is the address of fb itself means the
// name was absent; the test compares pointers, not contents, so a name given with an empty value
// yields an empty string rather than the fallback.
std::string queryValue(const char* name, const char* fallback) {
  char fb[] = "";
  char* v = copyOut(request.query.c_str(), name, fb);
  if (v == fb) return fallback;
  std::string out = v;
  if (*v) std::free(v);
  return out;
}

// Writes the status line and headers of a picture. A negative length means the size is not known
// yet: Content-Length is left out and the closing connection marks the end. Setting headersSent
// keeps webDie from putting a second status line into the picture.
void imageHeaders(long length, int refresh, char format) {
  std::fputs("HTTP/1.0 200 OK\r\nConnection: close\r\n", stdout);
  std::fputs(NO_FRAMING, stdout);
  if (length >= 0) std::fprintf(stdout, "Content-Length: %ld\r\n", length);
  std::fputs("Cache-Control: no-cache\r\nPragma: no-cache\r\nServer: image-maker/1.0\r\n", stdout);
  std::fprintf(stdout, "Content-type: image/%s\r\n", format == 'b' ? "bmp" : "png");
  if (refresh > 0) std::fprintf(stdout, "Refresh: %d\r\n", refresh);
  std::fputs("\r\n", stdout);
  headersSent = 1;
}

// The server gave no picture: a plain answer instead of none.
void notAvailable() {
  std::fputs("HTTP/1.0 503 Service Unavailable\r\nConnection: close\r\nCache-Control: no-cache\r\n", stdout);
  std::fputs(NO_FRAMING, stdout);
  std::fputs("Content-Type: text/plain\r\n\r\nnot available\n", stdout);
  std::fflush(stdout);
  headersSent = 1;
}

// Returns a connected stream socket that the caller must close, or -1 with errno telling why;
// failing to create a socket at all ends the request. The length test leaves room for the
// terminating NUL that the memcpy takes along.
int connectUnix(const char* unitPathName, const char* function) {
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) _pdie(function, "socket");
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = unitPath(unitPathName);
  if (path.size() >= sizeof a.sun_path) {
    close(s);
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close() may change errno, and callers report the connect error through it.
    const int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  return s;
}

// Does nothing on purpose: a handler must be installed, since SIGALRM's default action would end
// the process instead of making the blocked call fail with EINTR.
void onAlarm(int) {}

// Copies the server's answer to fd within the deadline; the byte count or -1.
long copyImage(int from, int to) {
  struct sigaction sa {};
  sa.sa_handler = onAlarm;  // no SA_RESTART: the alarm breaks a blocked read
  sigaction(SIGALRM, &sa, nullptr);
  // One deadline for the whole transfer, not for each read: a server that trickles bytes does not
  // extend it.
  alarm(120);
  long total = 0;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0) total = -1;
      break;
    }
    if (!writeAll(to, buf, static_cast<size_t>(n))) break;
    total += n;
  }
  alarm(0);
  return total;
}

// A cache file counts as fresh while its age is below cacheSeconds: with 5, a file written at
// second 1000 serves through 1004 and is stale at 1005. One too short to be a picture is never
// fresh.
bool fresh(const std::string& path, unsigned cacheSeconds) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || st.st_size < MIN_IMAGE_BYTES) return false;
  return st.st_mtime + static_cast<time_t>(cacheSeconds) > std::time(nullptr);
}
}  // namespace

// Fetches one picture into fd, which stays open and belongs to the caller. The request is a single
// byte, either the scale or the BMP marker, and the answer has no length: it runs until the server
// closes the connection.
int writePNGImage(int fd, int scale, char format) {
  const int s = connectUnix(SNAPSHOT_SOCKET, "writePNGImage");
  if (s < 0) return -1;
  const unsigned char byte = format == 'b' ? SNAPSHOT_BMP : static_cast<unsigned char>(scale);
  if (!writeAll(s, &byte, 1)) {
    close(s);
    return -1;
  }
  const long copied = copyImage(s, fd);
  close(s);
  return copied < 0 ? -1 : 0;
}

void sendPNGFromDisk(const char* path, int refresh, char format) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) _pdie("sendPNGFromDisk", "open PNG");
  struct stat st {};
  fstat(fd, &st);
  // Checked before any header goes out, while an error status can still be sent.
  if (st.st_size < MIN_IMAGE_BYTES) _die("sendPNGFromDisk", "%s", path);
  imageHeaders(st.st_size, refresh, format);
  // sendfile writes straight to the descriptor, so headers still in the stdio buffer would
  // otherwise come out after the picture.
  std::fflush(stdout);
  off_t offset = 0;
  while (offset < st.st_size) {
    const ssize_t n = sendfile(STDOUT_FILENO, fd, &offset, static_cast<size_t>(st.st_size - offset));
    if (n > 0) continue;
    // Output that sendfile cannot write to: copy by hand.
    char buf[8192];
    // sendfile advances offset but not the file position; seeking there resumes after what was
    // already sent. If it stopped at 4096, the copy starts at byte 4096.
    lseek(fd, offset, SEEK_SET);
    for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;)
      if (!writeAll(STDOUT_FILENO, buf, static_cast<size_t>(got))) break;
    break;
  }
  close(fd);
}

int makepngGenerate() {
  const unsigned cacheSeconds = cfgGetN("pngCache");
  int refresh = std::atoi(queryValue("refresh", "-1").c_str());
  // Without the parameter the value is -1 and no Refresh header is sent; refresh=0, or text that
  // is no number, gives 16 seconds.
  if (refresh == 0) refresh = 16;
  const std::string formatText = queryValue("format", "p");
  const char format = formatText.empty() ? 'p' : static_cast<char>(std::tolower(static_cast<unsigned char>(formatText[0])));
  int scale = format == 'b' ? 1 : std::atoi(queryValue("scale", "0").c_str());
  const char fmt = format == 'b' ? 'b' : 'p';

  // A missing scale reads as 0 and lands here. Without a cache the thumbnail file answers; with
  // one, scale 4 is used. BMP has its scale set to 1 above and never gets here.
  if (scale < 1 || scale > 16) {
    if (fmt != 'p') __my_assert("format == 'p'", __FILE__, __func__, __LINE__);
    if (cacheSeconds == 0) {
      sendPNGFromDisk(unitPath(THUMBNAIL_FILE).c_str(), refresh, fmt);
      return 0;
    }
    scale = 4;
  }

  // Streams directly from the server. Connecting and sending the request come before the headers,
  // so that both failures can still be answered with 503.
  if (cacheSeconds == 0) {
    const int s = connectUnix(SNAPSHOT_SOCKET, "writePNGImage");
    if (s < 0) {
      notAvailable();
      return -1;
    }
    const unsigned char byte = fmt == 'b' ? SNAPSHOT_BMP : static_cast<unsigned char>(scale);
    if (!writeAll(s, &byte, 1)) {
      close(s);
      notAvailable();
      return -1;
    }
    imageHeaders(-1, refresh, fmt);
    std::fflush(stdout);
    copyImage(s, STDOUT_FILENO);
    close(s);
    return 0;
  }

  char name[64];
  // Scale and format are part of the name, so different pictures never share a cache file.
  std::snprintf(name, sizeof name, SNAP_CACHE_FORMAT, scale, fmt == 'b' ? "bmp" : "png");
  const std::string cache = unitPath(name);
  const std::string companion = cache + ".tmp";
  for (int pass = 1; pass <= SNAP_WAIT_PASSES; pass++) {
    if (fresh(cache, cacheSeconds)) break;
    int fd = -1;
    // O_EXCL lets one process create the companion and fetch the picture; the others sleep and
    // look again each second. The rename then swaps in the finished file at once, so readers see
    // the old picture or the complete new one.
    if (access(companion.c_str(), R_OK) != 0 &&
        (fd = open(companion.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) >= 0) {
      const int rc = writePNGImage(fd, scale, fmt);
      struct stat st {};
      const bool whole = rc == 0 && fstat(fd, &st) == 0 && st.st_size >= MIN_IMAGE_BYTES;
      close(fd);
      if (!whole || rename(companion.c_str(), cache.c_str()) != 0) {
        // Others wait on the companion file: it must not outlive a failure.
        unlink(companion.c_str());
        logIt(LOG_PRIO_LOCAL0_ERR, "writePNGImage failed.\n");
        notAvailable();
        return -1;
      }
      break;
    }
    // After the last wait the companion is taken as left behind and removed, so that a later
    // request can fetch again.
    if (pass == SNAP_WAIT_PASSES) {
      unlink(companion.c_str());
      break;
    }
    sleep(1);
  }
  // A stale picture is still served when no fresh one came; only having none gives 503.
  if (!fresh(cache, cacheSeconds) && access(cache.c_str(), R_OK) != 0) {
    notAvailable();
    return -1;
  }
  sendPNGFromDisk(cache.c_str(), refresh, fmt);
  return 0;
}

// Takes "host" or "host:port", with port 5500 by default, and asks the server to connect out to
// that viewer. Returns 0 once the server reports the connection made, else -1 with error set for
// the user; an unreachable callback socket ends the request instead.
int vncCallback(const char* destination, std::string& error) {
  if (!destination) __my_assert("dest", __FILE__, __func__, __LINE__);
  std::string dest(destination, strnlen(destination, 79));
  while (!dest.empty() && std::isspace(static_cast<unsigned char>(dest.back()))) dest.pop_back();
  int port = 5500;
  const size_t colon = dest.find(':');
  if (colon != std::string::npos) {
    const std::string digits = dest.substr(colon + 1);
    char* end = nullptr;
    const long p = std::strtol(digits.c_str(), &end, 10);
    // Rejects "host:", "host:59x" and "host:70000" alike; the end check catches trailing text that
    // strtol would ignore.
    if (digits.empty() || *end != '\0' || p < 1 || p > 65535) {
      error = "Port number out of range.";
      return -1;
    }
    port = static_cast<int>(p);
    dest.resize(colon);
  }
  const std::string host = trimL(dest.c_str());
  if (host.find_first_of(" \t\n\b\a") != std::string::npos) {
    error = "Illegal characters in host name.";
    return -1;
  }
  uint32_t address = 0;
  // Only text starting with a digit is tried as a numeric address; whatever that parse refuses
  // goes to the resolver, which gets a second try after a quarter of a second.
  if (host.empty() || !std::isdigit(static_cast<unsigned char>(host[0])) || strToIP(host.c_str(), &address) != 0) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
      usleep(250000);
      rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    }
    if (rc != 0) {
      error = "Hostname '" + host + "' not found: " + gai_strerror(rc) + "\n";
      return -1;
    }
    // AF_INET in the hints makes this cast valid. The first result is used, turned from network to
    // host byte order.
    address = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
  }
  vncCallbackMsg_t msg{};
  std::snprintf(msg.text, sizeof msg.text, "%s:%d %s VNC Callback", ipToStr(address), port,
                curSession ? curSession->user : "");
  const int s = connectUnix(CALLBACK_SOCKET, "vncCallback");
  if (s < 0) _pdie("vncCallback", "%s", CALLBACK_SOCKET);
  struct sigaction sa {};
  sa.sa_handler = onAlarm;
  sigaction(SIGALRM, &sa, nullptr);
  alarm(60);
  const bool sent = writeAll(s, &msg, sizeof msg);
  alarm(0);
  if (!sent) {
    close(s);
    error = "Call back request could not be sent.";
    return -1;
  }
  // The server answers once the connection is made or given up.
  vncCallbackReply_t reply{};
  // Waits ten seconds longer than the server's own connect limit, so that its verdict on a failed
  // attempt can still arrive.
  const bool answered = readTO(s, &reply, sizeof reply, (CALLBACK_CONNECT_SECONDS + 10) * 1000, readLimit::wholeRead) ==
                        static_cast<int>(sizeof reply);
  close(s);
  // The reply is raw bytes from the socket; strcmp needs the terminator.
  reply.text[sizeof reply.text - 1] = '\0';
  if (!answered) {
    error = "The call back request was sent, but the VNC server did not tell whether the connection worked.";
    return -1;
  }
  if (std::strcmp(reply.text, CALLBACK_CONNECTED) != 0) {
    error = std::string("Connection to ") + ipToStr(address) + ":" + std::to_string(port) + " " + reply.text;
    return -1;
  }
  return 0;
}
