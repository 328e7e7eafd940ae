// The process's asynchronous runtime.
//
// Threading model:
// - One io_context is run by `worker_threads` threads. A spawn (rt::spawn,
//   Runtime::spawn) queues the task, never running it on the caller's stack;
//   each task has a strand of its own, so its code is on one thread at a time
//   while different tasks run in parallel. Tasks never block: they co_await.
// - A separate boost::asio::thread_pool of `blocking_threads` threads runs
//   blocking disk and CPU work handed over by spawn_blocking; the caller is
//   resumed on its own executor afterwards.
// - The primitives of this module (AsyncMutex, AsyncSemaphore, Notify,
//   OnceCell, channels, broadcast, Watch) are thread-safe. Their waiters are
//   queued under a short std::mutex and resumed by posting to their executor,
//   never inline under that lock. Every wait honours Asio per-operation
//   cancellation (timeout(), `||`, JoinHandle::abort) and releases or hands
//   on whatever it was granted.
// - UI-bound work leaves through post_to_ui (rt/ui_post.h); nothing here
//   knows the UI toolkit.
// - shutdown() stops the io_context and the pool. It is idempotent and, when
//   called from a runtime or pool thread, returns without joining; the
//   destructor (or a later shutdown() from outside) joins. Tasks still
//   suspended are destroyed with the io_context; their joiners see Cancelled.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include "rt/blocking.h"
#include "rt/join_handle.h"
#include "rt/task.h"

namespace player::rt {

class Runtime {
 public:
  // worker_threads 0 = one per core the calling thread may run on.
  explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 4);
  ~Runtime();  // shuts down and joins
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor();
  boost::asio::io_context& context() { return ctx_; }
  boost::asio::thread_pool::executor_type blocking_executor() { return pool_.get_executor(); }
  unsigned worker_threads() const { return static_cast<unsigned>(threads_.size()); }

  void shutdown();
  bool is_shut_down() const { return stopped_.load(std::memory_order_acquire); }

  template <class T>
  JoinHandle<T> spawn(Task<T> task, std::string_view target = "player::rt") {
    return rt::spawn(executor(), std::move(task), target);
  }

  // Runs f on the blocking pool; the awaiting task resumes on its executor.
  template <class F>
  auto spawn_blocking(F f) -> Task<std::invoke_result_t<F>> {
    return run_blocking(blocking_executor(), std::move(f));
  }

  // Runs a task to completion from a thread that is not the runtime's (main(),
  // tests). Rethrows the task's exception; throws operation_aborted when the
  // runtime shuts down first, std::logic_error on a runtime thread.
  template <class T>
  T block_on(Task<T> task) {
    if (detail::on_runtime_thread()) throw std::logic_error("block_on called on a runtime thread");
    if (is_shut_down()) throw boost::system::system_error(boost::asio::error::operation_aborted);
    auto handle = rt::spawn(executor(), std::move(task), "");
    auto& st = handle.state();
    st->wait_blocking([this] { return is_shut_down(); });
    if (!st->finished()) throw boost::system::system_error(boost::asio::error::operation_aborted);
    auto r = st->take();
    if (!r.ok()) {
      if (r.error().exception) std::rethrow_exception(r.error().exception);
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    if constexpr (!std::is_void_v<T>) return std::move(r).value();
  }

 private:
  void join_threads();

  boost::asio::io_context ctx_;
  boost::asio::thread_pool pool_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex join_m_;
  std::atomic<bool> stopped_{false};
  bool joined_ = false;  // join_m_
};

}  // namespace player::rt
