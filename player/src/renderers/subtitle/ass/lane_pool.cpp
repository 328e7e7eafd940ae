/*
 * Hands one job at a time to waiting threads. run publishes the job, the helper count and a new
 * generation under mu_, and a woken thread joins by raising busy_ under the same lock. Closing the
 * call clears job_ and waits for busy_ to reach 0, so calls to run must not overlap.
 */
#include "renderers/subtitle/ass/lane_pool.h"

#include <algorithm>
#include <system_error>

namespace player::renderers::subtitle::ass {

LanePool::LanePool(size_t threads) {
  threads_.reserve(threads);
  // Made before the first thread starts, so wake_ never grows while loop reads it.
  for (size_t k = 0; k < threads; ++k) wake_.push_back(std::make_unique<std::condition_variable>());
  for (size_t k = 0; k < threads; ++k) {
    try {
      threads_.emplace_back([this, k] { loop(k); });
    } catch (const std::system_error&) {
      break;  // the caller takes the work the thread would have done
    }
  }
}

LanePool::~LanePool() {
  {
    // Set under the lock, or a thread between its test and its wait would miss the notification.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  for (auto& w : wake_) w->notify_all();
  for (auto& t : threads_) t.join();
}

void LanePool::loop(size_t k) {
  uint64_t seen = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_[k]->wait(lock, [&] { return stop_ || (generation_ != seen && k < wanted_); });
    if (stop_) return;
    seen = generation_;
    if (!job_) continue;  // woke after the call closed
    const auto* job = job_;
    ++busy_;
    lock.unlock();
    (*job)(k + 1);
    lock.lock();
    if (--busy_ == 0) done_.notify_all();
  }
}

void LanePool::run(const std::function<void(size_t)>& job, size_t helpers) {
  helpers = std::min(helpers, threads_.size());
  if (helpers == 0) return job(0);
  {
    std::lock_guard lock(mu_);
    job_ = &job;
    wanted_ = helpers;
    ++generation_;
  }
  for (size_t k = 0; k < helpers; ++k) wake_[k]->notify_one();
  // Closed in every case, so no thread can start `job` once it is gone.
  struct Close {
    LanePool& p;
    ~Close() {
      std::unique_lock lock(p.mu_);
      p.job_ = nullptr;
      p.done_.wait(lock, [&] { return p.busy_ == 0; });
    }
  } close{*this};
  job(0);
}

}  // namespace player::renderers::subtitle::ass
