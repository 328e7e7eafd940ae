// The socket reader against nlohmann::json::parse plus the same field reads,
// in one run on the same recorded frames (welcome, state, members of 8 and
// of 200). Prints ns per frame for both and their ratio; exits non-zero when
// a ratio exceeds 1.5.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "party/proto.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace party::proto;

// Builds a members frame whose length grows linearly with n. self_id is "m0", the id of the first
// entry, which is also the only one marked as host.
std::string members_frame(int n) {
  std::string s = R"({"type":"members","self_id":"m0","members":[)";
  for (int i = 0; i < n; ++i) {
    // Doubled braces are fmt's escape for literal ones. The first placeholder takes the comma,
    // empty for i = 0, so the array has no leading or trailing comma. With n = 2 the positions are
    // 1234000 and 1234001.
    s += fmt::format(R"({}{{"id":"m{}","name":"Member {}","device":"Living room","is_host":{},"connected":true,)"
                     R"("status":"playing","position_ms":{}}})",
                     i ? "," : "", i, i, i == 0 ? "true" : "false", 1'234'000 + i);
  }
  return s + "]}";
}

// The same fields through nlohmann, with the same checks a reader needs.
bool nl_read(const std::string& text, ServerMsg& out) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object, so
  // the next line returns false. Only parsing is covered: at() and get() below still throw on a
  // missing key or a wrong type.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  // A reference into j, not a copy, so j has to outlive every use of tag.
  const std::string& tag = j.at("type").get_ref<const std::string&>();
  if (tag == "welcome") {
    ServerMsg::Welcome w;
    w.room_id = j.at("room_id").get<std::string>();
    w.member_id = j.at("member_id").get<std::string>();
    w.server_ms = j.at("server_ms").get<std::int64_t>();
    w.media_type = j.at("media_type").get<std::string>();
    w.media_id = j.at("media_id").get<std::int32_t>();
    // An absent key and an explicit null are treated alike: the field keeps its default.
    if (auto it = j.find("duration_ms"); it != j.end() && !it->is_null()) w.duration_ms = it->get<std::uint64_t>();
    if (auto it = j.find("ping_interval_ms"); it != j.end() && !it->is_null()) w.ping_interval_ms = it->get<std::uint64_t>();
    out.value = std::move(w);
  } else if (tag == "state") {
    ServerMsg::State st;
    st.seq = j.at("seq").get<std::uint64_t>();
    const auto& s = j.at("state").get_ref<const std::string&>();
    st.state = s == "playing" ? party::TimelineState::Playing : s == "paused" ? party::TimelineState::Paused : party::TimelineState::Preparing;
    st.position_ms = j.at("position_ms").get<std::uint64_t>();
    st.at_server_ms = j.at("at_server_ms").get<std::int64_t>();
    if (auto it = j.find("by"); it != j.end() && !it->is_null()) st.by = it->get<std::string>();
    out.value = std::move(st);
  } else {
    // Every tag other than welcome and state lands here, so a new kind of frame needs its own
    // branch above.
    ServerMsg::Members m;
    m.self_id = j.at("self_id").get<std::string>();
    for (const auto& e : j.at("members")) {
      MemberStatus ms;
      ms.id = e.at("id").get<std::string>();
      ms.name = e.at("name").get<std::string>();
      if (auto it = e.find("device"); it != e.end() && !it->is_null()) ms.device = it->get<std::string>();
      if (auto it = e.find("is_host"); it != e.end()) ms.is_host = it->get<bool>();
      if (auto it = e.find("connected"); it != e.end()) ms.connected = it->get<bool>();
      if (auto it = e.find("status"); it != e.end() && !it->is_null()) ms.status = StatusState::Playing;
      if (auto it = e.find("position_ms"); it != e.end() && !it->is_null()) ms.position_ms = it->get<std::uint64_t>();
      m.members.push_back(std::move(ms));
    }
    out.value = std::move(m);
  }
  return true;
}

// Runs of the two readers alternate so that both see the same machine
// load; the ratio is the median of the per-pair ratios.
struct Timing {
  double ours_ns, theirs_ns, ratio;
};

// Calls each reader iters times per run, over 15 pairs of runs. The returned ratio is not ours_ns
// / theirs_ns: each is a median of its own, and they may come from different runs.
template <class F, class G>
Timing compare(F ours, G theirs, int iters) {
  // Gives nanoseconds per call: 4000 calls taking 8 ms come out as 2000.
  auto time = [iters](auto& f) {
    auto t0 = Clock::now();
    for (int i = 0; i < iters; ++i) f();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / iters;
  };
  std::vector<double> a, b, r;
  for (int run = 0; run < 15; ++run) {
    a.push_back(time(ours));
    b.push_back(time(theirs));
    r.push_back(a.back() / b.back());
  }
  // Takes a copy, so sorting leaves the caller's samples in run order. Fifteen values give index
  // 7, the exact middle; an empty vector would be read out of bounds.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {median(a), median(b), median(r)};
}

}  // namespace

// Returns 2 as soon as a frame fails to read, 1 if a ratio missed the goal, otherwise 0.
int main() {
  struct Frame {
    const char* name;
    std::string text;
    // Falls as frames grow, to keep the work per run level: 8 members x 1000 and 200 x 40 are both
    // 8000 entries.
    int iters;
  };
  const std::vector<Frame> frames = {
      {"welcome",
       R"({"type":"welcome","room_id":"9f2c4e1a0b7d","member_id":"a41c09","server_ms":1765900000123,"media_type":"episode",)"
       R"("media_id":400017,"duration_ms":2700000,"ping_interval_ms":5000})",
       4000},
      {"state", R"({"type":"state","seq":42,"state":"playing","position_ms":1234567,"at_server_ms":1765900000456,"by":"Eva"})", 4000},
      {"members 8", members_frame(8), 1000},
      {"members 200", members_frame(200), 40},
  };
  bool ok = true;
  std::printf("%-12s %12s %12s %7s\n", "frame", "proto ns", "nlohmann ns", "ratio");
  for (const auto& f : frames) {
    // Both lambdas store into this one message, so each timed call also pays for replacing the
    // previous result.
    ServerMsg sink{ServerMsg::Unknown{}};
    // Checked once, before timing, because the lambda below dereferences the result of read
    // unchecked on the same text.
    if (!read(f.text).ok() || !nl_read(f.text, sink)) {
      std::printf("%s: does not read\n", f.name);
      return 2;
    }
    auto ours = [&] { sink = *read(f.text); };
    auto theirs = [&] { nl_read(f.text, sink); };
    const Timing t = compare(ours, theirs, f.iters);
    std::printf("%-12s %12.0f %12.0f %7.2f\n", f.name, t.ours_ns, t.theirs_ns, t.ratio);
    // Exactly 1.5 still passes. A miss does not end the loop, so the remaining frames are measured
    // and printed too.
    if (t.ratio > 1.5) ok = false;
  }
  std::printf("goal: ratio <= 1.5: %s\n", ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}
