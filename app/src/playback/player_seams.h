// The playback seams over the run's Player: the user's pause and resume on
// the engine's level-triggered hold, seeks, volume and size, the track
// switches and the side-loaded subtitle operations.
#pragma once

#include <memory>

#include "playback/sideload.h"
#include "playback/track_select.h"
#include "playback/transport.h"

namespace player::player {
class Player;
}

namespace playback {

class PlayerSeams final : public transport::TransportPlayer, public tracks::TrackPlayer, public sideload::SideloadPlayer {
 public:
  // Weak: the seams may outlive the player at shutdown; then they do nothing.
  explicit PlayerSeams(std::weak_ptr<player::player::Player> player) : p_(std::move(player)) {}

  bool pause_by_user() override;
  bool resume_by_user() override;
  void seek(std::chrono::nanoseconds position) override;
  uint64_t clock_position_ms() const override;
  uint64_t last_position_ms() const override;
  void set_volume(float volume) override;
  void resize(uint32_t width, uint32_t height) override;

  void clear_subtitle_track() override;
  void set_subtitle_track(const player::tracks::TextRepresenation& r) override;
  void set_audio_track(const player::tracks::AudioAdaptation& a, const player::tracks::AudioRepresentation& r) override;
  void set_abr_strategy(player::abr::AbrStrategy s) override;
  std::optional<uint32_t> current_video_id() const override;
  void set_video_representation(const player::tracks::VideoAdaptation& a,
                                const player::tracks::VideoRepresenation& r) override;
  void restart_for_track_switch() override;

  void clear_external_subtitle_tracks() override;
  player::Result<player::tracks::TextRepresenation> add_external_subtitle_track(std::vector<uint8_t> bytes,
                                                                             const std::string& name) override;
  player::Result<player::tracks::Tracks> get_tracks() override;

 private:
  std::weak_ptr<player::player::Player> p_;
};

}  // namespace playback
