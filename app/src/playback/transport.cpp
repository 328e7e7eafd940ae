/*
 * Carries out the transport controls by calling the player and keeping the back end's copies in
 * step. Play/pause and the seeks look for an active party first and return before touching player
 * or copies if there is one. Volume, mute, full screen and resizing apply locally in either case.
 * Conversions and limits come from the transport rules.
 */
#include "playback/transport.h"

#include "playback/transport_rules.h"

namespace transport {

party::Party* active_party(const Deps& d) {
  party::Party* p = d.b->party().get();
  return p && p->active() ? p : nullptr;
}

party::CmdOp party_toggle_op(std::optional<party::TimelineState> s) {
  if (s && (*s == party::TimelineState::Playing || *s == party::TimelineState::Preparing)) return party::CmdOp::Pause;
  return party::CmdOp::Play;
}

std::optional<bool> toggle_play(Deps& d) {
  if (auto* p = active_party(d)) {
    p->send({party::Ctl::Cmd{party_toggle_op(p->timeline()), std::nullopt}});
    return std::nullopt;
  }
  // The flag decides the direction, not the player's answer, and it is flipped only after the
  // player was told.
  auto& playing = d.b->is_playing;
  const bool now = !playing.load();
  if (!now) {
    (void)d.player->pause_by_user();
    // Saved even when something else had paused the player already.
    progress::save_progress(*d.b, false);
  } else {
    (void)d.player->resume_by_user();
  }
  playing.store(now);
  if (d.keep_awake) d.keep_awake(now);
  return now;
}

void seek_to(Deps& d, float secs) {
  // One conversion feeds both sides: 90.5 s is 90,500 ms for the room or the copy, and
  // 90,500,000,000 ns for the player.
  const SeekTarget t = seek_to_target(secs, d.b->duration_ms.load());
  if (auto* p = active_party(d)) {
    p->send({party::Ctl::Cmd{party::CmdOp::Seek, t.ms}});
    return;
  }
  d.player->seek(t.position);
  d.b->position_ms.store(t.ms);
}

void seek_rel(Deps& d, float delta_secs) {
  const int64_t delta = delta_ms(delta_secs);
  if (auto* p = active_party(d)) {
    // Within the title once its length is known, as the local branch keeps
    // its copy: +inf must not ask the room for the end of time.
    const uint64_t from = d.player->clock_position_ms();
    const uint64_t duration = d.b->duration_ms.load();
    // A duration of 0 means unknown; limiting to it would send every jump to the start.
    const uint64_t t = duration > 0 ? offset_within(from, delta, duration) : offset_ms(from, delta);
    p->send({party::Ctl::Cmd{party::CmdOp::Seek, t}});
    return;
  }
  // The player jumps from its own last position, while the copy below moves from its own value.
  d.player->seek(ms_to_duration(offset_ms(d.player->last_position_ms(), delta)));
  auto& pos = d.b->position_ms;
  pos.store(offset_within(pos.load(), delta, d.b->duration_ms.load()));
}

std::optional<float> set_volume(Deps& d, float v) {
  const auto vol = volume_value(v);
  if (!vol) return std::nullopt;
  d.player->set_volume(*vol);
  d.b->audio_volume.set(*vol);
  // Setting a volume also ends a mute.
  d.b->audio_muted.store(false);
  return vol;
}

bool toggle_mute(Deps& d) {
  const bool m = !d.b->audio_muted.load();
  d.b->audio_muted.store(m);
  // Muting leaves the stored volume alone, so 0.6 goes to 0.0 and comes back as 0.6.
  const float vol = m ? 0.0f : d.b->audio_volume.get();
  d.player->set_volume(vol);
  if (d.prefs) d.prefs->write([m](AppState& s) { s.preferred_muted = m; });
  return m;
}

bool toggle_fullscreen(Deps& d) {
  const bool now = !d.b->fullscreen.load();
  d.b->fullscreen.store(now);
  return now;
}

void video_size_changed(Deps& d, float width, float height, std::optional<double> scale) {
  if (!scale) return;
  const auto [w, h] = physical_size(width, height, *scale);
  d.player->resize(w, h);
}

}  // namespace transport
