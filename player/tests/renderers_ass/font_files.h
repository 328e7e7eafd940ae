// Test helpers that build font files from the built-in ones: patched tables,
// WOFF, WOFF2 and collections.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <woff2/encode.h>
#include <zlib.h>

namespace font_files {

// Reads big-endian, the byte order of font files. There is no bounds check, so the caller must
// keep at + 3 inside the span.
inline uint32_t rd32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
inline uint16_t rd16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
inline void wr32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
inline void wr16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

struct TableEntry {
  uint32_t tag, checksum, offset, length;
};

// Walks the 16-byte records that start 12 bytes after `base`; the count sits at base + 4. The
// offsets are returned as stored, without adding `base`.
inline std::vector<TableEntry> directory(std::span<const uint8_t> f, size_t base = 0) {
  std::vector<TableEntry> t;
  const size_t n = rd16(f, base + 4);
  for (size_t k = 0; k < n; ++k) {
    const size_t at = base + 12 + 16 * k;
    t.push_back({rd32(f, at), rd32(f, at + 4), rd32(f, at + 8), rd32(f, at + 12)});
  }
  return t;
}

// Packs the characters in the order rd32 reads them, so the result compares directly with a tag
// from the directory. `s` must hold at least four characters.
inline uint32_t tag(const char* s) { return uint32_t(s[0]) << 24 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 8 | uint8_t(s[3]); }

// Offset of table `t` in the file, or nullopt.
inline std::optional<size_t> table_offset(std::span<const uint8_t> f, const char* t) {
  for (const auto& e : directory(f))
    if (e.tag == tag(t)) return e.offset;
  return std::nullopt;
}

// `at` counts from the start of the table, not of the file. The table must exist, because the
// optional is dereferenced unchecked. The font is taken by value, so the caller's copy stays as it
// was.
inline std::vector<uint8_t> patch16(std::vector<uint8_t> f, const char* t, size_t at, uint16_t v) {
  wr16(f, *table_offset(f, t) + at, v);
  return f;
}

inline std::vector<uint8_t> woff(std::span<const uint8_t> f) {
  const auto dir = directory(f);
  std::vector<uint8_t> out(44 + 20 * dir.size(), 0);
  wr32(out, 0, tag("wOFF"));
  wr32(out, 4, rd32(f, 0));
  wr16(out, 12, uint16_t(dir.size()));
  // Size of the unpacked font: header and directory, then each table padded to four bytes. Tables
  // of 10 and 8 bytes give 12 + 32 + 12 + 8 = 64.
  uint32_t total = 12 + 16 * uint32_t(dir.size());
  for (size_t k = 0; k < dir.size(); ++k) {
    const auto& e = dir[k];
    uLongf cap = compressBound(e.length);
    std::vector<uint8_t> z(cap);
    compress2(z.data(), &cap, f.data() + e.offset, e.length, 9);
    // compress2 has replaced `cap` with the real packed size. A table that does not shrink is
    // stored raw, which equal packed and original lengths tell the reader.
    const bool use_z = cap < e.length;
    const size_t at = 44 + 20 * k;
    wr32(out, at, e.tag);
    // The table's data lands at the current end of `out`, so this must be written before the
    // insert below.
    wr32(out, at + 4, uint32_t(out.size()));
    wr32(out, at + 8, use_z ? uint32_t(cap) : e.length);
    wr32(out, at + 12, e.length);
    wr32(out, at + 16, e.checksum);
    if (use_z) out.insert(out.end(), z.begin(), z.begin() + cap);
    else out.insert(out.end(), f.begin() + e.offset, f.begin() + e.offset + e.length);
    while (out.size() % 4) out.push_back(0);
    total += (e.length + 3) & ~3u;
  }
  wr32(out, 8, uint32_t(out.size()));
  wr32(out, 16, total);
  return out;
}

// `len` goes in as the buffer's capacity and comes back as the size written. A failed conversion
// yields an empty vector.
inline std::vector<uint8_t> woff2(std::span<const uint8_t> f) {
  size_t len = woff2::MaxWOFF2CompressedSize(f.data(), f.size());
  std::vector<uint8_t> out(len);
  woff2::WOFF2Params params;
  params.brotli_quality = 5;
  if (!woff2::ConvertTTFToWOFF2(f.data(), f.size(), out.data(), &len, params)) return {};
  out.resize(len);
  return out;
}

// One record of a 'name' table: platform, encoding, language, name ID, the raw string.
struct NameRecord {
  uint16_t platform, encoding, language, name_id;
  std::string text;
};

// Strings are stored back to back after the records, without sharing duplicates. Two records put
// the storage at 6 + 24 = 30; texts of 4 and 6 bytes get offsets 0 and 4 within it.
inline std::vector<uint8_t> name_table(const std::vector<NameRecord>& records) {
  std::vector<uint8_t> t(6 + 12 * records.size(), 0);
  wr16(t, 2, uint16_t(records.size()));
  wr16(t, 4, uint16_t(t.size()));
  size_t at = 6, off = 0;
  for (const auto& r : records) {
    for (uint16_t v : {r.platform, r.encoding, r.language, r.name_id, uint16_t(r.text.size()), uint16_t(off)})
      wr16(t, at, v), at += 2;
    off += r.text.size();
  }
  for (const auto& r : records) t.insert(t.end(), r.text.begin(), r.text.end());
  return t;
}

// The font with table `t` replaced by `body`, appended at the end.
inline std::vector<uint8_t> with_table(std::vector<uint8_t> f, const char* t, std::span<const uint8_t> body) {
  while (f.size() % 4) f.push_back(0);
  const size_t n = rd16(f, 4);
  for (size_t k = 0; k < n; ++k) {
    const size_t at = 12 + 16 * k;
    if (rd32(f, at) != tag(t)) continue;
    // Must precede the insert, while the size is still the place where `body` will start. The old
    // table's bytes stay in the file, unreferenced.
    wr32(f, at + 8, uint32_t(f.size()));
    wr32(f, at + 12, uint32_t(body.size()));
  }
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// A collection whose `count` entries point at the given fonts in turn.
inline std::vector<uint8_t> collection(const std::vector<std::span<const uint8_t>>& fonts, uint32_t count) {
  std::vector<uint8_t> out(12 + 4 * size_t(count), 0);
  wr32(out, 0, tag("ttcf"));
  wr32(out, 4, 0x00010000);
  wr32(out, 8, count);
  std::vector<uint32_t> bases;
  for (auto f : fonts) {
    while (out.size() % 4) out.push_back(0);
    const size_t base = out.size();
    bases.push_back(uint32_t(base));
    out.insert(out.end(), f.begin(), f.end());
    for (size_t k = 0; k < directory(f).size(); ++k) {
      const size_t at = base + 12 + 16 * k + 8;
      // Table offsets in a collection count from the start of the whole file. With two entries the
      // first font begins at 12 + 8 = 20, so its offset 300 becomes 320.
      wr32(out, at, rd32(out, at) + uint32_t(base));
    }
  }
  // Two fonts and a count of 5 give fonts 0, 1, 0, 1, 0, sharing the same bytes. `fonts` must not
  // be empty when `count` is above zero, or the modulo divides by zero.
  for (uint32_t i = 0; i < count; ++i) wr32(out, 12 + 4 * size_t(i), bases[i % bases.size()]);
  return out;
}

}  // namespace font_files
