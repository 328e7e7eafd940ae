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
};

// Nothing when done, stopped, soft-ended or the receiver went away; an error
// when a segment is given up ("segment download gave up after {}: {}") or
// its range is unusable.
rt::Task<Status> download_task(DownloadInputs in);

// One attempt at one segment and its hand-over: "segment download: {}" or
// "downstream receiver dropped: {}".
rt::Task<Status> download_and_queue(size_t index, const tracks::Segment& segment, rt::Sender<DataSegment>& sender,
                                    net::HttpClient& client, player::StatsState* stats, player::debug::Track track,
                                    SegmentCache* cache = nullptr);

// An initialisation segment, from `cache` when it holds it; what is fetched
// goes into it.
rt::Task<Result<tracks::TimedBytes>> init_segment(const tracks::Segment& segment, net::HttpClient& client,
                                                  SegmentCache* cache);

}  // namespace player::net_io
