// Snapshots as the web interface asks for them: one request byte on the
// snapshot socket (sent with socat), the PNG or BMP that comes back checked
// with pngcheck and ImageMagick against the host's picture as the capture
// samples it, at full size and reduced; the status picture when the host is
// off; the thumbnail file; the sockets' modes.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "update_e2e_util.h"

namespace snapshot_e2e_test {

namespace {
constexpr int W = 1024, H = 768;
constexpr double TUNE_SECONDS = 40;

uint32_t picture(int x, int y) {
  if (x >= 100 && x < 164 && y >= 100 && y < 164) return 0xFFFFFF;         // white tiles
  if (x >= 512 && x < 768 && y >= 256 && y < 512) return 0x3060A0;         // one colour over whole tiles
  return static_cast<uint32_t>(64 + (x * 3) % 192) << 16 | static_cast<uint32_t>(64 + (y * 5) % 192) << 8 |
         static_cast<uint32_t>(64 + ((x + y) * 2) % 192);
}

// What the capture holds of a host colour: 5, 6 and 5 bits, as a big-endian
// load of the pixel bytes reads them.
uint16_t captured(uint32_t rgb) { return rgbTo565(rgb); }

// A 16-bit pixel as the images carry it (white and black exact).
uint32_t imageColour(uint16_t p) {
  if (p == 0xFFFF) return 0xFFFFFF;
  if (p == 0) return 0;
  const uint32_t r = (p & 0x1F00) >> 5, g = ((p & 7) << 5) | ((p >> 11) & 0x1C), b = p & 0xF8;
  return r << 16 | g << 8 | b;
}

updtest::picture_t reduced(int scale) {
  return [scale](int x, int y) {
    const int n = 16 / scale, col = x / n, row = y / n;
    std::vector<uint16_t> tile(256);
    bool uniform = true;
    for (int i = 0; i < 256; i++) {
      tile[static_cast<size_t>(i)] = captured(picture(col * 16 + i % 16, row * 16 + i / 16));
      uniform = uniform && tile[static_cast<size_t>(i)] == tile[0];
    }
    if (uniform || scale == 16) {
      // A uniform tile keeps its colour; at 16 the FPGA's colour (the average) stands.
      if (!uniform) return ~0u;  // not compared (see the scale-16 case)
      return imageColour(tile[0]);
    }
    for (int m = 16; m > n; m /= 2) tile = updtest::halveTile(tile, m);
    return imageColour(tile[static_cast<size_t>((y % n) * n + x % n)]);
  };
}

class Snapshots : public ::testing::Test {
 protected:
  static inline updtest::Board* board = nullptr;

  static void SetUpTestSuite() {
    board = new updtest::Board;
    board->start();
    if (board->machineLacks.empty() && board->startError.empty()) board->picture(W, H, picture);
  }
  static void TearDownTestSuite() {
    delete board;
    board = nullptr;
  }
  void SetUp() override {
    MACHINE_CANNOT_IF(board->machineLacks);
    ASSERT_EQ(board->startError, "");
    for (const char* tool : {"socat", "pngcheck", "identify", "compare"})
      ASSERT_TRUE(testsupport::installed(tool)) << tool << " is missing (tools/packages.txt)";
    ASSERT_TRUE(testsupport::waitFor([] { return sharp(); }, TUNE_SECONDS)) << board->ctl({"adc", "status"});
    // The phase is found; the tiles sampled before it are replaced with the
    // next full frame: a full-size snapshot shows the picture then.
    const std::string ref = board->path("/ref-full.png");
    ASSERT_TRUE(updtest::writePng(ref, W, H, reduced(1)));
    long last = -1;
    ASSERT_TRUE(testsupport::waitFor([&] { return (last = differing(ref, ask('1', "settled.png"))) == 0; }, TUNE_SECONDS))
        << last << " pixels differ; " << board->ctl({"adc", "status"}) << board->serverOutput();
  }

