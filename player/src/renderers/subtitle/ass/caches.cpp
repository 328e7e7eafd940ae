#include "renderers/subtitle/ass/caches.h"

#include <algorithm>
#include <vector>

#include "utils/log.h"

namespace player::renderers::subtitle::ass {
namespace {

uint64_t bitmap_cost(const Caches::BitmapEntry& e) { return (e.bitmap ? e.bitmap->data.size() : 0) + 64; }

uint64_t composite_cost(const Caches::CompositeKey& key, const Caches::CompositeEntry& e) {
  uint64_t cost = 64 * (key.fill.size() + key.border.size()) + 64;
  for (const auto* b : {&e.fill, &e.border, &e.shadow})
    if (*b) cost += (*b)->data.size();
  return cost;
}

// Drops the least recently used entries of `map` until `bytes` is at most
// `target`. Sorting the whole map per pass is paid for by the quarter of the
// budget it frees.
template <typename Map, typename Cost>
void evict_to(Map& map, uint64_t& bytes, uint64_t target, Cost cost) {
  if (bytes <= target) return;
  std::vector<typename Map::iterator> order;
  order.reserve(map.size());
  for (auto it = map.begin(); it != map.end(); ++it) order.push_back(it);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a->second.used < b->second.used; });
  for (auto it : order) {
    if (bytes <= target) break;
    bytes -= cost(it->first, it->second);
    map.erase(it);
  }
}

}  // namespace

const Caches::Drawing& Caches::drawing(const std::string& text) {
  if (auto it = drawings.find(text); it != drawings.end()) return it->second;
  if (drawings.size() > kMaxDrawings) drawings.clear();
  Drawing d;
  if (auto parsed = outline::parse_drawing(text))
    d.emplace(std::make_shared<const outline::Outline>(std::move(parsed->first)), parsed->second);
  return drawings.emplace(text, std::move(d)).first->second;
}

const Caches::BitmapEntry* Caches::bitmap(const BitmapKey& key) {
  auto it = bitmaps.find(key);
  if (it == bitmaps.end()) return nullptr;
  it->second.used = ++uses;
  return &it->second;
}

void Caches::put_bitmap(const BitmapKey& key, BitmapEntry entry) {
  if (auto it = bitmaps.find(key); it != bitmaps.end()) {
    bitmap_bytes -= bitmap_cost(it->second);
    bitmaps.erase(it);
  }
  const uint64_t cost = bitmap_cost(entry);
  const auto by_cost = [](const BitmapKey&, const BitmapEntry& e) { return bitmap_cost(e); };
  if (bitmap_bytes + cost > budget_bytes)
    evict_to(bitmaps, bitmap_bytes, budget_bytes - std::min<uint64_t>(budget_bytes, budget_bytes / 4 + cost), by_cost);
  entry.used = ++uses;
  bitmap_bytes += cost;
  bitmaps.emplace(key, std::move(entry));
}

void Caches::set_budget(size_t bytes) {
  budget_bytes = bytes;
  evict_to(bitmaps, bitmap_bytes, bytes, [](const BitmapKey&, const BitmapEntry& e) { return bitmap_cost(e); });
  evict_to(composites, composite_bytes, bytes, composite_cost);
}

bool Caches::charge_coverage(uint64_t bytes) {
  if (!frame_coverage) return true;
  const uint64_t total = frame_coverage->fetch_add(bytes) + bytes;
  if (total <= kMaxFrameCoverage) return true;
  if (coverage_warned && !coverage_warned->exchange(true))
    QM_WARN("player::renderers::subtitle::ass", "[subs/ass] frame coverage over {} MiB: dropping further runs",
            kMaxFrameCoverage >> 20);
  return false;
}

const Caches::CompositeEntry* Caches::composite(const CompositeKey& key) {
  ++composite_lookups;
  auto it = composites.find(key);
  if (it == composites.end()) return nullptr;
  ++composite_hits;
  it->second.used = ++uses;
  return &it->second;
}

void Caches::put_composite(CompositeKey key, CompositeEntry entry) {
  entry.outlines.clear();
  for (const auto* list : {&key.fill, &key.border})
    for (const auto& [piece, x, y] : *list) {
      if (!piece.outline_id) continue;
      const auto it = bitmaps.find(piece);
      if (it == bitmaps.end() || uintptr_t(it->second.outline.get()) != piece.outline_id) return;
      if (std::find(entry.outlines.begin(), entry.outlines.end(), it->second.outline) == entry.outlines.end())
        entry.outlines.push_back(it->second.outline);
    }
  if (auto it = composites.find(key); it != composites.end()) {
    composite_bytes -= composite_cost(it->first, it->second);
    composites.erase(it);
  }
  const uint64_t cost = composite_cost(key, entry);
  if (composite_bytes + cost > budget_bytes)
    evict_to(composites, composite_bytes, budget_bytes - std::min<uint64_t>(budget_bytes, budget_bytes / 4 + cost),
             composite_cost);
  entry.used = ++uses;
  composite_bytes += cost;
  composites.emplace(std::move(key), std::move(entry));
}

}  // namespace player::renderers::subtitle::ass
