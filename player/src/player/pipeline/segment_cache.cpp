/*
 * Keeps bodies in a list ordered by last use, with a map from key to list node for lookup. The
 * list, the map and the byte count change together under one mutex, so bytes_ stays the sum of
 * held_by over the entries. A hit moves to the front, and trim evicts from the back.
 */
#include "player/pipeline/segment_cache.h"

#include <fmt/format.h>

namespace player::net_io {

std::string SegmentCache::key_of(const std::string& url, uint64_t first, uint64_t last) {
  // The range first: a URL may contain any character, the prefix cannot.
  return fmt::format("{}-{} {}", first, last, url);
}

net::Bytes SegmentCache::find(const std::string& url, uint64_t first, uint64_t last) {
  std::lock_guard lock(m_);
  auto it = by_key_.find(key_of(url, first, last));
  if (it == by_key_.end()) return nullptr;
  // Relinks the node without copying it, so the iterator stored in by_key_ stays valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->body;
}

void SegmentCache::put(const std::string& url, uint64_t first, uint64_t last, net::Bytes body) {
  // Ranges are inclusive: 0-99 needs 100 bytes. Testing last < first beforehand keeps the
  // subtraction from wrapping.
  if (!body || last < first || body->size() != last - first + 1) return;
  std::lock_guard lock(m_);
  // Refused before insertion, since trim would evict every older body before reaching this one.
  if (held_by(*body) > max_bytes_) return;
  std::string key = key_of(url, first, last);
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    bytes_ -= held_by(*it->second->body);
    order_.erase(it->second);
    by_key_.erase(it);
  }
  bytes_ += held_by(*body);
  order_.push_front(Entry{key, std::move(body)});
  by_key_.emplace(std::move(key), order_.begin());
  trim();
}

void SegmentCache::clear() {
  std::lock_guard lock(m_);
  order_.clear();
  by_key_.clear();
  bytes_ = 0;
}

void SegmentCache::set_limit(size_t max_bytes) {
  std::lock_guard lock(m_);
  max_bytes_ = max_bytes;
  trim();
}

void SegmentCache::trim() {
  while (bytes_ > max_bytes_ && !order_.empty()) {
    bytes_ -= held_by(*order_.back().body);
    // The key lives in the node, so the map entry goes before pop_back destroys it.
    by_key_.erase(order_.back().key);
    order_.pop_back();
  }
}

size_t SegmentCache::bytes() const {
  std::lock_guard lock(m_);
  return bytes_;
}

size_t SegmentCache::entries() const {
  std::lock_guard lock(m_);
  return order_.size();
}

}  // namespace player::net_io
