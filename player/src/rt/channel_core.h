// What both channels share (include "rt/channel.h"): the queue with its
// sender count and closed flag under one mutex, the sender handle that keeps
// that count, and the single receiver's wait for the next value.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "rt/task.h"
#include "rt/wait_queue.h"

namespace player::rt::detail {

template <class T>
struct ChannelCore {
  std::mutex m;
  std::deque<T> items;       // m
  std::size_t senders = 1;   // m
  bool closed = false;       // m
  WaitList<bool> receivers;  // m

  // Call with m held; wake the result after unlocking.
  std::vector<WaiterPtr<bool>> wake_receivers_locked() {
    auto all = receivers.take_all();
    for (auto& w : all) w->grant.emplace(true);
    return all;
  }
  // Nothing queued and nothing more can come.
  bool drained_locked() const { return items.empty() && (senders == 0 || closed); }

  std::optional<T> pop() {
    std::lock_guard lock(m);
    if (items.empty()) return std::nullopt;
    std::optional<T> v(std::move(items.front()));
    items.pop_front();
    return v;
  }
  // The receiver is gone: what is still queued is destroyed outside the lock.
  void drop_items() {
    std::deque<T> dropped;
    std::lock_guard lock(m);
    dropped.swap(items);
  }
  void add_sender() {
    std::lock_guard lock(m);
    ++senders;
  }
  // The last sender gone wakes the receiver, which then sees the end.
  void drop_sender() {
    std::vector<WaiterPtr<bool>> woken;
    {
      std::lock_guard lock(m);
      if (--senders == 0) woken = wake_receivers_locked();
    }
    wake_all(woken);
  }
};

// A counted reference to a channel's state: copies count as senders.
template <class State>
class SenderHandle {
 public:
  explicit SenderHandle(std::shared_ptr<State> s) : s_(std::move(s)) {}
  SenderHandle(const SenderHandle& o) : s_(o.s_) {
    if (s_) s_->add_sender();
  }
  SenderHandle(SenderHandle&&) noexcept = default;
  SenderHandle& operator=(SenderHandle o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~SenderHandle() {
    if (s_) s_->drop_sender();
  }
  State& operator*() const { return *s_; }
  State* operator->() const { return s_.get(); }
  const std::shared_ptr<State>& shared() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

// The receiver's wait: `take(state)` pops a queued value (nullopt when none
// is), and the wait ends with nullopt once the channel is drained.
template <class T, class State, class Take>
Task<std::optional<T>> receive(std::shared_ptr<State> s, Take take) {
  for (;;) {
    if (auto v = take(*s)) co_return std::move(*v);
    {
      std::lock_guard lock(s->m);
      if (s->drained_locked()) co_return std::nullopt;
    }
    auto reg = [s](const WaiterPtr<bool>& w) {
      std::lock_guard lock(s->m);
      if (!s->items.empty() || s->senders == 0 || s->closed) {
        w->grant.emplace(true);
        return true;
      }
      s->receivers.push(w);
      return false;
    };
    auto unlink = [raw = s.get()](Waiter<bool>& w) {
      std::lock_guard lock(raw->m);
      return raw->receivers.remove(w);
    };
    co_await park<bool>(1, reg, unlink);
  }
}

}  // namespace player::rt::detail
