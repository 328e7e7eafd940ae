// The fragment reader and the sample table over arbitrary bytes: every
// sample it reports must lie inside the input, no more than a segment may
// hold, their sizes summing to at most the input's length over all its
// fragments, and nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "decoders/prepare.h"
#include "parsers/mp4_fragments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  if (auto tracks = player::parsers::mp4::read_fragments(bytes); tracks.ok()) {
    size_t total = 0;
    uint64_t bytes_taken = 0;
    for (const auto& t : *tracks) {
      total += t.samples.size();
      for (const auto& s : t.samples) {
        if (s.offset > size || s.size > size - s.offset) std::abort();
        bytes_taken += s.size;
      }
    }
    if (total > player::parsers::mp4::kMaxSamplesPerSegment || bytes_taken > size) std::abort();
  }
  if (auto table = player::decode::mp4_sample_table(bytes); table.ok())
    for (const auto& s : *table) {
      if (!player::decode::sample_inside(s, size)) std::abort();
      (void)player::decode::sample_time_us(s);
    }
  return 0;
}
