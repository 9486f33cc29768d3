// Shared by the graphics tests: a unit root holding the font, images that free
// themselves, PNG output for people to look at, and hex-grid golden files.
#pragma once
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/procsvc.h"
#include "common/unitroot.h"
#include "rfbs/blt.h"
#include "rfbs/text.h"
#include "testsupport/logcapture.h"

inline constexpr const char* SYSTEM_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Messages logged during the tests (kept out of the machine's syslog).
inline testsupport::LogCapture& gfxTestLog() {
  static testsupport::LogCapture capture;
  return capture;
}

// A temporary unit root with the font at /etc/small.font; faces loaded once.
// The folder is removed when the test program ends.
struct GfxTestRoot {
  std::string dir;
  GfxTestRoot() {
    gfxTestLog();
    char tmpl[] = "/tmp/rfbs-gfx-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/etc");
    std::filesystem::create_directories(dir + "/setup/brand");
    std::filesystem::copy_file(SYSTEM_FONT, dir + "/etc/small.font");
    unitRootSet(dir);
    typeSetup();
  }
  ~GfxTestRoot() {
    // A death test's child ends through exit() and runs this too; only the
    // process that made the folder removes it.
    if (getpid() != owner) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  pid_t owner = getpid();
};

inline const std::string& gfxTestRoot() {
  static const GfxTestRoot root;
  return root.dir;
}

// Every test program including this file sets the root up before its tests.
struct GfxTestEnvironment : ::testing::Environment {
  void SetUp() override { gfxTestRoot(); }
};
inline ::testing::Environment* const gfxTestEnvironment =
    ::testing::AddGlobalTestEnvironment(new GfxTestEnvironment);

// An image pointer freed at scope end.
struct Img {
  blt_t* p = nullptr;
  Img() = default;
  Img(const Img&) = delete;
  Img& operator=(const Img&) = delete;
  ~Img() { bltFree(&p); }
  blt_t* operator->() const { return p; }
  operator blt_t*() const { return p; }
  uint8_t at(int x, int y) const { return p->pixels[y * p->w + x]; }
};

// Writes img as a palette PNG (each pixel scale x scale) to the test output
// folder, so that a person can look at it.
inline void writePng(const std::string& name, const blt_t* img, int scale = 1) {
  std::string dir = std::string(UNIT_TEST_OUTPUT) + "/rfbs";
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + name + ".png";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, img->w * scale, img->h * scale, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[256];
  for (int i = 0; i < 256; ++i) palette[i] = {bgr233Palette[i][0], bgr233Palette[i][1], bgr233Palette[i][2]};
  png_set_PLTE(png, info, palette, 256);
  png_write_info(png, info);
  std::vector<uint8_t> row(static_cast<size_t>(img->w) * scale);
  for (int y = 0; y < img->h; ++y) {
    for (int x = 0; x < img->w; ++x)
      for (int s = 0; s < scale; ++s) row[x * scale + s] = img->pixels[y * img->w + x];
    for (int s = 0; s < scale; ++s) png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// A golden picture: one line per row of two-digit hex pixels separated by
// spaces. Returns width, height and pixels (empty when the file is missing).
struct HexGrid {
  int w = 0, h = 0;
  std::vector<uint8_t> pixels;
};

inline HexGrid readHexGrid(const std::string& path) {
  HexGrid g;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream row(line);
    std::string cell;
    int n = 0;
    while (row >> cell) {
      g.pixels.push_back(static_cast<uint8_t>(std::stoul(cell, nullptr, 16)));
      ++n;
    }
    if (g.h == 0) g.w = n;
    ++g.h;
  }
  return g;
}

inline std::string toHexGrid(const blt_t* img) {
  std::string out;
  char cell[4];
  for (int y = 0; y < img->h; ++y) {
    for (int x = 0; x < img->w; ++x) {
      std::snprintf(cell, sizeof cell, x ? " %02x" : "%02x", img->pixels[y * img->w + x]);
      out += cell;
    }
    out += '\n';
  }
  return out;
}

inline std::string fixture(const std::string& name) { return std::string(UNIT_TEST_FIXTURES) + "/" + name; }
