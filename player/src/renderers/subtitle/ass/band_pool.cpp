/*
 * Splits a list of jobs between the calling thread and a few detached workers. run_bands wraps the
 * jobs in a Batch, offers each index but 0 to the process-wide Pool, then walks all indices
 * itself; an atomic flag in each Band decides which thread runs it. The caller then sleeps until
 * each band is done, so the job pointers into its span stay valid while they are in use.
 */
#include "renderers/subtitle/ass/band_pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace player::renderers::subtitle::ass {
namespace {

// One offered job; whoever flips `claimed` first runs it.
struct Band {
  const std::function<void()>* job = nullptr;
  std::atomic<bool> claimed{false};
  std::atomic<bool> done{false};
};

// Shared between the caller and the queued items: a worker may pop an index after run_bands has
// returned, and then finds the band claimed and leaves the job pointer alone.
struct Batch {
  std::vector<Band> bands;
  std::mutex mu;
  std::condition_variable cv;

  explicit Batch(size_t n) : bands(n) {}
  bool run(size_t i) {
    Band& b = bands[i];
    if (b.claimed.exchange(true)) return false;
    (*b.job)();
    {
      // Setting the flag under the lock keeps the waiter from testing it too early and then
      // sleeping through the notify.
      std::lock_guard lock(mu);
      b.done.store(true);
    }
    cv.notify_all();
    return true;
  }
};

// Lock order: the pool lock is a leaf; a batch lock is never held while taking it.
class Pool {
 public:
  static Pool& shared() {
    static Pool* pool = new Pool;  // lives for the process; workers are detached
    return *pool;
  }

  void offer(const std::shared_ptr<Batch>& batch, size_t i) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back({batch, i});
      start_worker_locked();
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    std::shared_ptr<Batch> batch;
    size_t index;
  };

  void start_worker_locked() {
    // The queue already holds the new item: with 2 queued and 1 idle another worker starts, with 2
    // idle none does.
    if (workers_ >= kMaxWorkers || idle_ >= queue_.size()) return;
    try {
      std::thread([this] { work(); }).detach();
      ++workers_;
    } catch (const std::system_error&) {
      // The caller runs what no worker claims.
    }
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      item.batch->run(item.index);
      // Dropping what may be the last reference here frees the batch outside the pool lock.
      item.batch.reset();
      lock.lock();
    }
  }

  static constexpr size_t kMaxWorkers = 3;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  size_t workers_ = 0;
  size_t idle_ = 0;
};

}  // namespace

void run_bands(std::span<const std::function<void()>> jobs) {
  if (jobs.empty()) return;
  if (jobs.size() == 1) {
    jobs[0]();
    return;
  }
  auto batch = std::make_shared<Batch>(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) batch->bands[i].job = &jobs[i];
  for (size_t i = 1; i < jobs.size(); ++i) Pool::shared().offer(batch, i);
  for (size_t i = 0; i < jobs.size(); ++i) batch->run(i);
  std::unique_lock lock(batch->mu);
  batch->cv.wait(lock, [&] {
    for (const Band& b : batch->bands)
      if (!b.done.load()) return false;
    return true;
  });
}

}  // namespace player::renderers::subtitle::ass
