// The clock estimate on seeded ping traces with a known offset: the error
// of ClockSync against Cristian's bound (half the best round trip held),
// the pings until the error stays within 5 ms, beside the last-sample and
// mean-of-8 estimators. Exits non-zero when ClockSync's error ever exceeds
// the bound.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "party/clock.h"

namespace {

using party::clock::ClockSync;

struct Trace {
  const char* name;
  // One-way delays in ms (up to the server, back down).
  std::function<std::pair<double, double>(std::mt19937_64&)> delays;
};

struct Stats {
  double worst_ratio = 0;  // error / bound, worst over the trace after the first ping
  double mean_abs_error = 0;
  int converge = -1;       // pings until the error stays within 5 ms
};

constexpr std::int64_t kOffset = 1'765'900'000'000;  // server minus session clock
constexpr int kPings = 200;

}  // namespace

int main() {
  const std::vector<Trace> traces = {
      {"40 +- 10 ms", [](std::mt19937_64& r) {
         std::uniform_real_distribution<double> d(15, 25);
         return std::pair{d(r), d(r)};
       }},
      {"10/70 ms asymmetric", [](std::mt19937_64& r) {
         std::uniform_real_distribution<double> j(0, 2);
         return std::pair{10 + j(r), 70 + j(r)};
       }},
      {"heavy tail", [](std::mt19937_64& r) {
         std::exponential_distribution<double> e(1.0 / 4);
         std::uniform_real_distribution<double> u(0, 1);
         auto one = [&] { return 15 + e(r) + (u(r) < 0.1 ? 200 * u(r) * 10 : 0); };
         return std::pair{one(), one()};
       }},
  };
  bool ok = true;
  std::printf("%-22s %-10s %12s %12s %10s\n", "trace", "estimator", "worst e/b", "mean |e| ms", "converge");
  for (const auto& t : traces) {
    std::mt19937_64 rng(20261216);
    ClockSync cs;
    std::deque<std::int64_t> last8;
    Stats s_cs, s_last, s_mean;
    std::vector<std::int64_t> err_cs, err_last, err_mean;
    std::int64_t now = 1000;
    for (int i = 0; i < kPings; ++i) {
      auto [up, down] = t.delays(rng);
      const std::int64_t sent = now;
      const std::int64_t server = sent + static_cast<std::int64_t>(up) + kOffset;
      const std::int64_t arrived = sent + static_cast<std::int64_t>(up + down);
      cs.add(sent, arrived, server);
      const std::int64_t rtt = arrived - sent;
      const std::int64_t single = server - (sent + rtt / 2);
      last8.push_back(single);
      if (last8.size() > 8) last8.pop_front();
      double mean = 0;
      for (auto v : last8) mean += static_cast<double>(v);
      mean /= static_cast<double>(last8.size());
      const double bound = std::max<double>(1, static_cast<double>(*cs.best_rtt()) / 2);
      const std::int64_t e_cs = cs.offset() - kOffset, e_last = single - kOffset;
      const std::int64_t e_mean = static_cast<std::int64_t>(std::llround(mean)) - kOffset;
      err_cs.push_back(e_cs);
      err_last.push_back(e_last);
      err_mean.push_back(e_mean);
      s_cs.worst_ratio = std::max(s_cs.worst_ratio, std::abs(static_cast<double>(e_cs)) / bound);
      s_last.worst_ratio = std::max(s_last.worst_ratio, std::abs(static_cast<double>(e_last)) / bound);
      s_mean.worst_ratio = std::max(s_mean.worst_ratio, std::abs(static_cast<double>(e_mean)) / bound);
      now += 5000;
    }
    auto finish = [](Stats& s, const std::vector<std::int64_t>& e) {
      double sum = 0;
      for (auto v : e) sum += std::abs(static_cast<double>(v));
      s.mean_abs_error = sum / static_cast<double>(e.size());
      s.converge = -1;
      for (int i = static_cast<int>(e.size()) - 1; i >= 0; --i) {
        if (std::abs(e[static_cast<std::size_t>(i)]) > 5) break;
        s.converge = i + 1;
      }
    };
    finish(s_cs, err_cs);
    finish(s_last, err_last);
    finish(s_mean, err_mean);
    auto row = [&](const char* est, const Stats& s) {
      std::string conv = s.converge < 0 ? "never" : std::to_string(s.converge);
      std::printf("%-22s %-10s %12.2f %12.1f %10s\n", t.name, est, s.worst_ratio, s.mean_abs_error, conv.c_str());
    };
    row("ClockSync", s_cs);
    row("last", s_last);
    row("mean-of-8", s_mean);
    if (s_cs.worst_ratio > 1.0) ok = false;
  }
  std::printf("goal: ClockSync error <= Cristian's bound: %s\n", ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}
