// Unbounded multi-producer, single-consumer channel (include "rt/channel.h").
//
// Thread-safe. send() never waits; it fails (returns false) once the
// receiver is closed or gone. recv() yields values in send order and nullopt
// once the queue is empty and every sender is gone (or the receiver was
// closed). One task receives at a time; senders are copied freely.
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

namespace player::rt {

namespace detail {

template <class T>
struct UnboundedState {
  std::mutex m;
  std::deque<T> items;         // m
  std::size_t senders = 1;     // m
  bool closed = false;         // m: receiver closed or dropped
  WaitList<bool> receivers;    // m

  // Call with m held; wake the result after unlocking.
  std::vector<WaiterPtr<bool>> wake_receivers_locked() {
    auto all = receivers.take_all();
    for (auto& w : all) w->grant.emplace(true);
    return all;
  }
};

}  // namespace detail

template <class T>
class UnboundedSender {
 public:
  explicit UnboundedSender(std::shared_ptr<detail::UnboundedState<T>> s) : s_(std::move(s)) {}
  UnboundedSender(const UnboundedSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->m);
      ++s_->senders;
    }
  }
  UnboundedSender(UnboundedSender&& o) noexcept = default;
  UnboundedSender& operator=(UnboundedSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~UnboundedSender() { drop(); }

  // false when the receiver is closed or gone (the value is dropped).
  bool send(T v) {
    std::vector<detail::WaiterPtr<bool>> woken;
    {
      std::lock_guard lock(s_->m);
      if (s_->closed) return false;
      s_->items.push_back(std::move(v));
      woken = s_->wake_receivers_locked();
    }
    detail::wake_all(woken);
    return true;
  }
  bool is_closed() const {
    std::lock_guard lock(s_->m);
    return s_->closed;
  }

 private:
  void drop() {
    if (!s_) return;
    std::vector<detail::WaiterPtr<bool>> woken;
    {
      std::lock_guard lock(s_->m);
      if (--s_->senders == 0) woken = s_->wake_receivers_locked();
    }
    detail::wake_all(woken);
    s_.reset();
  }

  std::shared_ptr<detail::UnboundedState<T>> s_;
};

template <class T>
class UnboundedReceiver {
 public:
  explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedState<T>> s) : s_(std::move(s)) {}
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~UnboundedReceiver() {
    close();
    if (!s_) return;
    std::deque<T> dropped;
    std::lock_guard lock(s_->m);
    dropped.swap(s_->items);
  }

  Task<std::optional<T>> recv() {
    auto s = s_;
    for (;;) {
      if (auto v = try_take(*s)) co_return std::move(*v);
      {
        std::lock_guard lock(s->m);
        if (s->items.empty() && (s->senders == 0 || s->closed)) co_return std::nullopt;
      }
      auto reg = [s](const detail::WaiterPtr<bool>& w) {
        std::lock_guard lock(s->m);
        if (!s->items.empty() || s->senders == 0 || s->closed) {
          w->grant.emplace(true);
          return true;
        }
        s->receivers.push(w);
        return false;
      };
      auto unlink = [raw = s.get()](detail::Waiter<bool>& w) {
        std::lock_guard lock(raw->m);
        return raw->receivers.remove(w);
      };
      co_await detail::park<bool>(1, reg, unlink);
    }
  }

  // nullopt when nothing is queued right now.
  std::optional<T> try_recv() { return s_ ? try_take(*s_) : std::nullopt; }

  // Senders fail from now on; values already queued can still be received.
  void close() {
    if (!s_) return;
    std::vector<detail::WaiterPtr<bool>> woken;
    {
      std::lock_guard lock(s_->m);
      s_->closed = true;
      woken = s_->wake_receivers_locked();
    }
    detail::wake_all(woken);
  }

 private:
  static std::optional<T> try_take(detail::UnboundedState<T>& s) {
    std::lock_guard lock(s.m);
    if (s.items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.items.front()));
    s.items.pop_front();
    return v;
  }

  std::shared_ptr<detail::UnboundedState<T>> s_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::UnboundedState<T>>();
  return {UnboundedSender<T>(s), UnboundedReceiver<T>(s)};
}

}  // namespace player::rt
