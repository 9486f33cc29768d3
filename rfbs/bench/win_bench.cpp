// What in-view windows cost the video path: a picture that changes every
// frame, sent tile row by tile row as the update pass does (rows a window
// meets are split around the covered tiles), with no window, one framed
// window, a window with the toolbar band and a floater, and a window that is
// dragged 16 pixels every frame (its copy and the recomposed strips). The
// sink only counts bytes.
#include <benchmark/benchmark.h>
#include <sys/uio.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/unitroot.h"
#include "enc_frames.h"
#include "rfbs/client.h"
#include "rfbs/encode.h"
#include "rfbs/text.h"
#include "rfbs/win.h"

namespace {

// The session's frame is 800 rows high, 32 more than the picture; strips of the picture stop at
// row H.
constexpr int W = 1024, H = 768, FRAME_H = H + 32;

// The output callbacks capture nothing, so they reach the session and the current picture through
// this shared state.
struct bench_t {
  size_t bytes = 0;
  pixelFormat_t pf{};
  encodeSession_t es;
  vncClient_t* vc = new vncClient_t{};
  const pixelSource_t* src = nullptr;
};
// The session holds pointers into this object, to pf and bytes, so it must stay at one address.
bench_t& bench() {
  static bench_t b;
  return b;
}

// The library calls compose several times, for each scene and while it settles the iteration
// count; only the first call does this work.
void setupOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/win-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/etc");
  // copy_file throws if the font is not installed, which ends the run here. The copy is in place
  // before typeSetup is called.
  std::filesystem::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", dir + "/etc/small.font");
  unitRootSet(dir);
  typeSetup();
  bench_t& b = bench();
  b.pf.bitsPerPixel = 32;
  b.pf.depth = 24;
  b.pf.redMax = b.pf.greenMax = b.pf.blueMax = 255;
  b.pf.redShift = 16;
  b.pf.greenShift = 8;
  b.pf.blueShift = 0;
  pixelFormatSetup(&b.pf);
  b.es.sink.ctx = &b.bytes;
  b.es.sink.write = [](void* ctx, const iovec* iov, int n) {
    for (int i = 0; i < n; i++) *static_cast<size_t*>(ctx) += iov[i].iov_len;
    return 0;
  };
  b.es.pf = &b.pf;
  b.es.sixteen = true;
  b.es.rfbSupport = RFB_SUPPORT_ZLIBHEX;
  b.es.frameW = W;
  b.es.frameH = FRAME_H;
  b.vc->maxScreenW = W;
  b.vc->maxScreenH = FRAME_H;
  // Static, because winSetOutput is given its address and the callbacks are needed after this
  // function returns.
  static const winOutput_t out = {
      [](vncClient_t*, int x, int y, const blt_t* img) { return vncSendBlt(&bench().es, x, y, img); },
      [](vncClient_t*, uint8_t c, int x, int y, int w, int h) { return vncClearRect(&bench().es, c, x, y, w, h); },
      [](vncClient_t*, int sx, int sy, int w, int h, int dx, int dy) {
        return vncShiftArea(&bench().es, sx, sy, w, h, dx, dy);
      },
      [](vncClient_t*, bool, int, int) { return 0; },
      [](vncClient_t*, int x, int y, int w, int h) {
        vbuf_t vb;
        vbufInit(&vb, &bench().es);
        // Pixels become whole tiles: x = 32 and w = 64 give columns 2 to 5. Rows below the picture
        // are left out, since the source has no tiles there.
        for (int r = y / 16; r < (y + h) / 16 && r < H / 16; r++)
          sendStrip(&vb, bench().src, r, x / 16, (x + w) / 16 - 1, nullptr);
        return vbufFlush(&vb);
      },
      [] { return H; },
  };
  winSetOutput(&out);
}

// One frame of the changing picture as the update pass sends it.
void sendFrame(const pixelSource_t* src) {
  vbuf_t vb;
  vbufInit(&vb, &bench().es);
  for (int row = 0; row < H / 16; row++) {
    // Asked once per row, so rows without a window skip the test of each tile and go out as one
    // strip.
    const bool meets = winRowCovered(row) != 0;
    int first = -1;
    // The loop runs one step past the last column, where due is false, to send a run that is still
    // open. If columns 20 to 44 are covered, the strips are 0 to 19 and 45 to 63.
    for (int c = 0; c <= W / 16; c++) {
      const bool due = c < W / 16 && !(meets && winTileCovered(row, c));
      if (due && first < 0) first = c;
      if (!due && first >= 0) {
        sendStrip(&vb, src, row, first, c - 1, nullptr);
        first = -1;
      }
    }
  }
  vbufFlush(&vb);
}

enum scene_t { NONE, ONE_WINDOW, WINDOW_BAR_FLOATER, DRAGGED };

void compose(benchmark::State& state) {
  setupOnce();
  const auto scene = static_cast<scene_t>(state.range(0));
  bench_t& b = bench();
  const benchFrame_t& a = *new benchFrame_t(makeBenchFrame(FrameKind::Text, W, H));
  const benchFrame_t& p = *new benchFrame_t(makeBenchFrame(FrameKind::Photo, W, H));
  const pixelSource_t srcA = pixelSourceTiles(a.tiles.data(), MAX_TILE_X, W, H, true);
  const pixelSource_t srcP = pixelSourceTiles(p.tiles.data(), MAX_TILE_X, W, H, true);
  // Clears the windows an earlier scene may have left, so each call starts from the same state.
  winResetAll();
  win_t* win = nullptr;
  if (scene != NONE) {
    win = winCreate(b.vc, "Window", 400, 300);
    winSetVisible(win, 1, 0);
  }
  if (scene == WINDOW_BAR_FLOATER) {
    winSetVisible(winCreateMinimal(b.vc, 1600, 32, 1), 1, 0);
    win_t* fl = winCreateMinimal(b.vc, 64, 32, 0);
    // The floater lands at 928, 704, on tile boundaries and 32 pixels from the right and bottom
    // edges of the picture.
    winMove(fl, W - 96, H - 64);
    winSetVisible(fl, 1, 0);
  }
  size_t frames = 0;
  // Zeroed after the windows are shown, so whatever opening them sent is not counted.
  b.bytes = 0;
  int dx = 16;
  for (auto _ : state) {
    const pixelSource_t* src = (frames & 1) ? &srcP : &srcA;
    // Must be set before winMove, because the callback that resends picture areas reads it.
    b.src = src;
    if (scene == DRAGGED) {
      // The direction turns before a step that would cross an edge, so the window stays inside the
      // picture. A window 400 wide moving right turns once x + 416 would exceed 1024.
      if (win->x + dx < 0 || win->x + win->w + dx > W) dx = -dx;
      winMove(win, win->x + dx, win->y);
    }
    sendFrame(src);
    frames++;
  }
  // Includes the bytes sent by winMove as well as those of sendFrame; the fallback to 1 avoids
  // dividing by zero.
  state.counters["bytes/frame"] = static_cast<double>(b.bytes) / static_cast<double>(frames ? frames : 1);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  winResetAll();
}

BENCHMARK(compose)->ArgName("scene")->Arg(NONE)->Arg(ONE_WINDOW)->Arg(WINDOW_BAR_FLOATER)->Arg(DRAGGED)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
