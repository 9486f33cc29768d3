// Viewer connection start against a real rfbs on the simulated board: a
// libvncclient viewer (and raw sockets where the bytes matter) log in with the
// administrator password, a user password, a one-time password and a wrong
// one, meet the full house and force a viewer off, and the command channel
// answers a local program and refuses a connection from the network.
// Needs root (or user namespaces), /dev/fuse and the built boardsim.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <rfb/rfbclient.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <cerrno>

#include "common/des.h"
#include "common/sessions.h"
#include "common/unitroot.h"
#include "core_testenv.h"
#include "testsupport/e2e.h"
#include "tigervnc_testutil.h"
#include "vnc_client_util.h"

namespace rfb_start_e2e_test {

namespace {
constexpr double START_SECONDS = 30;
constexpr const char* LAN_IP = "10.77.0.1";
constexpr int LAN_PORT = 5800;
constexpr const char* ADMIN_PASSWORD = "s3cret!x";
constexpr const char* USER_PASSWORD = "alicepw1";
constexpr const char* HOSTNAME = "rfbs-start-test";

std::string viewerPassword;
char* givePassword(rfbClient*) { return strdup(viewerPassword.c_str()); }

using vnctest::captureLog;
using vnctest::Client;
using vnctest::clientLog;

// A host picture of one grey, or (noisy) of pixels no compressor can shrink.
bool writePng(const std::string& path, int w, int h, bool noisy = false) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3, 0x20);
  if (noisy) {
    uint32_t seed = 12345;
    for (uint8_t& b : rgb) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
  }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = PNG_FORMAT_RGB;
  return png_image_write_to_file(&img, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

class RfbStart : public ::testing::Test {
 protected:
  testsupport::Board board{"rfbs-start"};
  std::string root, previousRoot;
  pid_t server = 0;
  int homeNet = -1, serverNet = -1;

  void SetUp() override {
    MACHINE_CANNOT_IF(testsupport::privateNamespace());
    board.addServerFiles();
    root = board.root();
    board.write("/etc/default-config.cfg", std::string("hostname=") + HOSTNAME + "\npasswd=" + ADMIN_PASSWORD +
                                               "\nnumusers=1\nuser_0_name=alice\nuser_0_pass=" + USER_PASSWORD +
                                               "\nvncPort=" + std::to_string(LAN_PORT) + "\n");
    ASSERT_EQ(board.start(START_SECONDS), "");
    previousRoot = unitRoot();
    unitRootSet(root);
    usesDetach();
    ASSERT_TRUE(writePng(root + "/picture.png", 1280, 1024));
    ASSERT_EQ(ctl({"picture", root + "/picture.png"}), 0);

    // Its own network namespace: loopback, and an eth0 whose address the
    // LAN port binds (a peer that is not 127.0.0.1).
    // The server's log lines go to the root's log file, as in the sandbox.
    setenv("UNIT_LOG_FILE", (root + "/var/log/messages").c_str(), 1);
    const std::string started = board.startServer(LAN_IP);
    unsetenv("UNIT_LOG_FILE");
    ASSERT_EQ(started, "");
    server = board.serverPid();
    homeNet = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(homeNet, 0);
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          const int fd = connectRaw(LAN_IP, LAN_PORT);
          if (fd >= 0) close(fd);
          return fd >= 0;
        },
        START_SECONDS))
        << "rfbs does not listen";
    rfbClientLog = captureLog;
    rfbClientErr = captureLog;
    clientLog.clear();
  }

  void TearDown() override {
    if (HasFailure() && !root.empty()) std::cerr << "rfbs output:\n" << board.serverOutput() << "\n";
    board.stop();
    if (homeNet >= 0) close(homeNet);
    if (serverNet >= 0) close(serverNet);
    if (!previousRoot.empty() || !root.empty()) {
      usesDetach();
      unitRootSet(previousRoot);
    }
  }

  // 0 when the board's control socket accepted the command.
  int ctl(const std::vector<std::string>& words) { return board.ok(words) ? 0 : 1; }

  // Runs f inside rfbs's network namespace (this thread only).
  template <typename F>
  auto inServerNet(F f) {
    // Opened afresh: the namespace is the server's only once unshare has made it.
    if (serverNet >= 0) close(serverNet);
    serverNet = open(("/proc/" + std::to_string(server) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(setns(serverNet, CLONE_NEWNET), 0) << strerror(errno);
    auto result = f();
    EXPECT_EQ(setns(homeNet, CLONE_NEWNET), 0) << strerror(errno);
    return result;
  }

  // The server's own namespace, once unshare has made it.
  bool serverNetReady() {
    struct stat home {}, other {};
    const std::string path = "/proc/" + std::to_string(server) + "/ns/net";
    return fstat(homeNet, &home) == 0 && stat(path.c_str(), &other) == 0 && home.st_ino != other.st_ino;
  }

  int connectRaw(const char* ip, int port) {
    if (!serverNetReady()) return -1;
    return inServerNet([&] {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, ip, &sa.sin_addr);
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
      }
      timeval tv{20, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      return fd;
    });
  }

  // A libvncclient viewer; null when the connection was refused or failed.
  Client viewer(const std::string& password) {
    viewerPassword = password;
    rfbClient* c = rfbGetClient(8, 3, 4);
    c->GetPassword = givePassword;
    free(c->serverHost);
    c->serverHost = strdup(LAN_IP);
    c->serverPort = LAN_PORT;
    const bool ok = inServerNet([&] { return rfbInitClient(c, nullptr, nullptr) != 0; });
    // rfbInitClient frees the client when it fails.
    return ok ? Client(c) : Client();
  }
};

