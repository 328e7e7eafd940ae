/*
 * Turns font file bytes into immutable Face records and picks a face for a requested family,
 * weight, slant and character. faces_from_bytes unwraps web fonts and has read_face collect names,
 * metrics and a HarfBuzz font for each face in the file. FontDb::find scores the faces whose name
 * matches, and select widens the search to the built-in families and then to any face.
 * FontCache::get memoises one Font per description, and Font::glyph adds fallback faces to it as
 * characters need them. Fonts and memos store indices into FontDb::faces, so that list must keep
 * its order while they are in use.
 */
#include "renderers/subtitle/ass/fonts.h"

#include <algorithm>
#include <cstdlib>

#include <hb-ot.h>
#include <hb.h>

#include "renderers/subtitle/ass/fx_hash.h"
#include "renderers/subtitle/ass/sfnt.h"
#include "utils/log.h"

namespace player::renderers::subtitle::ass::fonts {
namespace {

constexpr std::string_view kLogTarget = "player::renderers::subtitle::ass::fonts";

using sfnt::i16;
using sfnt::u16;
using sfnt::u32;

// A table's bytes, kept alive by the blob for as long as this lives.
class Table {
 public:
  Table(hb_face_t* face, const char tag[4]) : blob_(hb_face_reference_table(face, HB_TAG(tag[0], tag[1], tag[2], tag[3]))) {}
  ~Table() { hb_blob_destroy(blob_); }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  // The span points into the blob, so it must not outlive this Table; read_face copies what it
  // keeps before each inner scope closes.
  std::span<const uint8_t> bytes() const {
    unsigned len = 0;
    const char* d = hb_blob_get_data(blob_, &len);
    return {reinterpret_cast<const uint8_t*>(d), len};
  }

