// The transport handlers' rules: play/pause, the two seeks, volume, mute,
// full screen and the video size, over the player's transport seam and the
// playback fields. Each returns what the window must show; the caller (UI
// thread) writes it while the window exists.
//
// Inside an active party, play/pause and the seeks only send the room a
// command; the room's answer drives the player.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "backend/backend.h"
#include "party/party.h"
#include "prefs/pref_writer.h"
#include "playback/progress.h"

namespace transport {

// What the handlers need of the player.
class TransportPlayer {
 public:
  virtual ~TransportPlayer() = default;
  // A user pause: cancels a delayed resume, drops a subtitle hold's claim to
  // resume, and holds playback (level-triggered). True when it was not held
  // before (then the audio output is paused and Paused posted).
  virtual bool pause_by_user() = 0;
  // A user resume: cancels a delayed resume and releases the hold. True when
  // it was held (then the audio output resumes and the play tasks wake).
  virtual bool resume_by_user() = 0;
  virtual void seek(std::chrono::nanoseconds position) = 0;
  virtual uint64_t clock_position_ms() const = 0;
  virtual uint64_t last_position_ms() const = 0;
  virtual void set_volume(float volume) = 0;
  virtual void resize(uint32_t width, uint32_t height) = 0;
};

struct Deps {
  // is_playing, position_ms, duration_ms, audio_volume, audio_muted,
  // fullscreen, the party cell and the progress queue.
  backend::Backend* b = nullptr;
  TransportPlayer* player = nullptr;
  prefs_io::PrefWriter* prefs = nullptr;
  std::function<void(bool)> keep_awake;
};

// The active party, or null.
party::Party* active_party(const Deps& d);
// Pause while the room plays or prepares, else play (also without a state).
party::CmdOp party_toggle_op(std::optional<party::TimelineState> s);

// The new `playing`, or nothing when a party took the command.
std::optional<bool> toggle_play(Deps& d);
void seek_to(Deps& d, float secs);
void seek_rel(Deps& d, float delta_secs);
// The volume now shown (and unmuted), or nothing for a non-finite value.
std::optional<float> set_volume(Deps& d, float v);
// The new muted state; stores "preferred_muted" through the writer.
bool toggle_mute(Deps& d);
bool toggle_fullscreen(Deps& d);
// Resizes the renderer's output; nothing when the scale is not known.
void video_size_changed(Deps& d, float width, float height, std::optional<double> scale);

}  // namespace transport
