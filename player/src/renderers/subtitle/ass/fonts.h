// Font database of the ASS renderer: font files become `Face` records (read
// through HarfBuzz), a lane's faces in priority order (`FontDb`), matching of
// a requested family/weight/slant with per-character fallback, and the
// per-lane memo of resolved fonts (`FontCache`).
//
// Faces are immutable once read and shared read-only by every lane; their
// HarfBuzz font object is made immutable, so concurrent cmap lookups and
// glyph drawing need no lock. Nothing here holds a FreeType object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct hb_font_t;

namespace player::renderers::subtitle::ass::fonts {

// The bytes of one font file: the built-in bytes (no owner) or a shared buffer.
struct FontData {
  std::shared_ptr<const std::vector<uint8_t>> owner;
  std::span<const uint8_t> bytes;

  static FontData shared(std::vector<uint8_t> bytes);
};

enum Origin : uint8_t { kBuiltin = 0, kScript = 1, kAdded = 2 };

struct Underline {
  int32_t position = 0;  // font units, <= 0
  uint32_t thickness = 0;
};
struct Strikeout {
  uint32_t position = 0;  // font units above the baseline
  uint32_t size = 0;
};

struct Face {
  std::shared_ptr<hb_font_t> glyphs;  // immutable, scale = units per em
  std::vector<std::string> families;  // name ID 1, distinct, at most 10
  std::vector<std::string> full_names;  // name ID 4, distinct, at most 10
  std::optional<std::string> postscript_name;
  FontData data;  // the sfnt bytes (WOFF/WOFF2 already decoded)
  std::optional<Underline> underline;
  std::optional<Strikeout> strikeout;
  uint32_t index = 0;   // face index inside the file
  uint32_t weight = 400;  // 100..900 scale
  int32_t ascender = 0, descender = 0;  // font units, descender normally < 0
  int32_t typo_descender = 0;
  uint16_t units_per_em = 0;
  bool is_cff = false;
  bool italic = false, bold = false;
  uint8_t origin = kBuiltin;

  // Character map lookup; 0 when the face has no glyph for `ch`.
  uint32_t glyph_for(uint32_t ch) const;
};
using FaceRef = std::shared_ptr<const Face>;

// The built-in files, linked in at build time. The plain-cue rasteriser uses
// the same bytes.
std::span<const uint8_t> builtin_roboto_bytes();
std::span<const uint8_t> builtin_dejavu_bytes();

// Roboto's faces first (each with the family "Roboto" present), then DejaVu Sans.
std::vector<Face> builtin_faces();

// All usable faces of one font file: TrueType/OpenType, a collection (at most
// 64 faces are read), WOFF or WOFF2 (decoded to sfnt once, at most 64 MiB).
// Pure; never throws on hostile bytes.
std::vector<Face> faces_from_bytes(FontData source, uint8_t origin);

// Decodes WOFF (zlib) or WOFF2 to sfnt bytes; nullopt when `bytes` is neither
// or is malformed. The declared sfnt size is checked before allocating.
std::optional<std::vector<uint8_t>> decode_web_font(std::span<const uint8_t> bytes);
inline constexpr size_t kMaxSfntBytes = 64u << 20;
inline constexpr uint32_t kMaxFacesPerFile = 64;

// Case-insensitive name equality folding only ASCII A-Z.
bool eq_unicode_ci(std::string_view a, std::string_view b);

// A quoted, escaped name for log lines ("\"Arial\"").
std::string quoted(std::string_view s);

struct FontDb {
  std::vector<FaceRef> faces;  // script fonts, added (newest first), built-in

  std::optional<size_t> find(std::string_view family, int32_t weight, bool italic, uint32_t ch) const;
  std::optional<size_t> select(std::string_view family, int32_t weight, bool italic, uint32_t ch) const;

  // Faces looked at by find and select so far (the work a lookup costs).
  mutable uint64_t faces_scanned = 0;
};

// Score of a face matching by name (lower is better); exposed for tests.
uint32_t match_score(const Face& face, int32_t weight, bool italic);

struct FontDesc {
  std::string family;  // without the vertical marker '@'
  int32_t weight = 400;
  int32_t italic = 0;  // > 0 asks for italic
  bool vertical = false;
  bool operator==(const FontDesc&) const = default;
};
struct FontDescHash {
  size_t operator()(const FontDesc& d) const;
};

struct Font {
  FontDesc desc;
  std::vector<size_t> faces;  // [0] chosen face, then fallbacks; at most 10
  static constexpr size_t kMaxFaces = 10;
  // Characters none of `faces` maps, with the face select found for them
  // (none: no face has it), so that the face list is scanned once per
  // character and not once per glyph; emptied past kMaxFallbacks.
  std::unordered_map<uint32_t, std::optional<size_t>> fallbacks;
  static constexpr size_t kMaxFallbacks = 4096;

  // (slot into `faces`, glyph id) for `ch`, appending a fallback face when
  // none of the font's faces maps it; (0, 0) when nothing does.
  std::pair<size_t, uint32_t> glyph(const FontDb& db, uint32_t ch);
};

struct FontCache {
  std::vector<Font> fonts;
  std::unordered_map<FontDesc, std::optional<size_t>, FontDescHash> memo;

  std::optional<size_t> get(const FontDb& db, const FontDesc& desc);
};

}  // namespace player::renderers::subtitle::ass::fonts
