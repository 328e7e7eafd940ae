// One render lane's cache set: its face list, resolved fonts, shaping plans
// and shaped runs, with the byte budget its bitmap caches may use, and the
// glyph store it shares with the other lanes. Owned by exactly one thread
// while a frame is rendered.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

#include "renderers/subtitle/ass/fonts.h"
#include "renderers/subtitle/ass/bitmap.h"
#include "renderers/subtitle/ass/coverage.h"
#include "renderers/subtitle/ass/fx_hash.h"
#include "renderers/subtitle/ass/glyph_store.h"
#include "renderers/subtitle/ass/outline.h"
#include "renderers/subtitle/ass/records.h"
#include "renderers/subtitle/ass/shape.h"

namespace player::renderers::subtitle::ass {

struct Caches {
  fonts::FontDb db;
  fonts::FontCache fonts;
  shape::PlanCache plans;
  shape::RunCache runs;
  size_t budget_bytes = 0;

  // Glyph outlines and strokes; one store is shared by all lanes of a renderer.
  std::shared_ptr<GlyphStore> glyphs;
  // Drawing text -> parsed drawing; emptied above kMaxDrawings.
  using Drawing = std::optional<std::pair<std::shared_ptr<const outline::Outline>, outline::Rect>>;
  std::unordered_map<std::string, Drawing> drawings;
  static constexpr size_t kMaxDrawings = 2000;

  const Drawing& drawing(const std::string& text);

  using Stroke = GlyphStore::Stroke;
  Stroke stroke(const std::shared_ptr<const outline::Outline>& o, double bx, double by, double max_border) {
    return glyphs->stroke(o, bx, by, max_border);
  }

  // Glyph bitmaps at a sub-pixel phase, charged against the budget. The
  // outline is named by its address (the entry holds it), the border's
  // stroke by its id, so a bitmap does not pin a stroke the stroke map let go.
  struct BitmapKey {
    uintptr_t outline_id = 0, second_id = 0;  // second: Stroke::id, 0 for none
    std::array<uint64_t, 4> matrix{};
    int32_t frac_x = 0, frac_y = 0;
    auto operator<=>(const BitmapKey&) const = default;
    void hash_into(FxHasher& h) const {
      h.write_u64(outline_id), h.write_u64(second_id);
      for (uint64_t m : matrix) h.write_u64(m);
      h.write_u64(uint64_t(uint32_t(frac_x)) << 32 | uint32_t(frac_y));
    }
    struct Hash {
      size_t operator()(const BitmapKey& k) const {
        FxHasher h;
        k.hash_into(h);
        return size_t(h.finish());
      }
    };
  };
  struct BitmapEntry {
    std::shared_ptr<const outline::Outline> outline;
    std::shared_ptr<const bitmap::Bitmap> bitmap;
    uint64_t used = 0;  // the set's use count at its last lookup or store
    std::list<std::pair<const BitmapKey, BitmapEntry>*>::iterator lru{};  // its place in bitmap_lru
  };
  // Change only through put_bitmap and set_budget, which keep the recency
  // list (the map's nodes, least recently used first) in step.
  std::unordered_map<BitmapKey, BitmapEntry, BitmapKey::Hash> bitmaps;
  std::list<std::pair<const BitmapKey, BitmapEntry>*> bitmap_lru;
  uint64_t bitmap_bytes = 0;
  const BitmapEntry* bitmap(const BitmapKey& key);
  // Glyph and run bitmaps share the budget: over it, the least recently used
  // entries of either map go until a quarter of it is free.
  void put_bitmap(const BitmapKey& key, BitmapEntry entry);

  // Finished run bitmaps keyed by their pieces relative to the run origin.
  struct CompositeKey {
    std::vector<std::tuple<BitmapKey, int32_t, int32_t>> fill, border;
    int32_t blur_qx = 0, blur_qy = 0, shadow_dx = 0, shadow_dy = 0, be = 0;
    uint32_t flags = 0;
    auto operator<=>(const CompositeKey&) const = default;
    struct Hash {
      size_t operator()(const CompositeKey& k) const {
        FxHasher h;
        for (const auto* list : {&k.fill, &k.border}) {
          h.write_u64(list->size());
          for (const auto& [key, x, y] : *list) key.hash_into(h), h.write_u64(uint64_t(uint32_t(x)) << 32 | uint32_t(y));
        }
        h.write_u64(uint64_t(uint32_t(k.blur_qx)) << 32 | uint32_t(k.blur_qy));
        h.write_u64(uint64_t(uint32_t(k.shadow_dx)) << 32 | uint32_t(k.shadow_dy));
        h.write_u64(uint64_t(uint32_t(k.be)) << 32 | k.flags);
        return size_t(h.finish());
      }
    };
  };
  struct CompositeEntry {
    int32_t origin_x = 0, origin_y = 0;
    std::shared_ptr<const bitmap::Bitmap> fill, border, shadow;
    // The outlines its key names by address: held, so that no other outline
    // can take an address while the entry names it (set by put_composite).
    std::vector<std::shared_ptr<const outline::Outline>> outlines;
    uint64_t used = 0;
    std::list<std::pair<const CompositeKey, CompositeEntry>*>::iterator lru{};
  };
  std::unordered_map<CompositeKey, CompositeEntry, CompositeKey::Hash> composites;
  std::list<std::pair<const CompositeKey, CompositeEntry>*> composite_lru;
  uint64_t composite_bytes = 0;
  uint64_t composite_lookups = 0, composite_hits = 0;
  const CompositeEntry* composite(const CompositeKey& key);
  // Stored only while every piece's bitmap entry is there to name its
  // outline; evicts as put_bitmap does.
  void put_composite(CompositeKey key, CompositeEntry entry);

  // A new budget for both maps; over it, least recently used entries go.
  void set_budget(size_t bytes);
  uint64_t uses = 0;  // lookups and stores so far: the entries' clock
  // Drops the least recently used entries of both maps until they hold at
  // most `target` bytes together.
  void evict_to(uint64_t target);

  // The coverage of the current render call over all lanes; set by the
  // renderer (none: nothing is counted).
  coverage::FrameCoverage* coverage = nullptr;
  static constexpr uint64_t kMaxFrameCoverage = coverage::kMaxFrameCoverage;
  // Charges new coverage; false once the frame is over its cap. Charged with
  // a bitmap's largest size before it is made, so that nothing past the cap
  // is ever allocated; the part it did not use goes back with
  // release_coverage.
  bool charge_coverage(uint64_t bytes) { return !coverage || coverage->charge(bytes); }
  void release_coverage(uint64_t bytes) {
    if (coverage) coverage->release(bytes);
  }
  // The frame's one bitmap of full coverage (FrameCoverage::full).
  std::shared_ptr<const bitmap::Bitmap> full_bitmap(int32_t frame_w, int32_t frame_h) {
    return (coverage ? *coverage : own_coverage_).full(frame_w, frame_h);
  }

  // Without a store of its own the set makes one with its budget.
  Caches(std::vector<fonts::FaceRef> faces, size_t budget, std::shared_ptr<GlyphStore> store = nullptr)
      : db{std::move(faces)},
        budget_bytes(budget),
        glyphs(store ? std::move(store) : std::make_shared<GlyphStore>(budget)) {}
  // The recency lists point into the maps' nodes.
  Caches(const Caches&) = delete;
  Caches& operator=(const Caches&) = delete;

 private:
  coverage::FrameCoverage own_coverage_;  // for a set used without a renderer
};

}  // namespace player::renderers::subtitle::ass
