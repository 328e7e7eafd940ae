// The network guard: admission control in front of every request to the
// service. It caps concurrent requests (6 permits for the service API
// families, 16 for images), paces the first request for each resource name
// it has not seen lately (a token bucket of 18, one per second), refuses
// everything for a moment after a burst of client errors (4 answers 400, 403,
// 404 or 410 within 10 s), holds every request until a Retry-After instant
// (at most 120 s ahead), and rests a family of endpoints that keeps failing
// (5 failures within 30 s open its breaker for 10 s, each failed trial
// doubles that up to 120 s). The guard sends nothing itself.
//
// Calling order for one request: admit (admit_path / admit_inner), send,
// then exactly one Ticket::finish with the outcome; an abandoned request
// drops its ticket instead, which releases the permit and any held trial.
//
// Threads: a Guard is used from any number of tasks on any threads. All
// state sits under one short lock (never held across a wait); the
// semaphores are fair. The guard must outlive every ticket it issued.
// Log target "quellmont_desktop::net_guard".
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rt/semaphore.h"
#include "rt/task.h"
#include "utils/result.h"

namespace net_guard {

using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;
using Duration = std::chrono::nanoseconds;

// The kind of endpoint a request belongs to; each has its own breaker.
enum class Family : std::uint8_t { Manifest, Link, Api, Img };
// "Manifest", "Link", "Api", "Img".
std::string_view family_name(Family f);
// The family of an absolute URL or of a path relative to the API base:
// "/img/" anywhere → Img; else the segment after "/api/" (or, for a relative
// path, the first segment) compared without ASCII case: "link", "manifest";
// anything else Api. Query and fragment are ignored.
Family family_of(std::string_view url);
// The resource name: the last path segment (trailing "/" removed) without
// query or fragment, ASCII lower case; may be empty.
std::string file_name(std::string_view url);

// A refusal. Its error form carries only the display text; blocked_in
// recognises it again among other errors.
struct Blocked {
  enum class Kind : std::uint8_t { Budget, Breaker };
  Kind kind = Kind::Budget;
  Family family = Family::Api;  // Breaker only

  static Blocked budget() { return {Kind::Budget, Family::Api}; }
  static Blocked breaker(Family f) { return {Kind::Breaker, f}; }
  // "not sent: too many failed requests, waiting a moment" or
  // "not sent: {family} is resting after repeated failures".
  std::string text() const;
  // "Budget" or "Breaker(Api)".
  std::string debug() const;
  player::Error to_error() const { return player::Error(text()); }
  friend bool operator==(const Blocked&, const Blocked&) = default;
};
// The refusal an error stands for, when its whole chain is one Blocked text.
std::optional<Blocked> blocked_in(const player::Error& e);

// What a request reports back to its ticket.
struct Outcome {
  bool transport = false;  // no answer at all (connect, TLS, time-out, body read)
  std::uint16_t code = 0;
  std::optional<std::chrono::seconds> retry_after;
  // The caller expected this answer (e.g. 404 for an optional resource): it
  // counts toward neither the 4xx budget nor the breaker.
  bool expected = false;

  static Outcome status(std::uint16_t code, std::optional<std::chrono::seconds> retry_after = {}, bool expected = false) {
    return {false, code, retry_after, expected};
  }
  static Outcome transport_failure() { return {true, 0, {}, false}; }
};

// Retry delay: 2^min(attempt, 6) s (or cap when smaller) times a uniform
// factor in [0.75, 1.25], capped at cap again. Per-thread random source.
Duration backoff(std::uint32_t attempt, Duration cap);

struct Breaker {
  std::deque<Instant> failures;  // oldest first, within 30 s
  Duration open_for = std::chrono::seconds(10);
  std::optional<Instant> open_until;
  bool trial = false;
};

// The guard's decisions, without waiting and without a lock of its own: the
// Guard calls each of these under its lock with `now` from its clock.
struct State {
  static constexpr double kCapacity = 18.0;
  static constexpr std::size_t kNamesSweepAbove = 256;
  static constexpr std::size_t kBudget = 4;

  explicit State(Instant now) : last_refill(now) {}

