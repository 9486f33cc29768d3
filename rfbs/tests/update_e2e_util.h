// Shared by the update end-to-end tests: one simulated board with rfbs
// running in a network namespace of its own for the whole test suite, host
// pictures made from a function and loaded through boardctl, and the
// reference conversion of a host pixel into any true-colour viewer format
// (written from the protocol and the capture's 5/6/5 sampling, not from the
// server's converters).
#pragma once
#include <fcntl.h>
#include <png.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../sim/e2e/tests/e2e_util.h"
#include "core_testenv.h"
#include "update_reference.h"

namespace updtest {

using picture_t = std::function<uint32_t(int x, int y)>;  // 0xRRGGBB

inline bool writePng(const std::string& path, int w, int h, const picture_t& pic) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint32_t c = pic(x, y);
      uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = c >> 16, p[1] = c >> 8 & 0xFF, p[2] = c & 0xFF;
    }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = PNG_FORMAT_RGB;
  return png_image_write_to_file(&img, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

// boardsim and rfbs for the whole suite.
class Board {
 public:
  std::string root, previousRoot, skipReason;
  pid_t board = 0, server = 0;

  void start() {
    if (std::string why = e2e::privateNamespace(); !why.empty()) {
      skipReason = why;
      return;
    }
    if (access(RFBS_BIN_DIR "/boardsim", X_OK) != 0 || access(RFBS_BIN_DIR "/rfbs", X_OK) != 0) {
      skipReason = "boardsim or rfbs is not built";
      return;
    }
    char tmpl[] = "/tmp/rfbs-upd.XXXXXX";
    root = mkdtemp(tmpl);
    for (const char* d : {"/var/run", "/var/log", "/etc", "/setup/brand", "/run", "/dev", "/proc"})
      std::filesystem::create_directories(root + d);
    std::filesystem::copy_file(CORE_TEST_FONT, root + "/etc/small.font");
    std::ofstream(root + "/proc/cmdline") << "console=ttyS0 TYPE=R\n";
    int log = open((root + "/boardsim.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    board = e2e::spawn({RFBS_BIN_DIR "/boardsim", "--root", root}, log);
    close(log);
    if (!e2e::waitFor([&] { return e2e::mountedAt(root + "/dev") && access((root + "/run/boardsim.pid").c_str(), F_OK) == 0; },
                      30)) {
      skipReason = "boardsim did not start";
      return;
    }
    previousRoot = unitRoot();
    unitRootSet(root);
    setenv("UNIT_ROOT", root.c_str(), 1);
    log = open((root + "/rfbs.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    server = e2e::spawn({"/usr/bin/unshare", "-n", "/bin/sh", "-c",
                         "ip link set lo up && ip link add eth0 type veth peer name lan0 && ip link set eth0 up && exec \"$0\" -B",
                         RFBS_BIN_DIR "/rfbs"},
                        log);
    close(log);
    unsetenv("UNIT_ROOT");
  }

  void stop() {
    if (server > 0) {
      kill(server, SIGTERM);
      e2e::waitExit(server, 10);
      server = 0;
    }
    if (board > 0) {
      kill(board, SIGTERM);
      e2e::waitExit(board, 30);
      board = 0;
    }
    if (!root.empty() && e2e::mountedAt(root + "/dev")) umount2((root + "/dev").c_str(), MNT_DETACH);
    if (!previousRoot.empty() || !root.empty()) unitRootSet(previousRoot);
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
    root.clear();
  }

  int ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {RFBS_BIN_DIR "/boardctl", "--root", root});
    std::string out;
    return e2e::run(args, &out);
  }

  bool picture(int w, int h, const picture_t& pic) {
    const std::string path = root + "/picture.png";
    return writePng(path, w, h, pic) && ctl({"picture", path}) == 0;
  }

  // A descriptor of rfbs's network namespace, or -1.
  int netns() const {
    return open(("/proc/" + std::to_string(server) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  }

  // Connects to port 5900 inside rfbs's namespace (from a thread that
  // enters it for the socket call only). -1 when it cannot.
  int connectViewerPort(int port = 5900) const {
    int fd = -1;
    std::thread t([&] {
      int ns = netns();
      if (ns < 0) return;
      if (setns(ns, CLONE_NEWNET) != 0) {
        close(ns);
        return;
      }
      close(ns);
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return;
      }
      fd = s;
    });
    t.join();
    return fd;
  }
};

}  // namespace updtest
