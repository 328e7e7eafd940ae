// Player: the engine's handle. A small record of shared slots through which
// the application and the watch party drive playback and through which the
// play task and its tasks share state. Copying (clone) is cheap: every copy
// shares the same Slots, except base_url and manifest, which belong to the
// copy (the session operations fill them on the copy that opens a title).
//
// Every slot is safe from any task or thread: Locked values are held only for
// a copy or a swap, never across a wait and never two at once; the pending
// seek target is the one slot whose (asynchronous) lock may be held across a
// wait. Strategy and profile are lock-free swappable references.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "abr/abr.h"
#include "manifest/mpd.h"
#include "net/http_client.h"
#include "parsers/sidecar/sidecar.h"
#include "net/net_context.h"
#include "player/event_bus.h"
#include "player/events.h"
#include "player/locked.h"
#include "player/position_floor.h"
#include "player/signals.h"
#include "player/sinks.h"
#include "player/stats.h"
#include "renderers/gpu_device.h"
#include "decoders/decoder.h"
#include "rt/join_handle.h"
#include "rt/mutex.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/watch.h"
#include "tracks/tracks.h"
#include "utils/result.h"

namespace player::player {

struct BufferConfig {
  uint32_t max_secs = 30;  // media kept downloaded ahead
  uint32_t min_secs = 30;  // refill threshold; == max_secs: no hysteresis
  uint64_t max_bytes = 100'663'296;  // 96 MiB of segments in flight
  uint32_t network_outage_secs = 180;  // retrying one segment before the run fails
  // "BufferConfig { max_secs: 30, min_secs: 30, max_bytes: 100663296, network_outage_secs: 180 }"
  std::string to_string() const;
  friend bool operator==(const BufferConfig&, const BufferConfig&) = default;
};

// The bitrate tick's watch over decode overload (fields in tick order).
struct DecodeOverloadDetector {
  bool tracking = false;
  uint32_t repr_id = 0;
  uint64_t decoded_seen = 0;
  uint64_t dropped_seen = 0;
  uint8_t streak = 0;
};

// A direct-to-window surface handle; nothing sets one, so lease() is 0.
class DirectWindow {
 public:
  uintptr_t lease() const {
    std::lock_guard lock(m_);
    return handle_;
  }
  bool is_set() const { return lease() != 0; }

 private:
  mutable std::mutex m_;
  uintptr_t handle_ = 0;  // m_
};

// The hold a subtitle selection took: its text generation and whether it is on.
struct SubtitleHold {
  std::atomic<uint64_t> token{0};
  std::atomic<bool> active{false};
};

// The latest-value cell from the bitrate tick to the video supervisor.
using RepresentationCell = rt::Watch<std::optional<tracks::VideoRepresenation>>;

struct DebugSnapshot;

// Where playback is, for the watch party and the interface.
struct ClockPosition {
  std::chrono::nanoseconds position{0};
  double rate = 1.0;
  bool extrapolated = false;
};

// Makes a new, unconfigured hardware video decoder for one pipeline run.
using DecoderFactory = std::function<std::unique_ptr<decoders::HwVideoDecoder>()>;

// What the text-track task of one subtitle selection is given.
struct TextPlayInputs {
  std::shared_ptr<void> player_slots;  // keeps the handle's slots alive
  tracks::TextRepresenation representation;
  uint32_t track_id = 0;
  std::optional<std::filesystem::path> font_cache_dir;
  uint64_t seek_epoch = 0;
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<VideoSink> video;
  uint64_t generation = 0;  // this selection's text generation
  std::shared_ptr<const std::atomic<uint64_t>> position_ms;
  // The task ends the hold with subtitle_hold_end(generation, ...) when done.
  bool hold = false;
  // subtitle_hold_end on the handle that made the selection.
  std::function<void(uint64_t token, std::string_view reason)> hold_end;
  // The handle's text generation: a value other than `generation` means
  // this selection is outdated.
  std::shared_ptr<const std::atomic<size_t>> current_generation;
};
// The text-track task (loads the track, feeds cues to the video output).
using TextPlayFn = std::function<rt::Task<void>(TextPlayInputs)>;

// A side-loaded subtitle file as the host describes it.
struct ExternalSubtitleOptions {
  std::optional<std::string> language;
  std::optional<std::string> label;
  std::optional<std::string> encoding;  // none: detect
  int64_t offset_ms = 0;
  bool forced = false;
  parsers::sidecar::SubtitleFormat format = parsers::sidecar::SubtitleFormat::Auto;
};

// Download sizing of one play call.
struct BufferTargets {
  size_t in_flight = 2;
  std::optional<size_t> refill;  // none: filled continuously
};
BufferTargets buffer_targets(const BufferConfig& config, const tracks::VideoRepresenation* rep);

class Player {
 public:
  using Clock = std::chrono::steady_clock;

