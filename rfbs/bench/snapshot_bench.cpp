// The cost of a snapshot of a 1280x1024 16-bit picture (PNG at full size and
// reduced, BMP) next to encoding the same picture Raw for a 32-bit viewer:
// what a web snapshot costs the unit relative to one full Raw update.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "common/byteorder.h"
#include "rfbs/encode.h"
#include "rfbs/pixel.h"
#include "rfbs/screen.h"
#include "rfbs/snapshot.h"
#include "rfbs/vbuf.h"

namespace {
constexpr int W = 1280, H = 1024;

// A desktop-like picture: smooth areas, hard edges and text-like detail.
void fillScreen(screen_t* s) {
  s->width = W, s->height = H, s->cols = W / 16, s->rows = H / 16;
  s->sixteen = 1;
  s->status = VIDEO_OK;
  for (int r = 0; r < s->rows; r++)
    for (int c = 0; c < s->cols; c++) {
      tile_t& t = s->tiles[r][c];
      t.descriptor = 0;
      for (int i = 0; i < 256; i++) {
        const int x = c * 16 + i % 16, y = r * 16 + i / 16;
        uint16_t v = static_cast<uint16_t>((y / 4) << 11 | (x / 8) << 3 | (x / 64));
        if ((r * 7 + c * 3) % 5 == 0 && ((x * 13 + y * 7) % 11) < 3) v = 0xFFFF;
        storeBe16(t.pixels + 2 * i, v);
      }
    }
}

struct Fixture {
  screen_t* s;
  int devNull;
  Fixture() {
    s = screenMap();
    fillScreen(s);
    screen = s;
    devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  ~Fixture() {
    close(devNull);
    screenUnmap(s);
    screen = nullptr;
  }
};

void BM_Png(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(pngWrite(f.devNull, static_cast<int>(state.range(0)), nullptr, nullptr));
}
BENCHMARK(BM_Png)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_Bmp(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(bmpWrite(f.devNull));
}
BENCHMARK(BM_Bmp)->Unit(benchmark::kMillisecond);

void BM_Raw32(benchmark::State& state) {
  Fixture f;
  pixelFormat_t pf{};
  pf.bitsPerPixel = 32, pf.depth = 24, pf.redMax = pf.greenMax = pf.blueMax = 255;
  pf.redShift = 16, pf.greenShift = 8, pf.blueShift = 0;
  pixelFormatSetup(&pf);
  encodeSession_t es;
  es.sink.ctx = nullptr;
  es.sink.write = [](void*, const iovec*, int) { return 0; };
  es.pf = &pf;
  es.sixteen = true;
  es.fastLink = true;
  es.frameW = W;
  es.frameH = H;
  const pixelSource_t src = pixelSourceTiles(&f.s->tiles[0][0], MAX_TILE_X, W, H, true);
  vbuf_t vb;
  for (auto _ : state) {
    vbufInit(&vb, &es);
    for (int y = 0; y < H; y += TILE_SIDE) encodeRect(&vb, RFB_ENCODING_RAW, &src, {0, y, W, TILE_SIDE, 0, 0});
    vbufFlush(&vb);
  }
  encodeSessionFree(&es);
}
BENCHMARK(BM_Raw32)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
