/*
 * Picks the segment a download starts at, keeps a running throughput average, and sorts failures
 * by reading their error text. The classifiers match on wording: pipeline_error_kind compares the
 * prefixes put in front of a failed request, and text::request_error_kind reads the cause out of
 * the same string. The functions taking a joined task tell one that did not finish (a join error)
 * from one that returned a failing Status, and log both.
 */
#include "player/pipeline/net_io.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "player/text/text.h"
#include "utils/log.h"

namespace player::net_io {

namespace {
constexpr std::string_view kTarget = "player::player::net_io";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
}  // namespace

size_t find_segment_index(const tracks::SegmentList& segments, std::chrono::nanoseconds position) {
  if (segments.empty()) return 0;
  // Relies on segments being in time order. An end equal to the position does not count: with ends
  // at 4 s and 8 s, position 4 s gives index 1.
  for (size_t i = 0; i < segments.size(); ++i)
    if (std::chrono::nanoseconds(segments[i].end) > position) return i;
  return segments.size() - 1;
}

void update_bandwidth_ewma(uint64_t& average_bps, uint64_t bytes, std::chrono::nanoseconds elapsed) {
  const double secs = std::chrono::duration<double>(elapsed).count();
  if (bytes == 0 || !(secs > 0)) return;
  const double bits = static_cast<double>(bytes) * 8.0 / secs;
  uint64_t sample;
  if (!(bits > 0)) {
    // The bound rounds to 2^64 as a double. Casting a value that large to uint64_t is undefined,
    // so the cast below is reached only under it.
    sample = 0;
  } else if (bits >= 18446744073709551615.0) {
    sample = std::numeric_limits<uint64_t>::max();
  } else {
    sample = static_cast<uint64_t>(bits);
  }
  if (average_bps == 0) {
    average_bps = sample;
    return;
  }
  // Seven times a large average can pass 64 bits, hence the wider type. With an average of
  // 8,000,000 and a sample of 16,000,000 the result is 9,000,000.
  const unsigned __int128 mixed = (static_cast<unsigned __int128>(average_bps) * 7 + sample) / 8;
  average_bps = static_cast<uint64_t>(mixed);
}

std::optional<uint16_t> client_error_status(std::string_view error_text) {
  const auto kind = text::request_error_kind(error_text);
  if (kind.kind != text::LoadErrorKind::Kind::Http) return std::nullopt;
  const uint16_t s = kind.status;
  if (s < 400 || s > 499 || s == 408 || s == 425 || s == 429) return std::nullopt;
  return s;
}

player::PlayerErrorKind pipeline_error_kind(std::string_view error_text) {
  using K = player::PlayerErrorKind::Kind;
  // These prefixes must match the text where the errors are made, such as "init download:" in
  // video_prefetch. Rewording one there would turn a request failure into a Decoder error.
  const bool request = starts_with(error_text, "segment download gave up") ||
                       starts_with(error_text, "init download:") || starts_with(error_text, "audio init download:");
  if (!request) return K::Decoder;
  const auto kind = text::request_error_kind(error_text);
  switch (kind.kind) {
    case text::LoadErrorKind::Kind::Http: return player::PlayerErrorKind::http(kind.status);
    case text::LoadErrorKind::Kind::Interceptor: return K::Interceptor;
    case text::LoadErrorKind::Kind::Network: return K::Network;
    case text::LoadErrorKind::Kind::Other: return K::Other;
  }
  return K::Other;
}

void log_task_result(std::string_view label, const Result<Status, rt::JoinError>& joined) {
  if (!joined.ok()) {
    QM_ERROR(kTarget, "{}: join error: {}", label, joined.error().message);
  } else if (!joined.value().ok()) {
    QM_ERROR(kTarget, "{}: {}", label, joined.value().error().full());
  }
}

}  // namespace player::net_io

namespace player::pipeline {

Status flatten_task_result(std::string_view label, Result<Status, rt::JoinError> joined) {
  constexpr std::string_view kTarget = "player::player::pipeline";
  if (!joined.ok()) {
    QM_ERROR(kTarget, "{}: join error: {}", label, joined.error().message);
    return Err(Error(fmt::format("{} panicked: {}", label, joined.error().message)));
  }
  Status st = std::move(joined).value();
  if (!st.ok()) QM_ERROR(kTarget, "{}: {}", label, st.error().full());
  return st;
}

}  // namespace player::pipeline
