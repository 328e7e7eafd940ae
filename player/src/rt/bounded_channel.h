// Bounded multi-producer, single-consumer channel (include "rt/channel.h").
//
// Thread-safe. At most `capacity` values are queued; send() waits for room,
// and waiting senders get room in arrival order (try_send never jumps them).
// A sender cancelled after room was reserved for it hands the room on.
// close() (or dropping the receiver) makes every send fail, waiting ones
// included; values already queued can still be received. recv() yields
// nullopt once the queue is empty and every sender is gone or it was closed.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "rt/channel_core.h"

namespace player::rt {

namespace detail {

template <class T>
struct BoundedState : ChannelCore<T> {
  // Room for one value reserved for a waiting sender; returned if dropped.
  // Empty = the channel closed while it waited.
  class Room {
   public:
    explicit Room(BoundedState* s) : s_(s) {}
    Room(Room&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Room& operator=(Room&&) = delete;
    ~Room() {
      if (s_) s_->return_room();
    }
    bool valid() const { return s_ != nullptr; }
    void used() { s_ = nullptr; }

   private:
    BoundedState* s_;
  };

  explicit BoundedState(std::size_t cap) : free(cap), capacity(cap) {}

  std::size_t free;             // m: unreserved room
  const std::size_t capacity;
  WaitList<Room> senders_q;     // m

  // One unit of room came back: give it to the oldest waiting sender.
  void return_room() {
    WaiterPtr<Room> next;
    {
      std::lock_guard lock(this->m);
      if (this->closed || senders_q.empty()) {
        ++free;
        return;
      }
      next = senders_q.pop();
      next->grant.emplace(this);
    }
    next->wake(false);
  }

  // A received value frees its room.
  std::optional<T> take() {
    std::optional<T> v = this->pop();
    if (v) return_room();
    return v;
  }

  void close() {
    std::vector<WaiterPtr<bool>> rx;
    std::vector<WaiterPtr<Room>> tx;
    {
      std::lock_guard lock(this->m);
      this->closed = true;
      rx = this->wake_receivers_locked();
      tx = senders_q.take_all();
      for (auto& w : tx) w->grant.emplace(nullptr);
    }
    wake_all(rx);
    wake_all(tx);
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  using State = detail::BoundedState<T>;
  explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}

  // Waits for room; false when the channel is closed (the value is dropped).
  Task<bool> send(T v) {
    auto s = s_.shared();
    auto reg = [s](const detail::WaiterPtr<typename State::Room>& w) {
      std::lock_guard lock(s->m);
      if (s->closed) {
        w->grant.emplace(nullptr);
        return true;
      }
      if (s->senders_q.empty() && s->free > 0) {
        --s->free;
        w->grant.emplace(s.get());
        return true;
      }
      s->senders_q.push(w);
      return false;
    };
    auto unlink = [raw = s.get()](detail::Waiter<typename State::Room>& w) {
      std::lock_guard lock(raw->m);
      return raw->senders_q.remove(w);
    };
    typename State::Room room = co_await detail::park<typename State::Room>(1, reg, unlink);
    if (!room.valid()) co_return false;
    co_return put(*s, std::move(v), room);
  }

  // false when full or closed.
  bool try_send(T v) {
    {
      std::lock_guard lock(s_->m);
      if (s_->closed || !s_->senders_q.empty() || s_->free == 0) return false;
      --s_->free;
    }
    typename State::Room room(&*s_);
    return put(*s_, std::move(v), room);
  }

  bool is_closed() const {
    std::lock_guard lock(s_->m);
    return s_->closed;
  }
  std::size_t capacity() const { return s_->capacity; }
  // Values queued: capacity minus the room not yet taken.
  std::size_t queued() const {
    std::lock_guard lock(s_->m);
    return s_->items.size();
  }
  std::size_t free_slots() const {
    std::lock_guard lock(s_->m);
    return s_->free;
  }

 private:
  static bool put(State& s, T v, typename State::Room& room) {
    std::vector<detail::WaiterPtr<bool>> woken;
    {
      std::lock_guard lock(s.m);
      if (s.closed) return false;  // room goes back when dropped
      s.items.push_back(std::move(v));
      room.used();
      woken = s.wake_receivers_locked();
    }
    detail::wake_all(woken);
    return true;
  }

  detail::SenderHandle<State> s_;
};

template <class T>
class Receiver {
 public:
  using State = detail::BoundedState<T>;
  explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() {
    close();
    if (s_) s_->drop_items();
  }

  Task<std::optional<T>> recv() {
    return detail::receive<T>(s_, [](State& s) { return s.take(); });
  }

  std::optional<T> try_recv() { return s_ ? s_->take() : std::nullopt; }

  void close() {
    if (s_) s_->close();
  }

 private:
  std::shared_ptr<State> s_;
};

// capacity must be at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  auto s = std::make_shared<detail::BoundedState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace player::rt
