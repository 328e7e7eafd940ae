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

// UTF-16BE and Mac Roman to UTF-8 (invalid units become U+FFFD).
std::string utf16be_to_utf8(std::span<const uint8_t> bytes);
std::string mac_roman_to_utf8(std::span<const uint8_t> bytes);

}  // namespace player::renderers::subtitle::ass::fonts::sfnt
