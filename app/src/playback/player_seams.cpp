/*
 * Passes transport, track and side-loading calls on to the player, holding no playback state of
 * its own. Each method first locks the weak pointer, and the shared pointer it gets keeps the
 * player alive until the call returns. Once the player is gone, commands do nothing, queries
 * answer false, 0 or no value, and operations with a Result return an error. Position, audio
 * output and the current video representation are read from the player's slots on demand.
 */
#include "playback/player_seams.h"

#include "player/player.h"
#include "playback/transport_rules.h"

namespace playback {

namespace pp = player::player;

bool PlayerSeams::pause_by_user() {
  auto p_ = this->p_.lock();
  return p_ && p_->pause_by_user();
}

bool PlayerSeams::resume_by_user() {
  auto p_ = this->p_.lock();
  return p_ && p_->resume_by_user();
}

void PlayerSeams::seek(std::chrono::nanoseconds position) {
  auto p_ = this->p_.lock();
  if (!p_) return;
  p_->seek(position);
}

// Whole milliseconds, rounded down: 1,999,999 ns gives 1. A negative clock position must become 0
// here, since the cast to unsigned would turn it into a huge number.
uint64_t PlayerSeams::clock_position_ms() const {
  auto p_ = this->p_.lock();
  if (!p_) return 0;
  const auto ns = p_->clock_position().position.count();
  return ns > 0 ? static_cast<uint64_t>(ns / 1'000'000) : 0;
}

// Reads the position stored in the slot, not the clock; restart_for_track_switch seeks to this
// same value.
uint64_t PlayerSeams::last_position_ms() const {
  auto p_ = this->p_.lock();
  if (!p_) return 0;
  return p_->slots().position_ms->load();
}

void PlayerSeams::set_volume(float volume) {
  auto p_ = this->p_.lock();
  if (!p_) return;
  // The audio slot can be empty, in which case the volume is dropped.
  if (auto& a = p_->slots().audio) a->set_volume(volume);
}

void PlayerSeams::resize(uint32_t width, uint32_t height) {
  auto p_ = this->p_.lock();
  if (!p_) return;
  p_->resize(width, height);
}

void PlayerSeams::clear_subtitle_track() {
  auto p_ = this->p_.lock();
  if (!p_) return;
  p_->clear_subtitle_track();
}
void PlayerSeams::set_subtitle_track(const player::tracks::TextRepresenation& r) {
  auto p_ = this->p_.lock();
  if (!p_) return;
  p_->set_subtitle_track(r);
}
void PlayerSeams::set_audio_track(const player::tracks::AudioAdaptation& a, const player::tracks::AudioRepresentation& r) {
  auto p_ = this->p_.lock();
  if (!p_) return;
  p_->set_audio_track(a, r);
}
void PlayerSeams::set_abr_strategy(player::abr::AbrStrategy s) {
  auto p_ = this->p_.lock();
  if (!p_) return;
  p_->set_abr_strategy(s);
}

std::optional<uint32_t> PlayerSeams::current_video_id() const {
  auto p_ = this->p_.lock();
  if (!p_) return std::nullopt;
  const auto r = p_->slots().video_representation.get();
  return r ? std::optional<uint32_t>(r->id) : std::nullopt;
}

void PlayerSeams::set_video_representation(const player::tracks::VideoAdaptation& a,
                                           const player::tracks::VideoRepresenation& r) {
  auto p_ = this->p_.lock();
  if (!p_) return;
  p_->set_video_track(a, r);
  p_->change_frame_size(r.width, r.height);
}

// Does nothing unless a play task exists and has not finished, so a track chosen while stopped
// starts no playback. The buffering reason is set before the seek, so it is already in place when
// the seek takes effect.
void PlayerSeams::restart_for_track_switch() {
  auto p_ = this->p_.lock();
  if (!p_) return;
  auto& s = p_->slots();
  const bool running = s.play_task.with([](const auto& t) { return t && !t->is_finished(); });
  if (!running) return;
  s.next_buffering_reason.set(pp::BufferingReason::TrackSwitch);
  p_->seek_internal(transport::ms_to_duration(s.position_ms->load()));
}

void PlayerSeams::clear_external_subtitle_tracks() {
  auto p_ = this->p_.lock();
  if (!p_) return;
  p_->clear_external_subtitle_tracks();
}

player::Result<player::tracks::TextRepresenation> PlayerSeams::add_external_subtitle_track(std::vector<uint8_t> bytes,
                                                                                        const std::string& name) {
  auto p_ = this->p_.lock();
  if (!p_) return player::Err(player::Error("No parsed tracks - player not prepared"));
  pp::ExternalSubtitleOptions o;
  o.language = "TEST";
  o.label = name;
  auto r = p_->add_external_subtitle_track(bytes, o);
  // Only the message of the player's error is carried over into the new one.
  if (!r.ok()) return player::Err(player::Error(r.error().message()));
  return std::move(r).value();
}

player::Result<player::tracks::Tracks> PlayerSeams::get_tracks() {
  auto p_ = this->p_.lock();
  if (!p_) return player::Err(player::Error("No parsed tracks - player not prepared"));
  return p_->get_tracks();
}

}  // namespace playback