std::string readAll(int fd) {
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

bool readExact(int fd, void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < len) {
    const ssize_t n = read(fd, p + got, len - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

uint32_t failedLogins(const std::string& root) {
  std::ifstream in(root + "/var/sessions.bin", std::ios::binary);
  uint32_t n = 0;
  in.read(reinterpret_cast<char*>(&n), sizeof n);
  return n;
}

TEST_F(RfbStart, PasswordsAdmitTheRightViewerWithTheUnitsNameAndFrame) {
  // The capture must know the mode before the frame size means anything.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        std::ifstream in(root + "/var/screen.bin", std::ios::binary);
        int32_t head[6] = {};
        in.read(reinterpret_cast<char*>(head), sizeof head);
        return in && head[2] == 1280 && head[5] == 0;
      },
      45))
      << "the capture never reported 1280x1024";

  struct Case {
    const char* password;
    bool admitted;
  } cases[] = {{ADMIN_PASSWORD, true}, {USER_PASSWORD, true}, {"wrongpw1", false}, {"s3cret!", false}};
  for (const Case& c : cases) {
    clientLog.clear();
    const uint32_t failedBefore = failedLogins(root);
    Client v = viewer(c.password);
    EXPECT_EQ(v != nullptr, c.admitted) << "password '" << c.password << "': " << clientLog;
    if (v) {
      EXPECT_STREQ(v->desktopName, HOSTNAME);
      // 1280x1024 unscaled, plus the toolbar band of a user without 's'.
      EXPECT_EQ(v->width, 1280);
      EXPECT_EQ(v->height, 1056);
    } else {
      EXPECT_NE(clientLog.find("authentication failed"), std::string::npos) << clientLog;
      EXPECT_EQ(failedLogins(root), failedBefore + 1) << "the failed guess is counted";
    }
  }
}

TEST_F(RfbStart, OneTimePasswordLogsTheSessionsUserInAndIsReplaced) {
  session_t* web = usesLogin("alice", nullptr, 0x0A000002, 4242, "HTTP", SESSION_WEB, 0);
  ASSERT_NE(web, nullptr);
  usesNewOTP(web);
  std::string otp(reinterpret_cast<const char*>(web->otp), strnlen(reinterpret_cast<const char*>(web->otp), 8));
  ASSERT_EQ(otp.size(), 8u) << "no one-time-password key";

  Client v = viewer(otp);
  ASSERT_NE(v, nullptr) << clientLog;
  EXPECT_STREQ(v->desktopName, HOSTNAME);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(web->otp), 8), otp) << "a used one-time password is replaced";
  int index = 0, vncOtp = 0;
  session_t* s = nullptr;
  while (usesSessionIter(&index, &s) == 0)
    if (strcmp(s->via, "VNC OTP") == 0 && strcmp(s->user, "alice") == 0) vncOtp++;
  EXPECT_EQ(vncOtp, 1);

  // The same password again is no longer accepted.
  clientLog.clear();
  EXPECT_EQ(viewer(otp), nullptr);
}

