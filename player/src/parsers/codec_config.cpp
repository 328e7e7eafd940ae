/*
 * Digs codec setup data out of an initialization segment. The readers narrow the bytes to the
 * top-level 'moov' by walking box sizes, find their configuration box inside it by a byte scan,
 * then decode fields at fixed offsets or through nested descriptors. The finders return views into
 * the caller's bytes, while the readers return values or copies that outlive them. Lengths are
 * compared with what remains before a view is cut.
 */
#include "parsers/codec_config.h"

#include <array>

namespace player::parsers::codec_config {
namespace {

// Does no bounds check: four bytes must exist at `at`. Both finders make sure of eight before
// calling.
uint32_t be32(Bytes b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | uint32_t{b[at + 3]};
}

bool type_at(Bytes b, size_t at, std::string_view type) {
  for (size_t k = 0; k < 4; ++k)
    if (b[at + k] != static_cast<uint8_t>(type[k])) return false;
  return true;
}

std::optional<Bytes> in_moov(Bytes init, std::string_view type) {
  auto moov = find_top_box(init, "moov");
  if (!moov) return std::nullopt;
  return find_descendant(*moov, type);
}

// MPEG-4 descriptor length: up to 4 bytes of 7 bits; the fourth ends it.
std::optional<size_t> descriptor_length(Bytes& b) {
  size_t len = 0;
  for (int i = 0; i < 4; ++i) {
    if (b.empty()) return std::nullopt;
    uint8_t byte = b[0];
    b = b.subspan(1);
    // Example: 81 05 gives (1 << 7) | 5 = 133. Four bytes give at most 28 bits, so the shift loses
    // nothing.
    len = (len << 7) | (byte & 0x7F);
    if (!(byte & 0x80)) break;
  }
  return len;
}

// Tag byte, then length; the descriptor's body must fit and be at least `min`.
std::optional<Bytes> descriptor(Bytes b, uint8_t tag, size_t min) {
  if (b.empty() || b[0] != tag) return std::nullopt;
  b = b.subspan(1);
  auto len = descriptor_length(b);
  // Callers index and skip within the first `min` bytes without another check, so a shorter body
  // must fail here.
  if (!len || *len > b.size() || *len < min) return std::nullopt;
  return b.first(*len);
}

}  // namespace

std::optional<Bytes> find_top_box(Bytes data, std::string_view type) {
  if (type.size() != 4) return std::nullopt;
  size_t pos = 0;
  while (data.size() >= 8 && pos <= data.size() - 8) {
    uint32_t size = be32(data, pos);
    // Sizes 0 and 1 fail here too. A zero would leave pos in place forever, and a size past the
    // end would cut a view beyond the data.
    if (size < 8 || size > data.size() - pos) return std::nullopt;
    if (type_at(data, pos + 4, type)) return data.subspan(pos + 8, size - 8);
    pos += size;
  }
  return std::nullopt;
}

std::optional<Bytes> find_descendant(Bytes data, std::string_view type) {
  if (type.size() != 4 || data.size() < 8) return std::nullopt;
  // Steps by single bytes instead of box sizes, because a box can sit behind fixed fields of its
  // parent, as in sample entries. A type match with an impossible size does not end the scan.
  for (size_t i = 0; i + 8 <= data.size(); ++i) {
    if (!type_at(data, i + 4, type)) continue;
    uint32_t size = be32(data, i);
    if (size >= 8 && size <= data.size() - i) return data.subspan(i + 8, size - 8);
  }
  return std::nullopt;
}

std::optional<AacConfig> parse_aac_config(Bytes init) {
  auto esds = in_moov(init, "esds");
  if (!esds || esds->size() < 6) return std::nullopt;
  auto es = descriptor(esds->subspan(4), 3, 5);
  if (!es) return std::nullopt;
  // The 15 bytes are 13 fixed ones, skipped below, plus tag and length of the next descriptor.
  // Optional ES fields are stepped over only in parse_aac_dsi.
  auto dcd = descriptor(es->subspan(3), 4, 15);  // after ES_ID and flags
  if (!dcd) return std::nullopt;
  auto dsi = descriptor(dcd->subspan(13), 5, 2);
  if (!dsi) return std::nullopt;
  uint8_t b0 = (*dsi)[0], b1 = (*dsi)[1];
  // Example: 12 10 gives object type 0x12 >> 3 = 2, frequency index (2 << 1) | 0 = 4 and channel
  // configuration 2.
  return AacConfig{static_cast<uint8_t>(b0 >> 3), static_cast<uint8_t>(((b0 & 0x07) << 1) | (b1 >> 7)),
                   static_cast<uint8_t>((b1 >> 3) & 0x0F)};
}

std::optional<std::vector<uint8_t>> parse_aac_dsi(Bytes init) {
  auto esds = in_moov(init, "esds");
  if (!esds || esds->size() < 6) return std::nullopt;
  auto es = descriptor(esds->subspan(4), 3, 3);
  if (!es) return std::nullopt;
  const uint8_t flags = (*es)[2];
  size_t skip = 3;
  if (flags & 0x80) skip += 2;  // dependsOn_ES_ID
  if (flags & 0x40) {           // URL: length byte and text
    if (es->size() <= skip) return std::nullopt;
    skip += 1 + (*es)[skip];
  }
  if (flags & 0x20) skip += 2;  // OCR_ES_Id
  if (es->size() < skip) return std::nullopt;
  auto dcd = descriptor(es->subspan(skip), 4, 13);
  if (!dcd) return std::nullopt;
  auto dsi = descriptor(dcd->subspan(13), 5, 2);
  if (!dsi) return std::nullopt;
  return std::vector<uint8_t>(dsi->begin(), dsi->end());
}

std::optional<std::vector<std::vector<uint8_t>>> parse_hvcc_nalus(Bytes init) {
  auto hvcc = in_moov(init, "hvcC");
  if (!hvcc || hvcc->size() < 23) return std::nullopt;
  Bytes b = *hvcc;
  size_t arrays = b[22];
  size_t pos = 23;
  std::vector<std::vector<uint8_t>> units;
  for (size_t a = 0; a < arrays; ++a) {
    // pos never passes b.size(), since each advance is checked first, so these subtractions cannot
    // wrap.
    if (b.size() - pos < 3) return std::nullopt;
    size_t count = (size_t{b[pos + 1]} << 8) | b[pos + 2];
    pos += 3;
    for (size_t n = 0; n < count; ++n) {
      if (b.size() - pos < 2) return std::nullopt;
      size_t len = (size_t{b[pos]} << 8) | b[pos + 1];
      pos += 2;
      if (b.size() - pos < len) return std::nullopt;
      units.emplace_back(b.begin() + pos, b.begin() + pos + len);
      pos += len;
    }
  }
  return units;
}

std::optional<std::vector<uint8_t>> parse_hvcc_record(Bytes init) {
  auto hvcc = in_moov(init, "hvcC");
  if (!hvcc || hvcc->size() < 23) return std::nullopt;
  return std::vector<uint8_t>(hvcc->begin(), hvcc->end());
}

std::optional<uint8_t> parse_hvcc_bit_depth(Bytes init) {
  auto hvcc = in_moov(init, "hvcC");
  if (!hvcc || hvcc->size() < 18) return std::nullopt;
  return static_cast<uint8_t>(8 + ((*hvcc)[17] & 7));
}

std::optional<DoviConfig> parse_dovi_config(Bytes init) {
  auto moov = find_top_box(init, "moov");
  if (!moov) return std::nullopt;
  auto rec = find_descendant(*moov, "dvvC");
  if (!rec) rec = find_descendant(*moov, "dvcC");
  if (!rec || rec->size() < 4) return std::nullopt;
  uint8_t b2 = (*rec)[2], b3 = (*rec)[3];
  DoviConfig c;
  c.rpu_present = b3 & 0x04;
  c.el_present = b3 & 0x02;
  c.bl_present = b3 & 0x01;
  c.profile = b2 >> 1;
  // The level straddles two bytes. Example: 10 35 gives profile 8 and level (0 << 5) | 6 = 6, with
  // the RPU and base layer flags set.
  c.level = static_cast<uint8_t>(((b2 & 1) << 5) | (b3 >> 3));
  c.bl_signal_compatibility_id = rec->size() > 4 ? static_cast<uint8_t>((*rec)[4] >> 4) : 0;
  return c;
}

std::optional<DoviRecord> parse_dovi_record(Bytes init) {
  auto moov = find_top_box(init, "moov");
  if (!moov) return std::nullopt;
  // The list order decides, not the file order: a 'dvvC' late in 'moov' wins over an earlier
  // 'dvcC'.
  for (std::string_view type : {"dvvC", "dvcC", "dvwC"})
    if (auto rec = find_descendant(*moov, type))
      return DoviRecord{std::string(type), std::vector<uint8_t>(rec->begin(), rec->end())};
  return std::nullopt;
}

}  // namespace player::parsers::codec_config
