// sidx parser and its expansion into segments on arbitrary bytes: the
// segments' times and ranges never wrap, whatever the box holds; and the
// build's count of the same index: an index is given the references its
// range can hold before it is read, every reference counts, and what a
// built representation keeps never passes the budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "parsers/sidx.h"
#include "tracks/build.h"
#include "tracks/segment.h"
#include "utils/log.h"

namespace {

// Small, so that seeds of a few kilobytes reach it.
constexpr size_t kCap = 256;

// `charge`: as the build does, before the download; without, as if the
// bytes came from a fetcher that answered more than the range.
void count_in_budget(const uint8_t* data, size_t size, bool charge) {
  namespace tracks = player::tracks;
  tracks::PendingIndex p;
  p.index = tracks::Segment::make("https://h/", "m.mp4", 0, size - 1);
  p.anchor = size;
  tracks::SegmentBudget budget(kCap);
  if (tracks::index_range_refusal(p.index)) {
    if (size <= tracks::kMaxIndexBytes) std::abort();
    return;
  }
  if (charge && !tracks::charge_index(p, budget)) return;
  if (p.charged > kCap) std::abort();
  player::manifest::Representation rep;
  rep.codecs = "avc1";
  rep.mime_type = "video/mp4";
  tracks::FetchResult bytes(std::make_shared<const std::vector<uint8_t>>(data, data + size));
  auto built = tracks::finish_video_representation(rep, "https://h/", p, bytes, tracks::SetText(), budget);
  if (!built) return;
  auto sidx = player::parsers::mp4::parse_sidx(player::parsers::mp4::ByteCursor(data, size));
  if (!sidx || sidx->references.size() > kCap || built->segments.size() > sidx->references.size()) std::abort();
  // Nothing more fits once the budget is spent to its end.
  if (sidx->references.size() == kCap && budget.take(1)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  player::log::set_filter([](player::log::Level, std::string_view) { return false; });
  auto sidx = player::parsers::mp4::parse_sidx(player::parsers::mp4::ByteCursor(data, size));
  if (sidx) {
    uint64_t anchor = size;
    (void)player::tracks::sidx_overflow(*sidx, anchor - 1);
    auto segs = player::tracks::generate_segments_from_sidx("https://h/", "m.mp4", std::move(sidx).value(), anchor);
    for (size_t i = 0; i < segs.size(); ++i) {
      const auto& s = segs[i];
      if (s.end < s.start || s.range_end < s.range_start || s.range_start < anchor) std::abort();
      if (i > 0 && (s.start < segs[i - 1].start || s.range_start < segs[i - 1].range_start)) std::abort();
    }
  }
  if (size > 0) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)player::tracks::parse_range(text);
    count_in_budget(data, size, true);
    count_in_budget(data, size, false);
  }
  return 0;
}
