// The boxes taken by the events of one layer while collisions are fixed.
// Boxes are kept ordered by top and joined into vertical runs (boxes that
// overlap or touch); a run whose boxes all overlap a query horizontally is
// one solid block for it, so a stack of a thousand lines is passed in one
// step instead of one box at a time.
#pragma once

#include <cstdint>
#include <map>

namespace player::renderers::subtitle::ass {

struct Box {
  int64_t top, bottom, left, right;
};

inline bool overlaps(const Box& u, const Box& r) {
  return !(u.top >= r.bottom || r.top >= u.bottom || r.left >= u.right || u.left >= r.right);
}

// Boxes of positive height only.
class Occupied {
 public:
  void add(const Box& b);
  bool overlaps_any(const Box& r);
  // The vertical move of [t, b) x [l, r) (b > t) to the nearest place that
  // overlaps no box: the first at or below t for dir +1, at or above for any
  // other dir. This is where stacking below (above) every box it hits, in
  // order of their tops, leaves it.
  int64_t fit(int64_t t, int64_t b, int64_t l, int64_t r, int dir);

  // Runs and boxes looked at by queries so far.
  uint64_t visits = 0;

 private:
  struct Run {
    int64_t bottom, max_left, min_right;
  };
  static bool solid(const Run& run, int64_t l, int64_t r) { return l < run.min_right && r > run.max_left; }
  std::map<int64_t, Run> runs_;        // by top; disjoint and apart
  std::multimap<int64_t, Box> boxes_;  // by top
};

}  // namespace player::renderers::subtitle::ass
