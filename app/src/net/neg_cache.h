// NegCache<T>: remembers a value per key until its own expiry, so a request
// repeated within that time is answered from memory. NegCache<void> keeps
// only the fact that the key was put.
//
// Thread-safe: one short lock over the map, never held across a wait; values
// are copied before it is released (copy T cheaply, e.g. share bodies).
// Expired entries go lazily: on a get of their key, or in the sweep a put
// makes once the map holds more than kSweepAbove entries.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

namespace net_guard {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

namespace detail {
struct Empty {};
}  // namespace detail

template <class T>
class NegCache {
  using Stored = std::conditional_t<std::is_void_v<T>, detail::Empty, T>;

 public:
  static constexpr std::size_t kSweepAbove = 256;
  using Clock = std::chrono::steady_clock;

  explicit NegCache(SteadyNow now = [] { return Clock::now(); }) : now_(std::move(now)) {}

  // The unexpired value of key (void: whether it is remembered). An expired
  // entry is removed.
  auto get(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(std::string(key));
    bool live = it != map_.end() && now_() < it->second.expiry;
    if (it != map_.end() && !live) map_.erase(it);
    if constexpr (std::is_void_v<T>) {
      return live;
    } else {
      return live ? std::optional<T>(it->second.value) : std::optional<T>();
    }
  }

  // Replaces any entry of key whole (value and expiry).
  template <class U = Stored>
  void put(std::string_view key, Clock::duration ttl, U value = {}) {
    std::lock_guard lock(mu_);
    auto now = now_();
    if (map_.size() > kSweepAbove) std::erase_if(map_, [now](const auto& kv) { return now >= kv.second.expiry; });
    map_.insert_or_assign(std::string(key), Entry{now + ttl, Stored(std::move(value))});
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  struct Entry {
    Clock::time_point expiry;
    Stored value;
  };
  SteadyNow now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> map_;  // mu_
};

}  // namespace net_guard