 private:
  hb_blob_t* blob_;
};

// HarfBuzz keeps the file alive through this owner.
hb_blob_t* make_blob(const FontData& data) {
  auto* owner = new std::shared_ptr<const std::vector<uint8_t>>(data.owner);
  return hb_blob_create(reinterpret_cast<const char*>(data.bytes.data()), static_cast<unsigned>(data.bytes.size()),
                        HB_MEMORY_MODE_READONLY, owner,
                        [](void* p) { delete static_cast<std::shared_ptr<const std::vector<uint8_t>>*>(p); });
}

bool cff_parses(std::span<const uint8_t> t, uint8_t major) {
  // Header: major, minor, hdrSize (, offSize / topDictLength).
  return t.size() >= 5 && t[0] == major && t[2] >= 4 && t[2] <= t.size();
}

// Single digits 0 to 9 are mapped onto the 100..900 scale, and 0 defers to the bold flag. Note the
// uneven steps: 4 gives 350 and 5 gives 400. Anything else passes through, so 700 stays 700.
uint32_t map_weight_class(uint16_t w, bool bold) {
  switch (w) {
    case 0: return bold ? 700 : 400;
    case 1: return 100;
    case 2: return 200;
    case 3: return 300;
    case 4: return 350;
    case 5: return 400;
    case 6: return 600;
    case 7: return 700;
    case 8: return 800;
    case 9: return 900;
    default: return w;
  }
}

// A font whose only character map is in a legacy encoding maps characters
// through that encoding: a child font whose nominal glyphs come from the
// map, everything else from the parent.
hb_font_t* with_legacy_cmap(hb_font_t* parent, sfnt::LegacyCmap map) {
  // The function table is built once and shared by all such fonts; callbacks left unset fall
  // through to the parent font.
  static hb_font_funcs_t* funcs = [] {
    hb_font_funcs_t* f = hb_font_funcs_create();
    hb_font_funcs_set_nominal_glyph_func(
        f,
        [](hb_font_t*, void* data, hb_codepoint_t ch, hb_codepoint_t* glyph, void*) -> hb_bool_t {
          *glyph = sfnt::legacy_glyph(*static_cast<const sfnt::LegacyCmap*>(data), ch);
          return *glyph != 0;
        },
        nullptr, nullptr);
    hb_font_funcs_make_immutable(f);
    return f;
  }();
  hb_font_t* child = hb_font_create_sub_font(parent);
  // The child holds its own reference to the parent, so the caller's reference is consumed here
  // and only the returned font is left to release.
  hb_font_destroy(parent);
  hb_font_set_funcs(child, funcs, new sfnt::LegacyCmap(std::move(map)),
                    [](void* p) { delete static_cast<sfnt::LegacyCmap*>(p); });
  return child;
}

std::optional<Face> read_face(hb_blob_t* blob, const FontData& data, uint32_t index, uint8_t origin) {
  hb_face_t* face = hb_face_create(blob, index);
  struct FaceGuard {
    hb_face_t* f;
    ~FaceGuard() { hb_face_destroy(f); }
  } guard{face};

  Table head(face, "head");
  auto h = head.bytes();
  // 54 bytes is the full length of this table, which covers the fixed offsets read from it below
  // without further checks. The 78 bytes asked of OS/2 do the same for its offsets up to 76.
  if (h.size() < 54) return std::nullopt;
  Table os2_table(face, "OS/2");
  auto os2 = os2_table.bytes();
  const bool has_os2 = os2.size() >= 78;

  Face out;
  {
    Table name(face, "name");
    auto names = sfnt::read_names(name.bytes());
    // Faces are looked up by name, so one without a family name is dropped.
    if (names.families.empty()) return std::nullopt;
    out.families = std::move(names.families);
    out.full_names = std::move(names.full_names);
    out.postscript_name = std::move(names.postscript_name);
  }

  const uint16_t fs_selection = has_os2 ? u16(os2, 62) : 0;
  if (has_os2) {
    out.italic = fs_selection & 1;
    out.bold = fs_selection & 0x20;
    out.weight = map_weight_class(u16(os2, 4), out.bold);
  } else {
    const uint16_t mac_style = u16(h, 44);
    out.italic = mac_style & 2;
    out.bold = mac_style & 1;
    out.weight = out.bold ? 700 : 400;
  }

  {
    Table hhea_table(face, "hhea");
    auto hhea = hhea_table.bytes();
    int32_t asc = 0, desc = 0;
    if (hhea.size() >= 36) asc = i16(hhea, 4), desc = i16(hhea, 6);
    const int32_t y_min = i16(h, 38), y_max = i16(h, 42);
    if (!has_os2) {
      if (asc == desc) asc = y_max, desc = y_min;
    } else {
      const int32_t typo_asc = i16(os2, 68), typo_desc = i16(os2, 70);
      const int32_t win_asc = i16(os2, 74), win_desc = i16(os2, 76);
      if (fs_selection & 0x80) asc = typo_asc, desc = typo_desc;
      // The win pair overrides both hhea and the typo pair unless its sum is zero. With hhea
      // 800/-200 and win 950/250 the result is 950/-250. The descent is negated because win stores
      // it as a positive distance.
      if (win_asc != -win_desc) asc = win_asc, desc = -win_desc;
      // Equal values mean a line of zero height, so the typo pair is tried next and the bounding
      // box of the head table last.
      if (asc == desc) {
        if (typo_asc != typo_desc) asc = typo_asc, desc = typo_desc;
        else asc = y_max, desc = y_min;
      }
    }
    out.ascender = asc;
    out.descender = desc;
  }

  {
    Table post_table(face, "post");
    auto post = post_table.bytes();
    if (post.size() >= 32) {
      const int32_t pos = i16(post, 8);
      const int32_t thick = i16(post, 10);
      // An underline above the baseline or without thickness is left unset. The strikeout test
      // below likewise rejects negative values, which would wrap in the unsigned fields.
      if (pos <= 0 && thick > 0) out.underline = Underline{pos, static_cast<uint32_t>(thick)};
    }
  }
  if (has_os2) {
    const int32_t size = i16(os2, 26), pos = i16(os2, 28);
    if (pos >= 0 && size > 0) out.strikeout = Strikeout{static_cast<uint32_t>(pos), static_cast<uint32_t>(size)};
    out.typo_descender = i16(os2, 70);
  }
  {
    Table cff(face, "CFF ");
    out.is_cff = cff_parses(cff.bytes(), 1);
    if (!out.is_cff) {
      Table cff2(face, "CFF2");
      out.is_cff = cff_parses(cff2.bytes(), 2);
    }
  }
  out.units_per_em = u16(h, 18);
  out.index = index;
  out.origin = origin;
  out.data = data;

  hb_font_t* font = hb_font_create(face);
  if (!font || font == hb_font_get_empty()) return std::nullopt;
  const int upem = std::max<int>(out.units_per_em, 1);
  // With the scale equal to the units per em, HarfBuzz reports coordinates in font units, the same
  // units as the metrics above. The minimum of 1 covers a font that declares 0.
  hb_font_set_scale(font, upem, upem);
  {
    Table cmap(face, "cmap");
    if (auto legacy = sfnt::read_legacy_cmap(cmap.bytes())) font = with_legacy_cmap(font, std::move(*legacy));
  }
  // Must come after the scale and the legacy map are set, since HarfBuzz ignores changes to an
  // immutable font.
  hb_font_make_immutable(font);
  out.glyphs = std::shared_ptr<hb_font_t>(font, hb_font_destroy);
  return out;
}

bool eq_ascii_ci_any(const std::vector<std::string>& names, std::string_view family) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return eq_unicode_ci(n, family); });
}

