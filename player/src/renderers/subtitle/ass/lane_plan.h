// Which render lanes a frame uses and which lane lays out each event, from
// what each event cost on the frame before. A lane pays only when its share
// of the frame is larger than waking a thread and warming its caches; an
// event that changes lanes meets cold caches and is rasterised and blurred
// again, so events keep their lane while the lanes stay in balance. Pure
// functions of the recorded costs, so the rule can be tested without clocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace player::renderers::subtitle::ass {

// An event with no cost on record (new on screen) counts as the mean of the
// recorded ones, or this much when none is recorded.
inline constexpr int64_t kUnknownEventNs = 400'000;
// The least a frame must cost per lane before another lane is woken.
inline constexpr int64_t kLaneShareNs = 2'000'000;
// Lanes in use are kept while each would still have this much.
inline constexpr int64_t kKeepLaneShareNs = 1'000'000;
inline constexpr int64_t kUnknownCost = -1;
inline constexpr uint8_t kNoLane = 0xFF;

// Costs with the unknown ones (kUnknownCost) estimated.
std::vector<int64_t> estimated_costs(std::span<const int64_t> cost_ns);

// The lanes (1 .. max_lanes, at most one per event) for a frame of events
// with these estimated costs, given the lanes the frame before used.
size_t lanes_for(std::span<const int64_t> cost_ns, size_t lanes_before, size_t max_lanes);

// The lane (0 .. lanes - 1) of each event: its lane of the frame before
// (kNoLane for none) while that lane is in use and below its share plus a
// half (a move costs the event a cold cache); the others, dearest first, go
// to the least loaded lane; then events move from the dearest lane to the
// cheapest while the two are more than half a share apart (a whole share
// when every event kept its lane).
std::vector<uint8_t> assign_lanes(std::span<const int64_t> cost_ns, std::span<const uint8_t> lane_before,
                                  size_t lanes);

}  // namespace player::renderers::subtitle::ass
