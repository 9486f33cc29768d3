// The sampler thread's helpers: one round of bands per sampled frame.
#include "band_workers.h"

void bandWorkers::run(int parts, const std::function<void(int)>& band) {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    while (static_cast<int>(threads_.size()) < parts - 1) {
      const int k = static_cast<int>(threads_.size()) + 1;
      threads_.emplace_back(&bandWorkers::loop, this, k);
    }
    band_ = &band;
    parts_ = parts;
    pending_ = parts - 1;
    round_++;
  }
  wake_.notify_all();
  band(0);
  std::unique_lock<std::mutex> lk(mutex_);
  finished_.wait(lk, [&] { return pending_ == 0; });
  band_ = nullptr;
}

void bandWorkers::stop() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  std::lock_guard<std::mutex> lk(mutex_);
  stopping_ = false;
}

void bandWorkers::loop(int k) {
  std::unique_lock<std::mutex> lk(mutex_);
  // A helper started during a round takes part in it.
  uint64_t seen = round_ - 1;
  for (;;) {
    wake_.wait(lk, [&] { return round_ != seen || stopping_; });
    if (round_ == seen) return;  // stopping, with no band of this helper pending
    seen = round_;
    if (k >= parts_) continue;
    const std::function<void(int)>* band = band_;
    lk.unlock();
    (*band)(k);
    lk.lock();
    if (--pending_ == 0) finished_.notify_one();
  }
}
