#include "renderers/subtitle/ass/collisions.h"

#include <algorithm>
#include <iterator>

namespace player::renderers::subtitle::ass {

void Occupied::add(const Box& b) {
  boxes_.emplace(b.top, b);
  int64_t top = b.top, bottom = b.bottom, max_left = b.left, min_right = b.right;
  // Runs that overlap or touch the box join it.
  for (auto it = runs_.upper_bound(b.bottom); it != runs_.begin();) {
    --it;
    if (it->second.bottom < b.top) break;
    top = std::min(top, it->first), bottom = std::max(bottom, it->second.bottom);
    max_left = std::max(max_left, it->second.max_left), min_right = std::min(min_right, it->second.min_right);
    it = runs_.erase(it);
  }
  runs_.emplace(top, Run{bottom, max_left, min_right});
}

bool Occupied::overlaps_any(const Box& r) {
  for (auto it = runs_.lower_bound(r.bottom); it != runs_.begin();) {
    --it;
    ++visits;
    if (it->second.bottom <= r.top) break;
    // Boxes that touch cover their run without a gap.
    if (solid(it->second, r.left, r.right)) return true;
    const int64_t end = std::min(r.bottom, it->second.bottom);
    for (auto u = boxes_.lower_bound(it->first); u != boxes_.end() && u->first < end; ++u) {
      ++visits;
      if (overlaps(u->second, r)) return true;
    }
  }
  return false;
}

// Stacking visits the boxes by their tops and moves past each one it hits;
// every place it passes overlaps the box it moved past and it ends where
// nothing overlaps. So it ends at the nearest free place, which a solid run
// gives in one step: nothing inside it is free.
int64_t Occupied::fit(int64_t t, int64_t b, int64_t l, int64_t r, int dir) {
  const int64_t h = b - t;
  const auto hits = [&](const Box& u, int64_t top) {
    return top + h > u.top && top < u.bottom && r > u.left && l < u.right;
  };
  if (dir == 1) {
    int64_t T = t;
    auto it = runs_.upper_bound(T);
    if (it != runs_.begin() && std::prev(it)->second.bottom > T) --it;
    for (; it != runs_.end(); ++it) {
      ++visits;
      if (it->first >= T + h) break;
      if (solid(it->second, l, r)) {
        T = it->second.bottom;
        continue;
      }
      for (auto u = boxes_.lower_bound(it->first); u != boxes_.end() && u->first < it->second.bottom; ++u) {
        ++visits;
        if (u->first >= T + h) break;
        if (hits(u->second, T)) T = u->second.bottom;
      }
    }
    return T - t;
  }
  int64_t B = b;
  for (auto it = runs_.lower_bound(B); it != runs_.begin();) {
    --it;
    ++visits;
    if (it->second.bottom <= B - h) break;
    if (solid(it->second, l, r)) {
      B = it->first;
      continue;
    }
    for (auto u = boxes_.lower_bound(std::min(B, it->second.bottom)); u != boxes_.begin();) {
      --u;
      if (u->first < it->first) break;
      ++visits;
      if (hits(u->second, B - h)) B = u->first;
    }
  }
  return B - b;
}

}  // namespace player::renderers::subtitle::ass
