/*
 * Renders a snapshot in two independent ways: as short text lines for a person and as one JSON
 * object for a tool. Both only read the snapshot's own values, so neither touches the running
 * player. The text form builds all its lines first and repairs their encoding at the end; the JSON
 * form passes one writer through a helper per section, and the order of the calls fixes the order
 * of the keys. A field added to the snapshot shows up in neither until it is written here.
 */
#include "player/debug_snapshot.h"

#include <cmath>

#include <fmt/format.h>

#include "utils/json_writer.h"
#include "utils/utf8.h"

namespace player::player {

namespace debug {

// 3,725,000 ms gives "62:05": 62 whole minutes, and 3725 seconds modulo 60 is 5. Fractions of a
// second are cut off, not rounded.
std::string mm_ss(uint64_t ms) { return fmt::format("{}:{:02}", ms / 60'000, (ms / 1000) % 60); }

std::string pipeline_line(const DebugPipeline& p) {
  // The retries part brings its own leading spaces, so a pipeline without retries ends its line
  // cleanly after "media".
  std::string retries = p.retries != 0 ? fmt::format("  retries {}", p.retries) : std::string();
  return fmt::format("buf {:.1f}s  seg #{} ({} done)  queue {}/{}  last {} KiB in {} ms / {} ms media{}",
                     static_cast<double>(p.buffer_ahead_ms) / 1000.0, p.segment, p.segments_downloaded, p.queued,
                     p.capacity, p.last_segment_kib, p.last_segment_download_ms, p.last_segment_media_ms,
                     retries);
}

}  // namespace debug

namespace {

// Decimal megabits: 4,500,000 prints as "4.5 Mb/s".
std::string mbps(uint64_t bps) { return fmt::format("{:.1f} Mb/s", static_cast<double>(bps) / 1'000'000.0); }

// The caller picks the placeholder for a missing value, here "-" for ids and "?" for channel
// counts.
template <class T>
std::string or_text(const std::optional<T>& v, std::string_view none) {
  return v ? fmt::format("{}", *v) : std::string(none);
}

std::string or_dash(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

std::vector<std::string> DebugSnapshot::lines(size_t max_events) const {
  std::vector<std::string> out;
  // 12 is the number of fixed lines pushed below; the rest is for the events that will really be
  // taken.
  out.reserve(12 + std::min(max_events, events.size()));
  out.push_back(fmt::format("{}  {} / {}  up {:.0f}s", state, debug::mm_ss(position_ms), debug::mm_ss(duration_ms),
                            uptime_s));
  out.push_back(fmt::format("V {}x{} {} {}  repr {}  {}", video.width, video.height, video.codec,
                            mbps(video.bandwidth_bps), or_text(video.representation, "-"), video.decoder));
  out.push_back(fmt::format("V out {}", or_dash(video.output)));
  out.push_back("V " + debug::pipeline_line(video.pipeline));
  out.push_back(fmt::format("V frames {}  drop {}  late {}  prepare {} ms  boundary stalls {} (last {} ms)",
                            video.frames_decoded, video.frames_dropped, video.frames_late, video.last_prepare_ms,
                            video.boundary_stalls, video.boundary_stall_last_ms));
  // The bucket limits are only label text; the counts are printed in array order, so whoever fills
  // interval_hist must use the same four ranges in this order.
  out.push_back(fmt::format("V render gap max {} ms  judder {}  int <25 {}  25-41 {}  42-58 {}  >58 {}",
                            video.render_gap_max_ms, video.judder_frames, video.interval_hist[0],
                            video.interval_hist[1], video.interval_hist[2], video.interval_hist[3]));
  // The channel count and the passthrough mark share one run of text, so the mark carries its own
  // spaces and vanishes when passthrough is off.
  out.push_back(fmt::format("A {} {}ch {} Hz  decoder {}ch{}  repr {}  underruns {}", audio.codec,
                            or_text(audio.channels, "?"), audio.sample_rate, or_text(audio.decoder_channels, "?"),
                            audio.passthrough ? "  PASSTHROUGH" : "", or_text(audio.representation, "-"),
                            audio.underruns));
  out.push_back(fmt::format("A out {}", or_dash(audio.output)));
  out.push_back("A " + debug::pipeline_line(audio.pipeline));
  // A missing drift prints as "-", while the maximum is a plain number and is printed even then.
  out.push_back(fmt::format(
      "sync drift {} (max {} ms)  clock {} (fallbacks {})  behind real time {} (max {} ms)  out latency {} ms",
      sync.av_drift_ms ? fmt::format("{} ms", *sync.av_drift_ms) : std::string("-"), sync.av_drift_max_ms,
      sync.clock, sync.clock_wall_fallbacks, sync.runs_behind_real_time, sync.behind_real_time_max_ms,
      sync.output_latency_ms));
  // Two unit systems meet in this line: the rate is in millions of bits, the total in MiB of
  // 1,048,576 bytes.
  out.push_back(fmt::format("net {}  total {:.1f} MiB  stall {} ms   abr {} / {}  target {}s{}",
                            mbps(network.bandwidth_bps), static_cast<double>(network.bytes_total) / 1048576.0,
                            network.net_stall_ms, abr.strategy, abr.profile, abr.buffer_target_s,
                            abr.last_switch_s_ago ? fmt::format("  last switch {:.0f}s ago", *abr.last_switch_s_ago)
                                                  : std::string()));
  out.push_back(fmt::format("session stalls {} ({} ms)  pipeline retries {}  audio output rebuilds {}",
                            session.stall_events, session.stall_ms_total, session.pipeline_retries,
                            session.audio_output_rebuilds));
  // Clamping to the size keeps the start index from wrapping below zero. With 100 events and
  // max_events 20 the loop runs from 80 to 99; with max_events 0 it does not run.
  size_t take = std::min(max_events, events.size());
  for (size_t i = events.size() - take; i < events.size(); ++i) {
    const auto& e = events[i];
    out.push_back(fmt::format("{:>6.1f}s {:>5} {:<8} {}", e.t_s, debug::mm_ss(e.position_ms), e.kind, e.text));
  }
  // Repairing the finished lines covers every text field in one place, and a valid line is left as
  // it is without a copy.
  for (auto& l : out) {
    if (!utf8::valid(l)) l = utf8::lossy(l);
  }
  return out;
}

namespace {

// The key is written even without a value, with null, so a reader finds the same keys in every
// snapshot. Signedness selects the integer writer; a floating-point T counts as signed and would
// lose its fraction, so such values must not go through here.
template <class T>
void opt(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  w.key(key);
  if (!v) {
    w.write_null();
  } else if constexpr (std::is_signed_v<T>) {
    w.write_i64(*v);
  } else {
    w.write_u64(*v);
  }
}

// Adds a "pipeline" member to the object that is open at the time, so it must be called between
// the begin_object and end_object of the caller, as the video and audio writers do.
void write_pipeline(json::Writer& w, const DebugPipeline& p) {
  w.key("pipeline").begin_object();
  w.key("buffer_ahead_ms").write_i64(p.buffer_ahead_ms);
  w.key("segment").write_u64(p.segment);
  w.key("segments_downloaded").write_u64(p.segments_downloaded);
  w.key("queued").write_u64(p.queued);
  w.key("capacity").write_u64(p.capacity);
  w.key("last_segment_kib").write_u64(p.last_segment_kib);
  w.key("last_segment_download_ms").write_u64(p.last_segment_download_ms);
  w.key("last_segment_media_ms").write_u64(p.last_segment_media_ms);
  w.key("retries").write_u64(p.retries);
  w.end_object();
}

void write_video(json::Writer& w, const DebugVideo& v) {
  w.key("video").begin_object();
  w.key("decoder").write_string(v.decoder);
  w.key("output").write_string(v.output);
  opt(w, "representation", v.representation);
  w.key("codec").write_string(v.codec);
  w.key("width").write_u64(v.width);
  w.key("height").write_u64(v.height);
  w.key("bandwidth_bps").write_u64(v.bandwidth_bps);
  w.key("frames_decoded").write_u64(v.frames_decoded);
  w.key("frames_dropped").write_u64(v.frames_dropped);
  w.key("frames_late").write_u64(v.frames_late);
  w.key("last_prepare_ms").write_u64(v.last_prepare_ms);
  w.key("boundary_stalls").write_u64(v.boundary_stalls);
  w.key("boundary_stall_last_ms").write_u64(v.boundary_stall_last_ms);
  w.key("render_gap_max_ms").write_u64(v.render_gap_max_ms);
  w.key("judder_frames").write_u64(v.judder_frames);
  // The four counts go out as a bare array without their limits; a reader has to know the ranges
  // from the position.
  w.key("interval_hist").begin_array();
  for (auto n : v.interval_hist) w.write_u64(n);
  w.end_array();
  write_pipeline(w, v.pipeline);
  // No field of DebugVideo stands behind this key; the constant null keeps it in the output.
  w.key("present").write_null();
  w.end_object();
}

void write_audio(json::Writer& w, const DebugAudio& a) {
  w.key("audio").begin_object();
  opt(w, "representation", a.representation);
  w.key("codec").write_string(a.codec);
  opt(w, "channels", a.channels);
  opt(w, "decoder_channels", a.decoder_channels);
  w.key("sample_rate").write_u64(a.sample_rate);
  w.key("passthrough").write_bool(a.passthrough);
  w.key("output").write_string(a.output);
  w.key("underruns").write_u64(a.underruns);
  w.key("peak_db");
  // The pair becomes an array of two numbers, first then second, or null when there is no
  // measurement.
  if (a.peak_db) {
    w.begin_array().write_f32(a.peak_db->first).write_f32(a.peak_db->second).end_array();
  } else {
    w.write_null();
  }
  write_pipeline(w, a.pipeline);
  w.end_object();
}

// Each begin must meet its end in the same order, as the sections nest inside one outer object.
// The text is taken from the writer only after that object is closed.
std::string write_json(const DebugSnapshot& s) {
  json::Writer w;
  w.begin_object();
  w.key("state").write_string(s.state);
  w.key("position_ms").write_u64(s.position_ms);
  w.key("duration_ms").write_u64(s.duration_ms);
  w.key("uptime_s").write_f64(s.uptime_s);
  write_video(w, s.video);
  write_audio(w, s.audio);
  w.key("sync").begin_object();
  opt(w, "av_drift_ms", s.sync.av_drift_ms);
  w.key("av_drift_max_ms").write_i64(s.sync.av_drift_max_ms);
  w.key("clock").write_string(s.sync.clock);
  w.key("clock_wall_fallbacks").write_u64(s.sync.clock_wall_fallbacks);
  w.key("runs_behind_real_time").write_u64(s.sync.runs_behind_real_time);
  w.key("behind_real_time_max_ms").write_u64(s.sync.behind_real_time_max_ms);
  w.key("output_latency_ms").write_u64(s.sync.output_latency_ms);
  w.end_object();
  w.key("network").begin_object();
  w.key("bandwidth_bps").write_u64(s.network.bandwidth_bps);
  w.key("bytes_total").write_u64(s.network.bytes_total);
  w.key("net_stall_ms").write_u64(s.network.net_stall_ms);
  w.end_object();
  w.key("abr").begin_object();
  w.key("strategy").write_string(s.abr.strategy);
  w.key("profile").write_string(s.abr.profile);
  w.key("last_switch_s_ago");
  // Written by hand because opt() handles integers only and this is a double.
  if (s.abr.last_switch_s_ago) {
    w.write_f64(*s.abr.last_switch_s_ago);
  } else {
    w.write_null();
  }
  w.key("buffer_target_s").write_u64(s.abr.buffer_target_s);
  w.end_object();
  w.key("session").begin_object();
  w.key("stall_events").write_u64(s.session.stall_events);
  w.key("stall_ms_total").write_u64(s.session.stall_ms_total);
  w.key("pipeline_retries").write_u64(s.session.pipeline_retries);
  w.key("audio_output_rebuilds").write_u64(s.session.audio_output_rebuilds);
  w.end_object();
  w.key("events").begin_array();
  // All events are written, oldest first as stored; the limit on their number applies to the text
  // lines only.
  for (const auto& e : s.events) {
    w.begin_object();
    w.key("t_s").write_f64(e.t_s);
    w.key("position_ms").write_u64(e.position_ms);
    // kind is a pointer and may be null, which is written as an empty string.
    w.key("kind").write_string(e.kind ? e.kind : "");
    w.key("text").write_string(e.text);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace

std::string DebugSnapshot::to_json() const {
  // Building the text can throw, for instance when memory runs out. The half-written document goes
  // away with its writer, so the caller gets either the whole object or an empty one, and no
  // exception from the writing.
  try {
    return write_json(*this);
  } catch (...) {
    return "{}";
  }
}

}  // namespace player::player
