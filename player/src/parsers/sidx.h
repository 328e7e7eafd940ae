// The segment index box 'sidx' (ISO/IEC 14496-12 8.16.3).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "parsers/mp4_read.h"

namespace player::parsers::mp4 {

struct SidxEntry {
  uint64_t referenced_size = 0;      // low 31 bits of the first word, bytes
  uint32_t subsegment_duration = 0;  // ticks of the index timescale
  uint32_t sap_delta_time = 0;
  bool reference_type = false;  // true: points at another sidx, not at media
  bool starts_with_sap = false;
  uint8_t sap_type = 0;
};

struct Sidx {
  std::vector<SidxEntry> references;
  uint64_t earliest_presentation_time = 0;  // ticks
  uint64_t first_offset = 0;                // bytes from the anchor
  uint32_t size = 0;                        // the 32-bit size field as read
  uint32_t flags = 0;
  uint32_t reference_id = 0;
  uint32_t timescale = 0;  // ticks per second
  uint16_t reference_count = 0;
  uint8_t version = 0;
};

// Reads one sidx box from the front of `cursor`. Errors: "Not a valid sidx
// box!", "sidx truncated: need {} more bytes, have {}". The declared box size
// does not bound the read; a failure returns no entries.
Result<Sidx, std::string> parse_sidx(ByteCursor cursor);

}  // namespace player::parsers::mp4
