// Unbounded multi-producer, single-consumer channel (include "rt/channel.h").
//
// Thread-safe. send() never waits; it fails (returns false) once the
// receiver is closed or gone. recv() yields values in send order and nullopt
// once the queue is empty and every sender is gone (or the receiver was
// closed). One task receives at a time; senders are copied freely.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "rt/channel_core.h"

namespace player::rt {

namespace detail {

template <class T>
struct UnboundedState : ChannelCore<T> {};

}  // namespace detail

template <class T>
class UnboundedSender {
 public:
  explicit UnboundedSender(std::shared_ptr<detail::UnboundedState<T>> s) : s_(std::move(s)) {}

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
  detail::SenderHandle<detail::UnboundedState<T>> s_;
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
    if (s_) s_->drop_items();
  }

  Task<std::optional<T>> recv() {
    return detail::receive<T>(s_, [](detail::UnboundedState<T>& s) { return s.pop(); });
  }

  // nullopt when nothing is queued right now.
  std::optional<T> try_recv() { return s_ ? s_->pop() : std::nullopt; }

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
  std::shared_ptr<detail::UnboundedState<T>> s_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::UnboundedState<T>>();
  return {UnboundedSender<T>(s), UnboundedReceiver<T>(s)};
}

}  // namespace player::rt