// Family names count for every face. Beyond those, a CFF face answers to its PostScript name and
// any other face to its full names.
bool name_matches(const Face& f, std::string_view family) {
  if (eq_ascii_ci_any(f.families, family)) return true;
  if (f.is_cff) return f.postscript_name && eq_unicode_ci(*f.postscript_name, family);
  return eq_ascii_ci_any(f.full_names, family);
}

std::string_view display_name(const Face& f) {
  if (f.postscript_name) return *f.postscript_name;
  if (!f.families.empty()) return f.families.front();
  return "?";
}

}  // namespace

FontData FontData::shared(std::vector<uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  FontData d;
  d.bytes = std::span<const uint8_t>(owner->data(), owner->size());
  d.owner = std::move(owner);
  return d;
}

uint32_t Face::glyph_for(uint32_t ch) const {
  hb_codepoint_t g = 0;
  if (!glyphs || !hb_font_get_nominal_glyph(glyphs.get(), ch, &g)) return 0;
  return g;
}

std::vector<Face> faces_from_bytes(FontData source, uint8_t origin) {
  std::vector<Face> faces;
  // Replacing `source` makes the decoded bytes the ones each Face keeps; input that does not
  // decode goes on unchanged.
  if (auto sfnt = decode_web_font(source.bytes)) source = FontData::shared(std::move(*sfnt));
  if (source.bytes.size() < 12 || source.bytes.size() > UINT32_MAX) return faces;
  hb_blob_t* blob = make_blob(source);
  const uint32_t count = std::min(hb_face_count(blob), kMaxFacesPerFile);
  // Unreadable faces are skipped, so a position in the result can differ from Face::index.
  for (uint32_t i = 0; i < count; ++i)
    if (auto f = read_face(blob, source, i, origin)) faces.push_back(std::move(*f));
  hb_blob_destroy(blob);
  return faces;
}

std::vector<Face> builtin_faces() {
  auto faces = faces_from_bytes(FontData{nullptr, builtin_roboto_bytes()}, kBuiltin);
  for (Face& f : faces) {
    // The alias goes at the back, which leaves the front family, the one select searches by, as it
    // was.
    if (std::find(f.families.begin(), f.families.end(), "RobotoStatic") != f.families.end() &&
        std::find(f.families.begin(), f.families.end(), "Roboto") == f.families.end())
      f.families.push_back("Roboto");
  }
  for (Face& f : faces_from_bytes(FontData{nullptr, builtin_dejavu_bytes()}, kBuiltin)) faces.push_back(std::move(f));
  return faces;
}

// Works on bytes, so non-ASCII letters must match exactly: "É" and "é" in UTF-8 are different
// names.
bool eq_unicode_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Slant costs 1 when italic is missing and 4 when it is unwanted. A non-bold face more than 150
// lighter than the request counts as 120 heavier. Asking for 700 from a regular 400 face compares
// 520 with 700, and 180 * 73 >> 8 gives 51. Weight differences of up to 3 round down to 0.
uint32_t match_score(const Face& f, int32_t weight, bool italic) {
  uint32_t penalty = 0;
  if (italic && !f.italic) penalty = 1;
  else if (!italic && f.italic) penalty = 4;
  int64_t effective = f.weight;
  if (!f.bold && int64_t{weight} > int64_t{f.weight} + 150) effective += 120;
  const uint64_t distance = (static_cast<uint64_t>(std::llabs(effective - weight)) * 73) >> 8;
  return static_cast<uint32_t>(std::min<uint64_t>(penalty + distance, UINT32_MAX));
}

