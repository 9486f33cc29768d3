// Capture of a fully changed 1024x768 frame from the FPGA's tile FIFO into the
// screen record, next to a plain copy of the same bytes: from a buffer that
// stays in the caches, and straight out of the simulator's tile ring just
// after the model filled it (the memory the capture reads). The host draws a
// new frame while the timer is paused; only the draining or copying is timed.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/unitroot.h"
#include "fpga/fpga_model.h"
#include "vexa/regwin.h"
#include "rfbs/screen.h"

namespace {
benchmark::State* running = nullptr;
fpgaModel* model = nullptr;
int frameNo = 0;
long tilesPerFrame = 0;

// Every tile changes and none is solid: two colours in alternating lines.
void drawFrame() {
  uint32_t a = frameNo & 1 ? 0x336699 : 0x996633, b = frameNo & 1 ? 0xCCCCCC : 0x101010;
  fpgaHostFillRect(model, 0, 0, 1024, 768, a);
  for (int y = 0; y < 768; y += 2) fpgaHostFillRect(model, 0, y, 1024, 1, b);
  frameNo++;
}

int benchWait(screen_t* s) {
  if (!running->KeepRunning()) {
    fpgaPower(model, fpgaPowerAction::Off);
    ksvcAdvanceJiffies(2);
    return 0;
  }
  running->PauseTiming();
  tilesPerFrame = s->tilesThisFrame;
  drawFrame();
  uint64_t before = fpgaGetCounters(model).frames;
  for (int i = 0; i < 10 && fpgaGetCounters(model).frames == before; i++) ksvcAdvanceJiffies(1);
  running->ResumeTiming();
  return 0;
}

// The board with its 1024x768 mode set and the screen record.
struct benchBoard_t {
  std::string root;
  screen_t* s = nullptr;
  benchBoard_t() {
    char tmpl[] = "/tmp/rfbs-bench-XXXXXX";
    root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/run/board");
    unitRootSet(root);
    ksvcUseVirtualClock();
    ksvcSetLogFile(root + "/kernel.log");
    model = fpgaCreate(fpgaConfig{});
    ksvcLoadModule(&fpgaKernelModule);
    s = screenMap();
    videoAttachWindow(s, regwinOpen(0), 0);
    s->sixteen = 1;
    s->prevStatus = -1;
    ksvcAdvanceJiffies(30);
    videoCheckMode(s);
  }
  ~benchBoard_t() {
    screenUnmap(s);
    regwinClose();
    fpgaDestroy(model);
    ksvcShutdown();
    std::filesystem::remove_all(root);
  }
};

void BM_CaptureFullFrame(benchmark::State& state) {
  benchBoard_t board;
  running = &state;
  videoEventWait = benchWait;
  // The first wait comes after the fresh frame of the mode set.
  videoCapture(board.s);
  state.counters["tiles/frame"] = static_cast<double>(tilesPerFrame);
  state.SetBytesProcessed(state.iterations() * 3072 * 512);
}
BENCHMARK(BM_CaptureFullFrame)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_PlainCopyFromTheFreshRing(benchmark::State& state) {
  benchBoard_t board;
  regwinShared& ring = *regwin_detail::shm;
  static tile_t tiles[48][64];
  long copied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    regWrite32(VEXA_VIDEO0 + VIDEO_STATUS, VCMD_FLUSH); // drop what is queued
    drawFrame();
    uint64_t before = fpgaGetCounters(model).frames;
    for (int i = 0; i < 10 && fpgaGetCounters(model).frames == before; i++) ksvcAdvanceJiffies(1);
    const uint32_t tail = ring.tail.load(), n = ring.head.load() - tail;
    state.ResumeTiming();
    for (uint32_t i = 0; i < n && i < 3072; i++)
      memcpy(tiles[i / 64][i % 64].pixels, ring.slots[(tail + i) % REGWIN_RING_SLOTS].pixels, 512);
    benchmark::DoNotOptimize(tiles);
    benchmark::ClobberMemory();
    copied = n;
  }
  state.counters["tiles/frame"] = static_cast<double>(copied);
  state.SetBytesProcessed(state.iterations() * 3072 * 512);
}
BENCHMARK(BM_PlainCopyFromTheFreshRing)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_PlainCopyOfTheSameBytes(benchmark::State& state) {
  std::vector<uint8_t> source(3072 * 520);
  for (size_t i = 0; i < source.size(); i++) source[i] = static_cast<uint8_t>(i * 7);
  static tile_t tiles[48][64];
  for (auto _ : state) {
    for (int t = 0; t < 3072; t++) memcpy(tiles[t / 64][t % 64].pixels, &source[static_cast<size_t>(t) * 520 + 8], 512);
    benchmark::DoNotOptimize(tiles);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 3072 * 512);
}
BENCHMARK(BM_PlainCopyOfTheSameBytes)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
