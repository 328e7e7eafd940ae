// Script resolution, run cutting and OpenType shaping of the ASS renderer's
// event layout. Script tags are four ASCII letters packed with the first
// letter in the lowest byte ("Latn"). Everything here is per lane: the plan
// and run caches belong to one lane's caches and are never shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "renderers/subtitle/ass/fonts.h"
#include "renderers/subtitle/ass/records.h"

struct hb_shape_plan_t;

namespace player::renderers::subtitle::ass::shape {

constexpr uint32_t script_tag(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}
inline constexpr uint32_t kZinh = script_tag("Zinh"), kZyyy = script_tag("Zyyy"), kZzzz = script_tag("Zzzz");
std::string tag_text(uint32_t tag);

// The character's script with the ISO 15924 variants folded to the tags the
// shaper knows; "Zzzz" for non-scalar values and unnamed scripts.
uint32_t char_script(uint32_t c);
// The language code of a script (41 scripts have one), else nullopt.
std::optional<std::string_view> script_language(uint32_t script);
// The script header's language when it is one of the 40 accepted codes
// (compared ASCII-lower-cased), else the script's own language.
std::optional<std::string> run_language(std::string_view header_language, uint32_t script);

// Gives every glyph a script: neutrals (Zinh/Zyyy) take the script before
// them, leading ones the script after them; a Zzzz glyph stops inheritance.
void resolve_scripts(std::span<layout::Glyph> glyphs);
// Default-ignorable characters: never shaped, never start a run on face slot.
bool is_ignorable(uint32_t c);
// Numbers the glyphs' runs (`run_id`) by font, face slot, script, segment
// start, letter spacing and decoration.
void assign_runs(std::span<layout::Glyph> glyphs);

struct Shaped {
  size_t cluster = 0;  // character index within the run
  uint32_t glyph_id = 0;
  int32_t x_advance = 0, y_advance = 0;  // 26.6, y up
  int32_t x_offset = 0, y_offset = 0;
};

struct RunOptions {
  std::optional<std::string> language;
  std::optional<uint32_t> script;
  bool rtl = false;
  bool vertical = false;
  bool kerning = true;
  bool ligatures = true;
};

// Shaping plans keyed by face index and segment properties; emptied whole
// when it holds more than kMaxPlans at a lookup.
struct PlanCache {
  using Key = std::tuple<size_t, int, uint32_t, std::string, bool, bool, bool>;
  std::map<Key, std::shared_ptr<hb_shape_plan_t>> plans;
  static constexpr size_t kMaxPlans = 512;
};

// Shaped runs keyed by everything shape_run reads: karaoke and colour
// changes lay the same words out again every frame. Emptied whole when it
// holds more than kMaxRuns at a lookup.
struct RunCache {
  struct Key {
    size_t face_index = 0;
    uint64_t size_bits = 0;
    std::vector<uint32_t> chars;
    std::optional<std::string> language;
    std::optional<uint32_t> script;
    bool rtl = false, vertical = false, kerning = true, ligatures = true;
    bool operator==(const Key&) const = default;
    struct Hash {
      size_t operator()(const Key& k) const;
    };
  };
  std::unordered_map<Key, std::vector<Shaped>, Key::Hash> runs;
  uint64_t lookups = 0, hits = 0;
  static constexpr size_t kMaxRuns = 4096;
};

// The shaping scale in 1/64 pixel per em so that ascender - descender = size.
int32_t shaping_scale(const fonts::Face& face, double size);

// Shapes `chars` with `face` at `size` pixels. On a shaper error every
// character yields one glyph with its character-map advance.
std::vector<Shaped> shape_run(const fonts::Face& face, std::span<const uint32_t> chars, const RunOptions& options,
                              size_t face_index, double size, PlanCache* plans);

// shape_run through `runs`; the result stays valid until the next call.
const std::vector<Shaped>& shape_run_cached(const fonts::Face& face, std::span<const uint32_t> chars,
                                           const RunOptions& options, size_t face_index, double size, PlanCache& plans,
                                           RunCache& runs);

// What shape_run returns when the shaper fails: one glyph per character with
// its character-map glyph and advance.
std::vector<Shaped> unshaped_run(const fonts::Face& face, std::span<const uint32_t> chars, double size);

}  // namespace player::renderers::subtitle::ass::shape
