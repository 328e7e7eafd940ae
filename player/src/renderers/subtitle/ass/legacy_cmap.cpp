/*
 * Finds glyphs in fonts whose character map is in an East Asian encoding instead of Unicode.
 * read_legacy_cmap picks a subtable and its charset name once per font; legacy_glyph then converts
 * each character to that charset with iconv and looks the code up in the subtable. A glyph of 0
 * means that the font has none.
 */
#include <iconv.h>

#include <array>
#include <cstring>

#include "renderers/subtitle/ass/sfnt.h"

namespace player::renderers::subtitle::ass::fonts::sfnt {
namespace {

const char* charset_of(uint16_t encoding) {
  switch (encoding) {
    case 2: return "CP932";  // ShiftJIS
    case 3: return "GBK";    // PRC
    case 4: return "CP950";  // Big5
    case 5: return "CP949";  // Wansung
    case 6: return "JOHAB";
  }
  return nullptr;
}

// Code of `ch` in `charset`: one byte, or two as one 16-bit value; none when
// the encoding cannot write it. One converter per thread and charset.
std::optional<uint32_t> legacy_code(const char* charset, uint32_t ch) {
  // Names are compared by pointer, which works because charset_of returns the same literal for an
  // encoding each time. Its five charsets fit the five slots.
  thread_local std::array<std::pair<const char*, iconv_t>, 5> converters{};
  iconv_t cd = iconv_t(-1);
  for (auto& [name, c] : converters) {
    if (name == charset) {
      cd = c;
      break;
    }
    // The name is set after a successful open, so a failed one leaves the slot free and is tried
    // again.
    if (!name) {
      c = iconv_open(charset, "UTF-32BE");
      if (c == iconv_t(-1)) return std::nullopt;
      name = charset, cd = c;
      break;
    }
  }
  if (cd == iconv_t(-1)) return std::nullopt;
  // Returns the converter to its initial state, as the call before may have failed midway.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char in[4] = {char(ch >> 24), char(ch >> 16), char(ch >> 8), char(ch)};
  char out[8];
  char* src = in;
  char* dst = out;
  size_t left = sizeof in, room = sizeof out;
  if (iconv(cd, &src, &left, &dst, &room) == size_t(-1)) return std::nullopt;
  const size_t n = sizeof out - room;
  if (n == 1) return uint8_t(out[0]);
  // U+3042 in CP932 is the bytes 82 A0 and becomes 0x82A0.
  if (n == 2) return uint32_t(uint8_t(out[0])) << 8 | uint8_t(out[1]);
  return std::nullopt;
}

uint32_t format4(std::span<const uint8_t> t, uint32_t code) {
  if (code > 0xFFFF || u16(t, 0) != 4) return 0;
  const size_t seg_x2 = u16(t, 6);
  // Four parallel arrays, with two bytes of padding after the end codes: two segments (seg_x2 = 4)
  // put them at 14, 20, 24 and 28.
  const size_t ends = 14, starts = 16 + seg_x2, deltas = 16 + 2 * seg_x2, ranges = 16 + 3 * seg_x2;
  if (seg_x2 == 0 || ranges + seg_x2 > t.size()) return 0;
  size_t lo = 0, hi = seg_x2 / 2;
  // Finds the first segment whose end is not below the code.
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (u16(t, ends + 2 * mid) < code) lo = mid + 1;
    else hi = mid;
  }
  if (lo == seg_x2 / 2) return 0;
  const uint32_t start = u16(t, starts + 2 * lo);
  if (code < start) return 0;
  const uint16_t delta = u16(t, deltas + 2 * lo), range = u16(t, ranges + 2 * lo);
  // The sum wraps at 16 bits: 0x41 + 0xFFE2 gives glyph 0x23.
  if (range == 0) return uint16_t(code + delta);
  // The range offset counts from the position of its own entry.
  const size_t at = ranges + 2 * lo + range + 2 * (code - start);
  const uint16_t g = u16(t, at);
  return g ? uint16_t(g + delta) : 0;
}

}  // namespace

std::optional<LegacyCmap> read_legacy_cmap(std::span<const uint8_t> cmap) {
  const size_t n = u16(cmap, 2);
  std::optional<LegacyCmap> legacy;
  for (size_t k = 0; k < n && 4 + 8 * (k + 1) <= cmap.size(); ++k) {
    const size_t at = 4 + 8 * k;
    const uint16_t platform = u16(cmap, at), encoding = u16(cmap, at + 2);
    // A Unicode subtable makes the legacy one needless, even when it comes later in the list, so
    // the loop runs on after a find.
    if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10))) return std::nullopt;
    const uint32_t off = u32(cmap, at + 4);
    if (legacy || platform != 3 || !charset_of(encoding) || off + 4 > cmap.size() || u16(cmap, off) != 4) continue;
    const size_t len = std::min<size_t>(u16(cmap, off + 2), cmap.size() - off);
    legacy = LegacyCmap{charset_of(encoding), {cmap.begin() + off, cmap.begin() + off + len}};
  }
  return legacy;
}

uint32_t legacy_glyph(const LegacyCmap& map, uint32_t ch) {
  if (ch < 0x80) return format4(map.subtable, ch);
  const auto code = legacy_code(map.charset, ch);
  return code ? format4(map.subtable, *code) : 0;
}

}  // namespace player::renderers::subtitle::ass::fonts::sfnt
