// How long the FPGA model takes to produce a full 1024x768 frame of changed
// tiles, and what consuming tiles through the register accessor costs.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include "common/unitroot.h"
#include "fpga/fpga_model.h"
#include "vexa/regwin.h"
#include "video_modes.h"

namespace {
struct board {
  fpgaModel* m = nullptr;
  std::string root;
  board() {
    char dir[] = "/tmp/simbench.XXXXXX";
    root = mkdtemp(dir);
    unitRootSet(root);
    ksvcSetLogFile(root + "/kernel.log");
    ksvcUseVirtualClock();
    m = fpgaCreate(fpgaConfig{});
    ksvcLoadModule(&fpgaKernelModule);
    regwinOpen(0);
    const fpgaVideoMode& mode = fpgaMode(m);
    regWrite32(VEXA_VIDEO0 + VIDEO_GEOMETRY, 1u << 30 | 768u << 16 | 1024u);
    regWrite32(VEXA_VIDEO0 + VIDEO_WINSTART,
               static_cast<uint32_t>(nominalWindowY(mode)) << 16 | static_cast<uint32_t>(nominalWindowX(mode)));
    regWrite32(VEXA_VIDEO0 + VIDEO_CONTROL, VCTL_QUIET);
    regWrite32(VEXA_VIDEO0 + VIDEO_STATUS, 0xDC0000);
  }
  ~board() {
    regwinClose();
    fpgaDestroy(m);
    ksvcShutdown();
    ksvcSetLogFile("");
    unlink((root + "/kernel.log").c_str());
    rmdir((root + "/run/board").c_str());
    rmdir((root + "/run").c_str());
    rmdir(root.c_str());
  }
  void nextFrame() {
    uint64_t target = fpgaGetCounters(m).frames + 1;
    while (fpgaGetCounters(m).frames < target) ksvcAdvanceJiffies(1);
  }
  uint32_t drain() {
    uint32_t n = 0, sink = 0;
    while (regRead32(VEXA_VIDEO0 + VIDEO_STATUS) & VST_FIFO_NOT_EMPTY) {
      sink ^= regRead32(VEXA_VIDEO0 + VIDEO_FIFO);
      for (uint32_t off = 0; off < VEXA_TILE_BYTES; off += 4) sink ^= regRead32(VEXA_TILE_DATA0 + off);
      regWrite32(VEXA_VIDEO0 + VIDEO_STATUS, VCMD_ACK);
      n++;
    }
    benchmark::DoNotOptimize(sink);
    return n;
  }
};

// Host redraw (a different noise-free picture each time) plus the frame that
// finds and queues all 3072 tiles.
void BM_FullFrameOfChangedTiles(benchmark::State& state) {
  board b;
  b.nextFrame();
  b.drain();
  uint32_t colour = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fpgaHostFillRect(b.m, 0, 0, 1024, 768, colour += 0x030507);
    fpgaHostFillRect(b.m, 0, 0, 1024, 1, 0xFFFFFF - colour);
    state.ResumeTiming();
    b.nextFrame();
    state.PauseTiming();
    if (b.drain() != 3072) state.SkipWithError("not a full frame");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 3072);
}
BENCHMARK(BM_FullFrameOfChangedTiles)->Unit(benchmark::kMillisecond);

// Popping a frame's tiles with their pixels: plain loads and stores only.
void BM_ConsumeTilesThroughAccessor(benchmark::State& state) {
  board b;
  b.nextFrame();
  b.drain();
  uint32_t colour = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fpgaHostFillRect(b.m, 0, 0, 1024, 768, colour += 0x030507);
    b.nextFrame();
    state.ResumeTiming();
    benchmark::DoNotOptimize(b.drain());
  }
  state.SetItemsProcessed(state.iterations() * 3072);
}
BENCHMARK(BM_ConsumeTilesThroughAccessor)->Unit(benchmark::kMicrosecond);

// A frame sampled away from the sharp phase while the phase quality is
// measured: what each step of the automatic phase search costs the board.
void BM_BlurredFrameWhilePhaseMeasuring(benchmark::State& state) {
  board b;
  regWrite32(VEXA_VIDEO0 + VIDEO_CONTROL, VCTL_QUIET | VCTL_PHASE_MEASURE);
  fpgaSampling s = fpgaGetSampling(b.m);
  b.nextFrame();
  b.drain();
  int phase = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.phase = 1 + phase++ % 8;  // never the sharp one: every sample is blurred
    fpgaSetSampling(b.m, s);
    state.ResumeTiming();
    b.nextFrame();
    state.PauseTiming();
    b.drain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 3072);
}
BENCHMARK(BM_BlurredFrameWhilePhaseMeasuring)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