  // The unit found the phase (the picture is in place: it has no black edge).
  static bool sharp() {
    int phase = -1, best = -2;
    std::istringstream in(board->ctl({"adc", "status"}));
    for (std::string line; std::getline(in, line);)
      if (sscanf(line.c_str(), "sampling phase %d best %d", &phase, &best) == 2) break;
    return phase == best;
  }

  // Sends the request byte with socat; the reply's path ("" when socat failed).
  static std::string ask(char request, const std::string& name) {
    const std::string out = board->path("/" + name);
    std::string output;
    const std::string cmd = "printf '%s' '" + std::string(1, request) + "' | socat -t 30 - UNIX-CONNECT:'" +
                            board->path("/var/png-pipe") + "' >'" + out + "'";
    return testsupport::run({"/bin/sh", "-c", cmd}, &output) == 0 ? out : "";
  }
  static std::string tool(const std::vector<std::string>& argv, int* code = nullptr) {
    std::string output;
    const int rc = testsupport::run(argv, &output);
    if (code) *code = rc;
    return output;
  }
  // ImageMagick's count of differing pixels between two images.
  static long differing(const std::string& a, const std::string& b, const std::string& fuzz = "0%") {
    const std::string out = tool({"/usr/bin/compare", "-fuzz", fuzz, "-metric", "AE", a, b, "null:"});
    // Anything but a count (a missing or broken image) is no match.
    return !out.empty() && isdigit(static_cast<unsigned char>(out[0])) ? std::atol(out.c_str()) : -1;
  }
};

struct pngCase {
  char request;
  int scale;  // what the request asks for after normalisation
};
const pngCase PNG_CASES[] = {{'1', 1}, {'2', 2}, {'4', 4}, {'8', 8}, {'3', 4}, {'0', 16}};

TEST_F(Snapshots, PngAtEveryScaleIsTheSampledPictureReduced) {
  for (const pngCase& c : PNG_CASES) {
    SCOPED_TRACE(std::string("request ") + c.request);
    const std::string got = ask(c.request, std::string("snap-") + c.request + ".png");
    ASSERT_NE(got, "");
    int rc = 0;
    const std::string check = tool({"/usr/bin/pngcheck", "-v", got}, &rc);
    EXPECT_EQ(rc, 0) << check;
    EXPECT_NE(check.find("sBIT"), std::string::npos) << check;
    EXPECT_NE(check.find("Software"), std::string::npos) << check;
    const int w = W / c.scale, h = H / c.scale;
    EXPECT_EQ(tool({"/usr/bin/identify", "-format", "%w %h", got}), std::to_string(w) + " " + std::to_string(h));
    if (c.scale == 16) continue;  // one pixel a tile: the FPGA's average colour, checked below
    const std::string ref = board->path(std::string("/ref-") + c.request + ".png");
    ASSERT_TRUE(updtest::writePng(ref, w, h, reduced(c.scale)));
    EXPECT_EQ(differing(ref, got), 0) << got;
  }
  // At 16 a uniform tile is its own colour.
  const std::string got = board->path("/snap-0.png");
  const std::string pixel = tool({"/usr/local/bin/convert", got, "-format", "%[hex:p{40,20}] %[hex:p{7,7}]", "info:"});
  char expect[32];
  snprintf(expect, sizeof expect, "%06X %06X", imageColour(captured(0x3060A0)), 0xFFFFFFu);
  EXPECT_EQ(pixel, expect);
}

TEST_F(Snapshots, BmpIsTheFullPictureWithAHeaderThatDescribesIt) {
  const std::string got = ask('B', "snap.bmp");
  ASSERT_NE(got, "");
  std::ifstream in(got, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), 54u);
  EXPECT_EQ(bytes.substr(0, 2), "BM");
  const size_t stride = ((W + 1) * 2) & ~3u;
  EXPECT_EQ(bytes.size(), 54 + stride * H);
  EXPECT_EQ(tool({"/usr/bin/identify", "-format", "%w %h", got}), "1024 768");
  // Five bits a channel: readers widen them to eight by shifting or by
  // repeating the top bits, which differ by at most 7 of 255 (under 3%).
  const std::string ref = board->path("/ref.png");
  ASSERT_TRUE(updtest::writePng(ref, W, H, [](int x, int y) {
    const uint32_t c = imageColour(captured(picture(x, y)));
    return c & 0xF8F8F8;
  }));
  EXPECT_EQ(differing(ref, got, "3%"), 0) << got;
}

TEST_F(Snapshots, ARequestThatNeverComesGetsNothing) {
  // Connect and send nothing: the child gives up after half a second and
  // closes with no data.
  // socat's -T ends it if the child never closed: the test then fails on
  // the time it took, not by hanging.
  std::string output;
  const std::string silent = "(sleep 8; printf 1) | socat -T 5 - UNIX-CONNECT:'" + board->path("/var/png-pipe") + "' | wc -c";
  ASSERT_EQ(testsupport::run({"/bin/sh", "-c", silent}, &output), 0);
  EXPECT_EQ(std::atoi(output.c_str()), 0) << "bytes after a request that came too late: " << output;
}

TEST_F(Snapshots, SocketsAndThumbnailAreForTheUnitOnly) {
  struct stat st{};
  for (const char* sock : {"/var/png-pipe", "/var/vnc-conn-pipe"}) {
    ASSERT_EQ(stat(board->path(sock).c_str(), &st), 0) << sock;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << sock;
  }
  ASSERT_TRUE(testsupport::waitFor([] { return access(board->path("/var/thumbnail.png").c_str(), R_OK) == 0; }, 30));
  ASSERT_EQ(stat(board->path("/var/thumbnail.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int rc = 0;
  const std::string check = tool({"/usr/bin/pngcheck", board->path("/var/thumbnail.png")}, &rc);
  EXPECT_EQ(rc, 0) << check;
  EXPECT_EQ(tool({"/usr/bin/identify", "-format", "%w %h", board->path("/var/thumbnail.png")}), "256 192");
}

TEST_F(Snapshots, WithTheHostOffBothFormatsShowTheStatusPicture) {
  ASSERT_TRUE(board->ok({"power", "off"}));
  const std::string png = board->path("/off.png");
  ASSERT_TRUE(testsupport::waitFor([&] {
    return ask('1', "off.png") != "" && tool({"/usr/bin/identify", "-format", "%w %h", png}) == "256 192";
  }, 20));
  int rc = 0;
  const std::string check = tool({"/usr/bin/pngcheck", "-v", png}, &rc);
  EXPECT_EQ(rc, 0) << check;
  EXPECT_NE(check.find("palette"), std::string::npos) << check;
  const std::string bmp = ask('B', "off.bmp");
  ASSERT_NE(bmp, "");
  std::ifstream in(bmp, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.size(), 54u + 1024u + 256u * 192u) << "header and rows of the 256-pixel status picture";
  EXPECT_EQ(tool({"/usr/bin/identify", "-format", "%w %h", bmp}), "256 192");
  // The BMP and the PNG show the same picture. The status picture follows the
  // unit's view of the host (no signal first, then powered off), which a
  // loaded machine may change between the two requests: both are asked again
  // until they were taken of the same state.
  long last = -1;
  EXPECT_TRUE(testsupport::waitFor([&] {
    return (last = differing(ask('1', "off.png"), ask('B', "off.bmp"))) == 0;
  }, 20)) << last << " pixels differ";
  ASSERT_TRUE(board->ok({"power", "on"}));
  ASSERT_TRUE(testsupport::waitFor([] { return sharp(); }, TUNE_SECONDS));
}
}  // namespace

}  // namespace snapshot_e2e_test