TEST_F(RfbStart, SixthViewerIsToldToRetryAndTheRetryForcesOneOff) {
  std::vector<Client> five;
  for (int i = 0; i < 5; i++) {
    five.push_back(viewer(ADMIN_PASSWORD));
    ASSERT_NE(five.back(), nullptr) << "viewer " << i << ": " << clientLog;
  }
  clientLog.clear();
  EXPECT_EQ(viewer(ADMIN_PASSWORD), nullptr);
  EXPECT_NE(clientLog.find("Sorry, max # of users already connected. Connect again to force someone else off the system."),
            std::string::npos)
      << clientLog;

  clientLog.clear();
  Client forced = viewer(ADMIN_PASSWORD);
  ASSERT_NE(forced, nullptr) << clientLog;
  auto closedCount = [&] {
    int closed = 0;
    for (const Client& c : five) {
      // Updates the viewer never read come first; then the end or a reset.
      char b[4096];
      ssize_t n;
      while ((n = recv(c->sock, b, sizeof b, MSG_DONTWAIT)) > 0) {
      }
      closed += n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    return closed;
  };
  EXPECT_TRUE(testsupport::waitFor([&] { return closedCount() == 1; }, 10)) << closedCount() << " viewers were closed";
}

// Connections that take the DES challenge and never answer it are not
// viewers yet: however many wait, a viewer with the password gets in, and
// they do not count towards the five.
TEST_F(RfbStart, ConnectionsParkedAtTheChallengeDoNotLockViewersOut) {
  std::vector<int> parked;
  for (int i = 0; i < 6; i++) {
    const int fd = connectRaw(LAN_IP, LAN_PORT);
    ASSERT_GE(fd, 0);
    parked.push_back(fd);
    char banner[12];
    uint8_t type[4], challenge[16];
    ASSERT_TRUE(readExact(fd, banner, sizeof banner));
    ASSERT_EQ(write(fd, "RFB 003.003\n", 12), 12);
    ASSERT_TRUE(readExact(fd, type, 4) && be32(type) == 2 && readExact(fd, challenge, 16)) << "parked " << i;
  }
  std::vector<Client> five;
  for (int i = 0; i < 5; i++) {
    clientLog.clear();
    five.push_back(viewer(ADMIN_PASSWORD));
    ASSERT_NE(five.back(), nullptr) << "viewer " << i << " behind parked connections: " << clientLog;
  }
  for (int fd : parked) close(fd);
}

TEST_F(RfbStart, VersionFourIsRefusedWithItsVersionText) {
  const int fd = connectRaw(LAN_IP, LAN_PORT);
  ASSERT_GE(fd, 0);
  char banner[12];
  ASSERT_TRUE(readExact(fd, banner, sizeof banner));
  EXPECT_EQ(std::string(banner, 12), "RFB 003.003\n");
  ASSERT_EQ(write(fd, "RFB 004.000\n", 12), 12);
  uint8_t head[8];
  ASSERT_TRUE(readExact(fd, head, sizeof head));
  EXPECT_EQ(be32(head), 0u);
  std::string reason(be32(head + 4), '\0');
  ASSERT_TRUE(readExact(fd, reason.data(), reason.size()));
  EXPECT_EQ(reason, "Sorry, we don't support protocol: \"RFB 004.000\"");
  close(fd);
}

// A connection that ends before it gives its version (a port scan, a probe)
// is logged as failed with the address it came from.
TEST_F(RfbStart, AConnectionEndingBeforeItsVersionIsLoggedWithItsPeer) {
  const int fd = connectRaw(LAN_IP, LAN_PORT);
  ASSERT_GE(fd, 0);
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len), 0);
  char banner[12];
  ASSERT_TRUE(readExact(fd, banner, sizeof banner));
  close(fd);
  const std::string expected =
      std::string("VNC: Connect failed (from ") + LAN_IP + ":" + std::to_string(ntohs(self.sin_port)) + ").";
  std::string logged;
  EXPECT_TRUE(testsupport::waitFor([&] {
    std::ifstream in(root + "/var/log/messages");
    logged.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return logged.find(expected) != std::string::npos;
  }, 20)) << logged;
  EXPECT_EQ(logged.find("0.0.0.0:0"), std::string::npos) << logged;
}

