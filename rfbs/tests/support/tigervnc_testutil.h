// TigerVNC's viewer on a virtual X display of its own, driven with xdotool
// and looked at through screenshots: the pieces the TigerVNC end-to-end
// tests share. The display number is the first free one Xvfb finds
// (-displayfd), so that test runs beside each other never meet.
#pragma once
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace tvnc {

struct shot_t {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
};

inline bool readPng(const std::string& path, shot_t* s) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
  img.format = PNG_FORMAT_RGB;
  s->w = static_cast<int>(img.width);
  s->h = static_cast<int>(img.height);
  s->rgb.resize(PNG_IMAGE_SIZE(img));
  return png_image_finish_read(&img, nullptr, s->rgb.data(), 0, nullptr) != 0;
}

// A window pixel (BGR233) as a viewer in full colour shows it: each
// channel's bits at the top of the byte, centred in the range they stand
// for; black and white exact.
inline void rgbOf233(uint8_t v, uint8_t out[3]) {
  if (v == 0xFF || v == 0) {
    out[0] = out[1] = out[2] = v;
    return;
  }
  out[0] = static_cast<uint8_t>((v & 7) << 5 | 0x10);
  out[1] = static_cast<uint8_t>(((v >> 3) & 7) << 5 | 0x10);
  out[2] = static_cast<uint8_t>((v & 0xC0) | 0x20);
}

// Xvfb and TigerVNC's viewer on it; both stopped when it goes.
class Display {
 public:
  Display() = default;
  ~Display() { stop(); }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  // Starts Xvfb (1280x1024, 24 bits) and waits (bounded) for the display
  // number it took. "" or why it did not start; its output goes to logPath.
  std::string startX(const std::string& logPath) {
    int pipeFd = -1;
    xvfb_ = testsupport::spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                               -1, &pipeFd);
    if (xvfb_ <= 0) return "Xvfb did not start";
    // The number comes on its own line; the rest of what Xvfb says goes to the log.
    std::string said, number;
    const bool got = testsupport::waitFor(
        [&] {
          pollfd p{pipeFd, POLLIN, 0};
          if (poll(&p, 1, 50) <= 0) return false;
          char buf[256];
          const ssize_t n = read(pipeFd, buf, sizeof buf);
          if (n <= 0) return false;
          said.append(buf, static_cast<size_t>(n));
          for (size_t start = 0, end; (end = said.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = said.substr(start, end - start);
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
              number = line;
              return true;
            }
          }
          return false;
        },
        30);
    xvfbOut_ = pipeFd;
    log_ = logPath;
    if (!got) return "Xvfb gave no display number: " + said;
    display_ = ":" + number;
    return "";
  }

  // TigerVNC's viewer on the display, run inside the network namespace of
  // the process netPid (where host:port is the server), asking for lossless
  // updates without security.
  void startViewer(pid_t netPid, const std::string& target, const std::string& logPath) {
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    viewer_ = testsupport::spawn({"/usr/bin/nsenter", "--net=/proc/" + std::to_string(netPid) + "/ns/net",
                                  "/usr/bin/xtigervncviewer", "-display", display_, "-FullScreen=0", "-RemoteResize=0",
                                  "-AutoSelect=0", "-PreferredEncoding=hextile", "-NoJPEG", "-FullColor=1",
                                  "-SecurityTypes", "None", "-Shared=1", target},
                                 log);
    if (log >= 0) close(log);
  }

  const std::string& name() const { return display_; }

  // xdotool on the display; its exit status (what it said goes to the
  // test's output when it fails).
  int xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/bin/env", "DISPLAY=" + display_, "/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int rc = testsupport::run(argv, &out);
    if (rc != 0) std::cerr << "xdotool said: " << out << "\n";
    return rc;
  }
  // Keys go to the focused window; without a window manager nobody focuses
  // the viewer's window, so xdotool does.
  int focusViewer() const {
    return xdotool({"search", "--sync", "--onlyvisible", "--name", "TigerVNC", "windowfocus", "--sync", "%1"});
  }
  // Where the viewer's frame lies on the display: without a window manager
  // its window has no decorations, so the frame starts at the window's corner.
  bool viewerOrigin(int* x, int* y) const {
    std::string out;
    if (testsupport::run({"/usr/bin/env", "DISPLAY=" + display_, "/usr/bin/xdotool", "search", "--sync",
                          "--onlyvisible", "--name", "TigerVNC", "getwindowgeometry", "--shell", "%1"},
                         &out) != 0)
      return false;
    const size_t ax = out.find("\nX="), ay = out.find("\nY=");
    if (ax == std::string::npos || ay == std::string::npos) return false;
    *x = std::atoi(out.c_str() + ax + 3);
    *y = std::atoi(out.c_str() + ay + 3);
    return true;
  }
  int click(int x, int y) const { return xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}); }
  int move(int x, int y) const { return xdotool({"mousemove", std::to_string(x), std::to_string(y)}); }

  // A screenshot of the whole display, kept in the PNG file at path.
  bool screenshot(const std::string& path, shot_t* s) const {
    std::string out;
    return testsupport::run({"/usr/bin/import", "-display", display_, "-window", "root", path}, &out) == 0 &&
           readPng(path, s);
  }

  void stop() {
    testsupport::terminate(viewer_, 10);
    viewer_ = 0;
    testsupport::terminate(xvfb_, 10);
    xvfb_ = 0;
    if (xvfbOut_ >= 0) {
      // What Xvfb said, for people reading the test's files.
      std::string rest;
      char buf[4096];
      fcntl(xvfbOut_, F_SETFL, O_NONBLOCK);
      for (ssize_t n; (n = read(xvfbOut_, buf, sizeof buf)) > 0;) rest.append(buf, static_cast<size_t>(n));
      if (!log_.empty()) {
        const int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
          (void)!write(fd, rest.data(), rest.size());
          close(fd);
        }
      }
      close(xvfbOut_);
      xvfbOut_ = -1;
    }
  }

 private:
  pid_t xvfb_ = 0, viewer_ = 0;
  int xvfbOut_ = -1;
  std::string display_, log_;
};

// Keeps a screenshot among the test's output files (test-output/rfbs/name).
inline void keepShot(const std::string& path, const std::string& name) {
  std::filesystem::create_directories(std::string(UNIT_TEST_OUTPUT) + "/rfbs");
  std::error_code ec;
  std::filesystem::copy_file(path, std::string(UNIT_TEST_OUTPUT) + "/rfbs/" + name,
                             std::filesystem::copy_options::overwrite_existing, ec);
}

}  // namespace tvnc
