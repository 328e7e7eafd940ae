/*
 * Joins video adaptation sets that name each other as switchable into single sets. Ids are first
 * mapped to positions, then a union-find over those positions gathers linked sets, and each group
 * is folded into its earliest member. The sets are taken by value and moved from, so
 * representations are not copied. The Atmos check at the end stands apart from this.
 */
#include "tracks/merge.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "utils/log.h"

namespace player::tracks {
namespace {

uint64_t best_bandwidth(const video::VideoAdaptation& a) {
  uint64_t best = 0;
  for (const auto& r : a.representations) best = std::max(best, r.bandwidth);
  return best;
}

// Terminates because unions hang the larger root under the smaller one, so parent links lead to
// lower positions until a root points at itself.
size_t find_root(std::vector<size_t>& parent, size_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];  // path halving
    x = parent[x];
  }
  return x;
}

}  // namespace

// The group must not be empty. Its first member supplies the id and whatever else is not combined
// below.
video::VideoAdaptation merge_video_adaptation_group(std::vector<video::VideoAdaptation> group) {
  video::VideoAdaptation acc = std::move(group.front());
  uint64_t best = best_bandwidth(acc);
  for (size_t i = 1; i < group.size(); ++i) {
    auto& m = group[i];
    acc.max_width = std::max(acc.max_width, m.max_width);
    acc.max_height = std::max(acc.max_height, m.max_height);
    acc.subsegment_alignment = acc.subsegment_alignment && m.subsegment_alignment;
    if (!m.representations.empty()) {
      uint64_t b = best_bandwidth(m);
      // Strictly greater, so on a tie the earlier member's frame rate stays.
      if (b > best) {
        acc.frame_rate = m.frame_rate;
        best = b;
      }
    }
    for (auto& role : m.roles)
      if (std::find(acc.roles.begin(), acc.roles.end(), role) == acc.roles.end()) acc.roles.push_back(role);
    for (auto& r : m.representations) acc.representations.push_back(std::move(r));
  }
  // Stable, so representations of equal bandwidth keep their group order.
  std::stable_sort(acc.representations.begin(), acc.representations.end(),
                   [](const auto& a, const auto& b) { return a.bandwidth < b.bandwidth; });
  return acc;
}

std::vector<video::VideoAdaptation> merge_switchable_adaptations(std::vector<SwitchableSet> sets) {
  std::vector<video::VideoAdaptation> out;
  if (sets.empty()) return out;
  std::unordered_map<uint32_t, size_t> by_id;
  // If an id repeats, the last set holding it is the one links resolve to.
  for (size_t i = 0; i < sets.size(); ++i) by_id[sets[i].first.id] = i;
  std::vector<size_t> parent(sets.size());
  for (size_t i = 0; i < parent.size(); ++i) parent[i] = i;

  for (size_t j = 0; j < sets.size(); ++j) {
    for (uint32_t id : sets[j].second) {
      auto it = by_id.find(id);
      if (it == by_id.end()) {
        QM_WARN("player::tracks",
                "[tracks] adaptation-set-switching: id {} not found among video adaptations — ignoring", id);
        continue;
      }
      if (it->second == j) continue;
      size_t a = find_root(parent, j), b = find_root(parent, it->second);
      // The lower position becomes the root. If set 0 lists set 2 and set 2 lists set 3, all three
      // end under 0, and a link given in one direction is enough.
      if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
  }

  // Ordered by root, so a merged set appears where its first member stood: with 0 and 2 linked,
  // sets 0 to 3 come out as 0+2, 1, 3.
  std::map<size_t, std::vector<size_t>> groups;
  for (size_t i = 0; i < sets.size(); ++i) groups[find_root(parent, i)].push_back(i);
  for (auto& [root, members] : groups) {
    if (members.size() == 1) {
      out.push_back(std::move(sets[members.front()].first));
      continue;
    }
    std::vector<video::VideoAdaptation> group;
    group.reserve(members.size());
    for (size_t m : members) group.push_back(std::move(sets[m].first));
    out.push_back(merge_video_adaptation_group(std::move(group)));
  }
  return out;
}

// An unknown channel count passes; a known one needs at least 6, so a signalled stereo "ec-3"
// track is rejected.
bool is_plausible_atmos(bool signalled, std::string_view codecs, std::optional<uint32_t> channels) {
  if (!signalled || codecs != "ec-3") return false;
  return !channels || *channels >= 6;
}

}  // namespace player::tracks
