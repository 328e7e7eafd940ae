// The bodies this title already downloaded, by URL and byte range, so a seek
// into them (or the next generation's initialisation segments) fetches
// nothing. Bounded by the bytes held (a body's buffer capacity, which a
// recycled buffer may exceed its length by), least recently used first out;
// emptied when a title is opened, so a changed file under the same URL is
// fetched afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "net/http.h"

namespace player::net_io {

class SegmentCache {
 public:
  explicit SegmentCache(size_t max_bytes = 0) : max_bytes_(max_bytes) {}

  // The body held for exactly this URL and range, or null.
  net::Bytes find(const std::string& url, uint64_t first, uint64_t last);
  // Keeps `body` when its length is the range's and its buffer fits the limit.
  void put(const std::string& url, uint64_t first, uint64_t last, net::Bytes body);
  void clear();
  // A smaller limit drops the oldest bodies at once; 0 keeps nothing.
  void set_limit(size_t max_bytes);

  size_t bytes() const;  // held, counted by capacity
  size_t entries() const;

 private:
  struct Entry {
    std::string key;
    net::Bytes body;
  };
  static size_t held_by(const std::vector<uint8_t>& body) { return body.capacity(); }
  static std::string key_of(const std::string& url, uint64_t first, uint64_t last);
  void trim();  // mutex held

  mutable std::mutex m_;
  size_t max_bytes_;
  size_t bytes_ = 0;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_key_;
};

}  // namespace player::net_io