  // Everything the clones share.
  struct Slots {
    // Services.
    boost::asio::any_io_executor executor;  // every task the handle spawns runs on it
    std::shared_ptr<net::HttpClient> http;
    std::shared_ptr<StatsState> stats;
    std::shared_ptr<EventBus> bus;
    Locked<BufferConfig> buffer_config;
    std::shared_ptr<VideoSink> video;
    std::shared_ptr<AudioSink> audio;

    // Session and track selection.
    Locked<std::optional<tracks::Tracks>> tracks;
    Locked<std::shared_ptr<const tracks::VideoAdaptation>> video_adaptation;
    Locked<std::optional<tracks::VideoRepresenation>> video_representation;
    Locked<std::optional<tracks::AudioAdaptation>> audio_adaptation;
    Locked<std::optional<tracks::AudioRepresentation>> audio_representation;
    Locked<std::optional<tracks::TextRepresenation>> subtitle_representation;
    Locked<std::vector<tracks::TextAdaptation>> external_subtitles;
    Locked<std::optional<std::filesystem::path>> font_cache_dir;
    std::atomic<size_t> text_generation{0};
    SubtitleHold subtitle_hold;
    std::atomic<uint32_t> next_external_id{std::numeric_limits<uint32_t>::max()};

    // Playback control shared with the pipeline.
    Locked<std::shared_ptr<StopSignal>> stop{std::make_shared<StopSignal>()};  // the current generation's
    rt::AsyncLocked<std::optional<std::chrono::nanoseconds>> pending_seek;
    std::atomic<uint64_t> seek_epoch{0};
    Locked<std::optional<std::chrono::nanoseconds>> start_position;
    Locked<BufferingReason> next_buffering_reason{BufferingReason::Initial};
    std::shared_ptr<std::atomic<uint64_t>> position_ms = std::make_shared<std::atomic<uint64_t>>(0);
    PositionFloor position_floor;  // what clock_position reported, reset by seeks and play
    rt::Notify video_ready;  // notify_one: a raise before the wait is kept
    rt::Notify audio_ready;
    std::atomic<bool> video_ready_flag{false};
    HoldCell hold;  // the playback hold and its resume
    // Taken by the control-sequence steps that change the hold (the member's
    // pause and resume, the delayed resume, the end of a subtitle hold) and
    // by the seek's step, so a delayed resume's check of the sequence and its
    // clearing of the hold are one step: a pause cannot land between them.
    std::mutex control_m;
    // Tests only: runs in the delayed resume after its wait, before it acts.
    Locked<std::function<void()>> resume_hook;
    Locked<std::shared_ptr<RepresentationCell>> representation_cell;  // empty between generations
    DirectWindow direct_window;
    bool force_8bit = false;
    // The current generation's stop flag (its StopSignal is `stop`); both
    // are replaced under the pending-seek lock when a generation starts.
    Locked<std::shared_ptr<std::atomic<bool>>> stop_flag{std::make_shared<std::atomic<bool>>(false)};
    // The control-sequence ticket of the seek that stored the pending target
    // (written under the pending-seek lock): an older seek never replaces it.
    std::atomic<uint64_t> pending_seek_ticket{0};
    // The play task ended because the title played to its end, with no seek
    // or stop since (under the pending-seek lock): the next seek plays again.
    bool title_ended = false;
    // The running play task, stopped and joined by the next play().
    Locked<std::optional<rt::JoinHandle<void>>> play_task;
    // Tests only: replaces the VA-API decoders of every later play().
    Locked<DecoderFactory> decoder_factory_override;
    // Replaces the shipped text-track task of every later selection (tests).
    Locked<TextPlayFn> text_play;
    // Runs the pipelines' blocking work; set by the owner of the runtime.
    rt::Runtime* runtime = nullptr;

