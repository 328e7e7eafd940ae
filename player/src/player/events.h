// The engine's event vocabulary: everything the application hears from the
// player travels as a PlayerEvent on the EventBus (event_bus.h).
//
// Events are plain values: the bus copies one to every subscriber. Texts are
// owned; they may hold any bytes (log_text and the snapshot replace invalid
// UTF-8). Durations are nanoseconds, never negative.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace player::player {

enum class BufferingReason : uint8_t { Initial, Stall, Seek, TrackSwitch };
// "Initial", "Stall", "Seek", "TrackSwitch".
const char* to_string(BufferingReason r);

enum class TrackKind : uint8_t { Video, Audio, Subtitle };
// "Video", "Audio", "Subtitle".
const char* to_string(TrackKind k);

class PlayerErrorKind {
 public:
  enum class Kind : uint8_t { Network, Http, Interceptor, ManifestParse, Decoder, AudioOutput, UnsupportedGpu, Other };

  constexpr PlayerErrorKind(Kind k = Kind::Other) : kind_(k) {}  // NOLINT: Kind converts
  static constexpr PlayerErrorKind http(uint16_t status) { return PlayerErrorKind(Kind::Http, status); }

  constexpr Kind kind() const { return kind_; }
  // The HTTP status; 0 unless kind() is Http.
  constexpr uint16_t status() const { return status_; }
  // "Network", "Http { status: 503 }", "Other"…
  std::string to_string() const;
  friend constexpr bool operator==(PlayerErrorKind, PlayerErrorKind) = default;

 private:
  constexpr PlayerErrorKind(Kind k, uint16_t status) : kind_(k), status_(status) {}
  Kind kind_;
  uint16_t status_ = 0;
};

// A representation as TrackSwitched carries it. Video fills width/height,
// hdr10 and dolby_vision; audio fills language, channels and sample_rate.
struct TrackInfo {
  std::string codec;  // short codec text
  std::string label;
  std::optional<std::string> language;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<uint32_t> channels;
  std::optional<uint32_t> sample_rate;
  uint64_t bandwidth = 0;  // bits per second
  uint32_t id = 0;
  bool hdr10 = false;
  bool dolby_vision = false;
  friend bool operator==(const TrackInfo&, const TrackInfo&) = default;
};

// The once-a-second statistics of the video sync loop (the Stats payload).
struct PlaybackStats {
  std::optional<int64_t> av_drift_ms;  // minimum drift of the last second
  std::string decoder;
  uint64_t position_ms = 0;
  uint64_t frames_decoded = 0;
  uint64_t frames_dropped = 0;
  uint64_t frames_late = 0;
  uint64_t underruns = 0;  // the audio output's underruns
  uint64_t net_stall_ms = 0;  // since the previous Stats
  int64_t video_buffer_ahead_ms = 0;
  int64_t audio_buffer_ahead_ms = 0;
  uint64_t video_last_segment = 0;
  uint64_t stall_events = 0;
  uint64_t pipeline_retries = 0;
  uint64_t runs_behind_real_time = 0;
  uint64_t render_gap_max_ms = 0;
  uint64_t judder_frames = 0;
  std::array<uint64_t, 4> interval_hist{};  // <25, 25-41, 42-58, 59+ ms
  uint64_t bandwidth_bps = 0;
  std::optional<std::pair<uint32_t, uint32_t>> video_size;
  std::optional<std::pair<float, float>> peak_db;  // left, right
  friend bool operator==(const PlaybackStats&, const PlaybackStats&) = default;
};

namespace events {

struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct ManifestLoaded {
  uint32_t video = 0, audio = 0, text = 0;  // adaptation sets by content type
  std::chrono::nanoseconds duration{0};
  friend bool operator==(const ManifestLoaded&, const ManifestLoaded&) = default;
};
struct Prepared {
  friend bool operator==(const Prepared&, const Prepared&) = default;
};
struct Buffering {
  BufferingReason reason = BufferingReason::Initial;
  friend bool operator==(const Buffering&, const Buffering&) = default;
};
struct Ready {
  std::chrono::nanoseconds at{0};  // the generation's target
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Playing {
  friend bool operator==(const Playing&, const Playing&) = default;
};
struct Paused {
  friend bool operator==(const Paused&, const Paused&) = default;
};
struct Position {
  std::chrono::nanoseconds position{0};
  std::chrono::nanoseconds duration{0};
  uint64_t bandwidth_bps = 0;
  float buffer_ahead_secs = 0;  // never negative
  friend bool operator==(const Position&, const Position&) = default;
};
struct TrackSwitched {
  TrackKind kind = TrackKind::Video;
  TrackInfo info;
  friend bool operator==(const TrackSwitched&, const TrackSwitched&) = default;
};
struct Recovered {
  std::string message;
  friend bool operator==(const Recovered&, const Recovered&) = default;
};
struct SubtitleTrackFailed {
  uint32_t track_id = 0;
  PlayerErrorKind kind;
  std::string message;
  friend bool operator==(const SubtitleTrackFailed&, const SubtitleTrackFailed&) = default;
};
struct Stats {
  PlaybackStats stats;
  friend bool operator==(const Stats&, const Stats&) = default;
};
struct EndOfStream {
  friend bool operator==(const EndOfStream&, const EndOfStream&) = default;
};
struct Error {
  PlayerErrorKind kind;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace events

// The fourteen events, in this order (index() is the event's number).
using PlayerEvent = std::variant<events::Idle, events::ManifestLoaded, events::Prepared, events::Buffering,
                                 events::Ready, events::Playing, events::Paused, events::Position,
                                 events::TrackSwitched, events::Recovered, events::SubtitleTrackFailed,
                                 events::Stats, events::EndOfStream, events::Error>;

// The event's text in the debug ring; nothing for Position and Stats.
// Outside texts in it are made valid UTF-8.
std::optional<std::string> log_text(const PlayerEvent& event);

}  // namespace player::player
