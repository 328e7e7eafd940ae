// The segment download task of one track of a pipeline run: fetches the
// representation's media segments in order through the media HTTP client,
// hands each body to the decoder task over a bounded channel, retries a
// failing segment with growing delays inside a time budget, and ends quietly
// on a stop (every wait is raced with the run's StopSignal), when the
// decoder is gone, or at the download stop index.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "decoders/prepare.h"
#include "net/http_client.h"
#include "player/pipeline/segment_cache.h"
#include "player/signals.h"
#include "player/stats.h"
#include "rt/channel.h"
#include "rt/task.h"
#include "tracks/net_fetch.h"
#include "tracks/segment_list.h"

namespace player::net_io {

// Larger ranges are refused before any request: a manifest asking for more
// is broken or hostile.
inline constexpr uint64_t kMaxSegmentBytes = 256ull << 20;

// What a download has fetched, for the bitrate switch to decide where NEW
// starts; and the cut that ends its request in flight.
struct DownloadProgress {
  std::atomic<size_t> fetched{0};           // segments before this index are in
  std::atomic<size_t> in_flight{SIZE_MAX};  // the segment being requested now
  // Raised once the stop index has been lowered onto the request in flight:
  // that request is ended, and the task with it.
  player::StopSignal cut;
};

// true: the segment would lie behind the playback position by the time it
// is in (bytes_left still to come; 0 once it is): it is neither fetched nor
// handed over.
using BehindFn = std::function<bool(const tracks::Segment& segment, uint64_t bytes_left)>;

struct DownloadInputs {
  tracks::SegmentList segments;
  size_t start_index = 0;
  std::optional<rt::Sender<DataSegment>> sender;
  std::shared_ptr<player::StopSignal> stop;
  std::shared_ptr<net::HttpClient> client;
  std::shared_ptr<player::StatsState> stats;  // optional
  std::function<void(int64_t media_ms)> buffer_gauge;  // optional, after each hand-over
  std::shared_ptr<std::atomic<size_t>> download_stop_index;  // SIZE_MAX: none
  player::debug::Track track = player::debug::Track::Video;
  std::shared_ptr<SegmentCache> cache;  // optional: bodies held are not fetched again
  std::shared_ptr<DownloadProgress> progress;  // optional
  BehindFn behind;                              // optional
};

// Nothing when done, stopped, soft-ended or the receiver went away; an error
// when a segment is given up ("segment download gave up after {}: {}") or
// its range is unusable.
rt::Task<Status> download_task(DownloadInputs in);

// One attempt at one segment and its hand-over: "segment download: {}" or
// "downstream receiver dropped: {}".
// With `progress` its fetched mark moves once the body is in; with
// `behind` a body that came too late is not handed over; with `partial` the
// bytes an earlier attempt brought are not asked for again.
rt::Task<Status> download_and_queue(size_t index, const tracks::Segment& segment, rt::Sender<DataSegment>& sender,
                                    net::HttpClient& client, player::StatsState* stats, player::debug::Track track,
                                    SegmentCache* cache = nullptr, DownloadProgress* progress = nullptr,
                                    const BehindFn* behind = nullptr, net::PartialRange* partial = nullptr);

// An initialisation segment, from `cache` when it holds it; what is fetched
// goes into it.
rt::Task<Result<tracks::TimedBytes>> init_segment(const tracks::Segment& segment, net::HttpClient& client,
                                                  SegmentCache* cache);

}  // namespace player::net_io
