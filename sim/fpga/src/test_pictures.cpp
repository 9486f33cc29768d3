// The built-in host pictures besides the desktop: the desktop in a black
// border, the desktop whose content starts some lines and columns in, and the
// colour calibration chart.
#include <algorithm>
#include <cmath>

#include "host_picture.h"

namespace {
constexpr int BORDER = 24;
constexpr int INSET_LINES = 20, INSET_COLUMNS = 36;

// Chart geometry in tiles: the marker row, its first tile, the ramps 52 tiles
// wide from two tiles left of it, and the reversed row 12 below.
constexpr int TILE = 16;
constexpr int MARKER_ROW = 8, MARKER_COL = 4, MARKER_STEP = 3, MARKERS = 16;
constexpr int RAMP_TILES = 52;
constexpr bool MARKER_BRIGHT[MARKERS] = {true, false, true, false, true, false, true, false,
                                         false, true, false, true, false, true, false, true};
// Column sums of a ramp (16 lines of a 5-bit channel) rise by this much per
// pixel column and reach full scale (16 x 31) at the 735th column.
constexpr double RAMP_SLOPE = 0.6757493188010899;
constexpr uint32_t CHART_GREY = 0x808080;

// The 8-bit level whose 5-bit sample is the nearest to the ramp at column x.
int rampLevel(int x) {
  const double level5 = RAMP_SLOPE * (x - 0.5) / TILE;
  return std::clamp(static_cast<int>(std::floor(level5 * 8 + 4)), 0, 255);
}

void drawChart(hostFrame& f) {
  f.fill(0, 0, f.width, f.height, CHART_GREY);
  for (int k = 0; k < MARKERS; k++) {
    const int x = (MARKER_COL + MARKER_STEP * k) * TILE;
    f.fill(x, MARKER_ROW * TILE, TILE, TILE, MARKER_BRIGHT[k] ? 0xFFFFFF : 0x000000);
    f.fill(x, (MARKER_ROW + 12) * TILE, TILE, TILE, MARKER_BRIGHT[k] ? 0x000000 : 0xFFFFFF);
  }
  // Grey, red, green, blue: 1, 4, 7 and 10 tile rows below the marker.
  constexpr uint32_t CHANNELS[4] = {0x010101, 0x010000, 0x000100, 0x000001};
  const int x0 = (MARKER_COL - 2) * TILE;
  for (int band = 0; band < 4; band++) {
    const int y0 = (MARKER_ROW + 1 + 3 * band) * TILE;
    for (int x = 0; x < RAMP_TILES * TILE && x0 + x < f.width; x++)
      f.fill(x0 + x, y0, 1, TILE, CHANNELS[band] * static_cast<uint32_t>(rampLevel(x)));
  }
  f.text(MARKER_COL * TILE, (MARKER_ROW + 14) * TILE, 0xFFFFFF, "Colour calibration chart", 2);
}
}  // namespace

bool isBuiltinPicture(const std::string& name) {
  return name.empty() || name == "desktop" || name == "bordered" || name == "inset" || name == "colour-cal";
}

void drawBuiltin(const std::string& name, hostFrame& f) {
  if (name == "colour-cal") {
    drawChart(f);
  } else {
    drawDesktop(f);
    if (name == "bordered") {
      f.fill(0, 0, f.width, BORDER, 0);
      f.fill(0, f.height - BORDER, f.width, BORDER, 0);
      f.fill(0, 0, BORDER, f.height, 0);
      f.fill(f.width - BORDER, 0, BORDER, f.height, 0);
    } else if (name == "inset") {
      f.fill(0, 0, f.width, INSET_LINES, 0);
      f.fill(0, 0, INSET_COLUMNS, f.height, 0);
    }
  }
  f.generation++;
}
