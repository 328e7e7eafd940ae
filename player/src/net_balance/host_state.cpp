/*
 * Keeps one host's address list current and decides which address the next request uses. A
 * resolver answer rebuilds the list, a pick chooses from it and raises the in-flight counter, and
 * the request's verdict changes the address's health. A failing address becomes Quarantined; when
 * its time is over a pick turns it Probing, a TCP answer puts it on Trial, and a Success or
 * Neutral report then makes it Healthy again.
 */
#include "net_balance/host_state.h"

#include <algorithm>
#include <map>

#include "utils/log.h"

namespace player::net_balance {

using namespace std::chrono_literals;

Freshness freshness(std::optional<Clock::time_point> resolved_at, Clock::time_point now) {
  if (!resolved_at) return Freshness::Resolve;
  // A now before resolved_at counts as age zero. The age is cut to whole seconds, so 59.9 s is
  // still Fresh, 60 s is Refresh and 86400 s is Resolve.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(std::max(now - *resolved_at, Clock::duration::zero()));
  if (age.count() <= 59) return Freshness::Fresh;
  if (age.count() < 86400) return Freshness::Refresh;
  return Freshness::Resolve;
}

bool apply_resolution_locked(HostState& s, const Flavor& f, std::string_view host, std::vector<net::SocketAddr> answer,
                             Clock::time_point now, const PinnedBuilder& build) {
  std::sort(answer.begin(), answer.end());
  answer.erase(std::unique(answer.begin(), answer.end()), answer.end());
  // With an alternative to turn to, a connect may give up sooner. The limit follows the size of
  // the answer, not the number of clients that could be built.
  auto limit = answer.size() >= 2 ? std::chrono::milliseconds(4000) : std::chrono::milliseconds(10000);
  std::map<net::SocketAddr, Addr> old;
  std::size_t old_count = s.addrs.size();
  for (auto& a : s.addrs) old.emplace(a.socket, std::move(a));
  s.addrs.clear();
  std::vector<Addr> fresh;
  for (const auto& sock : answer) {
    std::optional<Addr> prev;
    if (auto it = old.find(sock); it != old.end()) {
      prev = std::move(it->second);
      old.erase(it);
    }
    // The limit is built into the client, so an entry is kept whole only if its limit is
    // unchanged. Going from one address to two changes 10000 to 4000 ms and rebuilds the client.
    if (prev && prev->connect_limit == limit) {
      fresh.push_back(std::move(*prev));
      continue;
    }
    auto client = build(sock, limit);
    if (!client) {
      QM_WARN(f.target, "{}client for {} at {}: {}", f.prefix, host, sock.to_string(), client.error().text());
      continue;
    }
    Addr a;
    a.socket = sock;
    a.connect_limit = limit;
    a.client = std::move(client).value();
    // A rebuilt entry keeps its record, so a new resolution does not end a quarantine; its
    // in-flight counter starts again at 0.
    if (prev) {
      a.health = prev->health;
      a.strikes = prev->strikes;
      a.failures = prev->failures;
    }
    fresh.push_back(std::move(a));
  }
  if (fresh.empty()) return false;
  if (fresh.size() != old_count) QM_INFO(f.target, "{}{}: {} address(es)", f.prefix, host, fresh.size());
  s.addrs = std::move(fresh);
  s.resolved_at = now;
  return true;
}

bool usable_after_failure_locked(const HostState& s, Clock::time_point now) {
  return s.resolved_at && now - *s.resolved_at < std::chrono::seconds(86400) && !s.addrs.empty();
}

PickOutcome pick_locked(HostState& s, Clock::time_point now, std::span<const net::SocketAddr> exclude,
                        const std::function<std::size_t(std::size_t)>& rng) {
  PickOutcome out;
  auto& addrs = s.addrs;
  if (addrs.size() >= 2) {
    for (auto& a : addrs) {
      // Turning Probing here, under the lock, keeps a second pick from listing the same address
      // for another probe.
      if (a.health.is(Health::State::Quarantined) && a.health.until <= now) {
        a.health = Health::probing();
        out.to_probe.push_back(a.socket);
      }
    }
  }
  std::vector<std::size_t> cand;
  for (std::size_t i = 0; i < addrs.size(); ++i)
    if (std::find(exclude.begin(), exclude.end(), addrs[i].socket) == exclude.end()) cand.push_back(i);
  if (cand.empty()) return out;

  auto choose = [&](std::size_t i, bool trial) {
    addrs[i].in_flight->fetch_add(1);
    out.choice = Choice{i, trial};
    return out;
  };
  // A lone address is used whatever its health, as there is nothing to fall back on.
  if (addrs.size() == 1) return choose(cand[0], false);
  for (auto i : cand) {
    auto& h = addrs[i].health;
    // An untaken trial goes ahead of healthy addresses, so that a real request tests it. Setting
    // taken keeps later picks from starting a second trial on it.
    if (h.is(Health::State::Trial) && !h.taken) {
      h.taken = true;
      return choose(i, true);
    }
  }
  std::vector<std::size_t> healthy;
  for (auto i : cand)
    if (addrs[i].health.is(Health::State::Healthy)) healthy.push_back(i);
  if (healthy.size() == 1) return choose(healthy[0], false);
  if (healthy.size() >= 2) {
    std::size_t k = healthy.size();
    std::size_t h = rng(k);
    // Draws a second, different entry: j comes from one value fewer and steps over h. With k = 3
    // and h = 1, a draw of 0 stays 0 and a draw of 1 becomes 2. The less busy of the two wins, a
    // tie going to the first.
    std::size_t j = rng(k - 1);
    if (j >= h) ++j;
    auto& a = addrs[healthy[h]];
    auto& b = addrs[healthy[j]];
    return choose(b.in_flight->load() < a.in_flight->load() ? healthy[j] : healthy[h], false);
  }
  // Nothing healthy: trial, then probing, then the quarantine that ends first.
  std::size_t best = cand[0];
  // Tuples compare rank first, then the end of the quarantine. Of two addresses quarantined for 20
  // s and 50 s more, the first is chosen.
  auto key = [&](std::size_t i) {
    const auto& h = addrs[i].health;
    bool has_until = h.is(Health::State::Quarantined);
    return std::tuple(h.rank(), has_until, has_until ? h.until : Clock::time_point{});
  };
  for (auto i : cand)
    if (key(i) < key(best)) best = i;
  return choose(best, false);
}

void quarantine_locked(Addr& a, const Flavor& f, std::string_view host, Clock::time_point now) {
  // Several requests may fail on one address at once; only the first report counts as a strike and
  // sets the end time.
  if (a.health.is(Health::State::Quarantined)) return;
  auto len = quarantine_length(a.strikes);
  a.health = Health::quarantined(now + len);
  a.strikes = std::min<std::uint32_t>(a.strikes + 1, 5);
  a.failures = 0;
  QM_WARN(f.target, "{}{}: {} left out for {} s", f.prefix, host, a.socket.to_string(), len.count());
}

static Addr* find_addr(HostState& s, const net::SocketAddr& socket) {
  for (auto& a : s.addrs)
    if (a.socket == socket) return &a;
  return nullptr;
}

void report_locked(HostState& s, const Flavor& f, std::string_view host, const net::SocketAddr& socket, bool trial,
                   Verdict v, Clock::time_point now) {
  // Verdicts on a lone address change nothing, since leaving it out would leave no address.
  if (s.addrs.size() < 2) return;
  Addr* a = find_addr(s, socket);
  if (!a) return;
  switch (v) {
    case Verdict::ConnectFail:
      quarantine_locked(*a, f, host, now);
      break;
    case Verdict::Fail:
      a->failures += 1;
      // A single Fail is tolerated, the second in a row is not; on a trial lease the first one is
      // enough.
      if (a->failures > 1 || trial) quarantine_locked(*a, f, host, now);
      break;
    case Verdict::Success:
    case Verdict::Neutral:
      switch (a->health.state) {
        case Health::State::Quarantined:
        // A request started before the quarantine may still end well. That clears the failure
        // count but does not shorten the quarantine or replace the probe.
        case Health::State::Probing:
          a->failures = 0;
          break;
        case Health::State::Healthy:
          a->strikes = 0;
          a->failures = 0;
          break;
        case Health::State::Trial:
          QM_INFO(f.target, "{}{}: {} is back", f.prefix, host, socket.to_string());
          a->health = Health::healthy();
          a->strikes = 0;
          a->failures = 0;
          break;
      }
      break;
  }
}

void release_trial_locked(HostState& s, const net::SocketAddr& socket) {
  Addr* a = find_addr(s, socket);
  // Without this, a trial dropped with no report would stay taken, and no later pick could start a
  // new one.
  if (a && a->health.is(Health::State::Trial) && a->health.taken) a->health.taken = false;
}

void probe_outcome_locked(HostState& s, const Flavor& f, std::string_view host, const net::SocketAddr& socket,
                          bool answer, Clock::time_point now) {
  Addr* a = find_addr(s, socket);
  // While the probe ran, a resolution may have dropped the address or a report may have
  // quarantined it; the late result is then ignored.
  if (!a || !a->health.is(Health::State::Probing)) return;
  if (answer) {
    QM_DEBUG(f.target, "{}{}: {} answers TCP, on trial", f.prefix, host, socket.to_string());
    a->health = Health::trial(false);
  } else {
    quarantine_locked(*a, f, host, now);
  }
}

}  // namespace player::net_balance
