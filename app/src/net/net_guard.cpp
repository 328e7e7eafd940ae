/*
 * Decides whether and when a request may go out, and learns from how each one ended. A request
 * takes a permit, sleeps in pace until State lets it go on, then passes State::check, which either
 * refuses it or lets Guard issue a Ticket. The ticket carries the outcome back to State::record,
 * which updates the 4xx budget, the hold and the family's breaker for later requests. State does
 * no locking or waiting: Guard calls it under mu_, and sleeps and logs after letting the lock go.
 */
#include "net/net_guard.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "net_balance/verdict.h"
#include "rt/sleep.h"
#include "utils/log.h"

namespace net_guard {

using namespace std::chrono_literals;
using player::rt::Task;

namespace {

constexpr const char* kTarget = "quellmont_desktop::net_guard";
constexpr Duration kBudgetWindow = 10s;
constexpr Duration kFailureWindow = 30s;
constexpr Duration kNameWindow = 60s;
constexpr Duration kDefaultHold = 30s;
constexpr Duration kMaxHold = 120s;
constexpr Duration kMaxOpen = 120s;

std::string_view cut_query(std::string_view s) { return s.substr(0, std::min(s.find('?'), s.find('#'))); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Duration from_secs(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

}  // namespace

std::string_view family_name(Family f) {
  switch (f) {
    case Family::Manifest: return "Manifest";
    case Family::Link: return "Link";
    case Family::Api: return "Api";
    case Family::Img: return "Img";
  }
  return "Api";
}

Family family_of(std::string_view url) {
  std::string_view s = cut_query(url);
  // Tested before "/api/", so an image path below the API base is still Img. The query is already
  // cut, so "/img/" inside a parameter does not count.
  if (s.find("/img/") != std::string_view::npos) return Family::Img;
  std::string_view segment;
  if (auto api = s.find("/api/"); api != std::string_view::npos) {
    segment = s.substr(api + 5);
  } else if (s.find("://") != std::string_view::npos) {
    // In an absolute URL without "/api/" the first segment would be the host, so it is not
    // compared.
    return Family::Api;
  } else {
    segment = s.substr(std::min(s.find_first_not_of('/'), s.size()));
  }
  segment = segment.substr(0, segment.find('/'));
  std::string lower = ascii_lower(segment);
  if (lower == "link") return Family::Link;
  if (lower == "manifest") return Family::Manifest;
  return Family::Api;
}

std::string file_name(std::string_view url) {
  std::string_view s = cut_query(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (auto slash = s.rfind('/'); slash != std::string_view::npos) s = s.substr(slash + 1);
  return ascii_lower(s);
}

std::string Blocked::text() const {
  if (kind == Kind::Budget) return "not sent: too many failed requests, waiting a moment";
  return fmt::format("not sent: {} is resting after repeated failures", family_name(family));
}

std::string Blocked::debug() const {
  if (kind == Kind::Budget) return "Budget";
  return fmt::format("Breaker({})", family_name(family));
}

std::optional<Blocked> blocked_in(const player::Error& e) {
  // An error that had context added has a longer chain and is not recognised, even if a refusal
  // lies at its root.
  if (e.chain().size() != 1) return std::nullopt;
  // Candidates are compared by text, so a new Family must be added to this list and needs a name
  // of its own.
  for (Blocked b : {Blocked::budget(), Blocked::breaker(Family::Manifest), Blocked::breaker(Family::Link),
                    Blocked::breaker(Family::Api), Blocked::breaker(Family::Img)}) {
    if (e.what() == b.text()) return b;
  }
  return std::nullopt;
}

Duration backoff(std::uint32_t attempt, Duration cap) {
  // Limiting the exponent to 6 bounds the shift, so a large attempt count gives 64 s at most.
  Duration base = std::chrono::seconds(std::int64_t{1} << std::min<std::uint32_t>(attempt, 6));
  // Capping before the random factor keeps long delays spread out. Attempt 3 with a 30 s cap gives
  // 6 to 10 s; attempt 6 starts from 30 s, ranges from 22.5 s upwards and is cut at 30 s again
  // below.
  base = std::min(base, cap);
  double r = static_cast<double>(player::net_balance::random(10001));
  double factor = 0.75 + 0.5 * r / 10000.0;
  Duration d = from_secs(std::chrono::duration<double>(base).count() * factor);
  return std::min(d, cap);
}

// ---- State ----

Breaker& State::breaker(Family f) { return breakers.try_emplace(f).first->second; }

bool State::new_name(Instant now, const std::optional<std::string>& name) {
  if (!name) return true;
  if (names.size() > kNamesSweepAbove) std::erase_if(names, [now](const auto& kv) { return now - kv.second >= kNameWindow; });
  auto it = names.find(*name);
  // A repeat leaves the stored time alone, so a name counts as new again 60 s after it was last
  // counted, however often it was requested in between.
  if (it != names.end() && now - it->second < kNameWindow) return false;
  names.insert_or_assign(*name, now);
  return true;
}

std::optional<Duration> State::pace_step(Instant now, Family family, const std::optional<std::string>& name, bool& paid) {
  // Looked at in every round, before the paid flag, so a hold that begins while a request sleeps
  // for its token still stops it.
  if (hold_until && now < *hold_until) return *hold_until - now;
  if (paid) return std::nullopt;
  paid = true;
  Duration wait = Duration::zero();
  if (family != Family::Img && new_name(now, name)) {
    double elapsed = std::max(0.0, std::chrono::duration<double>(now - last_refill).count());
    // The balance may go below zero, and that debt queues the callers. From a full bucket, 20 new
    // names at once leave 0 after the 18th; the 19th reaches -1 and waits 1 s, the 20th reaches -2
    // and waits 2 s.
    tokens = std::min(tokens + elapsed * refill_per_sec, capacity) - 1.0;
    last_refill = now;
    if (tokens < 0) wait = from_secs(-tokens / refill_per_sec);
  }
  return wait;
}

void State::prune_4xx(Instant now) {
  while (!recent_4xx.empty() && now - recent_4xx.front() >= kBudgetWindow) recent_4xx.pop_front();
  // The warning is armed again only once the window is empty, so one long burst logs a single
  // line.
  if (recent_4xx.empty()) budget_warned = false;
}

std::optional<Blocked> State::check(Instant now, Family family, bool claim_trial, bool* trial) {
  if (trial) *trial = false;
  prune_4xx(now);
  // Comes before the breaker, so a request refused for the budget does not claim a trial it could
  // not carry out. Refusals at 0, 1, 2 and 3 s block until 10 s, when the first one leaves the
  // window.
  if (recent_4xx.size() >= kBudget) return Blocked::budget();
  Breaker& b = breaker(family);
  if (!b.open_until) return std::nullopt;
  // Past open_until the breaker is half-open: one request may probe the family, and the others are
  // refused while that trial is out.
  if (now < *b.open_until || b.trial) return Blocked::breaker(family);
  if (claim_trial) {
    b.trial = true;
    if (trial) *trial = true;
  }
  return std::nullopt;
}

void State::release_trial(Family family) {
  // open_until stays in the past, so the next admitted request can claim the trial.
  if (auto it = breakers.find(family); it != breakers.end()) it->second.trial = false;
}

void State::record_failure(Instant now, Family family, std::vector<std::string>& logs) {
  Breaker& b = breaker(family);
  bool opened = false;
  // Any failure while a trial probes the family counts as a failed probe,
  // also one of a request admitted before the breaker opened.
  if (b.trial) {
    b.trial = false;
    // Repeated failed trials rest the family for 20, 40, 80 and then 120 s; a success puts it back
    // to 10 s.
    b.open_for = std::min<Duration>(b.open_for * 2, kMaxOpen);
    b.open_until = now + b.open_for;
    opened = true;
  } else {
    b.failures.push_back(now);
    while (!b.failures.empty() && now - b.failures.front() > kFailureWindow) b.failures.pop_front();
    if (b.failures.size() >= 5) {
      // Starting the count afresh means that late failures of requests already under way need five
      // more to move open_until again.
      b.failures.clear();
      b.open_until = now + b.open_for;
      opened = true;
    }
  }
  if (opened) {
    logs.push_back(fmt::format("network guard: {} breaker open for {} s", family_name(family),
                               std::chrono::duration_cast<std::chrono::seconds>(b.open_for).count()));
  }
}

std::vector<std::string> State::record(Instant now, Family family, bool trial, const Outcome& o) {
  std::vector<std::string> logs;
  auto hold = [&](std::optional<std::chrono::seconds> hint) {
    Duration d = hint ? Duration(*hint) : kDefaultHold;
    d = std::min(d, kMaxHold);
    // A hold is only ever extended: a shorter hint arriving later does not cut it. A hint of 300 s
    // counts as 120 s.
    if (!hold_until || *hold_until < now + d) hold_until = now + d;
  };
  if (o.transport) {
    record_failure(now, family, logs);
    return logs;
  }
  const auto c = o.code;
  if (c >= 200 && c <= 399) {
    Breaker& b = breaker(family);
    // Any success of the family, not just the trial's, closes the breaker and clears its failures,
    // trial mark and lengthened rest.
    b = Breaker{};
  } else if (c == 401 || c == 402 || c == 409 || o.expected) {
    // These answers say nothing about the endpoint's health, so the breaker is left as it is. The
    // trial must still be given back, or its mark would keep the family refused.
    if (trial) release_trial(family);
  } else if (c == 400 || c == 403 || c == 404 || c == 410) {
    // Image misses stay out of the budget, which blocks all families, but they still count against
    // the image breaker below.
    if (family != Family::Img) {
      recent_4xx.push_back(now);
      prune_4xx(now);
      if (recent_4xx.size() >= kBudget && !budget_warned) {
        budget_warned = true;
        // The 10 repeats kBudgetWindow and must change with it.
        logs.push_back(fmt::format("network guard: 4xx budget spent, holding calls for up to {} s", 10));
      }
    }
    record_failure(now, family, logs);
  } else if (c == 429) {
    hold(o.retry_after);
    record_failure(now, family, logs);
  } else if (c == 503) {
    // Without a hint a 503 sets no hold, as the lambda would fall back to kDefaultHold; a 429 does
    // use that fallback.
    if (o.retry_after) hold(o.retry_after);
    record_failure(now, family, logs);
  } else {
    record_failure(now, family, logs);
  }
  return logs;
}

// ---- Clock ----

Clock Clock::real() {
  return Clock{[] { return SteadyClock::now(); }, [](Duration d) -> Task<void> { co_await player::rt::sleep(d); }};
}

// ---- Ticket ----

Ticket::Ticket(Ticket&& o) noexcept
    : permit_(std::move(o.permit_)), guard_(o.guard_), family_(o.family_), trial_(o.trial_), finished_(o.finished_) {
  // Marks the source as done, so its destructor does not release a trial that now belongs to the
  // new ticket.
  o.finished_ = true;
}

Ticket::~Ticket() {
  if (!finished_) guard_->drop(family_, trial_);
}

void Ticket::finish(const Outcome& outcome) && {
  finished_ = true;
  guard_->finish(family_, trial_, outcome);
  // Released after the outcome is recorded, so the request that takes this permit is checked
  // against state that includes it.
  permit_.release();
}

// ---- Guard ----

Guard::Guard(Clock clock) : clock_(std::move(clock)), state_(clock_.now()) {}

void Guard::finish(Family family, bool trial, const Outcome& outcome) {
  std::vector<std::string> logs;
  {
    std::lock_guard lock(mu_);
    logs = state_.record(clock_.now(), family, trial, outcome);
  }
  for (const auto& line : logs) QM_WARN(kTarget, "{}", line);
}

void Guard::drop(Family family, bool trial) {
  if (!trial) return;
  std::lock_guard lock(mu_);
  state_.release_trial(family);
}

Task<void> Guard::pace(Family family, const std::optional<std::string>& name) {
  bool paid = false;
  // Each sleep is followed by another round, since a hold may have been set meanwhile. After a 2 s
  // token wait, a hold with 5 s left adds 5 s more; paid keeps the request from taking a second
  // token.
  for (;;) {
    std::optional<Duration> wait;
    {
      std::lock_guard lock(mu_);
      wait = state_.pace_step(clock_.now(), family, name, paid);
    }
    if (!wait) co_return;
    if (*wait > Duration::zero()) co_await clock_.sleep(*wait);
  }
}

Task<void> Guard::wait_turn(Family family, std::optional<std::string> name) { co_await pace(family, name); }

Task<Admission> Guard::admit_path(std::string url) {
  Family family = family_of(url);
  std::optional<std::string> name = file_name(url);
  co_return co_await admit_inner(family, std::move(name));
}

Task<Admission> Guard::admit_inner(Family family, std::optional<std::string> name) {
  auto& sem = family == Family::Img ? image_permits_ : api_permits_;
  // Taken before pacing, so a request keeps its permit while it sleeps, and during a hold the
  // later ones queue at the semaphore.
  player::rt::AsyncSemaphore::Permit permit = co_await sem.acquire(1);
  co_await pace(family, name);
  bool trial = false;
  std::optional<Blocked> refused;
  {
    std::lock_guard lock(mu_);
    // Checked after the waits, because failures recorded meanwhile may have changed the answer.
    // Check and claim share one lock, so two requests cannot both become the trial.
    refused = state_.check(clock_.now(), family, true, &trial);
  }
  if (refused) co_return player::Err(*refused);  // the permit goes with this frame
  co_return Ticket(this, family, trial, std::move(permit));
}

std::optional<Blocked> Guard::refusal(Family family) {
  std::lock_guard lock(mu_);
  // Reserves nothing, so a request admitted later can still be refused.
  return state_.check(clock_.now(), family, false, nullptr);
}

}  // namespace net_guard
