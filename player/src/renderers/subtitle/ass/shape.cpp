/*
 * Turns laid-out characters into positioned glyphs with HarfBuzz. resolve_scripts has to run
 * before assign_runs, because a change of script cuts a run. Each run then goes through
 * shape_run_cached, which looks for an identical earlier run and on a miss calls shape_run, which
 * reuses a shaping plan from the plan cache. If the face has no HarfBuzz font or shaping fails,
 * unshaped_run supplies plain character-map glyphs in its place. Both caches are keyed by the
 * caller's face index, so one index must stand for one face as long as they live.
 */
#include "renderers/subtitle/ass/shape.h"

#include <hb.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "renderers/subtitle/ass/fx_hash.h"
#include "renderers/subtitle/ass/outline.h"

namespace player::renderers::subtitle::ass::shape {
namespace {

bool is_scalar(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Converting an out-of-range double or a NaN to an integer is undefined, so those cases are caught
// first. NaN becomes 0 and the rest saturate.
int32_t clamp_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

struct LangRow {
  uint32_t script;
  const char* language;
};
// Scripts without a row, such as Hani, have no language of their own, and run_language may then
// return nullopt.
constexpr std::array<LangRow, 41> kLanguages{{
    {script_tag("Arab"), "ar"},  {script_tag("Armn"), "hy"},  {script_tag("Beng"), "bn"},
    {script_tag("Bugi"), "bug"}, {script_tag("Buhd"), "bku"}, {script_tag("Cans"), "iu"},
    {script_tag("Cher"), "chr"}, {script_tag("Copt"), "cop"}, {script_tag("Cyrl"), "ru"},
    {script_tag("Deva"), "hi"},  {script_tag("Ethi"), "am"},  {script_tag("Geor"), "ka"},
    {script_tag("Grek"), "el"},  {script_tag("Gujr"), "gu"},  {script_tag("Guru"), "pa"},
    {script_tag("Hang"), "ko"},  {script_tag("Hano"), "hnn"}, {script_tag("Hebr"), "he"},
    {script_tag("Hira"), "ja"},  {script_tag("Kana"), "ja"},  {script_tag("Khmr"), "km"},
    {script_tag("Knda"), "kn"},  {script_tag("Laoo"), "lo"},  {script_tag("Latn"), "en"},
    {script_tag("Mlym"), "ml"},  {script_tag("Mong"), "mn"},  {script_tag("Mymr"), "my"},
    {script_tag("Orya"), "or"},  {script_tag("Sinh"), "si"},  {script_tag("Sylo"), "syl"},
    {script_tag("Syrc"), "syr"}, {script_tag("Tagb"), "tbw"}, {script_tag("Taml"), "ta"},
    {script_tag("Telu"), "te"},  {script_tag("Tglg"), "tl"},  {script_tag("Thaa"), "dv"},
    {script_tag("Thai"), "th"},  {script_tag("Tibt"), "bo"},  {script_tag("Ugar"), "uga"},
    {script_tag("Xpeo"), "peo"}, {script_tag("Nkoo"), "nko"},
}};

constexpr std::array<const char*, 40> kAccepted{
    "ar", "bg", "cs", "da", "de", "el", "en", "es", "et", "fa", "fi", "fr", "he", "hi",
    "hr", "hu", "hy", "id", "it", "ja", "ka", "ko", "lt", "lv", "mn", "nl", "no", "pl",
    "pt", "ro", "ru", "sk", "sl", "sr", "sv", "th", "tr", "uk", "vi", "zh"};

struct Variant {
  uint32_t from, to;
};
// Applied once per character, so no target may itself appear as a source.
constexpr std::array<Variant, 11> kVariants{{
    {script_tag("Aran"), script_tag("Arab")}, {script_tag("Cyrs"), script_tag("Cyrl")},
    {script_tag("Geok"), script_tag("Geor")}, {script_tag("Hans"), script_tag("Hani")},
    {script_tag("Hant"), script_tag("Hani")}, {script_tag("Jamo"), script_tag("Hang")},
    {script_tag("Latf"), script_tag("Latn")}, {script_tag("Latg"), script_tag("Latn")},
    {script_tag("Syre"), script_tag("Syrc")}, {script_tag("Syrj"), script_tag("Syrc")},
    {script_tag("Syrn"), script_tag("Syrc")},
}};

bool is_neutral(uint32_t s) { return s == kZinh || s == kZyyy; }

// The shared pointer owns the plan's reference and releases it with hb_shape_plan_destroy. The
// null shaper list leaves the choice of shaper to HarfBuzz.
std::shared_ptr<hb_shape_plan_t> make_plan(hb_face_t* face, const hb_segment_properties_t& props,
                                           std::span<const hb_feature_t> features) {
  return {hb_shape_plan_create(face, &props, features.data(), unsigned(features.size()), nullptr),
          hb_shape_plan_destroy};
}

}  // namespace

std::vector<Shaped> unshaped_run(const fonts::Face& face, std::span<const uint32_t> chars, double size) {
  const double h = double(face.ascender) - double(face.descender);
  // The same height rule as in shaping_scale, so fallback advances match shaped ones in size. A
  // face without a positive height falls back to its em, at least 1 so the division holds.
  const double d = h > 0 ? h : std::max<double>(face.units_per_em, 1);
  std::vector<Shaped> out;
  out.reserve(chars.size());
  for (size_t i = 0; i < chars.size(); ++i) {
    const uint32_t gid = face.glyph_for(chars[i]);
    // Font units to 26.6 pixels: an advance of 500 at size 20 with a height of 1000 gives 500 * 20
    // * 64 / 1000 = 640, or 10 pixels.
    out.push_back({i, gid, clamp_i32(std::round(outline::unit_advance(face, gid) * size * 64 / d)), 0, 0, 0});
  }
  return out;
}

// The inverse of script_tag: the first letter comes from the lowest byte.
std::string tag_text(uint32_t tag) {
  return {char(tag & 0xFF), char(tag >> 8 & 0xFF), char(tag >> 16 & 0xFF), char(tag >> 24)};
}

uint32_t char_script(uint32_t c) {
  if (!is_scalar(c)) return kZzzz;
  const hb_script_t s = hb_unicode_script(hb_unicode_funcs_get_default(), c);
  // hb_tag_to_string writes four characters and no terminator; the fifth byte stays zero.
  char name[5] = {};
  hb_tag_to_string(hb_script_to_iso15924_tag(s), name);
  uint32_t tag = 0;
  for (int i = 0; i < 4; ++i) {
    char ch = name[i];
    const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (!letter) return kZzzz;
    // Clearing bit 0x20 upper-cases the first letter, so the tag compares equal to script_tag
    // constants, which are spelled like "Latn". HarfBuzz tags hold the first letter in the highest
    // byte, hence the repacking here.
    ch = i == 0 ? char(ch & ~0x20) : ascii_lower(ch);
    tag |= uint32_t(uint8_t(ch)) << (8 * i);
  }
  for (const auto& v : kVariants)
    if (v.from == tag) return v.to;
  return tag;
}

std::optional<std::string_view> script_language(uint32_t script) {
  for (const auto& row : kLanguages)
    if (row.script == script) return std::string_view(row.language);
  return std::nullopt;
}

std::optional<std::string> run_language(std::string_view header_language, uint32_t script) {
  std::string lower(header_language);
  for (char& c : lower) c = ascii_lower(c);
  // Only a whole match counts: "EN" is accepted as "en", while "en-US" is not and the script
  // decides.
  for (const char* code : kAccepted)
    if (lower == code) return lower;
  if (auto l = script_language(script)) return std::string(*l);
  return std::nullopt;
}

// Works in two passes. Forward, a neutral takes the last real script; those with none before them
// wait for the backward pass. Zyyy Latn Zyyy becomes Latn throughout, the last glyph in the first
// pass and the first in the second. Text made only of neutrals keeps its neutral tags.
void resolve_scripts(std::span<layout::Glyph> glyphs) {
  uint32_t prev = kZzzz;
  bool second_pass = false;
  for (auto& g : glyphs) {
    g.script = char_script(g.code_point);
    if (is_neutral(g.script)) {
      if (prev != kZzzz) g.script = prev;
      else second_pass = true;
    } else {
      // An unknown script is stored too and so resets prev. In Latn Zzzz Zyyy Grek the neutral
      // does not reach back to Latn and takes Grek in the second pass.
      prev = g.script;
    }
  }
  if (!second_pass) return;
  uint32_t next = kZzzz;
  for (size_t i = glyphs.size(); i-- > 0;) {
    auto& g = glyphs[i];
    if (is_neutral(g.script) && next != kZzzz) g.script = next;
    // A glyph still neutral here had no usable script after it, so it passes none on to the glyphs
    // before it.
    next = is_neutral(g.script) ? kZzzz : g.script;
  }
}

bool is_ignorable(uint32_t c) {
  return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x17B4 || c == 0x17B5 || (c >= 0x180B && c <= 0x180E) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFF8) ||
         (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

// Compares each glyph with the one before it, so run ids start at 0 and rise by at most one per
// glyph. The scripts must already be resolved, or every space and punctuation mark between words
// would cut a run.
void assign_runs(std::span<layout::Glyph> glyphs) {
  size_t run = 0;
  for (size_t i = 0; i < glyphs.size(); ++i) {
    auto& g = glyphs[i];
    if (i > 0) {
      const auto& p = glyphs[i - 1];
      const bool slot_differs = !is_ignorable(g.code_point) && g.face_slot != p.face_slot;
      // A glyph with letter spacing starts its own run, so a row of spaced letters is shaped one
      // by one and cannot form ligatures.
      if (g.font != p.font || slot_differs || g.script != p.script || g.segment_start || g.spacing != 0 ||
          g.decoration != p.decoration)
        ++run;
    }
    g.run_id = run;
  }
}

int32_t shaping_scale(const fonts::Face& face, double size) {
  const double h = double(face.ascender) - double(face.descender);
  const double upem = face.units_per_em;
  // HarfBuzz scales the em, while size refers to ascender minus descender. With 1000 units per em
  // and a height of 1250, size 20 gives 20 * 64 / 1250 * 1000 = 1024.
  const double v = h > 0 ? std::round(size * 64 / h * upem) : std::round(size * 64 / std::max(upem, 1.0) * upem);
  // At least 1, so that a tiny size never yields a zero or negative scale.
  return std::max(clamp_i32(v), 1);
}

std::vector<Shaped> shape_run(const fonts::Face& face, std::span<const uint32_t> chars, const RunOptions& options,
                              size_t face_index, double size, PlanCache* plans) {
  if (chars.empty()) return {};
  if (!face.glyphs) return unshaped_run(face, chars, size);
  const int32_t scale = shaping_scale(face, size);
  // A sub-font carries its own scale, so the face's HarfBuzz font is left unchanged for runs of
  // other sizes.
  std::unique_ptr<hb_font_t, void (*)(hb_font_t*)> font(hb_font_create_sub_font(face.glyphs.get()), hb_font_destroy);
  hb_font_set_scale(font.get(), scale, scale);
  std::unique_ptr<hb_buffer_t, void (*)(hb_buffer_t*)> buf(hb_buffer_create(), hb_buffer_destroy);
  // The cluster is the character's index, which is how a shaped glyph is traced back to its
  // character.
  for (size_t i = 0; i < chars.size(); ++i) hb_buffer_add(buf.get(), chars[i], unsigned(i));
  hb_buffer_set_content_type(buf.get(), HB_BUFFER_CONTENT_TYPE_UNICODE);
  hb_buffer_set_direction(buf.get(), options.rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
  // A neutral or unknown script is left unset for the guess below to fill in from the text.
  if (options.script && !is_neutral(*options.script) && *options.script != kZzzz) {
    const std::string t = tag_text(*options.script);
    hb_buffer_set_script(buf.get(), hb_script_from_string(t.data(), 4));
  }
  if (options.language && !options.language->empty())
    hb_buffer_set_language(buf.get(), hb_language_from_string(options.language->data(), int(options.language->size())));
  // Fills only the properties that are still unset, so it must follow the explicit direction,
  // script and language.
  hb_buffer_guess_segment_properties(buf.get());

  const auto feature = [](const char (&tag)[5], bool on) {
    return hb_feature_t{HB_TAG(tag[0], tag[1], tag[2], tag[3]), on ? 1u : 0u, HB_FEATURE_GLOBAL_START,
                        HB_FEATURE_GLOBAL_END};
  };
  // All five are passed every time, with 0 for off, because HarfBuzz applies kerning and ligatures
  // by default. A feature added here that varies by run also needs a place in both cache keys.
  const std::array<hb_feature_t, 5> features{feature("kern", options.kerning), feature("liga", options.ligatures),
                                             feature("clig", options.ligatures), feature("vert", options.vertical),
                                             feature("vkna", options.vertical)};
  bool ok = false;
  if (plans) {
    // The plan must match the buffer's segment properties, so the key takes
    // them after guessing.
    hb_segment_properties_t props;
    hb_buffer_get_segment_properties(buf.get(), &props);
    // Cleared before the reference below is taken, since clearing afterwards would leave it
    // dangling.
    if (plans->plans.size() > PlanCache::kMaxPlans) plans->plans.clear();
    const char* lang = props.language ? hb_language_to_string(props.language) : "";
    PlanCache::Key key{face_index, int(props.direction), uint32_t(props.script), lang ? lang : "",
                       options.kerning, options.ligatures, options.vertical};
    // A new key inserts an empty pointer, which the next line fills.
    auto& plan = plans->plans[key];
    if (!plan) plan = make_plan(hb_font_get_face(font.get()), props, features);
    ok = hb_shape_plan_execute(plan.get(), font.get(), buf.get(), features.data(), unsigned(features.size()));
  } else {
    ok = hb_shape_full(font.get(), buf.get(), features.data(), unsigned(features.size()), nullptr);
  }
  if (!ok || !hb_buffer_allocation_successful(buf.get())) return unshaped_run(face, chars, size);

  // The count may differ from chars.size(): a ligature merges characters and a decomposition adds
  // glyphs. Right-to-left runs come back in visual order, so their clusters descend.
  unsigned n = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf.get(), &n);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf.get(), nullptr);
  std::vector<Shaped> out;
  out.reserve(n);
  for (unsigned i = 0; i < n; ++i)
    out.push_back({info[i].cluster, info[i].codepoint, pos[i].x_advance, pos[i].y_advance, pos[i].x_offset,
                   pos[i].y_offset});
  return out;
}

// Covers the same fields as the key's equality. The character count goes in before the characters,
// which marks where the list ends.
size_t RunCache::Key::Hash::operator()(const Key& k) const {
  FxHasher h;
  h.write_u64(k.face_index), h.write_u64(k.size_bits), h.write_u64(k.chars.size());
  for (uint32_t c : k.chars) h.write_u64(c);
  h.write_u64(k.language.has_value());
  if (k.language) h.write_bytes(*k.language);
  // Bit 32 marks a script as present, so even a tag of 0 hashes apart from no script.
  h.write_u64(k.script ? uint64_t(*k.script) | 1ull << 32 : 0);
  h.write_u64(uint64_t(k.rtl) | uint64_t(k.vertical) << 1 | uint64_t(k.kerning) << 2 | uint64_t(k.ligatures) << 3);
  return size_t(h.finish());
}

const std::vector<Shaped>& shape_run_cached(const fonts::Face& face, std::span<const uint32_t> chars,
                                           const RunOptions& options, size_t face_index, double size, PlanCache& plans,
                                           RunCache& runs) {
  // The size is keyed by its exact bits, so sizes that differ in the last place are shaped
  // separately.
  RunCache::Key key{face_index,      std::bit_cast<uint64_t>(size), {chars.begin(), chars.end()},
                    options.language, options.script,               options.rtl,
                    options.vertical, options.kerning,              options.ligatures};
  ++runs.lookups;
  if (auto it = runs.runs.find(key); it != runs.runs.end()) {
    ++runs.hits;
    return it->second;
  }
  // Happens only on a miss and destroys every stored run, including one whose reference an earlier
  // call returned. Copy a result that must outlive the next call.
  if (runs.runs.size() > RunCache::kMaxRuns) runs.runs.clear();
  auto shaped = shape_run(face, chars, options, face_index, size, &plans);
  // References into an unordered_map survive rehashing, so a later insertion alone does not move
  // the returned run.
  return runs.runs.emplace(std::move(key), std::move(shaped)).first->second;
}

}  // namespace player::renderers::subtitle::ass::shape
