/*
 * Decodes one segment index box in wire order from its own copy of the cursor, so the caller's
 * position does not move. Each read consumes the bytes the next one starts after, so the order of
 * the reads is the format itself.
 */
#include "parsers/sidx.h"

#include <cstring>

#include "utils/log.h"

namespace player::parsers::mp4 {

Result<Sidx, std::string> parse_sidx(ByteCursor c) {
  Sidx s;
  QM_TRY(s.size, read_u32(c));
  if (c.size() < 4) return Err(fmt::format("sidx truncated: need 4 more bytes, have {}", c.size()));
  if (std::memcmp(c.data(), "sidx", 4) != 0) return Err(std::string("Not a valid sidx box!"));
  c = c.subspan(4);
  // A size of 1 announces a 64-bit size after the type. Those 8 bytes are skipped and not kept, so
  // s.size stays 1 for such a box.
  if (s.size == 1) {
    if (c.size() < 8) return Err(fmt::format("sidx truncated: need 8 more bytes, have {}", c.size()));
    c = c.subspan(8);
  }
  QM_TRY(uint32_t vf, read_u32(c));
  s.version = static_cast<uint8_t>(vf >> 24);
  s.flags = vf & 0x00FFFFFF;
  QM_TRY(s.reference_id, read_u32(c));
  QM_TRY(s.timescale, read_u32(c));
  // Version 0 stores these two fields in 32 bits; any other version is read as 64 bits. The wrong
  // width would shift every field after them.
  if (s.version == 0) {
    QM_TRY(uint32_t ept, read_u32(c));
    QM_TRY(uint32_t off, read_u32(c));
    s.earliest_presentation_time = ept;
    s.first_offset = off;
  } else {
    QM_TRY(s.earliest_presentation_time, read_u64(c));
    QM_TRY(s.first_offset, read_u64(c));
  }
  QM_TRY(uint16_t reserved, read_u16(c));
  (void)reserved;
  QM_TRY(s.reference_count, read_u16(c));
  // Never trust the count for the allocation: each entry needs 12 bytes.
  s.references.reserve(std::min<size_t>(s.reference_count, c.size() / 12));
  for (uint16_t i = 0; i < s.reference_count; ++i) {
    QM_TRY(uint32_t w0, read_u32(c));
    QM_TRY(uint32_t w1, read_u32(c));
    QM_TRY(uint32_t w2, read_u32(c));
    SidxEntry e;
    // The top bit is the type and the rest the size: 0x80000064 is a reference to another index,
    // 100 bytes long.
    e.reference_type = (w0 >> 31) != 0;
    e.referenced_size = w0 & 0x7FFFFFFF;
    e.subsegment_duration = w1;
    e.starts_with_sap = (w2 >> 31) != 0;
    // Three bits below the top one: a w2 of 0x90000000 gives starts_with_sap true, sap_type 1 and
    // sap_delta_time 0.
    e.sap_type = static_cast<uint8_t>((w2 >> 28) & 0x7);
    e.sap_delta_time = w2 & 0x0FFFFFFF;
    s.references.push_back(e);
  }
  QM_DEBUG("player::parsers::mp4", "[sidx] version={} timescale={} entries={} ept={} first_offset={}",
           s.version, s.timescale, s.references.size(), s.earliest_presentation_time, s.first_offset);
  return s;
}

}  // namespace player::parsers::mp4
