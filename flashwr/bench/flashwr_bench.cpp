// flashwr's write-and-verify throughput on the simulated flash, beside a plain
// copy of the same bytes into the partition's backing file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "common/fileio.h"
#include "common/unitroot.h"
#include "flashwr/flashwr.h"
#include "testsupport/board.h"
#include "testsupport/namespace.h"
#include "testsupport/process.h"

namespace {
namespace fs = std::filesystem;
// The finished image is exactly this long: the random data is made 64 bytes shorter to leave room
// for the trailer.
constexpr size_t IMAGE_SIZE = 2 << 20;  // into "cramfs" (6 MiB)

// One prepared board for the whole process. Each setup step that fails leaves its text in `error`
// and stops, so a benchmark must look at `error` before it uses the rest.
struct benchBoard {
  testsupport::Board board{"flashwr-bench"};
  std::string error, image, data;
  benchBoard() {
    error = testsupport::privateNamespace();
    if (!error.empty()) return;
    board.write("/proc/cmdline", "console=ttyS0 TYPE=R\n");
    fs::create_directories(board.path("/tmp"));
    error = board.start();
    if (!error.empty()) return;
    // The root is set twice: here for the code in this process, and in the environment for the
    // programs it starts.
    unitRootSet(board.root());
    ::setenv(UNIT_ROOT_ENV, board.root().c_str(), 1);
    // A fixed seed gives the same image bytes on every run, so timings compare like with like.
    std::mt19937 gen(1);
    data.resize(IMAGE_SIZE - TRAILER_SIZE);
    for (char& c : data) c = static_cast<char>(gen());
    const std::string in = board.path("/tmp/bench.data");
    image = board.path("/tmp/bench.img");
    std::ofstream(in, std::ios::binary) << data;
    std::string out;
    const std::string tools = testsupport::binDir();
    const std::string keys = FLASHWR_TEST_KEYS;
    // Signing comes second because the signature covers every byte of the finished image, trailer
    // included.
    if (testsupport::run({tools + "/fwimage", "item", "-o", image, "-i", in, "-c", "bench", "-F", "0x400"}, &out) != 0 ||
        testsupport::run({tools + "/fwimage", "sign", "-k", keys + "/test-key.pem", image}, &out) != 0) {
      error = "fwimage: " + out;
      return;
    }
    fs::create_directories(board.path("/setup"));
    // Puts the test key where flashwr looks first; otherwise it would check against the built-in
    // key.
    fs::copy_file(keys + "/test-key.pub.pem", board.path(FIRMWARE_KEY_PATH), fs::copy_options::overwrite_existing);
  }
};

// Built on first use, then reused by both benchmarks.
benchBoard& shared() {
  static benchBoard b;
  return b;
}

void BM_FlashwrWriteAndVerify(benchmark::State& state) {
  benchBoard& b = shared();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const std::string flashwr = testsupport::binDir() + "/flashwr";
  // Each iteration times a whole flashwr process: start-up, checks, signature, erasing and
  // writing.
  for (auto _ : state) {
    std::string out;
    if (testsupport::run({flashwr, "-q", "-T", "-f", b.image}, &out) != 0) return state.SkipWithError(out.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * IMAGE_SIZE));
}

void BM_PlainCopyIntoFlashFile(benchmark::State& state) {
  benchBoard& b = shared();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  std::ifstream in(b.image, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  const std::string target = b.board.path("/run/board/flash/cramfs.bin");
  for (auto _ : state) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    // The fsync keeps the copy from being timed as a mere write into the page cache.
    if (fd < 0 || !writeAll(fd, bytes) || ::fsync(fd) != 0) return state.SkipWithError("copy failed");
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Wall-clock time is needed here, since the work happens in a child process.
BENCHMARK(BM_FlashwrWriteAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCopyIntoFlashFile)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
