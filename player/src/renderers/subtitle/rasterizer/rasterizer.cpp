/*
 * Turns a cue's text into one premultiplied RGBA bitmap through FreeType. rasterize_cue takes the
 * font set's lock, gets the pixel size and margins from cue_metrics, decodes the UTF-8, breaks it
 * with layout_lines, sizes the picture from the measured lines and then blits the glyphs.
 * Measuring and drawing both choose the face through FontSet::for_char, so a character is measured
 * in the face that draws it. The const methods of Face still change its current size and its
 * caches, so callers of the helpers need the lock as well.
 */
#include "renderers/subtitle/rasterizer/rasterizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_ADVANCES_H

#include "renderers/subtitle/ass/fonts.h"
#include "utils/log.h"

namespace player::renderers::subtitle::rasterizer {

namespace {

constexpr const char* kTarget = "player::renderers::subtitle::rasterizer";

// Saturating float → int32 with NaN as 0.
int32_t sat_i32(double v) {
  if (std::isnan(v)) return 0;
  // The limits are tested before the cast because converting an out-of-range double to int32_t is
  // undefined behaviour. Infinities end at the limits too.
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}
// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
int32_t round_half_away(double v) { return sat_i32(std::round(v)); }

// The no-break spaces U+00A0 and U+202F count as white space here, so layout_lines may wrap at
// them, and a wrapped line gets a plain space in their place.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// One FT_Library per set of faces (a library is not safe across threads).
class FaceLib {
 public:
  // A failed start leaves a null handle instead of throwing; Face::parse tests for it.
  FaceLib() {
    if (FT_Init_FreeType(&lib_) != 0) lib_ = nullptr;
  }
  ~FaceLib() {
    if (lib_) FT_Done_FreeType(lib_);
  }
  // A copy would release the same FT_Library twice.
  FaceLib(const FaceLib&) = delete;
  FaceLib& operator=(const FaceLib&) = delete;
  FT_Library get() const { return lib_; }

 private:
  FT_Library lib_ = nullptr;
};

// The shared FaceLib keeps the library alive as long as the face needs it: ~Face closes the face
// in its body, and only afterwards is this struct, with its reference to the library, destroyed.
struct Face::Impl {
  std::shared_ptr<FaceLib> lib;
  FT_Face face = nullptr;
  // -1 means no size set yet, so the first set_size with a real size reaches FreeType.
  mutable float size_px = -1;
  // Rendered masks and advances by (glyph, size): cues repeat their glyphs.
  static constexpr size_t kMaxCached = 2048;
  // Glyph in the high 32 bits, the float's bit pattern in the low ones. Two sizes share an entry
  // only when they are bit-identical.
  static uint64_t key(uint32_t glyph, float px) {
    uint32_t bits;
    std::memcpy(&bits, &px, 4);
    return (uint64_t(glyph) << 32) | bits;
  }
  mutable std::unordered_map<uint64_t, Mask> masks;
  mutable std::unordered_map<uint64_t, float> advances;

