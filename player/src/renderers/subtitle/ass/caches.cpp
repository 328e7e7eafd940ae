/*
 * Keeps parsed drawings, glyph bitmaps and finished run bitmaps for reuse, the latter two under
 * one byte budget. A lookup or store stamps an entry from one shared counter and puts it at the
 * back of its map's recency list, so the front of each list is that map's oldest entry. Eviction
 * compares the two fronts and drops the older, which gives one order over both maps. Byte totals,
 * list and map have to change together, and an entry's cost must come out the same when it is
 * stored and when it is removed.
 */
#include "renderers/subtitle/ass/caches.h"

#include <algorithm>

#include "utils/log.h"

namespace player::renderers::subtitle::ass {
namespace {

// The flat 64 is charged even for an entry without a bitmap, so remembered blanks also count
// against the budget.
uint64_t bitmap_cost(const Caches::BitmapEntry& e) { return (e.bitmap ? e.bitmap->data.size() : 0) + 64; }

// Each piece in the key costs 64 bytes as well: two fill pieces and one border piece give 64 * 3 +
// 64 = 256 before any pixels.
uint64_t composite_cost(const Caches::CompositeKey& key, const Caches::CompositeEntry& e) {
  uint64_t cost = 64 * (key.fill.size() + key.border.size()) + 64;
  for (const auto* b : {&e.fill, &e.border, &e.shadow})
    if (*b) cost += (*b)->data.size();
  return cost;
}

// Splicing moves the list node itself, so the iterator stored in the entry stays valid.
template <typename Map>
void touch(std::list<typename Map::value_type*>& lru, typename Map::iterator it, uint64_t used) {
  it->second.used = used;
  lru.splice(lru.end(), lru, it->second.lru);
}

// Takes out an entry stored under `key` before, if any.
template <typename Map, typename Cost>
void take_out(Map& map, std::list<typename Map::value_type*>& lru, uint64_t& bytes, const typename Map::key_type& key,
              Cost cost) {
  const auto it = map.find(key);
  if (it == map.end()) return;
  bytes -= cost(it->first, it->second);
  lru.erase(it->second.lru);
  map.erase(it);
}

template <typename Map, typename Cost>
void evict_front(Map& map, std::list<typename Map::value_type*>& lru, uint64_t& bytes, Cost cost) {
  auto* node = lru.front();
  bytes -= cost(node->first, node->second);
  lru.pop_front();
  map.erase(node->first);
}

uint64_t bitmap_cost_of(const Caches::BitmapKey&, const Caches::BitmapEntry& e) { return bitmap_cost(e); }

// Over budget, room for a quarter of it is made at once.
uint64_t room_for(uint64_t budget, uint64_t cost) { return budget - std::min<uint64_t>(budget, budget / 4 + cost); }

}  // namespace

const Caches::Drawing& Caches::drawing(const std::string& text) {
  // Text that does not parse is stored as an empty Drawing, so it is parsed only once.
  if (auto it = drawings.find(text); it != drawings.end()) return it->second;
  // Clearing ends every reference handed out earlier; a caller must not hold one across another
  // call.
  if (drawings.size() > kMaxDrawings) drawings.clear();
  Drawing d;
  if (auto parsed = outline::parse_drawing(text))
    d.emplace(std::make_shared<const outline::Outline>(std::move(parsed->first)), parsed->second);
  return drawings.emplace(text, std::move(d)).first->second;
}

const Caches::BitmapEntry* Caches::bitmap(const BitmapKey& key) {
  auto it = bitmaps.find(key);
  if (it == bitmaps.end()) return nullptr;
  touch<decltype(bitmaps)>(bitmap_lru, it, ++uses);
  return &it->second;
}

void Caches::put_bitmap(const BitmapKey& key, BitmapEntry entry) {
  // An old entry under the key goes first: emplace would not replace it, and its bytes would stay
  // counted.
  take_out(bitmaps, bitmap_lru, bitmap_bytes, key, bitmap_cost_of);
  const uint64_t cost = bitmap_cost(entry);
  // With a budget of 1000 and a cost of 100 the target is 1000 - 350 = 650, so 750 are in use
  // after the store. A cost above three quarters of the budget makes the target 0, and the entry
  // is stored all the same.
  if (bitmap_bytes + composite_bytes + cost > budget_bytes) evict_to(room_for(budget_bytes, cost));
  bitmap_bytes += cost;
  entry.used = ++uses;
  const auto it = bitmaps.emplace(key, std::move(entry)).first;
  // The list points at the map's own node, which a rehash of an unordered_map does not move.
  it->second.lru = bitmap_lru.insert(bitmap_lru.end(), &*it);
}

void Caches::set_budget(size_t bytes) {
  budget_bytes = bytes;
  evict_to(bytes);
}

void Caches::evict_to(uint64_t target) {
  while (bitmap_bytes + composite_bytes > target && !(bitmap_lru.empty() && composite_lru.empty())) {
    if (composite_lru.empty() ||
        (!bitmap_lru.empty() && bitmap_lru.front()->second.used < composite_lru.front()->second.used))
      evict_front(bitmaps, bitmap_lru, bitmap_bytes, bitmap_cost_of);
    else
      evict_front(composites, composite_lru, composite_bytes, composite_cost);
  }
}

const Caches::CompositeEntry* Caches::composite(const CompositeKey& key) {
  ++composite_lookups;
  auto it = composites.find(key);
  if (it == composites.end()) return nullptr;
  ++composite_hits;
  touch<decltype(composites)>(composite_lru, it, ++uses);
  return &it->second;
}

void Caches::put_composite(CompositeKey key, CompositeEntry entry) {
  entry.outlines.clear();
  for (const auto* list : {&key.fill, &key.border})
    for (const auto& [piece, x, y] : *list) {
      // A piece with no outline address has nothing to hold.
      if (!piece.outline_id) continue;
      const auto it = bitmaps.find(piece);
      // Returning here stores nothing: without the outline in hand, its address in the key could
      // later belong to another one.
      if (it == bitmaps.end() || uintptr_t(it->second.outline.get()) != piece.outline_id) return;
      if (std::find(entry.outlines.begin(), entry.outlines.end(), it->second.outline) == entry.outlines.end())
        entry.outlines.push_back(it->second.outline);
    }
  take_out(composites, composite_lru, composite_bytes, key, composite_cost);
  // The cost is taken before key and entry are moved from below.
  const uint64_t cost = composite_cost(key, entry);
  if (bitmap_bytes + composite_bytes + cost > budget_bytes) evict_to(room_for(budget_bytes, cost));
  composite_bytes += cost;
  entry.used = ++uses;
  const auto it = composites.emplace(std::move(key), std::move(entry)).first;
  it->second.lru = composite_lru.insert(composite_lru.end(), &*it);
}

}  // namespace player::renderers::subtitle::ass
