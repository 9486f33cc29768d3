// Scaled views as a real viewer sees them: a libvncclient viewer on each
// scaled port (halved, quartered, eighth and the one-pixel-a-tile thumbnail
// port) of rfbs on the simulated board must hold the host picture reduced
// tile by tile, compared with a reduction written here from its definition.
#include <rfb/rfbclient.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <sstream>

#include "update_e2e_util.h"

namespace {

using updtest::format_t;

constexpr int W = 1024, H = 768;
constexpr double TUNE_SECONDS = 40;
constexpr double MATCH_SECONDS = 20;  // liveness bound, not a timing check
constexpr int LOOPBACK_PORT = 5900;    // scaled views on the next ports up

// Gradients (no two neighbouring pixels alike, so every halving averages),
// a white square and a block of one colour over whole tiles.
uint32_t picture(int x, int y) {
  if (x >= 100 && x < 164 && y >= 100 && y < 164) return 0xFFFFFF;
  if (x >= 512 && x < 768 && y >= 256 && y < 512) return 0x3060A0;
  return static_cast<uint32_t>(64 + (x * 3) % 192) << 16 | static_cast<uint32_t>(64 + (y * 5) % 192) << 8 |
         static_cast<uint32_t>(64 + ((x + y) * 2) % 192);
}

// The reduction from its definition, on the capture's 16-bit pixels (a
// big-endian load: green's low bits, red | blue, green's high bits). Each
// halving averages four pixels per channel, rounding down, with green's five
// high bits only; the last output row of a tile takes the row above instead
// of the row below. A tile whose pixels are all one colour stays that colour.
struct channels {
  int r, g, b;
};
channels split(uint16_t p) {
  const uint16_t le = static_cast<uint16_t>(p >> 8 | p << 8);
  return {le & 0x1F, (le >> 6) & 0x1F, le >> 11};
}
uint16_t join(channels c) {
  const uint16_t le = static_cast<uint16_t>(c.b << 11 | c.g << 6 | c.r);
  return static_cast<uint16_t>(le >> 8 | le << 8);
}
std::vector<uint16_t> halve(const std::vector<uint16_t>& in, int n) {
  const int h = n / 2;
  std::vector<uint16_t> out(static_cast<size_t>(h * h));
  for (int i = 0; i < h; i++) {
    const int r0 = 2 * i, r1 = i == h - 1 ? 2 * i - 1 : 2 * i + 1;
    for (int j = 0; j < h; j++) {
      channels sum{0, 0, 0};
      for (int k : {r0 * n + 2 * j, r0 * n + 2 * j + 1, r1 * n + 2 * j, r1 * n + 2 * j + 1}) {
        const channels c = split(in[static_cast<size_t>(k)]);
        sum.r += c.r, sum.g += c.g, sum.b += c.b;
      }
      out[static_cast<size_t>(i * h + j)] = join({sum.r / 4, sum.g / 4, sum.b / 4});
    }
  }
  return out;
}
// A capture pixel back as a host colour that samples to exactly that pixel.
uint32_t hostOf(uint16_t p) {
  const uint32_t r5 = p >> 8 & 0x1F, g6 = (p & 7) << 3 | p >> 13, b5 = p >> 3 & 0x1F;
  return r5 << 19 | g6 << 10 | b5 << 3;
}

// What a viewer of a frame fw x fh (in view pixels) must show of a host
// picture pw x ph reduced by this scale (1: unreduced): the reduced picture,
// and black wherever the frame reaches past it. nullopt where the view shows
// the FPGA's colour of a mixed tile (one pixel a tile), which the board's
// model decides, not the reduction.
std::vector<std::optional<uint32_t>> reference(int scale, const updtest::picture_t& pic, int pw, int ph, int fw,
                                               int fh) {
  const int n = 16 / scale;
  std::vector<std::optional<uint32_t>> out(static_cast<size_t>(fw) * fh, std::optional<uint32_t>(0));
  const int vw = pw / scale, vh = ph / scale;
  for (int row = 0; row * n < vh; row++)
    for (int col = 0; col * n < vw; col++) {
      // Lines past the picture in the last tile row are padding; the rows of
      // the reduction that lie inside the picture never read them.
      std::vector<uint16_t> tile(256);
      bool uniform = true;
      for (int i = 0; i < 256; i++) {
        tile[static_cast<size_t>(i)] = updtest::hostTo565(pic(col * 16 + i % 16, row * 16 + i / 16));
        uniform = uniform && tile[static_cast<size_t>(i)] == tile[0];
      }
      if (!uniform)
        for (int m = 16; m > n; m /= 2) tile = halve(tile, m);
      for (int y = 0; y < n && row * n + y < vh; y++)
        for (int x = 0; x < n && col * n + x < vw; x++) {
          std::optional<uint32_t>& o = out[static_cast<size_t>(row * n + y) * fw + col * n + x];
          if (!uniform && scale == 16)
            o.reset();
          else
            o = hostOf(uniform ? tile[0] : tile[static_cast<size_t>(y * n + x)]);
        }
    }
  return out;
}

// A libvncclient viewer in a thread that asks for the next update after each.
class Viewer {
 public:
  ~Viewer() { stop(); }
  bool start(int fd, const format_t& f) {
    rfbClientLog = rfbClientErr = quiet;
    c_ = rfbGetClient(8, 3, 4);
    c_->sock = fd;
    c_->listenSpecified = TRUE;
    c_->appData.encodingsString = "zlib hextile raw";
    if (!InitialiseRFBConnection(c_)) return false;
    c_->width = c_->si.framebufferWidth;
    c_->height = c_->si.framebufferHeight;
    c_->format.bitsPerPixel = static_cast<uint8_t>(f.bpp);
    c_->format.depth = static_cast<uint8_t>(f.depth);
    c_->format.bigEndian = f.bigEndian;
    c_->format.trueColour = 1;
    c_->format.redMax = static_cast<uint16_t>(f.redMax);
    c_->format.greenMax = static_cast<uint16_t>(f.greenMax);
    c_->format.blueMax = static_cast<uint16_t>(f.blueMax);
    c_->format.redShift = static_cast<uint8_t>(f.redShift);
    c_->format.greenShift = static_cast<uint8_t>(f.greenShift);
    c_->format.blueShift = static_cast<uint8_t>(f.blueShift);
    c_->FinishedFrameBufferUpdate = [](rfbClient* cl) { SendIncrementalFramebufferUpdateRequest(cl); };
    if (!c_->MallocFrameBuffer(c_) || !SetFormatAndEncodings(c_) ||
        !SendFramebufferUpdateRequest(c_, 0, 0, c_->width, c_->height, FALSE))
      return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (c_) {
      free(c_->frameBuffer);  // the application's, not the client's
      c_->frameBuffer = nullptr;
      rfbClientCleanup(c_);
      c_ = nullptr;
    }
  }
  // True when the frame is at least w x h (exactly, with exact) and its
  // top-left w x h equals the reference wherever that has one.
  bool shows(const format_t& f, int w, int h, const std::vector<std::optional<uint32_t>>& want, std::string* why,
             bool exact = true) {
    std::lock_guard<std::mutex> lock(mu_);
    if (failed_) {
      *why = "the viewer failed (protocol error or disconnect)";
      return false;
    }
    if (exact ? (c_->width != w || c_->height != h) : (c_->width < w || c_->height < h)) {
      *why = "frame " + std::to_string(c_->width) + "x" + std::to_string(c_->height);
      return false;
    }
    const int n = f.bpp / 8;
    int bad = 0;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        const std::optional<uint32_t>& rgb = want[static_cast<size_t>(y) * w + x];
        if (!rgb) continue;
        const uint8_t* got = c_->frameBuffer + (static_cast<size_t>(y) * c_->width + x) * n;
        const std::vector<uint8_t> px = updtest::referencePixel(f, *rgb);
        if (memcmp(got, px.data(), px.size()) != 0 && bad++ == 0) {
          *why = "first difference at " + std::to_string(x) + "," + std::to_string(y) + ": got";
          char hex[8];
          for (int i = 0; i < n; i++) snprintf(hex, sizeof hex, " %02x", got[i]), *why += hex;
          *why += ", want";
          for (uint8_t b : px) snprintf(hex, sizeof hex, " %02x", b), *why += hex;
        }
      }
    if (bad) *why += " (" + std::to_string(bad) + " pixels differ)";
    return bad == 0;
  }