  void set_size(float px) const {
    if (px == size_px) return;
    // FreeType takes 26.6 fixed point, and at 72 dpi one point is one pixel: 57.564 px becomes
    // 3684 units. The minimum of 1 keeps a tiny size from rounding to zero.
    FT_F26Dot6 s = std::max<FT_F26Dot6>(1, static_cast<FT_F26Dot6>(std::lround(px * 64.0f)));
    FT_Set_Char_Size(face, 0, s, 72, 72);
    size_px = px;
  }
};

Face::Face(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Face::~Face() {
  if (impl_ && impl_->face) FT_Done_Face(impl_->face);
}

std::shared_ptr<Face> Face::parse(std::shared_ptr<FaceLib> lib, std::span<const uint8_t> bytes, std::string* error) {
  if (!lib || !lib->get()) {
    if (error) *error = "FreeType could not be initialised";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->lib = lib;
  // FreeType reads from the caller's memory for the face's whole life and makes no copy.
  FT_Error e = FT_New_Memory_Face(lib->get(), bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &impl->face);
  if (e != 0 || !impl->face) {
    if (error) {
      // FT_Error_String gives null when FreeType was built without its messages; the number is
      // reported then.
      const char* s = FT_Error_String(e);
      *error = s ? s : fmt::format("FreeType error {}", e);
    }
    return nullptr;
  }
  // Sizes are arbitrary and render_uncached refuses embedded bitmaps, so a face without outlines
  // could draw nothing.
  if (!FT_IS_SCALABLE(impl->face)) {
    if (error) *error = "not a scalable font";
    return nullptr;
  }
  return std::shared_ptr<Face>(new Face(std::move(impl)));
}

uint32_t Face::glyph_for(char32_t ch) const { return FT_Get_Char_Index(impl_->face, static_cast<FT_ULong>(ch)); }

float Face::advance(uint32_t glyph, float px) const {
  const uint64_t k = Impl::key(glyph, px);
  if (auto it = impl_->advances.find(k); it != impl_->advances.end()) return it->second;
  // A full cache is emptied whole rather than entry by entry, which bounds memory without tracking
  // use. A failed lookup is stored too, as an advance of 0.
  if (impl_->advances.size() >= Impl::kMaxCached) impl_->advances.clear();
  float a = advance_uncached(glyph, px);
  impl_->advances.emplace(k, a);
  return a;
}

float Face::advance_uncached(uint32_t glyph, float px) const {
  impl_->set_size(px);
  FT_Fixed adv = 0;
  // The result is in 16.16 pixels. It is unhinted, like the linearHoriAdvance that render_uncached
  // stores, so measured line widths agree with how far the pen moves when drawing.
  if (FT_Get_Advance(impl_->face, glyph, FT_LOAD_NO_HINTING, &adv) != 0) return 0;
  return static_cast<float>(static_cast<double>(adv) / 65536.0);
}

const Face::Mask& Face::render(uint32_t glyph, float px) const {
  const uint64_t k = Impl::key(glyph, px);
  if (auto it = impl_->masks.find(k); it != impl_->masks.end()) return it->second;
  // Clearing destroys every mask, so a reference from an earlier call may dangle after this line.
  // Plain insertion leaves references valid, since unordered_map does not move its elements.
  if (impl_->masks.size() >= Impl::kMaxCached) impl_->masks.clear();
  return impl_->masks.emplace(k, render_uncached(glyph, px)).first->second;
}

Face::Mask Face::render_uncached(uint32_t glyph, float px) const {
  impl_->set_size(px);
  Mask m;
  FT_Face f = impl_->face;
  if (FT_Load_Glyph(f, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return m;
  // Read before rendering, so that a glyph with no pixels, such as a space, still moves the pen
  // when the function returns early below.
  m.advance = static_cast<float>(static_cast<double>(f->glyph->linearHoriAdvance) / 65536.0);
  if (FT_Render_Glyph(f->glyph, FT_RENDER_MODE_NORMAL) != 0) return m;
  const FT_Bitmap& b = f->glyph->bitmap;
  if (b.pixel_mode != FT_PIXEL_MODE_GRAY || b.width == 0 || b.rows == 0) return m;
  m.width = static_cast<int32_t>(b.width);
  m.height = static_cast<int32_t>(b.rows);
  m.left = f->glyph->bitmap_left;
  // bitmap_top is the height of the top row above the baseline. With a top of 10 and 13 rows the
  // bottom is -3, a descender.
  m.bottom = f->glyph->bitmap_top - m.height;
  m.coverage.resize(size_t(m.width) * size_t(m.height));
  int pitch = b.pitch;
  for (int32_t r = 0; r < m.height; ++r) {
    // Rows may be padded, so each is copied alone by its pitch. A negative pitch is read as rows
    // stored bottom up, and the copy turns them top down.
    const uint8_t* row = pitch >= 0 ? b.buffer + size_t(r) * size_t(pitch)
                                    : b.buffer + size_t(m.height - 1 - r) * size_t(-pitch);
    std::copy(row, row + m.width, m.coverage.begin() + size_t(r) * size_t(m.width));
  }
  return m;
}

std::optional<Face::LineMetrics> Face::line_metrics() const {
  // Without this table rasterize_cue falls back to fixed fractions of the pixel size.
  auto* hhea = static_cast<TT_HoriHeader*>(FT_Get_Sfnt_Table(impl_->face, FT_SFNT_HHEA));
  if (!hhea || impl_->face->units_per_EM == 0) return std::nullopt;
  return LineMetrics{hhea->Ascender, hhea->Descender, hhea->Line_Gap, impl_->face->units_per_EM};
}

std::optional<FontSet> FontSet::load_builtin() {
  // Both faces share one library, which is why one mutex has to guard the pair.
  auto lib = std::make_shared<FaceLib>();
  std::string err;
  auto def = Face::parse(lib, ass::fonts::builtin_roboto_bytes(), &err);
  if (!def) {
    QM_ERROR(kTarget, "[subs] embedded default font failed to parse: {}", err);
    return std::nullopt;
  }
  auto fb = Face::parse(lib, ass::fonts::builtin_dejavu_bytes(), &err);
  // A missing fallback is tolerated: the pointer stays null and for_char then uses the default
  // face alone.
  if (!fb) QM_ERROR(kTarget, "[subs] embedded fallback font failed to parse: {}", err);
  return FontSet{std::move(def), std::move(fb), std::make_shared<std::mutex>()};
}

FontSet::Pick FontSet::for_char(const Face& def, const Face* fallback, char32_t ch) {
  if (uint32_t g = def.glyph_for(ch)) return {&def, g};
  if (fallback)
    if (uint32_t g = fallback->glyph_for(ch)) return {fallback, g};
  return {&def, 0};
}

float measure_width(const Face& def, const Face* fallback, std::u32string_view text, float px) {
  float w = 0;
  for (char32_t c : text) {
    auto p = FontSet::for_char(def, fallback, c);
    w += p.face->advance(p.glyph, px);
  }
  return w;
}

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      out += char32_t(c);
      ++i;
      continue;
    }
    // Number of continuation bytes the lead byte promises. C0, C1, F5 and above, and stray
    // continuation bytes give 0, which is invalid; starting at C2 also rules out overlong two-byte
    // forms.
    size_t n = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
    char32_t cp = n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    size_t j = 1;
    bool ok = n > 0;
    for (; ok && j <= n; ++j) {
      if (i + j >= s.size() || (static_cast<uint8_t>(s[i + j]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (static_cast<uint8_t>(s[i + j]) & 0x3F);
    }
    // Rejects overlong forms, surrogates and values above U+10FFFF, which have well-formed bytes
    // but are not valid code points.
    if (ok && ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (!ok) {
      out += U'\uFFFD';
      // Skips the bytes already accepted, at least one. E2 82 41 gives one U+FFFD for two bytes
      // and keeps the 'A'; the surrogate ED A0 80 gives one U+FFFD for all three.
      i += std::max<size_t>(j, 1);
      continue;
    }
    out += cp;
    i += n + 1;
  }
  return out;
}

Metrics cue_metrics(const parsers::vtt::CueLayout& layout, uint32_t target_width, uint32_t cue_height,
                    float size_scale) {
  float px = static_cast<float>(cue_height) * 0.0533f * size_scale;
  // NaN needs its own test because std::clamp would pass it through.
  px = std::isnan(px) ? 12.0f : std::clamp(px, 12.0f, 160.0f);
  // For a cue_height of 1080 and a scale of 1, px is 57.564 and the side margin is 7; a target
  // 1920 wide then leaves a line of 1906, or 953 with a layout size of 0.5.
  int32_t side = std::max(sat_i32(0.125f * px + 0.5f), 2);
  // Computed in 64 bits, so a target narrower than its margins goes negative instead of wrapping
  // round. The last step lifts it to 1.
  int64_t m = int64_t(target_width) - 2 * int64_t(side);
  int32_t max_line = static_cast<int32_t>(std::clamp<int64_t>(m, INT32_MIN, INT32_MAX));
  if (layout.size < 1.0f) max_line = sat_i32(static_cast<float>(max_line) * layout.size);
  max_line = std::max(max_line, 1);
  return {px, side, max_line};
}

// Splits at newlines first and wraps only those lines that are too wide. A line that fits is kept
// as written, repeated spaces included; a wrapped one is rebuilt from its words with single
// spaces.
std::vector<std::u32string> layout_lines(const FontSet& fonts, std::u32string_view text, float px, float max_line,
                                         size_t max_lines) {
  const Face& def = *fonts.default_face;
  const Face* fb = fonts.fallback_face.get();
  std::vector<std::u32string> lines;
  auto emit = [&](std::u32string l) {
    if (lines.size() < max_lines) lines.push_back(std::move(l));
  };
  auto adv = [&](char32_t c) {
    auto p = FontSet::for_char(def, fb, c);
    return p.face->advance(p.glyph, px);
  };
  const float space_w = adv(U' ');
  size_t pos = 0;
  while (pos < text.size() && lines.size() < max_lines) {
    size_t nl = text.find(U'\n', pos);
    size_t end = nl == std::u32string_view::npos ? text.size() : nl;
    std::u32string_view src = text.substr(pos, end - pos);
    // Only a carriage return directly before a newline is dropped; one at the very end of the text
    // stays.
    if (nl != std::u32string_view::npos && !src.empty() && src.back() == U'\r') src.remove_suffix(1);
    pos = nl == std::u32string_view::npos ? text.size() : nl + 1;
    // An empty line measures 0 and is emitted, so blank lines keep their height. A newline at the
    // end of the text adds no line.
    if (measure_width(def, fb, src, px) <= max_line) {
      emit(std::u32string(src));
      continue;
    }
    std::u32string cur;
    float cur_w = 0;
    size_t i = 0;
    while (i < src.size() && lines.size() < max_lines) {
      while (i < src.size() && is_white(src[i])) ++i;
      // Trailing white space makes no line of its own.
      if (i >= src.size()) break;
      size_t j = i;
      while (j < src.size() && !is_white(src[j])) ++j;
      std::u32string_view word = src.substr(i, j - i);
      i = j;
      float w = measure_width(def, fb, word, px);
      // With a limit of 100, a line of 60 and a space of 5, a word of 35 still joins and one of 36
      // starts a new line.
      if (!cur.empty() && cur_w + space_w + w <= max_line) {
        cur += U' ';
        cur += word;
        cur_w += space_w + w;
        continue;
      }
      if (!cur.empty()) {
        emit(std::move(cur));
        cur.clear();
        cur_w = 0;
      }
      if (w <= max_line) {
        cur = word;
        cur_w = w;
        continue;
      }
      // A word wider than a whole line is broken between characters. The test for a non-empty line
      // lets each line take at least one character, so the loop advances even when a single glyph
      // is too wide. The remainder stays in cur, and the next word may join it.
      for (char32_t c : word) {
        float a = adv(c);
        if (!cur.empty() && cur_w + a > max_line) {
          emit(std::move(cur));
          cur.clear();
          cur_w = 0;
          if (lines.size() >= max_lines) break;
        }
        cur += c;
        cur_w += a;
      }
    }
    if (!cur.empty()) emit(std::move(cur));
  }
  return lines;
}

std::optional<CueImage> rasterize_cue(const FontSet& fonts, std::string_view text, const parsers::vtt::CueLayout& layout,
                                      uint32_t target_width, uint32_t cue_height, const SubtitleStyle& style) {
  if (text.empty() || !fonts.default_face) return std::nullopt;
  // Held to the end, because the size set on a face and the mask reference from render must stay
  // put between the calls below.
  std::lock_guard lock(*fonts.lock);
  const Face& def = *fonts.default_face;
  const Face* fb = fonts.fallback_face.get();
  const Metrics m = cue_metrics(layout, target_width, cue_height, style.size_scale);
  const float px = m.px;
  const int32_t side = m.side;

  int32_t baseline, pitch;
  if (auto lm = def.line_metrics()) {
    double k = double(px) / double(lm->units_per_em);
    baseline = round_half_away(double(lm->ascent) * k);
    // The descent is negative, so subtracting it adds its depth. With ascent 1900, descent -500,
    // no gap, 2048 units per em and 64 px, the baseline is 59 and the pitch 75.
    pitch = sat_i32(std::ceil((double(lm->ascent) - double(lm->descent) + double(lm->line_gap)) * k));
  } else {
    baseline = sat_i32(0.9f * px);
    pitch = sat_i32(std::ceil(1.25f * px));
  }
  // The pitch is a divisor below, so it must not be 0.
  pitch = std::max(pitch, 1);

  // Unbounded lines would outgrow the texture: stop before the height passes
  // the cue area (always room for one line), and never past kMaxCueSide.
  uint64_t height_cap = std::max<uint64_t>(cue_height, uint64_t(pitch) + 4);
  height_cap = std::min<uint64_t>(height_cap, kMaxCueSide);
  // The 4 is the vertical padding added to the height below. With a cue_height of 1080 and a pitch
  // of 68, 1076 / 68 allows 15 lines, 1024 pixels high.
  size_t max_lines = height_cap > 4 ? std::max<size_t>((height_cap - 4) / uint64_t(pitch), 1) : 1;
  // Leaves room for both margins inside kMaxCueSide: 8178 with a side of 7.
  int32_t max_line = std::min<int32_t>(m.max_line, std::max<int32_t>(int32_t(kMaxCueSide) - 2 * side, 1));

  std::u32string u = decode_utf8(text);
  std::vector<std::u32string> lines = layout_lines(fonts, u, px, static_cast<float>(max_line), max_lines);
  if (lines.empty()) return std::nullopt;

  std::vector<int32_t> widths;
  int32_t widest = 0;
  for (const auto& l : lines) {
    int32_t w = sat_i32(std::ceil(measure_width(def, fb, l, px)));
    widths.push_back(w);
    widest = std::max(widest, w);
  }
  // The bitmap is only as wide as its widest line plus margins, so alignment below places lines
  // relative to each other, not to the video. A widest line of 500 with a side of 7 gives 514.
  int64_t bw = std::clamp<int64_t>(int64_t(widest) + 2 * int64_t(side), 8, kMaxCueSide);
  int64_t bh = std::clamp<int64_t>(int64_t(pitch) * int64_t(lines.size()) + 4, 8, kMaxCueSide);
  CueImage img;
  img.width = static_cast<uint32_t>(bw);
  img.height = static_cast<uint32_t>(bh);
  img.line_height = static_cast<uint32_t>(pitch);
  img.rgba.assign(size_t(bw) * size_t(bh) * 4, 0);

  using parsers::vtt::TextAlign;
  for (size_t i = 0; i < lines.size(); ++i) {
    int64_t start;
    // In a bitmap 514 wide with a side of 7, a line of 300 starts at 107 when centred, 207 when at
    // the end and 7 otherwise.
    switch (layout.align) {
      case TextAlign::Center:
        start = (bw - widths[i]) / 2;
        break;
      case TextAlign::End:
      case TextAlign::Right:
        start = bw - widths[i] - side;
        break;
      default:
        start = side;
    }
    int64_t base = 2 + int64_t(baseline) + int64_t(i) * int64_t(pitch);
    // The pen keeps its fraction and only each glyph's position is rounded, so rounding errors do
    // not add up along the line.
    float pen = static_cast<float>(start);
    for (char32_t c : lines[i]) {
      auto p = FontSet::for_char(def, fb, c);
      const Face::Mask& g = p.face->render(p.glyph, px);
      int64_t gx = int64_t(round_half_away(pen)) + g.left;
      // Top row of the glyph, since y grows downwards: a baseline at 61, a bottom of -3 and a
      // height of 13 give 51.
      int64_t gy = base - (int64_t(g.bottom) + g.height);
      auto clamp32 = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN + 2, INT32_MAX - 2)); };
      // The shadow goes down before the fill, one pixel right and below, so the glyph covers most
      // of its own shadow.
      blit_coverage(g.coverage, g.width, g.height, clamp32(gx + 1), clamp32(gy + 1), style.shadow, img.rgba, img.width,
                    img.height);
      blit_coverage(g.coverage, g.width, g.height, clamp32(gx), clamp32(gy), style.fill, img.rgba, img.width,
                    img.height);
      pen += g.advance;
    }
  }
  return img;
}

void blit_coverage(std::span<const uint8_t> mask, int32_t mask_w, int32_t mask_h, int32_t left, int32_t top,
                   std::array<uint8_t, 4> color, std::span<uint8_t> dst, uint32_t dst_w, uint32_t dst_h) {
  // Glyphs without pixels, such as spaces, end here.
  if (mask_w <= 0 || mask_h <= 0) return;
  if (mask.size() < size_t(mask_w) * size_t(mask_h)) return;
  if (dst.size() < size_t(dst_w) * size_t(dst_h) * 4) return;
  for (int32_t r = 0; r < mask_h; ++r) {
    // A negative row turns into a huge unsigned number, so this one comparison rejects rows above
    // and below the picture. Columns work the same way.
    uint32_t y = static_cast<uint32_t>(int64_t(top) + r);
    if (y >= dst_h) continue;
    for (int32_t c = 0; c < mask_w; ++c) {
      uint32_t x = static_cast<uint32_t>(int64_t(left) + c);
      if (x >= dst_w) continue;
      uint32_t v = mask[size_t(r) * size_t(mask_w) + size_t(c)];
      uint32_t t = v * color[3];
      // Below 255 the alpha would be 0 and the pixel would not change.
      if (t < 255) continue;
      uint32_t a = t / 255;
      uint8_t* px = &dst[(size_t(y) * dst_w + x) * 4];
      // Multiplying the straight colour by a premultiplies it. With a = 128, a channel of 255 over
      // 0 gives 128, and over 255 gives 128 + 127 = 255.
      for (int k = 0; k < 3; ++k) px[k] = static_cast<uint8_t>(std::min<uint32_t>(a * color[k] / 255 + px[k] * (255 - a) / 255, 255));
      px[3] = static_cast<uint8_t>(std::min<uint32_t>(a + (255 - a) * px[3] / 255, 255));
    }
  }
}

}  // namespace player::renderers::subtitle::rasterizer
