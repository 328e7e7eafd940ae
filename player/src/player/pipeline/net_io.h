// The segment download task's decision helpers: where to start, the
// throughput average, and how a failed request or pipeline run is classed.
// Pure functions, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "player/events.h"
#include "rt/join_handle.h"
#include "tracks/segment_list.h"
#include "utils/result.h"

namespace player::net_io {

// The first segment whose end lies after `position`; 0 for an empty list,
// the last index at or past the end.
size_t find_segment_index(const tracks::SegmentList& segments, std::chrono::nanoseconds position);

// average = sample when 0, else (7 × average + sample) / 8 in 128-bit; sample
// = bytes × 8 / seconds, saturated. Nothing for 0 bytes or no elapsed time.
void update_bandwidth_ewma(uint64_t& average_bps, uint64_t bytes, std::chrono::nanoseconds elapsed);

// The HTTP status of a client refusal in an error text: 4xx except 408, 425
// and 429 (transient); none for anything else.
std::optional<uint16_t> client_error_status(std::string_view error_text);

// The Error kind of a failed video pipeline run: a download that gave up
// ("segment download gave up", "init download:", "audio init download:")
// is classed as a request; every other text is a decoder failure.
player::PlayerErrorKind pipeline_error_kind(std::string_view error_text);

// Logs a finished task's failure ("{label}: join error: {}" or
// "{label}: {error}") and drops the result.
void log_task_result(std::string_view label, const Result<Status, rt::JoinError>& joined);

}  // namespace player::net_io

namespace player::pipeline {

// The joined result as a status: a join failure becomes "{label} panicked: {}".
Status flatten_task_result(std::string_view label, Result<Status, rt::JoinError> joined);

}  // namespace player::pipeline
