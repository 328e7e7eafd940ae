// Running blocking work off the runtime's threads.
//
// run_blocking(pool, f) calls f() on a thread of `pool` and resumes the
// caller on its own executor with the result (or f's exception). f cannot be
// interrupted: cancelling the caller stops the wait at once and f's result is
// discarded when it finishes.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "rt/task.h"
#include "rt/wait_queue.h"
#include "utils/result.h"

namespace player::rt {

namespace detail {

// Marks the current thread as one of the runtime's (workers and blocking
// pool) while alive; Runtime::shutdown never joins from such a thread.
class RuntimeThreadScope {
 public:
  RuntimeThreadScope();
  ~RuntimeThreadScope();
  RuntimeThreadScope(const RuntimeThreadScope&) = delete;
  RuntimeThreadScope& operator=(const RuntimeThreadScope&) = delete;
};
bool on_runtime_thread();

template <class R>
struct BlockingCall {
  using Out = std::conditional_t<std::is_void_v<R>, Unit, R>;
  std::mutex m;
  bool done = false;                 // m
  std::optional<Out> value;          // m
  std::exception_ptr error;          // m
  WaitList<bool> waiter;             // m

  void finish(std::optional<Out> v, std::exception_ptr e) {
    WaiterPtr<bool> w;
    {
      std::lock_guard lock(m);
      value = std::move(v);
      error = e;
      done = true;
      if (waiter.empty()) return;
      w = waiter.pop();
      w->grant.emplace(true);
    }
    w->wake(false);
  }
};

}  // namespace detail

template <class F>
auto run_blocking(boost::asio::thread_pool::executor_type pool, F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Call = detail::BlockingCall<R>;
  auto call = std::make_shared<Call>();
  boost::asio::post(pool, [call, f = std::move(f)]() mutable {
    detail::RuntimeThreadScope scope;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        call->finish(Unit{}, nullptr);
      } else {
        call->finish(f(), nullptr);
      }
    } catch (...) {
      call->finish(std::nullopt, std::current_exception());
    }
  });
  auto reg = [call](const detail::WaiterPtr<bool>& w) {
    std::lock_guard lock(call->m);
    if (call->done) {
      w->grant.emplace(true);
      return true;
    }
    call->waiter.push(w);
    return false;
  };
  auto unlink = [weak = std::weak_ptr<Call>(call)](detail::Waiter<bool>& w) {
    auto c = weak.lock();
    if (!c) return false;
    std::lock_guard lock(c->m);
    return c->waiter.remove(w);
  };
  co_await detail::park<bool>(1, reg, unlink);
  std::lock_guard lock(call->m);
  if (call->error) std::rethrow_exception(call->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*call->value);
}

}  // namespace player::rt
