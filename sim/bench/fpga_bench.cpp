// How long the FPGA model takes to produce a full 1024x768 frame of changed
// tiles, what consuming tiles through the register accessor costs, and how
// long a device request waits for the big lock while the board samples.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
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

// On the real clock, with the phase changing every 20 ms as the automatic
// phase search does (each frame sampled anew, blurred): how long a device
// request waits for the big lock, taken every millisecond, and, where the
// model reports it, how long its tick holds the lock.
void BM_BigLockWaitWhileSampling(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  board b;
  regWrite32(VEXA_VIDEO0 + VIDEO_CONTROL, VCTL_QUIET | VCTL_PHASE_MEASURE);
  b.nextFrame();
  b.drain();
  ksvcUseRealClock();
  fpgaSampling s = fpgaGetSampling(b.m);
  uint64_t waits = 0, totalNs = 0, maxNs = 0;
  int phase = 0;
  for (auto _ : state) {
    s.phase = 1 + phase++ % 8;
    fpgaSetSampling(b.m, s);
    for (const auto end = clock::now() + std::chrono::milliseconds(20); clock::now() < end;) {
      const auto asked = clock::now();
      { kIrqGuard request; }
      const auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - asked).count());
      waits++, totalNs += ns, maxNs = std::max(maxNs, ns);
      b.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ksvcUseVirtualClock();
  state.counters["wait_mean_us"] = waits ? static_cast<double>(totalNs) / waits / 1000 : 0;
  state.counters["wait_max_us"] = static_cast<double>(maxNs) / 1000;
  std::istringstream text(fpgaStateText(b.m));
  for (std::string line; std::getline(text, line);) {
    std::istringstream words(line);
    std::string name, avg, max;
    double avgUs = 0, maxUs = 0;
    if (words >> name >> avg >> avgUs >> max >> maxUs && (name == "tick-hold-us" || name == "publish-hold-us")) {
      const std::string key = name.substr(0, name.find('-')) + "_hold_";
      state.counters[key + "mean_us"] = avgUs;
      state.counters[key + "max_us"] = maxUs;
    }
  }
}
BENCHMARK(BM_BigLockWaitWhileSampling)->Unit(benchmark::kMillisecond)->Iterations(100);
}  // namespace

BENCHMARK_MAIN();
