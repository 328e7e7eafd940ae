/*
 * Turns a downloaded segment into one contiguous buffer plus a table of where its samples lie and
 * when they are shown. prepare_shared supplies an empty initialisation segment when there is none
 * and calls prepare_blocking, which joins the parts with with_init and reads the result with
 * mp4_sample_table. Offsets in the table count from the start of the joined buffer, so table and
 * buffer must stay together.
 */
#include "decoders/prepare.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "parsers/mp4_fragments.h"
#include "utils/log.h"

namespace player::decode {

int64_t sample_time_us(const SampleRef& s) {
  if (s.timescale == 0) return 0;
  // The product is formed in 128 bits because pts × 1,000,000 can exceed 64. A pts of 1001 at
  // timescale 30000 gives 33366, the fraction being cut off.
  const __int128 us = static_cast<__int128>(s.pts) * 1'000'000 / static_cast<__int128>(s.timescale);
  if (us > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (us < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(us);
}

bool sample_inside(const SampleRef& s, size_t length) {
  // The first test keeps length - offset from wrapping. With length 100 and offset 90, size 10
  // fits and size 11 does not.
  return s.offset <= length && s.size <= length - s.offset;
}

std::vector<uint8_t> with_init(const std::vector<uint8_t>& init, const std::vector<uint8_t>& media) {
  std::vector<uint8_t> out;
  out.reserve(init.size() + media.size());
  out.insert(out.end(), init.begin(), init.end());
  out.insert(out.end(), media.begin(), media.end());
  return out;
}

Result<std::vector<SampleRef>> mp4_sample_table(std::span<const uint8_t> bytes) {
  auto tracks = parsers::mp4::read_fragments(bytes);
  if (!tracks.ok()) return Err(Error(fmt::format("mp4: {}", tracks.error())));
  if (tracks->empty()) return Err(Error("no track"));
  const auto& track = tracks->front();  // ascending ids
  std::vector<SampleRef> out;
  out.reserve(track.samples.size());
  for (const auto& s : track.samples) {
    uint64_t offset = static_cast<uint64_t>(s.composition_offset);
    // 0xFFFFFC18 stands for -1000: the subtraction wraps in 64 bits, and adding a decode time of
    // 3000 wraps back to 2000.
    if (offset >= (uint64_t{1} << 31) && offset < (uint64_t{1} << 32)) offset -= uint64_t{1} << 32;
    out.push_back(SampleRef{s.offset, s.size, static_cast<int64_t>(s.decode_time + offset), track.timescale});
  }
  return out;
}

Result<PreparedSegment> prepare_blocking(const std::vector<uint8_t>& init, DataSegment segment) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  const auto start = Clock::now();
  static const std::vector<uint8_t> empty;
  std::vector<uint8_t> data = with_init(init, segment.data ? *segment.data : empty);
  // Drops this reference before parsing, so the body is not kept alongside its copy on this
  // segment's account.
  segment.data.reset();
  const auto copied = Clock::now();
  QM_TRY(auto samples, mp4_sample_table(data));
  const uint64_t copy_ms = ms(copied - start);
  const uint64_t parse_ms = ms(Clock::now() - copied);
  PreparedSegment out;
  // Both parts are cut to whole milliseconds before they are added, so 1.9 ms and 1.9 ms count as
  // 2.
  out.prepare_ms = copy_ms + parse_ms;
  if (out.prepare_ms > 30)
    QM_DEBUG("player::player::decode", "[dec] segment {} prepared slowly: {} KiB, copy {} ms, parse {} ms",
             segment.index, data.size() / 1024, copy_ms, parse_ms);
  out.data = std::move(data);
  out.samples = std::move(samples);
  out.index = segment.index;
  return out;
}

Result<PreparedSegment> prepare_shared(const SharedBytes& init, DataSegment segment) {
  static const std::vector<uint8_t> empty;
  return prepare_blocking(init ? *init : empty, std::move(segment));
}

}  // namespace player::decode
