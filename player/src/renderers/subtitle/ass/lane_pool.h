// Persistent threads for the render lanes of one renderer. Starting threads
// for every frame costs more than a frame of signs takes on a busy machine,
// so the lane threads live as long as the lane caches they use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace player::renderers::subtitle::ass {

class LanePool {
 public:
  // Starts up to `threads` threads; fewer when the system refuses more.
  explicit LanePool(size_t threads);
  ~LanePool();
  LanePool(const LanePool&) = delete;
  LanePool& operator=(const LanePool&) = delete;

  size_t threads() const { return threads_.size(); }

  // Runs job(0) on the calling thread and job(k + 1) on every pool thread
  // k < helpers that wakes while the caller is still in job(0); returns when
  // every job that started has finished. Threads past `helpers` are not
  // woken. A thread that wakes later sits this call out, so `job` must share
  // out its work dynamically (the caller may do it all).
  void run(const std::function<void(size_t)>& job, size_t helpers);
  void run(const std::function<void(size_t)>& job) { run(job, threads_.size()); }

 private:
  void loop(size_t k);

  std::mutex mu_;
  std::condition_variable done_;
  std::vector<std::unique_ptr<std::condition_variable>> wake_;  // one per thread
  const std::function<void(size_t)>* job_ = nullptr;  // set while a call is open
  uint64_t generation_ = 0;
  size_t wanted_ = 0;  // threads [0, wanted_) take part in the open call
  size_t busy_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace player::renderers::subtitle::ass
