// Big-endian readers over font tables and the 'name' decoder (internal).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace player::renderers::subtitle::ass::fonts::sfnt {

inline uint16_t u16(std::span<const uint8_t> t, size_t at) {
  return at + 2 <= t.size() ? static_cast<uint16_t>(t[at] << 8 | t[at + 1]) : 0;
}
inline int16_t i16(std::span<const uint8_t> t, size_t at) { return static_cast<int16_t>(u16(t, at)); }
inline uint32_t u32(std::span<const uint8_t> t, size_t at) {
  return at + 4 <= t.size() ? (uint32_t{u16(t, at)} << 16) | u16(t, at + 1 + 1) : 0;
}

struct Names {
  std::vector<std::string> families, full_names;
  std::optional<std::string> postscript_name;
};

// Decodes the 'name' table: Windows records first (IDs 1, 4, 6), then the
// first readable ID 6 and ID 1 of any platform when those are still missing.
Names read_names(std::span<const uint8_t> table);

// A character map in a legacy Windows encoding ((3,2) Shift-JIS to (3,6)
// Johab, format 4), for fonts that have no Unicode one: characters are
// written in the encoding and their codes looked up.
struct LegacyCmap {
  const char* charset = nullptr;  // glibc's name
  std::vector<uint8_t> subtable;
};
// The font's legacy map when its 'cmap' has no Unicode subtable.
std::optional<LegacyCmap> read_legacy_cmap(std::span<const uint8_t> cmap);
// Glyph of `ch` through the map; 0 for none. Thread-safe.
uint32_t legacy_glyph(const LegacyCmap& map, uint32_t ch);

// UTF-16BE and Mac Roman to UTF-8 (invalid units become U+FFFD).
std::string utf16be_to_utf8(std::span<const uint8_t> bytes);
std::string mac_roman_to_utf8(std::span<const uint8_t> bytes);

}  // namespace player::renderers::subtitle::ass::fonts::sfnt
