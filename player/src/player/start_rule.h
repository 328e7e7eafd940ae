// The start on a link too slow for the rung it began with: a start's
// first video download is judged while it runs, from the bytes so far and
// the rate since its first byte. A pure rule; the download task measures,
// the bitrate tick acts.
#pragma once

#include <chrono>
#include <cstdint>

namespace player::start_rule {

// A start's first video download, while it runs (nothing is shown until it
// is in, so the position stands still).
struct StartDownload {
  std::chrono::nanoseconds since_request{0};  // since the request went out
  std::chrono::nanoseconds since_head{-1};    // since the answer's head; <0: no head yet
  uint64_t received = 0;                      // body bytes so far
  uint64_t total = 0;                         // the range's length
  std::chrono::nanoseconds media{0};          // the segment's duration
};

struct StartVerdict {
  bool too_slow = false;
  double bytes_per_s = 0;  // measured since the head
  double projected_s = 0;  // the whole request at that rate
};

// Measured for at least this long after the head before any verdict: a
// link is not judged on its first pieces.
inline constexpr std::chrono::milliseconds kStartWatchMin{500};

// The download is too slow when, at the rate since its head, the whole of
// it would take longer than the media it carries: the link cannot carry
// this rung, and waiting for it only delays the first frame.
StartVerdict judge_start_download(const StartDownload& d);

}  // namespace player::start_rule