std::optional<size_t> FontDb::find(std::string_view family, int32_t weight, bool italic, uint32_t ch) const {
  uint32_t best_score = UINT32_MAX;
  std::optional<size_t> best;
  for (size_t i = 0; i < faces.size(); ++i) {
    const Face& f = *faces[i];
    // The counter changes even in this const call, so one FontDb must not be searched from two
    // threads at once.
    ++faces_scanned;
    if (!name_matches(f, family)) continue;
    const uint32_t score = match_score(f, weight, italic);
    // The strict comparison lets the earlier face win a tie, which is how list order acts as
    // priority. A `ch` of 0 asks for no particular character, and the character map is consulted
    // only for a face that would improve the score.
    if (score < best_score && (ch == 0 || f.glyph_for(ch) != 0)) {
      best_score = score;
      best = i;
      if (score == 0) break;
    }
  }
  return best;
}

std::optional<size_t> FontDb::select(std::string_view family, int32_t weight, bool italic, uint32_t ch) const {
  std::vector<std::string_view> tried;
  if (!family.empty()) {
    if (auto f = find(family, weight, italic, ch)) return f;
    tried.push_back(family);
  }
  // Each built-in family is searched by name over the whole list, so a script or added font of the
  // same name can also be chosen. `tried` avoids repeating a search when several faces share a
  // family.
  for (const FaceRef& face : faces) {
    if (face->origin != kBuiltin || face->families.empty()) continue;
    std::string_view name = face->families.front();
    if (std::find(tried.begin(), tried.end(), name) != tried.end()) continue;
    tried.push_back(name);
    if (auto f = find(name, weight, italic, ch)) return f;
  }
  // Without a character the first face serves as last resort, so the result is empty only when
  // there are no faces. With one, the first face that maps it wins, whatever its name or style.
  if (ch == 0) return faces.empty() ? std::nullopt : std::optional<size_t>(0);
  for (size_t i = 0; i < faces.size(); ++i) {
    ++faces_scanned;
    if (faces[i]->glyph_for(ch) != 0) return i;
  }
  return std::nullopt;
}

// Covers the same fields as the defaulted equality, so equal descriptions hash alike. The family
// is hashed as spelled, so "Arial" and "arial" get separate entries.
size_t FontDescHash::operator()(const FontDesc& d) const {
  FxHasher h;
  h.write_bytes(d.family);
  h.write_u64(static_cast<uint64_t>(static_cast<int64_t>(d.weight)));
  h.write_u64(static_cast<uint64_t>(static_cast<int64_t>(d.italic)));
  h.write_u64(d.vertical);
  return static_cast<size_t>(h.finish());
}

std::pair<size_t, uint32_t> Font::glyph(const FontDb& db, uint32_t ch) {
  if (ch < 0x20 || faces.empty()) return {0, 0};
  // Earlier slots win, so the chosen face is used wherever it has the character and a fallback
  // already added is reused before a new search.
  for (size_t slot = 0; slot < faces.size(); ++slot)
    if (faces[slot] < db.faces.size())
      if (uint32_t g = db.faces[faces[slot]]->glyph_for(ch)) return {slot, g};
  // Once the list is full no further fallback is looked up, and unmapped characters get glyph 0 of
  // the chosen face.
  if (faces.size() >= kMaxFaces) return {0, 0};
  auto known = fallbacks.find(ch);
  if (known == fallbacks.end()) {
    if (fallbacks.size() >= kMaxFallbacks) fallbacks.clear();
    // A failed search is stored too, so a character no face has costs one full scan until the map
    // is emptied.
    known = fallbacks.emplace(ch, db.select(desc.family, desc.weight, desc.italic >= 1, ch)).first;
  }
  const auto face = known->second;
  if (!face) return {0, 0};
  size_t slot = std::find(faces.begin(), faces.end(), *face) - faces.begin();
  if (slot == faces.size()) faces.push_back(*face);
  return {slot, db.faces[*face]->glyph_for(ch)};
}

// Returns an index into `fonts`, which stays valid when the vector grows, unlike a reference to an
// element. `vertical` is part of the key but not of the search, so upright and vertical requests
// resolve to the same face in separate Font entries.
std::optional<size_t> FontCache::get(const FontDb& db, const FontDesc& desc) {
  if (auto it = memo.find(desc); it != memo.end()) return it->second;
  std::optional<size_t> value;
  if (auto f = db.select(desc.family, desc.weight, desc.italic > 0, 0)) {
    fonts.push_back(Font{desc, {*f}});
    QM_DEBUG(kLogTarget, "[subs/ass] font {} b{} i{} -> {}", quoted(desc.family), desc.weight, desc.italic,
             display_name(*db.faces[*f]));
    value = fonts.size() - 1;
  }
  memo.emplace(desc, value);
  return value;
}

}  // namespace player::renderers::subtitle::ass::fonts
