// Sized glyph outlines and their strokes, shared by every render lane of one
// renderer: lanes laying out the same words would otherwise load and stroke
// each glyph once per lane. Safe to call from several threads at once;
// lookups take the lock shared and a miss is computed outside it, so a
// glyph two lanes miss together may be made twice, but only the first one
// made is ever served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "renderers/subtitle/ass/fonts.h"
#include "renderers/subtitle/ass/fx_hash.h"
#include "renderers/subtitle/ass/outline.h"
#include "renderers/subtitle/ass/records.h"

namespace player::renderers::subtitle::ass {

class GlyphStore {
 public:
  // `budget_bytes`: a quarter of it is the strokes' budget.
  explicit GlyphStore(size_t budget_bytes) : budget_bytes_(budget_bytes) {}

  // The outline of `glyph_id` of `face` (index `face_index` in every lane's
  // face list) at `size` pixels; nullopt for a glyph that does not load.
  std::optional<SizedGlyph> sized(const fonts::Face& face, size_t face_index, uint32_t glyph_id, double size,
                                  outline::GlyphFlags flags);

  // (outline identity, bx bits, by bits) -> (outline, stroked, box), in two
  // generations: past the stroke budget (or kMaxStrokes entries) the current
  // one becomes the old one and the old one goes; a hit in the old one moves
  // back. Moving signs stroke a new border every frame, and keeping every one
  // of them cost more in fresh pages than a second stroke costs.
  struct Stroke {
    std::shared_ptr<const outline::Outline> outline;
    std::shared_ptr<const outline::Polygon> stroked;
    std::optional<outline::Rect> cbox;
    uint64_t id = 0;  // never reused by this store: bitmaps name the stroke by it
  };
  Stroke stroke(const std::shared_ptr<const outline::Outline>& o, double bx, double by, double max_border);

  // For tests: sizes and counters, each read under the lock.
  size_t sized_count() const;
  size_t stroke_count() const;
  size_t old_stroke_count() const;
  uint64_t stroke_bytes() const;
  uint64_t last_stroke_id() const;
  uint64_t stroke_budget() const { return budget_bytes_ / 4; }

  static constexpr size_t kMaxSizedGlyphs = 20000;
  static constexpr size_t kMaxStrokes = 20000;

 private:
  // Hashed, not ordered: every glyph and border of a frame is looked up here.
  struct UnitKey {
    size_t face = 0;
    uint32_t glyph = 0;
    bool operator==(const UnitKey&) const = default;
    struct Hash {
      size_t operator()(const UnitKey& k) const {
        FxHasher h;
        h.write_u64(k.face), h.write_u64(k.glyph);
        return size_t(h.finish());
      }
    };
  };
  struct SizedKey {
    size_t face = 0;
    uint32_t glyph = 0;
    uint64_t size_bits = 0;
    uint8_t flags = 0;
    bool operator==(const SizedKey&) const = default;
    struct Hash {
      size_t operator()(const SizedKey& k) const {
        FxHasher h;
        h.write_u64(k.face), h.write_u64(uint64_t(k.glyph) << 8 | k.flags), h.write_u64(k.size_bits);
        return size_t(h.finish());
      }
    };
  };
  struct StrokeKey {
    uintptr_t outline = 0;
    uint64_t bx = 0, by = 0;
    bool operator==(const StrokeKey&) const = default;
    struct Hash {
      size_t operator()(const StrokeKey& k) const {
        FxHasher h;
        h.write_u64(k.outline), h.write_u64(k.bx), h.write_u64(k.by);
        return size_t(h.finish());
      }
    };
  };
  using StrokeMap = std::unordered_map<StrokeKey, Stroke, StrokeKey::Hash>;
  // Room for a stroke of `cost` bytes in the current generation, turning it
  // when full; holds mu_.
  void make_room_locked(uint64_t cost);
  // Takes an old stroke into the current generation; holds mu_.
  const Stroke& put_locked(StrokeMap::node_type node);

  const size_t budget_bytes_;
  mutable std::shared_mutex mu_;
  // (face index, glyph id) -> unit glyph; failures are stored too.
  std::unordered_map<UnitKey, std::shared_ptr<const outline::UnitGlyph>, UnitKey::Hash> unit_glyphs_;
  // Emptied above kMaxSizedGlyphs.
  std::unordered_map<SizedKey, std::optional<SizedGlyph>, SizedKey::Hash> sized_glyphs_;
  StrokeMap strokes_, old_strokes_;
  uint64_t stroke_bytes_ = 0, last_stroke_id_ = 0;
  uint64_t puts_ = 0;  // strokes put so far: a miss seen before none was put still holds
};

}  // namespace player::renderers::subtitle::ass
