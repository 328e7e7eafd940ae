// WOFF and WOFF2 to sfnt.
#include "renderers/subtitle/ass/sfnt.h"

#include <cstring>

#include <woff2/decode.h>
#include <woff2/output.h>
#include <zlib.h>

#include "renderers/subtitle/ass/fonts.h"

namespace player::renderers::subtitle::ass::fonts {
namespace {

using sfnt::u16;
using sfnt::u32;

// Stores the low 16 bits of v big-endian. The index is unchecked, so the caller must have sized b
// to at least at + 2 bytes.
void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xFFFF);
}

std::optional<std::vector<uint8_t>> decode_woff(std::span<const uint8_t> in) {
  if (in.size() < 44) return std::nullopt;
  const size_t n = u16(in, 12);
  // The WOFF header takes 44 bytes and each directory entry 20. Past this check the loops can read
  // every entry in full.
  if (n == 0 || 44 + 20 * n > in.size()) return std::nullopt;
  if (u32(in, 16) > kMaxSfntBytes) return std::nullopt;  // declared totalSfntSize
  // Our own size from the directory, bounded before anything is allocated.
  uint64_t total = 12 + 16 * uint64_t{n};
  for (size_t k = 0; k < n; ++k) {
    const size_t at = 44 + 20 * k;
    const uint64_t off = u32(in, at + 4), comp = u32(in, at + 8), orig = u32(in, at + 12);
    // The values are widened to 64 bits, so off + comp cannot wrap. A stored length above the
    // original one is invalid in WOFF.
    if (comp > orig || off + comp > in.size()) return std::nullopt;
    // Tables start on 4-byte boundaries, so a 5-byte table takes 8.
    total += (orig + 3) & ~uint64_t{3};
    if (total > kMaxSfntBytes) return std::nullopt;
  }
  std::vector<uint8_t> out(total, 0);
  put32(out, 0, u32(in, 4));  // flavor
  put16(out, 4, static_cast<uint32_t>(n));
  // Ends as the floor of log2(n), as the sfnt header wants. For n = 10 it is 3, giving a search
  // range of 128 and a range shift of 160 - 128 = 32.
  uint32_t entry_selector = 0;
  while ((2u << entry_selector) <= n) ++entry_selector;
  const uint32_t search_range = 16u << entry_selector;
  put16(out, 6, search_range);
  put16(out, 8, entry_selector);
  put16(out, 10, static_cast<uint32_t>(16 * n - search_range));
  size_t data_at = 12 + 16 * n;
  for (size_t k = 0; k < n; ++k) {
    const size_t at = 44 + 20 * k;
    const uint32_t off = u32(in, at + 4), comp = u32(in, at + 8), orig = u32(in, at + 12);
    const size_t dir = 12 + 16 * k;
    put32(out, dir, u32(in, at));
    // The checksum is copied from the WOFF entry, not recomputed. An sfnt record is ordered tag,
    // checksum, offset, length.
    put32(out, dir + 4, u32(in, at + 16));
    put32(out, dir + 8, static_cast<uint32_t>(data_at));
    put32(out, dir + 12, orig);
    // Equal lengths mean the table is stored uncompressed.
    if (comp == orig) {
      if (orig) std::memcpy(out.data() + data_at, in.data() + off, orig);
    } else {
      // Room in the buffer on entry, bytes written on return. A table that inflates to fewer bytes
      // than declared fails the whole font.
      uLongf got = orig;
      if (uncompress(out.data() + data_at, &got, in.data() + off, comp) != Z_OK || got != orig)
        return std::nullopt;
    }
    data_at += (size_t{orig} + 3) & ~size_t{3};
  }
  return out;
}

std::optional<std::vector<uint8_t>> decode_woff2(std::span<const uint8_t> in) {
  const size_t declared = woff2::ComputeWOFF2FinalSize(in.data(), in.size());
  if (declared == 0 || declared > kMaxSfntBytes) return std::nullopt;
  std::vector<uint8_t> out(declared);
  woff2::WOFF2MemoryOut sink(out.data(), out.size());
  if (!woff2::ConvertWOFF2ToTTF(in.data(), in.size(), &sink)) return std::nullopt;
  // The declared size is only the sink's capacity, so the buffer is cut to what was really
  // written.
  out.resize(sink.Size());
  return out;
}

}  // namespace

// Picks the decoder by signature. Other input, a plain sfnt included, gives nullopt.
std::optional<std::vector<uint8_t>> decode_web_font(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const uint32_t tag = u32(bytes, 0);
  if (tag == 0x774F4646) return decode_woff(bytes);   // 'wOFF'
  if (tag == 0x774F4632) return decode_woff2(bytes);  // 'wOF2'
  return std::nullopt;
}

}  // namespace player::renderers::subtitle::ass::fonts
