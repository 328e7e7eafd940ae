// Player::debug_snapshot: copies the shared slots, the statistics and the
// two outputs' own reports into a DebugSnapshot.
#include <cmath>

#include "player/debug_snapshot.h"
#include "player/player.h"

namespace player::player {

namespace {

// Halves go away from zero: 12.34 becomes 123.4, then 123, then 12.3.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

// Each field is loaded on its own with relaxed order, so a copy taken while the download task
// updates its record may mix two segments' values. The buffer depth is passed in because it lives
// in StatsState, not in the record.
DebugPipeline pipeline_of(const DownloadRecord& r, int64_t buffer_ahead_ms) {
  DebugPipeline p;
  p.buffer_ahead_ms = buffer_ahead_ms;
  p.segment = r.segment.load(std::memory_order_relaxed);
  p.segments_downloaded = r.segments_downloaded.load(std::memory_order_relaxed);
  p.queued = r.queued.load(std::memory_order_relaxed);
  p.capacity = r.capacity.load(std::memory_order_relaxed);
  p.last_segment_kib = r.last_segment_kib.load(std::memory_order_relaxed);
  p.last_segment_download_ms = r.last_segment_download_ms.load(std::memory_order_relaxed);
  p.last_segment_media_ms = r.last_segment_media_ms.load(std::memory_order_relaxed);
  p.retries = r.retries.load(std::memory_order_relaxed);
  return p;
}

// Without a selected representation, its id, codec, size and bandwidth keep their defaults while
// the counters below are still filled. A missing sink likewise leaves the output text alone.
void fill_video(const Player::Slots& s, const StatsState& st, DebugVideo& v) {
  v.decoder = st.decoder.get_or({});
  if (s.video) v.output = s.video->debug_output();
  s.video_representation.with([&](const auto& rep) {
    if (!rep) return;
    v.representation = rep->id;
    v.codec = rep->codecs;
    v.width = rep->width;
    v.height = rep->height;
    v.bandwidth_bps = rep->bandwidth;
  });
  v.frames_decoded = st.frames_decoded.load();
  v.frames_dropped = st.frames_dropped.load();
  v.frames_late = st.frames_late.load();
  // Read straight from the video record, since pipeline_of does not copy this field: no audio task
  // writes it.
  v.last_prepare_ms = st.debug.video.last_prepare_ms.load();
  v.boundary_stalls = st.boundary_stalls.load();
  v.boundary_stall_last_ms = st.boundary_stall_last_ms.load();
  v.render_gap_max_ms = st.render_gap_max_ms.load();
  v.judder_frames = st.judder_frames.load();
  // The bound must match the length of StatsState::interval_hist, whose buckets are under 25,
  // 25-41, 42-58 and 59+ ms.
  for (size_t i = 0; i < 4; ++i) v.interval_hist[i] = st.interval_hist[i].load();
  v.pipeline = pipeline_of(st.debug.video, st.video_buffer_ahead_ms.load());
}

void fill_audio(const Player::Slots& s, const StatsState& st, DebugAudio& a) {
  s.audio_representation.with([&](const auto& rep) {
    if (!rep) return;
    a.representation = rep->id;
    a.codec = rep->atmos ? rep->codecs + " (Atmos JOC)" : rep->codecs;
    a.channels = rep->channels;
    a.sample_rate = rep->audio_sampling_rate;
  });
  // The decoder's channel count is process-wide and outlives a title, so it is reported only while
  // an audio representation is selected, and only once it is non-zero.
  if (a.representation) {
    uint32_t ch = decoders::DECODER_OUT_CHANNELS.load(std::memory_order_relaxed);
    if (ch != 0) a.decoder_channels = ch;
  }
  if (s.audio) {
    a.passthrough = s.audio->is_passthrough();
    a.output = s.audio->debug_output();
    a.peak_db = s.audio->last_peak_db();
  }
  a.underruns = st.underruns.load();
  a.pipeline = pipeline_of(st.debug.audio, st.audio_buffer_ahead_ms.load());
}

}  // namespace

// Nothing freezes the player while this runs: every slot and atomic is read separately, so fields
// may come from slightly different moments. That is fine for display, but no logic should rely on
// two of them agreeing.
DebugSnapshot Player::debug_snapshot() const {
  const Slots& s = *s_;
  const StatsState& st = *s.stats;
  DebugSnapshot snap;
  // A hold wins over starvation, so a paused player with empty buffers reads "paused". The hold
  // taken while an ASS subtitle track downloads uses the same flag and also reads "paused".
  if (s.hold.is_held()) {
    snap.state = "paused";
  } else if (st.video_starving.load() || st.audio_starving.load()) {
    snap.state = "buffering";
  } else {
    snap.state = "playing";
  }
  snap.position_ms = s.position_ms->load();
  s_->tracks.with([&](const auto& t) {
    if (!t) return;
    // A negative duration is clamped to 0 before the unsigned cast, which would otherwise turn it
    // into a huge number. 90.5 s is 90,500,000,000 ns and gives 90500 ms; fractions of a
    // millisecond are cut off.
    auto ns = t->duration.count() < 0 ? 0 : static_cast<uint64_t>(t->duration.count());
    snap.duration_ms = ns / 1'000'000;  // seconds × 1000 + nanoseconds / 10^6
  });
  snap.uptime_s = round1(st.debug.uptime_s());
  fill_video(s, st, snap.video);
  fill_audio(s, st, snap.audio);

  // Before the first decoded frame there is no drift to report, so the field keeps its default
  // instead of showing a misleading 0.
  if (st.frames_decoded.load() != 0) snap.sync.av_drift_ms = st.av_drift_ms.load();
  snap.sync.av_drift_max_ms = st.av_drift_max_ms.load();
  snap.sync.clock_wall_fallbacks = st.clock_wall_fallbacks.load();
  snap.sync.runs_behind_real_time = st.runs_behind_real_time.load();
  snap.sync.behind_real_time_max_ms = st.behind_real_time_max_ms.load();
  if (s.audio) {
    // The sink's played position serves as the test: while it has none, the clock is reported as
    // "wall". Without an audio sink, clock and latency keep their defaults.
    snap.sync.clock = s.audio->played_ms() ? "audio" : "wall";
    snap.sync.output_latency_ms = s.audio->output_latency_ms();
  }

  snap.network.bandwidth_bps = st.bandwidth_bps.load();
  snap.network.bytes_total = st.bytes_total.load();
  // Uses the stored last value, not net_stall_ms, which is emptied by an exchange once a second
  // and would read as a partial sum here.
  snap.network.net_stall_ms = st.net_stall_last_ms.load();

  snap.abr.strategy = s.strategy.load()->to_string();
  snap.abr.profile = s.profile.load()->to_string();
  if (auto last = s_->last_switch.get()) {
    snap.abr.last_switch_s_ago = round1(std::chrono::duration<double>(Clock::now() - *last).count());
  }
  snap.abr.buffer_target_s = s_->buffer_config.get().max_secs;

  snap.session.stall_events = st.stall_events.load();
  snap.session.stall_ms_total = st.stall_ms_total.load();
  snap.session.pipeline_retries = st.pipeline_retries.load();
  snap.session.audio_output_rebuilds = st.audio_output_rebuilds.load();

  // At most 30 of the ring's 80 entries, oldest first.
  snap.events = st.debug.recent(30);
  return snap;
}

}  // namespace player::player
