// The sampler thread's helpers: a few threads, started once and kept, that
// each sample one band of a frame's tile rows beside the sampler thread.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class bandWorkers {
 public:
  bandWorkers() = default;
  bandWorkers(const bandWorkers&) = delete;
  bandWorkers& operator=(const bandWorkers&) = delete;
  ~bandWorkers() { stop(); }

  // Runs band(0) on the calling thread and band(1) .. band(parts - 1) on the
  // helpers (parts - 1 of them, started on first need), and returns once
  // every band has finished. One caller at a time.
  void run(int parts, const std::function<void(int)>& band);
  // Ends the helpers (a later run starts them again). No run may be in
  // progress: the sampler thread that calls run is stopped first.
  void stop();

 private:
  void loop(int k);
  std::mutex mutex_;  // protects everything below but threads_, which only run and stop touch
  std::condition_variable wake_, finished_;
  const std::function<void(int)>* band_ = nullptr;  // the round's bands
  int parts_ = 0;
  uint64_t round_ = 0;  // bumped for each run
  int pending_ = 0;     // helpers' bands of this round not finished yet
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
