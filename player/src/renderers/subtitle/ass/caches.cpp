#include "renderers/subtitle/ass/caches.h"

#include "utils/log.h"

namespace player::renderers::subtitle::ass {

const Caches::Drawing& Caches::drawing(const std::string& text) {
  if (auto it = drawings.find(text); it != drawings.end()) return it->second;
  if (drawings.size() > kMaxDrawings) drawings.clear();
  Drawing d;
  if (auto parsed = outline::parse_drawing(text))
    d.emplace(std::make_shared<const outline::Outline>(std::move(parsed->first)), parsed->second);
  return drawings.emplace(text, std::move(d)).first->second;
}

const Caches::BitmapEntry* Caches::bitmap(const BitmapKey& key) const {
  auto it = bitmaps.find(key);
  return it == bitmaps.end() ? nullptr : &it->second;
}

void Caches::put_bitmap(const BitmapKey& key, BitmapEntry entry) {
  const uint64_t cost = (entry.bitmap ? entry.bitmap->data.size() : 0) + 64;
  if (bitmap_bytes + cost > budget_bytes) {
    // Runs hold bitmaps of both maps, so both go at once.
    bitmaps.clear();
    bitmap_bytes = 0;
    composites.clear();
    composite_bytes = 0;
  }
  bitmap_bytes += cost;
  bitmaps.insert_or_assign(key, std::move(entry));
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

void Caches::release_coverage(uint64_t bytes) {
  if (frame_coverage) frame_coverage->fetch_sub(bytes);
}

const Caches::CompositeEntry* Caches::composite(const CompositeKey& key) {
  ++composite_lookups;
  auto it = composites.find(key);
  if (it == composites.end()) return nullptr;
  ++composite_hits;
  return &it->second;
}

void Caches::put_composite(CompositeKey key, CompositeEntry entry) {
  uint64_t cost = 64 * (key.fill.size() + key.border.size()) + 64;
  for (const auto* b : {&entry.fill, &entry.border, &entry.shadow})
    if (*b) cost += (*b)->data.size();
  if (composite_bytes + cost > budget_bytes) {
    composites.clear();
    composite_bytes = 0;
  }
  composite_bytes += cost;
  composites.insert_or_assign(std::move(key), std::move(entry));
}

}  // namespace player::renderers::subtitle::ass