// Logs in by hand (RFB 3.8 announced, served as 3.3) and reads ServerInit;
// the answer to the version can be held back to look like a distant viewer.
// The result is the frame's bits per pixel, or -1.
int rawLogin(int fd, const char* password, int versionDelayMs = 0) {
  char banner[12];
  if (!readExact(fd, banner, 12)) return -1;
  if (versionDelayMs > 0) usleep(static_cast<useconds_t>(versionDelayMs) * 1000);
  if (write(fd, "RFB 003.008\n", 12) != 12) return -1;
  uint8_t type[4], challenge[16], response[16], result[4];
  if (!readExact(fd, type, 4) || be32(type) != 2 || !readExact(fd, challenge, 16)) return -1;
  uint8_t key[8] = {};
  memcpy(key, password, std::min<size_t>(8, strlen(password)));
  deskey(key, DES_MODE_ENCIPHER);
  des(challenge, response);
  des(challenge + 8, response + 8);
  if (write(fd, response, 16) != 16 || !readExact(fd, result, 4) || be32(result) != 0) return -1;
  if (write(fd, "\1", 1) != 1) return -1;
  uint8_t init[24];
  if (!readExact(fd, init, 24)) return -1;
  std::string name(be32(init + 20), '\0');
  return readExact(fd, name.data(), name.size()) ? init[4] : -1;
}