  std::deque<Instant> recent_4xx;
  double tokens = kCapacity;
  double capacity = kCapacity;
  double refill_per_sec = 1.0;
  Instant last_refill;
  std::optional<Instant> hold_until;
  std::unordered_map<std::string, Instant> names;
  std::unordered_map<Family, Breaker> breakers;
  bool budget_warned = false;

  Breaker& breaker(Family f);
  // Whether this request counts as the first for its name (no name: yes).
  bool new_name(Instant now, const std::optional<std::string>& name);

  // One round of pacing. `paid` is the caller's flag, false at the start.
  // Returns nothing when the request may go on, else how long to sleep
  // before the next round (zero: go round again at once).
  std::optional<Duration> pace_step(Instant now, Family family, const std::optional<std::string>& name, bool& paid);
  // The budget and breaker checks. With claim_trial, a half-open breaker
  // makes this request its trial (*trial set).
  std::optional<Blocked> check(Instant now, Family family, bool claim_trial, bool* trial);
  // Records a finished request; returns the warning lines to log.
  std::vector<std::string> record(Instant now, Family family, bool trial, const Outcome& outcome);
  void release_trial(Family family);

 private:
  void prune_4xx(Instant now);
  void record_failure(Instant now, Family family, std::vector<std::string>& logs);
};

// Time for the guard and the API client's retry waits; tests inject a
// virtual one. `sleep` must honour task cancellation.
struct Clock {
  std::function<Instant()> now;
  std::function<player::rt::Task<void>(Duration)> sleep;
  static Clock real();
};

class Guard;

// One admitted request. Move-only; ends by finish() or by being dropped.
class Ticket {
 public:
  Ticket(Ticket&& o) noexcept;
  Ticket& operator=(Ticket&&) = delete;
  ~Ticket();

  // Records the outcome on the guard and releases the permit.
  void finish(const Outcome& outcome) &&;
  Family family() const { return family_; }
  bool trial() const { return trial_; }
  bool has_permit() const { return permit_.count() > 0; }

 private:
  friend class Guard;
  Ticket(Guard* g, Family f, bool trial, player::rt::AsyncSemaphore::Permit p)
      : permit_(std::move(p)), guard_(g), family_(f), trial_(trial) {}
  player::rt::AsyncSemaphore::Permit permit_;
  Guard* guard_;
  Family family_;
  bool trial_;
  bool finished_ = false;
};

using Admission = player::Result<Ticket, Blocked>;

class Guard {
 public:
  static constexpr std::size_t kApiPermits = 6;
  static constexpr std::size_t kImagePermits = 16;

  explicit Guard(Clock clock = Clock::real());
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Family and name both from url, then admit_inner.
  player::rt::Task<Admission> admit_path(std::string url);
  // Waits for a permit (first come, first served), then for its turn
  // (pacing), then checks budget and breaker. A refused request has waited
  // and paid like any other, but holds nothing afterwards.
  player::rt::Task<Admission> admit_inner(Family family, std::optional<std::string> name);
  // Pacing only: no permit, no check, no ticket.
  player::rt::Task<void> wait_turn(Family family, std::optional<std::string> name);
  // The budget and breaker checks without claiming a trial.
  std::optional<Blocked> refusal(Family family);
  // A ticket without admission (no permit, no trial), for requests that
  // must go out even while the guard refuses everything else.
  Ticket unadmitted(Family family) { return Ticket(this, family, false, {}); }

  const Clock& clock() const { return clock_; }
  // Runs f(State&) under the lock; for tests and diagnostics.
  template <class F>
  auto inspect(F f) {
    std::lock_guard lock(mu_);
    return f(state_);
  }

 private:
  friend class Ticket;
  void finish(Family family, bool trial, const Outcome& outcome);
  void drop(Family family, bool trial);
  player::rt::Task<void> pace(Family family, const std::optional<std::string>& name);

  Clock clock_;
  player::rt::AsyncSemaphore api_permits_{kApiPermits};
  player::rt::AsyncSemaphore image_permits_{kImagePermits};
  std::mutex mu_;
  State state_;  // mu_
};

}  // namespace net_guard
