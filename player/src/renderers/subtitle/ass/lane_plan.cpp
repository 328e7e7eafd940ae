#include "renderers/subtitle/ass/lane_plan.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

namespace player::renderers::subtitle::ass {

std::vector<int64_t> estimated_costs(std::span<const int64_t> cost_ns) {
  int64_t known = 0, sum = 0;
  for (const int64_t c : cost_ns)
    if (c >= 0) ++known, sum += c;
  const int64_t guess = known ? sum / known : kUnknownEventNs;
  std::vector<int64_t> out(cost_ns.begin(), cost_ns.end());
  for (int64_t& c : out)
    if (c < 0) c = guess;
  return out;
}

size_t lanes_for(std::span<const int64_t> cost_ns, size_t lanes_before, size_t max_lanes) {
  const size_t cap = std::max<size_t>(1, std::min(max_lanes, cost_ns.size()));
  int64_t total = 0;
  for (const int64_t c : cost_ns) total += std::max<int64_t>(c, 0);
  const auto by = [&](int64_t share) { return std::clamp<size_t>(size_t(total / share), 1, cap); };
  const size_t want = by(kLaneShareNs);
  // Fewer lanes only once each would have less than the keeping share: a
  // frame that wavers around the waking share does not move its events
  // between lanes (and caches) every frame.
  if (want < lanes_before) return std::max(want, std::min(lanes_before, by(kKeepLaneShareNs)));
  return want;
}

std::vector<uint8_t> assign_lanes(std::span<const int64_t> cost_ns, std::span<const uint8_t> lane_before,
                                  size_t lanes) {
  std::vector<uint8_t> out(cost_ns.size(), 0);
  if (lanes <= 1) return out;
  const int64_t total = std::accumulate(cost_ns.begin(), cost_ns.end(), int64_t{0});
  const int64_t cap = total / int64_t(lanes) + total / int64_t(2 * lanes);
  std::vector<int64_t> load(lanes, 0);
  std::vector<size_t> rest;
  for (size_t i = 0; i < cost_ns.size(); ++i) {
    const uint8_t l = i < lane_before.size() ? lane_before[i] : kNoLane;
    if (l < lanes && (load[l] == 0 || load[l] + cost_ns[i] <= cap)) {
      out[i] = l;
      load[l] += cost_ns[i];
    } else {
      rest.push_back(i);
    }
  }
  std::stable_sort(rest.begin(), rest.end(), [&](size_t a, size_t b) { return cost_ns[a] > cost_ns[b]; });
  for (const size_t i : rest) {
    const auto l = size_t(std::min_element(load.begin(), load.end()) - load.begin());
    out[i] = uint8_t(l);
    load[l] += cost_ns[i];
  }
  // Lanes too far apart (a lane just woken has nothing): the event of the
  // dearest lane nearest half the gap moves to the cheapest lane until they
  // are within half a share. With every event where it was, only a gap past
  // a whole share starts this, so costs that waver move nothing.
  const int64_t share = total / int64_t(lanes);
  int64_t limit = rest.empty() ? share : share / 2;
  for (size_t moves = 0; moves < cost_ns.size(); ++moves) {
    const auto hi = size_t(std::max_element(load.begin(), load.end()) - load.begin());
    const auto lo = size_t(std::min_element(load.begin(), load.end()) - load.begin());
    const int64_t gap = load[hi] - load[lo];
    if (gap <= limit) break;
    limit = share / 2;
    size_t pick = cost_ns.size();
    for (size_t i = 0; i < cost_ns.size(); ++i) {
      if (out[i] != hi || cost_ns[i] >= gap) continue;
      if (pick == cost_ns.size() || std::abs(2 * cost_ns[i] - gap) <= std::abs(2 * cost_ns[pick] - gap)) pick = i;
    }
    if (pick == cost_ns.size()) break;
    out[pick] = uint8_t(lo);
    load[hi] -= cost_ns[pick];
    load[lo] += cost_ns[pick];
  }
  return out;
}

}  // namespace player::renderers::subtitle::ass
