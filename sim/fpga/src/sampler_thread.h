// The FPGA model's own worker thread: the capture's sampling of a host frame
// runs here, off the big lock, one piece of work at a time.
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class samplerThread {
 public:
  samplerThread() = default;
  samplerThread(const samplerThread&) = delete;
  samplerThread& operator=(const samplerThread&) = delete;
  ~samplerThread() { stop(); }

  // Runs `work` on the thread (started on first use). The caller posts again
  // only once the previous work has finished; false while stop() runs.
  bool post(std::function<void()> work);
  // Waits for the work in hand, then ends the thread (a later post starts a
  // new one). The work may take the big lock, so the caller must not hold it.
  void stop();

 private:
  void loop();
  std::mutex mutex_;  // protects work_, stopping_
  std::condition_variable wake_;
  std::function<void()> work_;
  bool stopping_ = false;
  std::thread thread_;
};
