// Controller: keeps this member's player in step with the room's timeline.
//
// A pure planner: given the newest Timeline, the estimated server time and
// the player's reading it returns at most three Actions, which the session
// carries out in order. It never touches the player.
//
// Tools: while the room is paused or preparing, park the player on the room
// position and report ready once it shows that frame; while the room plays
// and this player is far off, seek ahead by the lead, wait paused and resume
// at the server instant the room reaches the target; when only slightly off,
// nudge the rate by up to 5 % in steps of 0.5 %.
//
// Every value from the server goes through party/sat.h: hostile clock
// readings and positions clamp, never wrap, and no target is below 0.
// Plain data, owned by the session task; no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "party/proto.h"
#include "party/records.h"

namespace party::control {

enum class ControlPhase : std::uint8_t {
  Idle,     // nothing planned
  Holding,  // room paused or preparing; the player is parked on the target
  Seeking,  // room playing; the player was sent ahead and waits for its ready
  Running,  // a resume is scheduled, or the player plays in step
};

struct Action {
  enum class Kind : std::uint8_t { Pause, Seek, ResumeAfter, SetRate, Report };
  Kind kind = Kind::Pause;
  std::int64_t ms = 0;  // Seek position, ResumeAfter delay, Report position
  double rate = 1.0;    // SetRate
  proto::StatusState state = proto::StatusState::Ready;  // Report

  static Action pause() { return {}; }
  static Action seek(std::int64_t pos_ms) { return {Kind::Seek, pos_ms}; }
  static Action resume_after(std::int64_t delay_ms);
  static Action set_rate(double r) { return {Kind::SetRate, 0, r}; }
  static Action report(proto::StatusState s, std::int64_t pos_ms) { return {Kind::Report, pos_ms, 1.0, s}; }

  // The log form: Pause, Seek(61500), ResumeAfter(1840), SetRate(0.985),
  // Report(Ready, 61500).
  std::string debug() const;
  friend bool operator==(const Action&, const Action&) = default;
};

// At most three actions per call; a fourth push is a bug and is dropped.
class Actions {
 public:
  static constexpr std::size_t kCapacity = 3;
  void push(Action a) {
    if (n_ < kCapacity) v_[n_++] = a;
  }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const Action& operator[](std::size_t i) const { return v_[i]; }
  const Action* begin() const { return v_.data(); }
  const Action* end() const { return v_.data() + n_; }
  friend bool operator==(const Actions& a, const Actions& b) {
    if (a.n_ != b.n_) return false;
    for (std::size_t i = 0; i < a.n_; ++i)
      if (!(a.v_[i] == b.v_[i])) return false;
    return true;
  }

 private:
  std::array<Action, kCapacity> v_{};
  std::size_t n_ = 0;
};

inline constexpr std::int64_t kReadyWindowMs = 80;
inline constexpr std::int64_t kLateMs = 400;
inline constexpr std::int64_t kThresholdMs = 1000;         // while rate steering works
inline constexpr std::int64_t kSeekOnlyThresholdMs = 350;  // passthrough output
inline constexpr std::int64_t kEndMarginMs = 500;
inline constexpr std::int64_t kLeadMinMs = 600;
inline constexpr std::int64_t kLeadMaxMs = 8000;
// The furthest position or delay the player takes (nanoseconds in 64 bits):
// targets of a title without a known duration stop here.
inline constexpr std::int64_t kMaxPlayerMs = INT64_MAX / 1'000'000;

class Controller {
 public:
  explicit Controller(std::optional<std::uint64_t> duration_ms = std::nullopt) : duration_ms(duration_ms) {}

  // What to do about the current timeline.
  Actions plan(std::int64_t now_ms, std::int64_t pos_local_ms, bool paused);
  // Drift watch while the room plays (every session tick).
  Actions tick(std::int64_t now_ms, const Attached& at);
  // The player showed the frame at ready_ms.
  Actions on_ready(std::int64_t ready_ms, std::int64_t now_ms, const Attached& at);
  // Rate back to normal: steering ends; SetRate 1.0 unless already there.
  void reset_rate(Actions& out);

  // The room position at server time now: frozen unless Playing.
  std::int64_t room_position(std::int64_t now_ms) const;
  // min(pos, duration - 500) when the duration is over 500 ms; never past
  // kMaxPlayerMs.
  std::int64_t cap(std::int64_t pos_ms) const;
  // The room at `room_pos_ms` is at the end for this member: the position
  // reached the furthest target a seek may have (duration - 500). Never
  // without a duration over 500 ms.
  bool at_end(std::int64_t room_pos_ms) const;

  std::optional<std::int64_t> ready_pos;
  std::optional<std::uint64_t> duration_ms;
  ControlPhase phase = ControlPhase::Idle;
  bool reported = false;
  std::int64_t target_ms = 0;
  std::int64_t resume_at_ms = 0;  // server clock
  std::int64_t seek_at_ms = 0;    // server clock
  std::optional<Timeline> timeline;
  std::int64_t lead_ms = 2500;
  double rate = 1.0;
  bool steering = false;
  bool rate_allowed = true;  // only ever goes false

 private:
  struct Aim {
    std::int64_t target;
    std::int64_t resume;
  };
  // Where a seek goes and when it resumes: the room's position a lead from
  // now (never before a start still to come), `base_ms` being the room now.
  Aim aim(std::int64_t now_ms, std::int64_t base_ms) const;
  // The timeline's own start: its position (capped) at its server instant.
  Aim start_aim() const;
  std::int64_t threshold() const { return rate_allowed ? kThresholdMs : kSeekOnlyThresholdMs; }
  bool near_ready(std::int64_t target) const;
  void seek_ahead(Actions& out, Aim a, std::int64_t now_ms);
  // A playing room at or past the end: park on the end (Holding) with one
  // seek, none when the player is there already, and report ready; a plan
  // of the same end target again does nothing.
  void park_at_end(Actions& out, std::int64_t pos_local_ms, bool paused);
  void steer(Actions& out, std::int64_t drift_ms);
};

// |a - b| without overflow.
std::uint64_t distance(std::int64_t a, std::int64_t b);

}  // namespace party::control
