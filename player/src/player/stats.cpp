/*
 * Stamps each debug message with uptime and playback position and keeps the latest ones in a
 * mutex-guarded ring, from whose end recent() copies.
 */
#include "player/stats.h"

#include <cmath>

#include "utils/utf8.h"

namespace player::player {

const char* debug::to_string(Track t) { return t == Track::Video ? "Video" : "Audio"; }

DebugCounters::DebugCounters(NowFn now) : now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {
  created_ = now_();
}

void DebugCounters::set_position_source(std::shared_ptr<const std::atomic<uint64_t>> position_ms) {
  // The owning pointer is stored before the raw one is published with release order, so a log() on
  // another thread that loads it with acquire sees a live counter without taking a lock.
  std::call_once(position_once_, [&] {
    position_keep_ = std::move(position_ms);
    position_.store(position_keep_.get(), std::memory_order_release);
  });
}

double DebugCounters::uptime_s() const {
  auto d = now_() - created_;
  return std::chrono::duration<double>(d).count();
}

// The entry is built before the ring lock is taken, so concurrent callers may append slightly out
// of time order.
void DebugCounters::log(const char* kind, std::string text) {
  DebugLogEntry e;
  e.t_s = std::round(uptime_s() * 10.0) / 10.0;  // std::round: half away from zero
  const auto* pos = position_.load(std::memory_order_acquire);
  e.position_ms = pos ? pos->load(std::memory_order_relaxed) : 0;
  e.kind = kind;
  e.text = utf8::valid(text) ? std::move(text) : utf8::lossy(text);
  std::lock_guard lock(ring_m_);
  if (ring_.size() >= kRingCapacity) ring_.pop_front();
  ring_.push_back(std::move(e));
}

std::vector<DebugLogEntry> DebugCounters::recent(size_t n) const {
  std::lock_guard lock(ring_m_);
  // Capping at the ring's size keeps the iterator below from going before begin().
  size_t take = std::min(n, ring_.size());
  return std::vector<DebugLogEntry>(ring_.end() - static_cast<std::ptrdiff_t>(take), ring_.end());
}

}  // namespace player::player