TEST_F(RfbStart, PixelFormatsTheConvertersCannotServeEndTheSession) {
  struct Case {
    uint8_t bpp, depth;
    uint16_t redMax;
    bool served;
  } cases[] = {{32, 24, 255, true}, {24, 24, 255, false}, {16, 16, 511, false}, {12, 12, 15, false}};
  for (const Case& c : cases) {
    const int fd = connectRaw(LAN_IP, LAN_PORT);
    ASSERT_GE(fd, 0);
    ASSERT_GT(rawLogin(fd, ADMIN_PASSWORD), 0);
    const uint8_t setFormat[20] = {0, 0, 0, 0, c.bpp, c.depth, 0, 1, static_cast<uint8_t>(c.redMax >> 8),
                                   static_cast<uint8_t>(c.redMax), 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    const uint8_t request[10] = {3, 0, 0, 0, 0, 0, 0, 16, 0, 16};  // full update of 16x16
    ASSERT_EQ(write(fd, setFormat, sizeof setFormat), 20);
    (void)!write(fd, request, sizeof request);
    uint8_t first = 0xFF;
    const ssize_t n = read(fd, &first, 1);
    const int readError = n < 0 ? errno : 0;
    if (c.served) {
      EXPECT_EQ(n, 1) << "bpp " << int(c.bpp) << ": no update";
      EXPECT_EQ(first, 0) << "a FramebufferUpdate";
    } else {
      // The session closes its end: a plain end of stream, or a reset when
      // the update request was still unread in its socket then.
      EXPECT_TRUE(n == 0 || readError == ECONNRESET)
          << "bpp " << int(c.bpp) << " max " << c.redMax << ": the session goes on (read gave " << n << ", "
          << strerror(readError) << ")";
    }
    close(fd);
  }
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

bool skipBytes(int fd, size_t n) {
  std::vector<uint8_t> sink(std::min<size_t>(n, 1 << 16));
  while (n > 0) {
    const size_t piece = std::min(n, sink.size());
    if (!readExact(fd, sink.data(), piece)) return false;
    n -= piece;
  }
  return true;
}

// Skips one rectangle's payload as the RFB protocol defines it for the
// encodings this viewer asks for; false on anything else.
bool skipRect(int fd, int32_t encoding, int w, int h, size_t bpp) {
  uint8_t b[4];
  switch (encoding) {
    case 0: return skipBytes(fd, static_cast<size_t>(w) * h * bpp);
    case 1: return skipBytes(fd, 4);
    case 2: return readExact(fd, b, 4) && skipBytes(fd, bpp + be32(b) * (bpp + 8));
    case 6: return readExact(fd, b, 4) && skipBytes(fd, be32(b));
    case 5:
      for (int ty = 0; ty < h; ty += 16)
        for (int tx = 0; tx < w; tx += 16) {
          const size_t tw = static_cast<size_t>(std::min(16, w - tx)), th = static_cast<size_t>(std::min(16, h - ty));
          if (!readExact(fd, b, 1)) return false;
          const uint8_t sub = b[0];
          if (sub & 1) {
            if (!skipBytes(fd, tw * th * bpp)) return false;
            continue;
          }
          size_t n = ((sub & 2) ? bpp : 0) + ((sub & 4) ? bpp : 0);
          if (!skipBytes(fd, n)) return false;
          if (sub & 8) {
            if (!readExact(fd, b, 1)) return false;
            if (!skipBytes(fd, b[0] * (((sub & 16) ? bpp : 0) + 2))) return false;
          }
        }
      return true;
    default: return false;
  }
}

struct rect_t {
  int w, h;
  int32_t encoding;
};

// Reads server messages up to the end of the next FramebufferUpdate and
// returns its rectangles; false on a protocol error.
bool readUpdate(int fd, size_t bpp, std::vector<rect_t>& rects) {
  for (;;) {
    uint8_t type = 0;
    if (!readExact(fd, &type, 1)) return false;
    if (type == 2) continue;  // bell
    if (type == 3) {
      uint8_t head[7];
      if (!readExact(fd, head, 7) || !skipBytes(fd, be32(head + 3))) return false;
      continue;
    }
    if (type != 0) return false;
    uint8_t head[3];
    if (!readExact(fd, head, 3)) return false;
    for (int i = be16(head + 1); i > 0; i--) {
      uint8_t r[12];
      if (!readExact(fd, r, 12)) return false;
      const rect_t rect{be16(r + 4), be16(r + 6), static_cast<int32_t>(be32(r + 8))};
      if (!skipRect(fd, rect.encoding, rect.w, rect.h, bpp)) return false;
      rects.push_back(rect);
    }
    return true;
  }
}

// A viewer that answered the version slowly starts on the slow profile and
// gets the picture's strips as Zlib; once the periodic measurement sees the
// link carry megabits, the profile turns fast and the strips come as Hextile.
TEST_F(RfbStart, TheLinkMeasurementRaisesASlowStartToTheFastProfile) {
  ASSERT_TRUE(writePng(root + "/noise.png", 1024, 768, true));
  ASSERT_EQ(ctl({"picture", root + "/noise.png"}), 0);
  const int fd = connectRaw(LAN_IP, LAN_PORT);
  ASSERT_GE(fd, 0);
  const int bpp = rawLogin(fd, ADMIN_PASSWORD, 150);
  ASSERT_GT(bpp, 0);
  const uint8_t encodings[] = {2, 0, 0, 3, 0, 0, 0, 6, 0, 0, 0, 5, 0, 0, 0, 0};  // Zlib, Hextile, Raw
  ASSERT_EQ(write(fd, encodings, sizeof encodings), static_cast<ssize_t>(sizeof encodings));
  // A full update starts with a low-resolution picture of background-only
  // tiles; incremental updates after it carry the picture's strips. When
  // everything has been sent, another full update starts over.
  const uint8_t full[10] = {3, 0, 0, 0, 0, 0, 4, 0, 3, 0};
  const uint8_t incremental[10] = {3, 1, 0, 0, 0, 0, 4, 0, 3, 0};
  ASSERT_EQ(write(fd, full, sizeof full), 10);
  std::vector<int32_t> strips;  // the encodings of the picture's strips, in order
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end && std::count(strips.begin(), strips.end(), 5) == 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 500) != 1) {
      ASSERT_EQ(write(fd, full, sizeof full), 10);
      continue;
    }
    std::vector<rect_t> rects;
    ASSERT_TRUE(readUpdate(fd, static_cast<size_t>(bpp) / 8, rects)) << "the update could not be read";
    // One-colour fills (RRE, what the server clears areas with) are not
    // strips of the picture.
    for (const rect_t& r : rects)
      if (r.h <= 16 && r.encoding != 2) strips.push_back(r.encoding);
    ASSERT_EQ(write(fd, incremental, sizeof incremental), 10);
  }
  close(fd);
  ASSERT_FALSE(strips.empty());
  EXPECT_EQ(strips.front(), 6) << "a slow start sends Zlib strips";
  EXPECT_EQ(strips.back(), 5) << "the measured link never raised the profile";
}

