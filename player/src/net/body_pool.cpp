#include "net/body_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace player::net::detail {
namespace {

struct Pool {
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>*> free;  // guarded by mu
  std::size_t kept_bytes = 0;                    // guarded by mu

  std::vector<std::uint8_t>* take(std::size_t capacity) {
    std::lock_guard lock(mu);
    // The smallest buffer that fits without much slack, else (capacity 0)
    // the largest; among equals the one given back last, most likely still
    // in cache.
    auto best = free.end();
    for (auto it = free.begin(); it != free.end(); ++it) {
      std::size_t c = (*it)->capacity();
      if (capacity == 0) {
        if (best == free.end() || c >= (*best)->capacity()) best = it;
      } else if (c >= capacity && c - capacity <= body_slack(capacity) &&
                 (best == free.end() || c <= (*best)->capacity())) {
        best = it;
      }
    }
    if (best == free.end()) return nullptr;
    auto* v = *best;
    free.erase(best);
    kept_bytes -= v->capacity();
    return v;
  }

  void give(std::vector<std::uint8_t>* v) noexcept {
    std::vector<std::vector<std::uint8_t>*> dropped;
    {
      std::lock_guard lock(mu);
      std::size_t c = v->capacity();
      if (c > 0 && c <= kMaxKeptBodyBytes) {
        v->clear();
        try {
          free.push_back(v);
          kept_bytes += c;
          v = nullptr;
        } catch (...) {
        }
        // Over the bounds the oldest go: after a switch the buffers left from
        // the previous rung would otherwise stay kept and never fit again.
        while (free.size() > kMaxKeptBodyBuffers || kept_bytes > kMaxKeptBodyBytes) {
          kept_bytes -= free.front()->capacity();
          try {
            dropped.push_back(free.front());
          } catch (...) {
            delete free.front();
          }
          free.erase(free.begin());
        }
      }
    }
    delete v;
    for (auto* d : dropped) delete d;
  }
};

// Shared with every buffer's deleter, so it outlives the last buffer.
const std::shared_ptr<Pool>& pool() {
  static const auto p = std::make_shared<Pool>();
  return p;
}

// Segment-sized buffers are written end to end once reserved: backing them
// with huge pages saves a page fault per 4 KiB on first touch.
void prefer_huge_pages(std::vector<std::uint8_t>& v) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  auto begin = reinterpret_cast<std::uintptr_t>(v.data());
  auto first = (begin + kHuge - 1) & ~(kHuge - 1);
  auto last = (begin + v.capacity()) & ~(kHuge - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

BodyBuffer take_body_buffer(std::size_t capacity) {
  auto p = pool();
  std::unique_ptr<std::vector<std::uint8_t>> v(p->take(capacity));
  if (!v) v = std::make_unique<std::vector<std::uint8_t>>();
  if (v->capacity() < capacity) {
    v->reserve(capacity);
    prefer_huge_pages(*v);
  }
  // On a failed control-block allocation the deleter runs, so release first.
  return BodyBuffer(v.release(), [p](std::vector<std::uint8_t>* b) { p->give(b); });
}

void fit_body_buffer(BodyBuffer& body) {
  if (!body || body->capacity() - body->size() <= body_slack(body->size())) return;
  auto fitted = take_body_buffer(body->size());
  fitted->assign(body->begin(), body->end());
  body = std::move(fitted);
}

void release_kept_body_buffers() {
  auto& p = *pool();
  std::vector<std::vector<std::uint8_t>*> kept;
  {
    std::lock_guard lock(p.mu);
    kept.swap(p.free);
    p.kept_bytes = 0;
  }
  for (auto* v : kept) delete v;
}

std::size_t kept_body_buffers() {
  auto& p = *pool();
  std::lock_guard lock(p.mu);
  return p.free.size();
}

}  // namespace player::net::detail
