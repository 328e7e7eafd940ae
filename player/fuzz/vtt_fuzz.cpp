// The WebVTT reader in both forms and the cue settings on arbitrary bytes;
// every cue text must come out valid UTF-8, and the cues of an ISO-BMFF
// segment hold at most its length in text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "parsers/mp4_fragments.h"
#include "parsers/vtt/vtt.h"
#include "utils/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace vtt = player::parsers::vtt;
  std::span<const uint8_t> bytes(data, size);
  auto check = [](const std::vector<vtt::VttCue>& cues) {
    for (const auto& c : cues)
      if (!player::utf8::valid(c.text) || c.text.empty()) std::abort();
  };
  auto segment = vtt::parse_segment(bytes, 1000);
  check(segment);
  std::string_view head(reinterpret_cast<const char*>(data), std::min<size_t>(size, 69));
  if (size_t at = head.find("WEBVTT"); at == std::string_view::npos || at > 63) {
    size_t text_bytes = 0;
    for (const auto& c : segment) text_bytes += c.text.size();
    if (text_bytes > size) std::abort();
  }
  // The other form of the same bytes.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(vtt::parse_cue_blocks(player::utf8::lossy(text)));
  if (auto tracks = player::parsers::mp4::read_fragments(bytes)) {
    uint64_t taken = 0;
    for (const auto& t : *tracks)
      for (const auto& s : t.samples) {
        if (s.offset > size || s.size > size - s.offset) std::abort();
        taken += s.size;
      }
    if (taken > size) std::abort();
  }
  (void)vtt::CueLayout::parse(text);
  return 0;
}