 private:
  static void quiet(const char*, ...) {}
  void run() {
    while (!stop_) {
      const int n = c_->buffered > 0 ? 1 : WaitForMessage(c_, 20000);
      if (n < 0) break;
      if (n == 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (!HandleRFBServerMessage(c_)) {
        failed_ = true;
        break;
      }
    }
  }
  rfbClient* c_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  bool failed_ = false;
};

class ScaledViews : public ::testing::Test {
 protected:
  static inline updtest::Board* board = nullptr;

  static void SetUpTestSuite() {
    board = new updtest::Board;
    // Every scaled view on: ports +1 .. +4 show the picture at 2, 4, 8 and 16.
    board->write("/etc/default-config.cfg", "vncSizes=15\n");
    board->start();
  }
  static void TearDownTestSuite() {
    delete board;
    board = nullptr;
  }
  void SetUp() override {
    MACHINE_CANNOT_IF(board->machineLacks);
    ASSERT_EQ(board->startError, "");
    ASSERT_TRUE(board->picture(W, H, picture));
    ASSERT_TRUE(testsupport::waitFor([] { return sharp(); }, TUNE_SECONDS)) << board->ctl({"adc", "status"});
  }
  // The unit found the sampling phase.
  static bool sharp() {
    int phase = -1, best = -2;
    std::istringstream in(board->ctl({"adc", "status"}));
    for (std::string line; std::getline(in, line);)
      if (sscanf(line.c_str(), "sampling phase %d best %d", &phase, &best) == 2) break;
    return phase == best;
  }
};

struct viewCase {
  int port;  // above the loopback viewer port
  int scale;
  format_t format;
};
constexpr format_t TRUE32{32, 24, false, 255, 255, 255, 16, 8, 0};
constexpr format_t RGB565{16, 16, false, 31, 63, 31, 11, 5, 0};
const viewCase VIEW_CASES[] = {
    {1, 2, TRUE32}, {2, 4, TRUE32}, {3, 8, TRUE32}, {4, 16, TRUE32}, {1, 2, RGB565}, {3, 8, RGB565},
};

// Exact comparison: the reduction is integer arithmetic on the captured
// 5/6/5 pixels and the conversion to the viewer's format is fixed, so there
// is no rounding freedom that would call for a tolerance.
TEST_F(ScaledViews, ViewerFrameIsTheHostPictureReduced) {
  for (const viewCase& c : VIEW_CASES) {
    SCOPED_TRACE("port +" + std::to_string(c.port) + ", " + std::to_string(c.format.bpp) + " bits a pixel");
    int fd = -1;
    ASSERT_TRUE(testsupport::waitFor([&] { return (fd = board->connectViewerPort(LOOPBACK_PORT + c.port)) >= 0; }, 30))
        << "rfbs does not listen on the scaled port";
    Viewer v;
    ASSERT_TRUE(v.start(fd, c.format)) << "handshake with rfbs";
    const auto want = reference(c.scale, picture, W, H, W / c.scale, H / c.scale);
    std::string why;
    EXPECT_TRUE(testsupport::waitFor([&] { return v.shows(c.format, W / c.scale, H / c.scale, want, &why); },
                                     MATCH_SECONDS))
        << why;
  }
}

// Viewers connected before the host's mode shrinks keep their larger frame
// (no size announcement when both sides shrink); they, and viewers that
// connect afterwards, see the smaller picture in the corner and nothing but
// black around it: no old picture, no placeholder pattern, including the
// padding lines below a height that is not a whole number of tiles.
TEST_F(ScaledViews, AfterTheModeShrinksOnlyThePictureShowsAndTheRestIsBlack) {
  constexpr int SMALL_W = 800, SMALL_H = 600;
  const updtest::picture_t other = [](int x, int y) { return picture(x + 37, y + 11); };
  struct view {
    int port, scale;
    std::unique_ptr<Viewer> before, after;
  };
  std::vector<view> views;
  for (int port : {0, 1, 3}) views.push_back({port, port ? 1 << port : 1, nullptr, nullptr});
  const format_t f = TRUE32;
  auto connect = [&](const view& v) {
    auto viewer = std::make_unique<Viewer>();
    int fd = -1;
    EXPECT_TRUE(testsupport::waitFor([&] { return (fd = board->connectViewerPort(LOOPBACK_PORT + v.port)) >= 0; }, 30));
    EXPECT_TRUE(fd >= 0 && viewer->start(fd, f)) << "handshake on port +" << v.port;
    return viewer;
  };
  for (view& v : views) {
    v.before = connect(v);
    std::string why;
    const int fw = W / v.scale, fh = H / v.scale;
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return v.before->shows(f, fw, fh, reference(v.scale, picture, W, H, fw, fh), &why, v.scale != 1); },
        MATCH_SECONDS))
        << "port +" << v.port << " before: " << why;
  }
  // A picture of another size switches the host to that mode.
  ASSERT_TRUE(board->picture(SMALL_W, SMALL_H, other));
  ASSERT_TRUE(testsupport::waitFor([] { return sharp(); }, TUNE_SECONDS)) << board->ctl({"adc", "status"});
  for (view& v : views) {
    SCOPED_TRACE("port +" + std::to_string(v.port));
    const int fw = W / v.scale, fh = H / v.scale;
    const auto want = reference(v.scale, other, SMALL_W, SMALL_H, fw, fh);
    std::string why;
    EXPECT_TRUE(testsupport::waitFor([&] { return v.before->shows(f, fw, fh, want, &why, v.scale != 1); },
                                     TUNE_SECONDS))
        << "connected before the change: " << why;
    // A new viewer gets a frame of the new mode's size at least.
    v.after = connect(v);
    const int nw = SMALL_W / v.scale, nh = SMALL_H / v.scale;
    const auto wantNew = reference(v.scale, other, SMALL_W, SMALL_H, nw, nh);
    EXPECT_TRUE(testsupport::waitFor([&] { return v.after->shows(f, nw, nh, wantNew, &why, false); }, MATCH_SECONDS))
        << "connected after the change: " << why;
  }
}

}  // namespace
