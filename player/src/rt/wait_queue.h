// The parking machinery shared by every primitive of the runtime.
//
// A primitive keeps its parked coroutines in a WaitList under its own
// std::mutex. Granting a waiter means, under that lock, storing the grant in
// the node and unlinking it; the node is woken only after the lock is released,
// and waking posts the coroutine's handler to its associated executor, so no
// coroutine ever resumes inline on the granting thread.
//
// Grants are RAII values (a permit, a lock guard, a fill right). A grant that
// never reaches its coroutine - the waiter was cancelled after being granted,
// or its handler was destroyed unrun at shutdown - is destroyed with the node,
// and its destructor hands it on. That is why primitives must not destroy a
// granted node while holding their own lock.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "rt/task.h"

namespace player::rt::detail {

template <class Grant>
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Exactly once, with no lock held. aborted = the coroutine throws
  // operation_aborted instead of taking the grant.
  virtual void wake(bool aborted) = 0;

  // All three are guarded by the owning primitive's lock.
  std::optional<Grant> grant;
  std::size_t want = 1;
  bool queued = false;
  typename std::list<std::shared_ptr<Waiter>>::iterator pos;
};

template <class Grant>
using WaiterPtr = std::shared_ptr<Waiter<Grant>>;

// FIFO of parked waiters. Not synchronised: the owner's lock guards it.
template <class Grant>
class WaitList {
 public:
  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }
  Waiter<Grant>& front() { return *list_.front(); }

  void push(WaiterPtr<Grant> n) {
    n->queued = true;
    list_.push_back(n);
    n->pos = std::prev(list_.end());
  }
  WaiterPtr<Grant> pop() {
    WaiterPtr<Grant> n = std::move(list_.front());
    list_.pop_front();
    n->queued = false;
    return n;
  }
  // False when the node was already granted or removed.
  bool remove(Waiter<Grant>& n) {
    if (!n.queued) return false;
    n.queued = false;
    list_.erase(n.pos);
    return true;
  }
  std::vector<WaiterPtr<Grant>> take_all() {
    std::vector<WaiterPtr<Grant>> out;
    out.reserve(list_.size());
    while (!list_.empty()) out.push_back(pop());
    return out;
  }

 private:
  std::list<WaiterPtr<Grant>> list_;
};

// Wakes every node of `ready`; call after releasing the owner's lock.
template <class Grant>
void wake_all(std::vector<WaiterPtr<Grant>>& ready, bool aborted = false) {
  for (auto& n : ready) n->wake(aborted);
  ready.clear();
}

template <class Grant, class Handler>
class WaiterImpl final : public Waiter<Grant> {
 public:
  explicit WaiterImpl(Handler h)
      : work_(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(h)) {}

  void wake(bool aborted) override {
    auto ex = std::move(work_);
    boost::asio::post(ex, [h = std::move(*handler_), aborted]() mutable {
      std::move(h)(aborted ? boost::system::error_code(boost::asio::error::operation_aborted)
                           : boost::system::error_code());
    });
    handler_.reset();
  }

 private:
  using WorkExecutor = decltype(boost::asio::prefer(
      boost::asio::get_associated_executor(std::declval<Handler&>()),
      boost::asio::execution::outstanding_work.tracked));
  WorkExecutor work_;
  std::optional<Handler> handler_;
};

// Parks the calling coroutine until granted.
// `reg(node)` runs once and must lock the owner; it either stores a grant in
// node->grant and returns true (ready now) or queues the node and returns false.
// `unlink(node)` runs from a cancellation and must lock the owner; it returns
// WaitList::remove(node) (plus any re-granting that removal allows).
// A waiter cancelled while queued throws operation_aborted; one cancelled after
// its grant drops the grant (handing it on) and throws as well.
template <class Grant, class Register, class Unlink>
Task<Grant> park(std::size_t want, Register reg, Unlink unlink) {
  WaiterPtr<Grant> node;
  auto init = [&node, &reg, &unlink, want](auto handler) {
    using H = decltype(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto impl = std::make_shared<WaiterImpl<Grant, H>>(std::move(handler));
    impl->want = want;
    node = impl;
    if (slot.is_connected()) {
      std::weak_ptr<Waiter<Grant>> weak = node;
      slot.assign([weak, unlink](boost::asio::cancellation_type) {
        if (auto n = weak.lock()) {
          if (unlink(*n)) n->wake(true);
        }
      });
    }
    if (reg(node)) node->wake(false);
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                       void(boost::system::error_code)>(init, boost::asio::use_awaitable);
  std::optional<Grant> grant = std::move(node->grant);
  node.reset();
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  if (cs.cancelled() != boost::asio::cancellation_type::none) {
    grant.reset();
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return std::move(*grant);
}

}  // namespace player::rt::detail
