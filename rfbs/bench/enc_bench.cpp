// Encoder throughput and output size over fixed desktop-like frames, for
// each encoding and viewer pixel format; and two yardsticks for Raw: a
// plain memory copy of a frame of the viewer's size, and the tile grid
// copied into row order (what Raw costs at least when the viewer takes the
// capture's own format). The sink only counts bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "enc_frames.h"
#include "rfbs/encode.h"

namespace {

// The maxes and shifts go unchanged into a pixelFormat_t in encodeFrame and convertFrame. For
// bgr233 the maxes 7, 7, 3 with shifts 0, 3, 6 put red in the low three bits and blue in the top
// two. registerAll compares the name with "bgr233", so renaming that row would drop the 8-bit
// capture runs.
struct viewerCase_t {
  const char* name;
  int bpp, depth;
  bool bigEndian;
  int rm, gm, bm, rs, gs, bs;
};
constexpr viewerCase_t viewers[] = {
    {"bgr233", 8, 8, false, 7, 7, 3, 0, 3, 6},
    {"bgr565le", 16, 16, false, 31, 63, 31, 0, 5, 11},
    {"rgb565be", 16, 16, true, 31, 63, 31, 11, 5, 0},
    {"rgb888le", 32, 24, false, 255, 255, 255, 16, 8, 0},
};

// Hextile and HextileFast share one encoding number and differ only in fast, which encodeFrame
// turns into the session's link flags.
struct encodingCase_t {
  const char* name;
  int32_t encoding;
  uint32_t support;
  bool fast;
};
constexpr encodingCase_t encodings[] = {
    {"Raw", RFB_ENCODING_RAW, 0, false},         {"RRE", RFB_ENCODING_RRE, 0, false},
    {"Hextile", RFB_ENCODING_HEXTILE, 0, false}, {"HextileFast", RFB_ENCODING_HEXTILE, 0, true},
    {"Zlib", RFB_ENCODING_ZLIB, RFB_SUPPORT_ZLIB, false},
    {"ZlibHex", RFB_ENCODING_ZLIBHEX, RFB_SUPPORT_ZLIBHEX, false},
};

// Each picture is built once per kind and size and kept until exit. The frame sits behind a
// unique_ptr, so a returned reference stays valid when other frames are added. The map has no
// lock, so callers must stay on one thread.
const benchFrame_t& frameFor(FrameKind k, int w, int h) {
  static std::map<std::tuple<int, int, int>, std::unique_ptr<benchFrame_t>> cache;
  auto& slot = cache[{static_cast<int>(k), w, h}];
  if (!slot) slot = std::make_unique<benchFrame_t>(makeBenchFrame(k, w, h));
  return *slot;
}

struct counter_t {
  size_t bytes = 0;
};

// Only the loop over state is timed; the picture, the pixel format and the session are made before
// it. The session outlives the iterations, so any state an encoder keeps in it carries over from
// frame to frame.
void encodeFrame(benchmark::State& state, FrameKind kind, int w, int h, const viewerCase_t& v,
                 const encodingCase_t& e, bool sixteen) {
  const benchFrame_t& f = frameFor(kind, w, h);
  pixelFormat_t pf{};
  pf.bitsPerPixel = v.bpp;
  pf.depth = v.depth;
  pf.bigEndian = v.bigEndian;
  pf.redMax = v.rm;
  pf.greenMax = v.gm;
  pf.blueMax = v.bm;
  pf.redShift = v.rs;
  pf.greenShift = v.gs;
  pf.blueShift = v.bs;
  pixelFormatSetup(&pf);
  counter_t count;
  encodeSession_t es;
  es.sink.ctx = &count;
  es.sink.write = [](void* ctx, const iovec* iov, int n) {
    for (int i = 0; i < n; i++) static_cast<counter_t*>(ctx)->bytes += iov[i].iov_len;
    return 0;
  };
  es.pf = &pf;
  es.sixteen = sixteen;
  // The two link flags are set as opposites, so exactly one of them is true in a run.
  es.fastLink = e.fast;
  es.slowLink = !e.fast;
  es.rfbSupport = e.support;
  es.frameW = w;
  es.frameH = h;
  const pixelSource_t src =
      pixelSourceTiles(sixteen ? f.tiles.data() : f.tiles8.data(), MAX_TILE_X, w, h, sixteen);
  vbuf_t vb;
  size_t perFrame = 0;
  for (auto _ : state) {
    // Starting from zero in every iteration makes perFrame the size of the last frame, not a
    // running sum.
    count.bytes = 0;
    vbufInit(&vb, &es);
    // The rectangles are full-width strips one tile high, 48 of them for 768 rows. The height must
    // be a multiple of TILE_SIDE, or the last strip would reach below the picture.
    for (int y = 0; y < h; y += TILE_SIDE) encodeRect(&vb, e.encoding, &src, {0, y, w, TILE_SIDE, 0, 0});
    vbufFlush(&vb);
    perFrame = count.bytes;
  }
  // The rate counts capture bytes, whatever the viewer's format: a 1024x768 frame is 1572864 bytes
  // from a 16-bit capture and 786432 from an 8-bit one.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h * (sixteen ? 2 : 1));
  state.counters["bytes/frame"] = static_cast<double>(perFrame);
  encodeSessionFree(&es);
}

// Here bpp is bytes per pixel, 2 or 4, unlike the bits in viewerCase_t. With 4, a 1024x768 copy
// moves 3145728 bytes but is counted as 1572864, so the printed rate is half the real copy rate.
void copyFrame(benchmark::State& state, int w, int h, int bpp) {
  std::vector<uint8_t> a(static_cast<size_t>(w) * h * bpp, 0x5A), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    // These two calls make the compiler treat the copy as read by someone; without them it could
    // drop the memcpy.
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  // Counted like the encoders: per 16-bit capture pixel.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h * 2);
}

// The least a Raw rectangle of capture tiles costs a viewer in the capture's
// own format: the tiles' rows copied into row order, 32 bytes at a time.
void gatherFrame(benchmark::State& state, int w, int h) {
  const benchFrame_t& f = frameFor(FrameKind::Photo, w, h);
  // One tile row of output, 32768 bytes at a width of 1024, is reused for every row of the frame.
  std::vector<uint8_t> out(static_cast<size_t>(w) * TILE_SIDE * 2);
  for (auto _ : state) {
    for (int row = 0; row < h / TILE_SIDE; row++) {
      for (int col = 0; col < w / TILE_SIDE; col++) {
        // The grid's stride is MAX_TILE_X, not the number of tiles in the picture's width.
        const tile_t& t = f.tiles[static_cast<size_t>(row) * MAX_TILE_X + col];
        for (int y = 0; y < TILE_SIDE; y++)
          std::memcpy(out.data() + (static_cast<size_t>(y) * w + col * TILE_SIDE) * 2, t.pixels + y * TILE_SIDE * 2,
                      TILE_SIDE * 2);
      }
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h * 2);
}

// One frame's pixels through the converter a Raw rectangle uses, for the
// paths that are not the true-colour vector loops: the capture's layout
// byte-swapped or reduced, and BGR233 bytes to wider viewers.
struct convertCase_t {
  const char* name;
  viewerCase_t viewer;
  bool sixteen, reduced;
};
constexpr convertCase_t converts[] = {
    {"same16", {"", 16, 16, false, 31, 63, 31, 0, 5, 11}, true, false},
    {"same16reduced", {"", 16, 16, false, 31, 63, 31, 0, 5, 11}, true, true},
    {"swapped16", {"", 16, 16, true, 31, 63, 31, 0, 5, 11}, true, false},
    {"swapped16reduced", {"", 16, 16, true, 31, 63, 31, 0, 5, 11}, true, true},
    {"rgb888le", {"", 32, 24, false, 255, 255, 255, 16, 8, 0}, true, false},
    {"bgr233_to_rgb888le", {"", 32, 24, false, 255, 255, 255, 16, 8, 0}, false, false},
    {"bgr233_to_rgb888be", {"", 32, 24, true, 255, 255, 255, 16, 8, 0}, false, false},
    {"bgr233_to_rgb565be", {"", 16, 16, true, 31, 63, 31, 11, 5, 0}, false, false},
};

void convertFrame(benchmark::State& state, int w, int h, const convertCase_t& c) {
  const viewerCase_t& v = c.viewer;
  pixelFormat_t pf{};
  pf.bitsPerPixel = v.bpp;
  pf.depth = v.depth;
  pf.bigEndian = v.bigEndian;
  pf.redMax = v.rm;
  pf.greenMax = v.gm;
  pf.blueMax = v.bm;
  pf.redShift = v.rs;
  pf.greenShift = v.gs;
  pf.blueShift = v.bs;
  // The same16 and same16reduced rows differ in this flag alone, and so do the two swapped16 rows.
  pf.reduced = c.reduced;
  pixelFormatSetup(&pf);
  const size_t pixels = static_cast<size_t>(w) * h;
  std::vector<uint8_t> in(pixels * (c.sixteen ? 2 : 1)), out(pixels * (v.bpp / 8));
  uint32_t x = 12345;
  // A linear congruential generator with a fixed seed gives the same input in every run. Its low
  // bits repeat after short periods, so the byte is taken from bits 16 to 23.
  for (uint8_t& b : in) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(bgrXXXtoPixel(&pf, c.sixteen, in.data(), in.size(), out.data()));
    benchmark::ClobberMemory();
  }
  // Input bytes are counted, so at equal time per pixel an 8-bit case shows half the rate of a
  // 16-bit one.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

const int sizes[][2] = {{1024, 768}, {1280, 1024}};

int registerAll() {
  for (const convertCase_t& c : converts)
    benchmark::RegisterBenchmark((std::string("convert/") + c.name + "/1024x768").c_str(), convertFrame, 1024, 768, c)
        ->Unit(benchmark::kMicrosecond);
  for (auto& s : sizes) {
    for (int bpp : {2, 4})
      benchmark::RegisterBenchmark(("memcpy/" + std::to_string(s[0]) + "x" + std::to_string(s[1]) + "/out" +
                                    std::to_string(bpp * 8))
                                       .c_str(),
                                   copyFrame, s[0], s[1], bpp);
    benchmark::RegisterBenchmark(("tilegather/" + std::to_string(s[0]) + "x" + std::to_string(s[1]) + "/out16").c_str(),
                                 gatherFrame, s[0], s[1]);
    // Each size and kind gives 30 benchmarks: six encodings, each with four viewers on the 16-bit
    // capture and bgr233 on the 8-bit one.
    for (FrameKind k : {FrameKind::Text, FrameKind::Gradient, FrameKind::Photo, FrameKind::Solid})
      for (const encodingCase_t& e : encodings)
        for (const viewerCase_t& v : viewers)
          for (bool sixteen : {true, false}) {
            if (!sixteen && std::strcmp(v.name, "bgr233") != 0) continue; // 8-bit capture: BGR233 viewers
            std::string name = std::string(e.name) + "/" + frameKindName(k) + "/" + std::to_string(s[0]) + "x" +
                               std::to_string(s[1]) + "/" + v.name + (sixteen ? "/cap16" : "/cap8");
            benchmark::RegisterBenchmark(name.c_str(), encodeFrame, k, s[0], s[1], v, e, sixteen)
                ->Unit(benchmark::kMillisecond);
          }
  }
  return 0;
}
// Initialising this constant runs registerAll before main, so the benchmarks are already
// registered when the library's main looks for them. The value itself carries nothing.
const int registered = registerAll();

} // namespace

BENCHMARK_MAIN();
