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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_testenv.h"
#include "testsupport/e2e.h"
#include "update_reference.h"

namespace updtest {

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

// The unit found the sampling phase of the host's picture (its ADC samples
// where the board's model says the picture is sharpest).
inline bool phaseFound(const testsupport::Board& board) {
  int phase = -1, best = -2;
  std::istringstream in(board.ctl({"adc", "status"}));
  for (std::string line; std::getline(in, line);)
    if (sscanf(line.c_str(), "sampling phase %d best %d", &phase, &best) == 2) break;
  return phase == best;
}

// boardsim and rfbs (in a network namespace of its own) for the whole suite.
class Board : public testsupport::Board {
 public:
  Board() : testsupport::Board("rfbs-upd") {}
  ~Board() { stop(); }

  // Why this machine cannot run the board ("" when it can), and why the board
  // or rfbs did not start ("" when they did).
  std::string machineLacks, startError;
  // The unit's default configuration when set before start().
  std::string defaultConfig;

  void start() {
    machineLacks = testsupport::privateNamespace();
    if (!machineLacks.empty()) return;
    addServerFiles();
    if (!defaultConfig.empty()) write("/etc/default-config.cfg", defaultConfig);
    startError = testsupport::Board::start();
    if (!startError.empty()) return;
    previousRoot_ = unitRoot();
    unitRootSet(root());
    rootSet_ = true;
    startError = startServer();
  }

  void stop() {
    testsupport::Board::stop();
    if (rootSet_) unitRootSet(previousRoot_);
    rootSet_ = false;
  }

  bool picture(int w, int h, const picture_t& pic) {
    const std::string file = path("/picture.png");
    return writePng(file, w, h, pic) && ok({"picture", file});
  }

  // Connects to rfbs's port 5900 inside its namespace; -1 when it cannot.
  int connectViewerPort(int port = 5900) const { return connectInServerNet("127.0.0.1", port); }

 private:
  std::string previousRoot_;
  bool rootSet_ = false;
};

}  // namespace updtest