TEST_F(RfbStart, CommandChannelServesLocalProgramsOnly) {
  auto talk = [&](const char* ip, int port, const std::string& lines) {
    const int fd = connectRaw(ip, port);
    if (fd < 0) return std::string("(no connection)");
    char banner[12];
    if (!readExact(fd, banner, sizeof banner)) return std::string("(no banner)");
    std::string opening("Ferronaxis\n", 11);
    opening += '\0';
    opening += lines;
    (void)!write(fd, opening.data(), opening.size());
    shutdown(fd, SHUT_WR);
    std::string reply = readAll(fd);
    close(fd);
    return reply;
  };
  EXPECT_EQ(talk("127.0.0.1", 5900, "resync\nbogus\n\npopup\npopup a\n"),
            "FAILED not implemented: 'bogus'\nFAILED not implemented: 'popup'\nSUCCESS\n");
  EXPECT_EQ(talk("127.0.0.1", 5900, "nothing\n"), "FAILED not implemented: 'nothing'\nFAILED nothing to do.\n");
  // From the network: the peer is not 127.0.0.1.
  EXPECT_EQ(talk(LAN_IP, LAN_PORT, "resync\n"), "FAILED Security check\n");
}

// TigerVNC's viewer with a password file (the viewer's own obfuscation: DES
// under its fixed key) gets past the handshake and ServerInit.
TEST_F(RfbStart, TigerVncViewerLogsInWithItsPasswordFile) {
  // tigervnc-viewer and xvfb come from tools/packages.txt.
  ASSERT_EQ(access("/usr/bin/vncviewer", X_OK), 0) << "tigervnc-viewer is not installed";
  ASSERT_EQ(access("/usr/bin/Xvfb", X_OK), 0) << "xvfb is not installed";
  static constexpr uint8_t FILE_KEY[8] = {23, 82, 107, 6, 35, 78, 88, 7};
  uint8_t plain[8] = {}, secret[8];
  memcpy(plain, ADMIN_PASSWORD, 8);
  deskey(FILE_KEY, DES_MODE_ENCIPHER);
  des(plain, secret);
  const std::string passwdFile = root + "/viewer.passwd";
  std::ofstream(passwdFile, std::ios::binary).write(reinterpret_cast<const char*>(secret), sizeof secret);

  // A display of its own: a display taken by another test's X server would
  // take this viewer's window, and lose it when that test ends.
  tvnc::Display x;
  ASSERT_EQ(x.startX(std::string(UNIT_TEST_OUTPUT) + "/tigervnc-passwd-xvfb.log"), "");
  int out = -1;
  const pid_t viewerPid = testsupport::spawn({"/usr/bin/nsenter", "--net=/proc/" + std::to_string(server) + "/ns/net",
                                      "/usr/bin/env", "DISPLAY=" + x.name(), "/usr/bin/vncviewer", "-passwd", passwdFile,
                                      std::string(LAN_IP) + "::" + std::to_string(LAN_PORT)},
                                     -1, &out);
  std::string text;
  const bool initDone = testsupport::waitFor(
      [&] {
        pollfd p{out, POLLIN, 0};
        char buf[1024];
        if (poll(&p, 1, 0) == 1) {
          const ssize_t n = read(out, buf, sizeof buf);
          if (n > 0) text.append(buf, static_cast<size_t>(n));
        }
        return text.find("Using pixel format") != std::string::npos || text.find("fail") != std::string::npos;
      },
      30);
  testsupport::terminate(viewerPid, 10);
  close(out);
  x.stop();
  EXPECT_TRUE(initDone) << text;
  EXPECT_NE(text.find("Using RFB protocol version 3.3"), std::string::npos) << text;
  EXPECT_NE(text.find("Using pixel format"), std::string::npos) << "no ServerInit: " << text;
  EXPECT_EQ(text.find("Authentication fail"), std::string::npos) << text;
}

}  // namespace

}  // namespace rfb_start_e2e_test
