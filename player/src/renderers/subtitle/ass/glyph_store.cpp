/*
 * Caches glyph work in steps: an outline in font units, the sized outline made from it, and the
 * stroke of a sized outline. Lookups try a shared lock first; a miss is computed with no lock
 * held, then stored under the exclusive lock after another look. Strokes live in two maps, and
 * every stroke put into the current one raises puts_, which tells a thread whether an earlier miss
 * can still be relied on.
 */
#include "renderers/subtitle/ass/glyph_store.h"

#include <bit>
#include <mutex>
#include <utility>

namespace player::renderers::subtitle::ass {

std::optional<SizedGlyph> GlyphStore::sized(const fonts::Face& face, size_t face_index, uint32_t glyph_id,
                                            double size, outline::GlyphFlags flags) {
  // One bit per flag, so that bold with underline gives 2 | 4 = 6.
  const uint8_t bits = uint8_t(flags.synth_italic | flags.synth_bold << 1 | flags.underline << 2 |
                               flags.strikeout << 3 | flags.vertical << 4);
  const SizedKey key{face_index, glyph_id, std::bit_cast<uint64_t>(size), bits};
  const UnitKey unit_key{face_index, glyph_id};
  std::shared_ptr<const outline::UnitGlyph> unit;
  // Kept apart from `unit`, since a stored null pointer is a known failure to load and must not be
  // tried again.
  bool have_unit = false;
  {
    std::shared_lock lock(mu_);
    if (auto it = sized_glyphs_.find(key); it != sized_glyphs_.end()) return it->second;
    if (auto it = unit_glyphs_.find(unit_key); it != unit_glyphs_.end())
      unit = it->second, have_unit = true;
  }
  if (!have_unit) {
    std::shared_ptr<const outline::UnitGlyph> loaded;
    if (auto u = outline::load_unit_glyph(face, glyph_id)) loaded = std::make_shared<const outline::UnitGlyph>(std::move(*u));
    std::unique_lock lock(mu_);
    unit = unit_glyphs_.try_emplace(unit_key, std::move(loaded)).first->second;
  }
  // Stays empty for a glyph that does not load, and is stored like that, so the next call ends at
  // the first lookup.
  std::optional<SizedGlyph> made;
  if (unit) {
    auto o = outline::glyph_outline(face, *unit, glyph_id, flags, size).first;
    auto cbox = o.cbox();
    made = SizedGlyph{std::make_shared<const outline::Outline>(std::move(o)), cbox};
  }
  std::unique_lock lock(mu_);
  if (auto it = sized_glyphs_.find(key); it != sized_glyphs_.end()) return it->second;
  // Callers hold copies with shared outlines, so clearing the map leaves theirs alive.
  if (sized_glyphs_.size() > kMaxSizedGlyphs) sized_glyphs_.clear();
  return sized_glyphs_.emplace(key, std::move(made)).first->second;
}

// The cost is added before the insert. A stroke above the whole budget is still accepted: it turns
// the generation and then counts alone.
void GlyphStore::make_room_locked(uint64_t cost) {
  if (stroke_bytes_ + cost > stroke_budget() || strokes_.size() >= kMaxStrokes) {
    // Swapped, not moved: each map keeps its bucket array, which a moved-to
    // map would drop and the emptied one grow again page by page.
    std::swap(strokes_, old_strokes_);
    strokes_.clear();
    stroke_bytes_ = 0;
  }
  stroke_bytes_ += cost;
  ++puts_;
}

const GlyphStore::Stroke& GlyphStore::put_locked(StrokeMap::node_type node) {
  // The node is already out of old_strokes_, so a turn of the generations here cannot destroy it.
  make_room_locked(node.mapped().stroked->bytes() + 128);
  return strokes_.insert(std::move(node)).position->second;
}

GlyphStore::Stroke GlyphStore::stroke(const std::shared_ptr<const outline::Outline>& o, double bx, double by,
                                      double max_border) {
  // The address can serve as identity because the entry's Stroke holds the outline, so it is not
  // freed and reused while the entry exists.
  const StrokeKey key{uintptr_t(o.get()), std::bit_cast<uint64_t>(bx), std::bit_cast<uint64_t>(by)};
  // A miss in both generations, with the count of puts then: while no
  // stroke is put meanwhile, the miss still holds once the stroke is made.
  bool missed = false;
  uint64_t puts_at_miss = 0;
  {
    std::shared_lock lock(mu_);
    if (auto it = strokes_.find(key); it != strokes_.end()) return it->second;
    if (old_strokes_.find(key) == old_strokes_.end()) missed = true, puts_at_miss = puts_;
  }
  // Moving an old stroke changes both maps and needs the exclusive lock. Another thread may have
  // moved or dropped it between the two locks, so both are searched again.
  if (!missed) {
    std::unique_lock lock(mu_);
    if (auto it = strokes_.find(key); it != strokes_.end()) return it->second;
    if (auto node = old_strokes_.extract(key)) return put_locked(std::move(node));
    puts_at_miss = puts_;
  }
  auto stroked = std::make_shared<const outline::Polygon>(outline::stroke_polygon(*o, bx, by, max_border));
  auto box = stroked->cbox();
  std::unique_lock lock(mu_);
  // Another lane may have made it meanwhile: serve that one, so one id names it.
  if (puts_ != puts_at_miss) {
    if (auto it = strokes_.find(key); it != strokes_.end()) return it->second;
    if (auto node = old_strokes_.extract(key)) return put_locked(std::move(node));
  }
  make_room_locked(stroked->bytes() + 128);
  // Ids start at 1, which leaves 0 for a default Stroke.
  return strokes_.try_emplace(key, Stroke{o, std::move(stroked), box, ++last_stroke_id_}).first->second;
}

size_t GlyphStore::sized_count() const {
  std::shared_lock lock(mu_);
  return sized_glyphs_.size();
}

size_t GlyphStore::stroke_count() const {
  std::shared_lock lock(mu_);
  return strokes_.size();
}

size_t GlyphStore::old_stroke_count() const {
  std::shared_lock lock(mu_);
  return old_strokes_.size();
}

uint64_t GlyphStore::stroke_bytes() const {
  std::shared_lock lock(mu_);
  return stroke_bytes_;
}

uint64_t GlyphStore::last_stroke_id() const {
  std::shared_lock lock(mu_);
  return last_stroke_id_;
}

}  // namespace player::renderers::subtitle::ass
