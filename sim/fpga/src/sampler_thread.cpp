// The model's sampling worker: a thread waiting for one piece of work.
#include "sampler_thread.h"

bool samplerThread::post(std::function<void()> work) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (stopping_) return false;
  work_ = std::move(work);
  if (!thread_.joinable()) thread_ = std::thread(&samplerThread::loop, this);
  wake_.notify_one();
  return true;
}

void samplerThread::stop() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    stopping_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lk(mutex_);
  stopping_ = false;  // a module loaded again starts a new thread
}

void samplerThread::loop() {
  std::unique_lock<std::mutex> lk(mutex_);
  for (;;) {
    wake_.wait(lk, [&] { return work_ || stopping_; });
    if (!work_) return;
    std::function<void()> work = std::move(work_);
    work_ = nullptr;
    lk.unlock();
    work();
    lk.lock();
  }
}
