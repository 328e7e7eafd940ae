/*
 * Turns the room's timeline and the player's readings into short lists of actions for the caller
 * to carry out. A new timeline goes through plan, which parks the player, schedules a resume or
 * seeks ahead; on_ready then finishes a park or a seek-ahead, and tick corrects drift once the
 * phase is Running. These calls hand over through the phase, target, resume instant and last ready
 * position, so they must see readings in order. The timeline has to be set before the aiming
 * helpers run, since they dereference it unchecked.
 */
#include "party/control.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "party/sat.h"

namespace party::control {

namespace {

std::string_view state_name(proto::StatusState s) {
  switch (s) {
    case proto::StatusState::Ready: return "Ready";
    case proto::StatusState::Buffering: return "Buffering";
    case proto::StatusState::Playing: return "Playing";
    case proto::StatusState::Paused: return "Paused";
  }
  return "Ready";
}

// The seek time times 1.3, truncated, saturating.
std::int64_t scaled_seek(std::int64_t took_ms) {
  // A cast from a double outside the 64-bit range is undefined, so large values saturate first.
  // Negative input needs no check because on_ready clamps the duration at 0.
  const double v = static_cast<double>(took_ms) * 1.3;
  if (v >= 9.2e18) return sat::kMax;
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::string Action::debug() const {
  switch (kind) {
    case Kind::Pause: return "Pause";
    case Kind::Seek: return fmt::format("Seek({})", ms);
    case Kind::ResumeAfter: return fmt::format("ResumeAfter({})", ms);
    case Kind::SetRate:
      // Whole rates keep one decimal, so 1.0 does not read as an integer.
      if (rate == std::floor(rate) && std::isfinite(rate)) return fmt::format("SetRate({:.1f})", rate);
      return fmt::format("SetRate({})", rate);
    case Kind::Report: return fmt::format("Report({}, {})", state_name(state), ms);
  }
  return "Pause";
}

// Subtracting as unsigned keeps even INT64_MIN against INT64_MAX exact (2^64 - 1), where a signed
// difference would overflow.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  const auto ua = static_cast<std::uint64_t>(a);
  const auto ub = static_cast<std::uint64_t>(b);
  return a >= b ? ua - ub : ub - ua;
}

// Before the start instant the elapsed time clamps to 0, so the room waits on its start position.
// With position 60000 set at server time 1000000, now 1002500 gives 62500.
std::int64_t Controller::room_position(std::int64_t now_ms) const {
  if (!timeline) return 0;
  if (timeline->state != TimelineState::Playing) return timeline->position_ms;
  return sat::add(timeline->position_ms, std::max<std::int64_t>(sat::sub(now_ms, timeline->at_server_ms), 0));
}

Action Action::resume_after(std::int64_t delay_ms) {
  return {Kind::ResumeAfter, std::min(delay_ms, kMaxPlayerMs)};
}

// A duration of 60000 caps targets at 59500. At 500 ms or less the margin would leave no positive
// target, so only the player's own limit applies.
std::int64_t Controller::cap(std::int64_t pos_ms) const {
  pos_ms = std::min(pos_ms, kMaxPlayerMs);
  if (!duration_ms || *duration_ms <= static_cast<std::uint64_t>(kEndMarginMs)) return pos_ms;
  return std::min(pos_ms, sat::to_i64(*duration_ms) - kEndMarginMs);
}

bool Controller::at_end(std::int64_t room_pos_ms) const {
  if (!duration_ms || *duration_ms <= static_cast<std::uint64_t>(kEndMarginMs)) return false;
  return room_pos_ms >= sat::to_i64(*duration_ms) - kEndMarginMs;
}

// The resume instant is derived from the capped target, so the two always describe the same point
// on the timeline. With a lead of 2500, a start at position 10000 and server time 100000, and now
// 99000, the start is 1000 away: the target is 10000 + 2500 - 1000 = 11500 and the resume 101500,
// one lead from now.
Controller::Aim Controller::aim(std::int64_t now_ms, std::int64_t base_ms) const {
  const Timeline& t = *timeline;
  // A start nearer than a seek takes would be missed by parking on it: aim
  // where the room will be once the lead has passed (a start at least a
  // lead away parks on its start, as before).
  const std::int64_t to_start = std::clamp<std::int64_t>(sat::sub(t.at_server_ms, now_ms), 0, std::max<std::int64_t>(lead_ms, 0));
  const std::int64_t target = cap(std::max<std::int64_t>(sat::sub(sat::add(base_ms, lead_ms), to_start), 0));
  return {target, sat::add(t.at_server_ms, sat::sub(target, t.position_ms))};
}

Controller::Aim Controller::start_aim() const {
  return {cap(std::max<std::int64_t>(timeline->position_ms, 0)), timeline->at_server_ms};
}

bool Controller::near_ready(std::int64_t target) const {
  return ready_pos && distance(*ready_pos, target) <= static_cast<std::uint64_t>(kReadyWindowMs);
}

void Controller::seek_ahead(Actions& out, Aim a, std::int64_t now_ms) {
  out.push(Action::seek(a.target));
  // The last shown frame no longer counts once a seek is sent; keeping it would let near_ready
  // accept a position the player is leaving.
  ready_pos.reset();
  phase = ControlPhase::Seeking;
  target_ms = a.target;
  resume_at_ms = a.resume;
  seek_at_ms = now_ms;
}

// Requires a known duration over 500 ms, which at_end has established for the callers.
void Controller::park_at_end(Actions& out, std::int64_t pos_local_ms, bool paused) {
  const std::int64_t end = sat::to_i64(*duration_ms) - kEndMarginMs;
  // Seeking again for the same end would only show the same last frame,
  // and a seek-ahead there is always late: the room never reaches a target
  // it has passed.
  const bool planned = phase == ControlPhase::Holding && target_ms == end;
  // A player in Running may read as paused while its resume is still scheduled, so the reading
  // alone cannot rule out the pause.
  if (!paused || phase == ControlPhase::Running) out.push(Action::pause());
  phase = ControlPhase::Holding;
  target_ms = end;
  if (planned) return;
  if (near_ready(end) || pos_local_ms >= end) {
    out.push(Action::report(proto::StatusState::Ready, end));
    reported = true;
  } else {
    // With reported cleared, on_ready sends the Ready report when the end frame shows.
    out.push(Action::seek(end));
    ready_pos.reset();
    reported = false;
  }
}

void Controller::reset_rate(Actions& out) {
  steering = false;
  if (rate != 1.0) {
    rate = 1.0;
    out.push(Action::set_rate(1.0));
  }
}

// Each path stays within the three slots of Actions: at most a rate reset, a pause, and one seek
// or report.
Actions Controller::plan(std::int64_t now_ms, std::int64_t pos_local_ms, bool paused) {
  Actions out;
  if (!timeline) return out;
  const Timeline& t = *timeline;

  if (t.state != TimelineState::Playing) {
    reset_rate(out);
    if (!paused || phase == ControlPhase::Seeking || phase == ControlPhase::Running) out.push(Action::pause());
    const std::int64_t target = cap(std::max<std::int64_t>(t.position_ms, 0));
    // At the end a player that stands there (played to its end) is ready
    // without a seek; one on its way there is not sent again.
    const bool end = at_end(target);
    // Must be read before the phase and target are overwritten below, or it would compare the new
    // plan with itself.
    const bool on_its_way = end && phase == ControlPhase::Holding && target_ms == target && !reported;
    phase = ControlPhase::Holding;
    target_ms = target;
    if (near_ready(target) || (end && pos_local_ms >= target)) {
      out.push(Action::report(proto::StatusState::Ready, target));
      reported = true;
    } else if (!on_its_way) {
      out.push(Action::seek(target));
      ready_pos.reset();
      reported = false;
    }
    return out;
  }

  const std::int64_t expected = room_position(now_ms);
  if (phase == ControlPhase::Running && !paused &&
      distance(pos_local_ms, expected) < static_cast<std::uint64_t>(threshold()))
    return out;
  if (at_end(expected)) {
    reset_rate(out);
    park_at_end(out, pos_local_ms, paused);
    return out;
  }
  const Aim a = aim(now_ms, expected);
  reset_rate(out);
  if (paused) {
    // Parked on the aim, or on a start still to come: resume then, no seek.
    std::optional<Aim> parked;
    // A player parked at 60000 with a lead of 2500 matches the aim when the start is 3000 away and
    // resumes after 3000. With the start 1000 away the aim moves to 61500, outside the 80 ms
    // window, but the start itself still matches, so it resumes after 1000.
    if (near_ready(a.target)) parked = a;
    else if (now_ms < t.at_server_ms && near_ready(start_aim().target)) parked = start_aim();
    if (parked) {
      out.push(Action::resume_after(std::max<std::int64_t>(sat::sub(parked->resume, now_ms), 0)));
      phase = ControlPhase::Running;
      return out;
    }
  } else {
    out.push(Action::pause());
  }
  seek_ahead(out, a, now_ms);
  return out;
}

Actions Controller::on_ready(std::int64_t ready_ms, std::int64_t now_ms, const Attached& at) {
  Actions out;
  ready_pos = ready_ms;
  const auto window = static_cast<std::uint64_t>(kReadyWindowMs);
  if (phase == ControlPhase::Holding) {
    if (!reported && distance(ready_ms, target_ms) <= window) {
      out.push(Action::report(proto::StatusState::Ready, target_ms));
      reported = true;
    }
    return out;
  }
  // A frame away from the current target, such as one from an earlier seek, must not schedule a
  // resume.
  if (phase != ControlPhase::Seeking || distance(ready_ms, target_ms) > window) return out;

  const std::int64_t took = std::max<std::int64_t>(sat::sub(now_ms, seek_at_ms), 0);
  // The lead moves halfway towards 1.3 times the measured seek plus 200 ms: from 2500, a seek of
  // 1000 gives (2500 + 1300 + 200) / 2 = 2000.
  lead_ms = std::clamp(sat::add(sat::add(lead_ms, scaled_seek(took)), 200) / 2, kLeadMinMs, kLeadMaxMs);
  const std::int64_t wait = sat::sub(resume_at_ms, now_ms);
  // Up to 400 ms late still resumes, at once; where rate steering is allowed, that gap is under
  // the seek threshold and tick can steer it away.
  if (wait >= -kLateMs) {
    if (!at.paused) out.push(Action::pause());
    out.push(Action::resume_after(std::max<std::int64_t>(wait, 0)));
    phase = ControlPhase::Running;
    return out;
  }
  // Too slow: the room passed the target. Aim further ahead instead of resuming late.
  if (!timeline) return out;
  if (at_end(room_position(now_ms))) {
    park_at_end(out, ready_ms, at.paused);
    return out;
  }
  // Doubling has to precede aim, which reads the lead.
  lead_ms = std::min<std::int64_t>(sat::add(lead_ms, lead_ms), kLeadMaxMs);
  seek_ahead(out, aim(now_ms, room_position(now_ms)), now_ms);
  return out;
}

Actions Controller::tick(std::int64_t now_ms, const Attached& at) {
  Actions out;
  if (!timeline || timeline->state != TimelineState::Playing || phase != ControlPhase::Running || at.paused ||
      !at.running)
    return out;
  const std::int64_t expected = room_position(now_ms);
  // The room position keeps counting past the end of the title, so drift there would call for
  // pointless corrections.
  if (duration_ms && expected >= sat::sub(sat::to_i64(*duration_ms), kEndMarginMs)) return out;

  const std::int64_t drift = sat::sub(at.position_ms, expected);
  if (distance(at.position_ms, expected) > static_cast<std::uint64_t>(threshold())) {
    reset_rate(out);
    const Aim a = aim(now_ms, expected);
    out.push(Action::pause());
    seek_ahead(out, a, now_ms);
    return out;
  }
  if (rate_allowed) steer(out, drift);
  return out;
}

// Two limits prevent flapping: steering starts above 50 ms of drift and stops below 15 ms.
void Controller::steer(Actions& out, std::int64_t drift_ms) {
  const std::uint64_t d = distance(drift_ms, 0);
  if (!steering) {
    if (d <= 50) return;
    steering = true;
  } else if (d < 15) {
    reset_rate(out);
    return;
  }
  // (1 - clamp(drift / 4000, ±0.05)) * 200 == 200 - clamp(drift, ±200) / 20,
  // which is exact for whole ms, so the halves round as written.
  const double steps = 200.0 - static_cast<double>(std::clamp<std::int64_t>(drift_ms, -200, 200)) / 20.0;
  // Positive drift means the player is ahead and slows down: 100 ms gives 200 - 5 = 195 steps, a
  // rate of 0.975.
  const double next = std::round(steps) / 200.0;
  if (std::fabs(next - rate) > 1e-9) {
    rate = next;
    out.push(Action::set_rate(next));
  }
}

}  // namespace party::control
