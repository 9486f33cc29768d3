// How many host frames the unit needs after a mode change until it samples
// sharp (auto-phase) and in place (centring), on the simulated board with
// rfbs running, for a few modes with the picture displaced. Prints one line
// per mode; run it as root (or with user namespaces) after ./unit build.
#include <cstdio>
#include <sstream>
#include <string>

#include "common/unitroot.h"
#include "testsupport/e2e.h"
#include "vexa/regwin.h"

namespace {
struct benchCase {
  const char* mode;
  int shiftX, shiftY, nominalX, nominalY;
};
// The unit starts in 1024x768 with the picture in place; the last row comes
// back to it (its phase and position from the mode memory).
const benchCase CASES[] = {
    {"800x600@60", -5, -3, 1056 - 840 - 2, 628 - 605},
    {"1280x1024@60", 9, -5, 1688 - 1328 - 8, 1066 - 1028},
    {"1400x1050@60", 7, 6, 1880 - 1488 - 8, 1082 - 1064},
    {"1024x768@60", 0, 0, 1344 - 1048 - 2, 806 - 777},
};
int geometryWidth() { return static_cast<int>(regRead32(VEXA_VIDEO0 + VIDEO_GEOMETRY) & 0xFFFF); }

long frames(const testsupport::Board& b) {
  std::istringstream in(b.ctl({"status"}));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("frames ", 0) == 0) return std::stol(line.substr(7));
  return -1;
}
bool sharp(const testsupport::Board& b) {
  std::istringstream in(b.ctl({"adc", "status"}));
  int p = -1, best = -2;
  for (std::string line; std::getline(in, line);)
    if (sscanf(line.c_str(), "sampling phase %d best %d", &p, &best) == 2) break;
  return p == best;
}
bool placed(const benchCase& c) {
  const uint32_t w = regRead32(VEXA_VIDEO0 + VIDEO_WINSTART);
  return static_cast<int>(w & 0xFFFF) == c.nominalX + c.shiftX && static_cast<int>(w >> 16) == c.nominalY + c.shiftY;
}
}  // namespace

int main() {
  if (const std::string lacks = testsupport::privateNamespace(); !lacks.empty()) {
    fprintf(stderr, "tune_bench: %s\n", lacks.c_str());
    return 1;
  }
  testsupport::Board board("tune-bench");
  board.addServerFiles();
  if (const std::string err = board.start(); !err.empty()) return fprintf(stderr, "tune_bench: %s\n", err.c_str()), 1;
  unitRootSet(board.root());
  if (const std::string err = board.startServer(); !err.empty()) return fprintf(stderr, "tune_bench: %s\n", err.c_str()), 1;
  if (!regwinOpen(0)) return fprintf(stderr, "tune_bench: no register window\n"), 1;
  testsupport::waitFor([&] { return sharp(board); }, 40);
  printf("%-14s %14s %14s\n", "mode", "frames:sharp", "frames:placed");
  for (const benchCase& c : CASES) {
    board.ok({"adc", "shift", std::to_string(c.shiftX), std::to_string(c.shiftY)});
    const long start = frames(board);
    board.ok({"mode", c.mode});
    const int width = std::stoi(c.mode);
    testsupport::waitFor([&] { return geometryWidth() == width; }, 30);  // rfbs has set the new mode up
    long sharpAt = -1, placedAt = -1;
    testsupport::waitFor([&] {
      const long now = frames(board);
      if (sharpAt < 0 && sharp(board)) sharpAt = now - start;
      if (placedAt < 0 && placed(c)) placedAt = now - start;
      return sharpAt >= 0 && placedAt >= 0;
    }, 60);
    printf("%-14s %14ld %14ld\n", c.mode, sharpAt, placedAt);
  }
  board.stopServer();
  regwinClose();
  board.stop();
  return 0;
}
