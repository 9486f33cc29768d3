// The sampler thread's helpers: every band of every round runs once, the
// first on the caller, and the same few threads serve round after round,
// also after a stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "band_workers.h"

namespace {

struct roundLog {
  std::mutex mu;
  std::vector<int> runs;    // per band: how often it ran this round
  std::set<pid_t> threads;  // every thread that ran a band, over all rounds
  pid_t firstBandThread = 0;
};

void runRounds(bandWorkers& w, roundLog& log, int rounds) {
  for (int r = 0; r < rounds; r++) {
    const int parts = 1 + r % 4;
    SCOPED_TRACE(testing::Message() << "round " << r << ", " << parts << " bands");
    log.runs.assign(static_cast<size_t>(parts), 0);
    const std::function<void(int)> band = [&](int k) {
      std::lock_guard<std::mutex> lk(log.mu);
      log.runs[static_cast<size_t>(k)]++;
      log.threads.insert(gettid());
      if (k == 0) log.firstBandThread = gettid();
    };
    w.run(parts, band);
    EXPECT_EQ(log.runs, std::vector<int>(static_cast<size_t>(parts), 1));
    EXPECT_EQ(log.firstBandThread, gettid()) << "the first band runs on the caller";
  }
}

TEST(BandWorkers, EveryBandRunsOnceOnTheSameFewThreads) {
  bandWorkers w;
  roundLog log;
  runRounds(w, log, 200);
  EXPECT_LE(log.threads.size(), 4u) << "helpers are started once, not per round";
  EXPECT_GE(log.threads.size(), 2u) << "bands beyond the first run beside the caller";
}

TEST(BandWorkers, RunsAgainAfterAStop) {
  bandWorkers w;
  roundLog log;
  runRounds(w, log, 8);
  w.stop();
  w.stop();  // stopping twice is harmless
  log.threads.clear();
  runRounds(w, log, 8);
  EXPECT_LE(log.threads.size(), 4u);
}

}  // namespace