    // Bitrate selection.
    std::atomic<std::shared_ptr<const abr::AbrStrategy>> strategy{std::make_shared<const abr::AbrStrategy>()};
    std::atomic<std::shared_ptr<const abr::AbrVideoProfile>> profile{
        std::make_shared<const abr::AbrVideoProfile>()};
    Locked<std::optional<Clock::time_point>> last_switch;
    Locked<DecodeOverloadDetector> overload;
    std::atomic<size_t> pixel_cap{std::numeric_limits<size_t>::max()};
  };

  // The handle over the two outputs, with its own media HTTP client (options
  // fixed here), statistics, event bus (64) and default BufferConfig; sends
  // Idle (only the ring keeps it). Cannot fail. `net` is the runtime's network
  // context; its executor runs the player's tasks.
  static Player from_renderers(net::NetContextPtr net, std::shared_ptr<VideoSink> video,
                               std::shared_ptr<AudioSink> audio, net::HttpClientOptions http_options = {});

  // The handle over a new offscreen video renderer (renderers::VideoRenderer::
  // new_offscreen on the shared device, ring of width x height) and `audio`.
  // Fails only when the device cannot build the renderer's GPU objects.
  static Result<Player> new_offscreen(net::NetContextPtr net, renderers::GpuDevicePtr device,
                                      uint32_t width, uint32_t height, std::shared_ptr<AudioSink> audio);

  // Shares every slot; copies base_url and manifest.
  Player clone() const { return *this; }
  // A handle that does not keep the player alive: for callbacks the player
  // (or something it outlives) holds, which would otherwise keep it forever.
  class Weak {
   public:
    Weak() = default;
    std::optional<Player> lock() const {
      if (auto s = s_.lock()) return Player(std::move(s));
      return std::nullopt;
    }

   private:
    friend class Player;
    explicit Weak(std::weak_ptr<Slots> s) : s_(std::move(s)) {}
    std::weak_ptr<Slots> s_;
  };
  Weak downgrade() const { return Weak(s_); }

  Slots& slots() const { return *s_; }
  const std::shared_ptr<Slots>& shared_slots() const { return s_; }
  const std::shared_ptr<EventBus>& bus() const { return s_->bus; }
  const std::shared_ptr<StatsState>& stats() const { return s_->stats; }
  const std::shared_ptr<net::HttpClient>& http_client() const { return s_->http; }
  const boost::asio::any_io_executor& executor() const { return s_->executor; }

  // Clamps (max_secs < 3 → 2, max_bytes < 1 MiB + 1 → 1 MiB, outage < 6 → 5),
  // logs "[buffer] config {}" and stores.
  void set_buffer_config(BufferConfig config);
  BufferConfig buffer_config() const { return s_->buffer_config.get(); }

  // Runs after each published frame; dropped when the renderer has no
  // offscreen target.
  void set_frame_ready_callback(std::function<void()> callback);
  // The newest published frame. Stops the process when the renderer has no
  // offscreen target.
  std::shared_ptr<VideoTexture> current_video_texture() const;

  void emit_error(PlayerErrorKind kind, std::string message);
  // Taken by the first generation of the next play task.
  void set_start_position(std::chrono::nanoseconds position);

  // The current generation's stop signal, and a fresh one for the next.
  std::shared_ptr<StopSignal> stop_signal() const { return s_->stop.get(); }
  std::shared_ptr<StopSignal> new_stop_signal();

