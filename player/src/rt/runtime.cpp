#include "rt/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

namespace player::rt {

namespace detail {

namespace {
thread_local int runtime_thread_depth = 0;
}

RuntimeThreadScope::RuntimeThreadScope() { ++runtime_thread_depth; }
RuntimeThreadScope::~RuntimeThreadScope() { --runtime_thread_depth; }
bool on_runtime_thread() { return runtime_thread_depth > 0; }

}  // namespace detail

namespace {

unsigned pick_workers(unsigned requested) {
  if (requested > 0) return requested;
  // The cores this process may run on: confined to a few (taskset, a
  // container's cpuset), a worker per core of the machine would only take
  // turns on them, each hand-off between tasks a thread wake-up more.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : ctx_(static_cast<int>(pick_workers(worker_threads))),
      pool_(std::max(1u, blocking_threads)),
      work_(boost::asio::make_work_guard(ctx_)) {
  unsigned n = pick_workers(worker_threads);
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      // Named, so that a per-thread profile tells the workers from the
      // process's main thread.
      pthread_setname_np(pthread_self(), "qm-runtime");
      detail::RuntimeThreadScope scope;
      ctx_.run();
    });
  }
}

Runtime::~Runtime() {
  shutdown();
  std::lock_guard lock(join_m_);
  if (joined_) return;
  // Destroyed from one of its own threads: join the others, let this one go.
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else if (t.joinable()) t.join();
  }
  pool_.join();
  joined_ = true;
}

boost::asio::any_io_executor Runtime::executor() { return ctx_.get_executor(); }

void Runtime::shutdown() {
  if (!stopped_.exchange(true, std::memory_order_acq_rel)) {
    work_.reset();
    ctx_.stop();
    pool_.stop();
  }
  if (!detail::on_runtime_thread()) join_threads();
}

void Runtime::join_threads() {
  std::lock_guard lock(join_m_);
  if (joined_) return;
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  pool_.join();
  joined_ = true;
}

}  // namespace player::rt
