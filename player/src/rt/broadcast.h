// Broadcast channel: every receiver gets every value sent after it subscribed.
//
// Thread-safe. send() never waits: it keeps the newest `capacity` values and
// returns how many receivers there were (0: nobody subscribed, the value is
// dropped). A receiver more than `capacity` values behind gets Lagged{n}
// with the number it missed, then continues at the oldest value still kept.
// Once every sender is gone, receivers drain what is kept and then get Closed.
// Each receiver is used by one task at a time; senders are copied freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "rt/task.h"
#include "rt/wait_queue.h"

namespace player::rt {

struct Lagged {
  std::uint64_t skipped;
  friend bool operator==(Lagged, Lagged) = default;
};
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

// A value, Lagged or Closed.
template <class T>
using BroadcastRecv = std::variant<T, Lagged, Closed>;

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;
  std::mutex m;
  std::deque<T> ring;              // m: values first_seq .. next_seq-1
  std::uint64_t first_seq = 0;     // m
  std::uint64_t next_seq = 0;      // m
  std::size_t senders = 1;         // m
  std::size_t receivers = 0;       // m
  WaitList<bool> waiting;          // m

  std::vector<WaiterPtr<bool>> wake_locked() {
    auto all = waiting.take_all();
    for (auto& w : all) w->grant.emplace(true);
    return all;
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  using State = detail::BroadcastState<T>;
  BroadcastReceiver(std::shared_ptr<State> s, std::uint64_t next) : s_(std::move(s)), next_(next) {}
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
      next_ = o.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { drop(); }

  Task<BroadcastRecv<T>> recv() {
    auto s = s_;
    for (;;) {
      if (auto r = try_recv()) co_return std::move(*r);
      std::uint64_t want = next_;
      auto reg = [s, want](const detail::WaiterPtr<bool>& w) {
        std::lock_guard lock(s->m);
        if (s->next_seq > want || s->senders == 0) {
          w->grant.emplace(true);
          return true;
        }
        s->waiting.push(w);
        return false;
      };
      auto unlink = [raw = s.get()](detail::Waiter<bool>& w) {
        std::lock_guard lock(raw->m);
        return raw->waiting.remove(w);
      };
      co_await detail::park<bool>(1, reg, unlink);
    }
  }

  // nullopt when nothing new is there yet (and senders remain).
  std::optional<BroadcastRecv<T>> try_recv() {
    std::lock_guard lock(s_->m);
    if (next_ < s_->first_seq) {
      std::uint64_t missed = s_->first_seq - next_;
      next_ = s_->first_seq;
      return BroadcastRecv<T>(std::in_place_type<Lagged>, Lagged{missed});
    }
    if (next_ < s_->next_seq) {
      const T& v = s_->ring[static_cast<std::size_t>(next_ - s_->first_seq)];
      ++next_;
      return BroadcastRecv<T>(std::in_place_index<0>, v);
    }
    if (s_->senders == 0) return BroadcastRecv<T>(std::in_place_type<Closed>);
    return std::nullopt;
  }

 private:
  void drop() {
    if (!s_) return;
    auto s = std::move(s_);  // may be the last owner: unlock before it goes
    std::lock_guard lock(s->m);
    --s->receivers;
  }

  std::shared_ptr<State> s_;
  std::uint64_t next_;  // sequence number of the next value to read
};

template <class T>
class BroadcastSender {
 public:
  using State = detail::BroadcastState<T>;
  explicit BroadcastSender(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
    s_ = std::make_shared<State>(capacity);
  }
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    std::lock_guard lock(s_->m);
    ++s_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BroadcastSender() {
    if (!s_) return;
    std::vector<detail::WaiterPtr<bool>> woken;
    {
      std::lock_guard lock(s_->m);
      if (--s_->senders == 0) woken = s_->wake_locked();
    }
    detail::wake_all(woken);
  }

  // The number of receivers the value reached; 0 drops it.
  std::size_t send(T v) {
    std::vector<detail::WaiterPtr<bool>> woken;
    std::optional<T> evicted;
    std::size_t n;
    {
      std::lock_guard lock(s_->m);
      n = s_->receivers;
      if (n == 0) return 0;
      if (s_->ring.size() == s_->capacity) {
        evicted.emplace(std::move(s_->ring.front()));
        s_->ring.pop_front();
        ++s_->first_seq;
      }
      s_->ring.push_back(std::move(v));
      ++s_->next_seq;
      woken = s_->wake_locked();
    }
    detail::wake_all(woken);
    return n;
  }

  BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(s_->m);
    ++s_->receivers;
    return BroadcastReceiver<T>(s_, s_->next_seq);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(s_->m);
    return s_->receivers;
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace player::rt