  std::shared_ptr<const abr::AbrStrategy> strategy() const { return s_->strategy.load(); }
  void set_abr_strategy(abr::AbrStrategy s) { s_->strategy.store(std::make_shared<const abr::AbrStrategy>(s)); }
  std::shared_ptr<const abr::AbrVideoProfile> profile() const { return s_->profile.load(); }

  // ---- Session: the three run in this order on one handle.
  // Forgets the previous title's position, pending seek and selections.
  rt::Task<void> reset_session();
  // Downloads and checks the MPD; stores base URL and manifest only on success.
  rt::Task<Status> open_url(std::string url);
  // Builds the track model from the stored manifest, pruned to what decodes.
  rt::Task<Status> prepare();
  // The directory of `url` with a trailing "/" (http and https only).
  static Result<std::string> parse_base_url(std::string_view url);
  // "No parsed tracks - player not prepared" before a successful prepare.
  Result<tracks::Tracks> get_tracks() const;

  // ---- Transport. All return at once; stop only signals.
  // Checks the selection, sizes the buffer and spawns the play task. A play
  // task still running is stopped, and joined by the new one first.
  Result<rt::JoinHandle<void>> play();
  rt::Task<void> stop();
  void seek(std::chrono::nanoseconds position);
  void seek_internal(std::chrono::nanoseconds position);
  void resume_after(std::chrono::nanoseconds delay);
  // The member's own pause: a pending resume_after and the subtitle hold no
  // longer fire, the hold is set; when newly set, pauses the audio output and
  // posts Paused. True when it newly paused.
  bool pause_by_user();
  // Clears the hold (and any pending resume_after); when it was held,
  // unpauses the audio output. True when it was held.
  bool resume_by_user();
  ClockPosition clock_position() const;
  void resize(uint32_t width, uint32_t height);
  void change_frame_size(uint32_t width, uint32_t height);

  // ---- Track selection and the bitrate tick.
  void set_video_track(const tracks::VideoAdaptation& adaptation, const tracks::VideoRepresenation& rep);
  void set_audio_track(const tracks::AudioAdaptation& adaptation, const tracks::AudioRepresentation& rep);
  void apply_video_representation_soft(const tracks::VideoRepresenation& rep);
  void abr_tick();

  // ---- Subtitle tracks.
  void set_subtitle_track(const tracks::TextRepresenation& rep);
  void clear_subtitle_track();
  Result<tracks::TextRepresenation, parsers::sidecar::SidecarError> add_external_subtitle_track(
      std::span<const uint8_t> bytes, const ExternalSubtitleOptions& options);
  void clear_external_subtitle_tracks();
  // Ends the hold of selection `token` if it is still the active one; once.
  void subtitle_hold_end(uint64_t token, std::string_view reason);
  void set_font_cache_dir(std::optional<std::filesystem::path> dir);
  void set_text_play(TextPlayFn fn) { s_->text_play.set(std::move(fn)); }

  // Tests only: the decoders of later play calls come from `factory`.
  void set_decoder_factory_override(DecoderFactory factory) { s_->decoder_factory_override.set(std::move(factory)); }
  void set_runtime(rt::Runtime* runtime) { s_->runtime = runtime; }

  // A copy of the player's state (debug_snapshot.h). Takes one lock at a
  // time, each briefly; never fails.
  DebugSnapshot debug_snapshot() const;

  // Per-handle values.
  std::optional<std::string> base_url;
  std::optional<manifest::Manifest> manifest;

 private:
  explicit Player(std::shared_ptr<Slots> s) : s_(std::move(s)) {}
  static TextPlayFn default_text_play(const std::shared_ptr<Slots>& s, const tracks::TextRepresenation& rep,
                                      const std::optional<std::filesystem::path>& fonts, uint64_t generation,
                                      bool hold);
  std::shared_ptr<Slots> s_;
};

// Median of the positive durations among the first 16 segments (for an even
// count the upper middle); nothing when none is positive.
std::optional<double> typical_segment_secs(std::span<const tracks::Segment> segments);

}  // namespace player::player
