// The playback sync controller: plans, ready reports, drift watch, and
// hostile server values.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "party/control.h"

using party::Attached;
using party::TimelineState;
using party::control::Action;
using party::control::Actions;
using party::control::ControlPhase;
using party::control::Controller;
using party::control::Timeline;
using party::control::kMaxPlayerMs;
using party::proto::StatusState;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::string dump(const Actions& a) {
  std::string s;
  for (const Action& x : a) s += (s.empty() ? "" : " ") + x.debug();
  return s;
}

Timeline tl(TimelineState st, std::int64_t pos, std::int64_t at = 0, std::uint64_t seq = 1) {
  return Timeline{seq, pos, at, st};
}

Attached playing(std::int64_t pos) { return Attached{pos, true, false}; }

// A controller already in step with a room playing at 100 000 since server 0.
Controller running(std::int64_t lead = 2500) {
  Controller c;
  c.timeline = tl(TimelineState::Playing, 100'000);
  c.phase = ControlPhase::Running;
  c.lead_ms = lead;
  return c;
}

TEST(Action, DebugForm) {
  EXPECT_EQ(Action::pause().debug(), "Pause");
  EXPECT_EQ(Action::seek(61500).debug(), "Seek(61500)");
  EXPECT_EQ(Action::resume_after(1840).debug(), "ResumeAfter(1840)");
  EXPECT_EQ(Action::set_rate(0.985).debug(), "SetRate(0.985)");
  EXPECT_EQ(Action::set_rate(1.0).debug(), "SetRate(1.0)");
  EXPECT_EQ(Action::report(StatusState::Ready, 61500).debug(), "Report(Ready, 61500)");
}

TEST(Controller, NoTimelineNoActions) {
  Controller c;
  EXPECT_TRUE(c.plan(0, 0, false).empty());
  EXPECT_TRUE(c.tick(0, playing(0)).empty());
  EXPECT_TRUE(c.on_ready(0, 0, playing(0)).empty());
  EXPECT_EQ(c.ready_pos, 0);  // the ready is remembered all the same
}

TEST(Controller, PausedRoomParksAndReportsOnce) {
  Controller c;
  c.timeline = tl(TimelineState::Paused, 61'500);
  EXPECT_EQ(dump(c.plan(5'000, 10'000, false)), "Pause Seek(61500)");
  EXPECT_EQ(c.phase, ControlPhase::Holding);
  EXPECT_EQ(dump(c.on_ready(61'520, 5'100, Attached{61'520, false, true})), "Report(Ready, 61500)");
  EXPECT_TRUE(c.on_ready(61'510, 5'200, Attached{61'510, false, true}).empty());
  // A replan of the same pause on a parked player only confirms it.
  EXPECT_EQ(dump(c.plan(5'300, 61'510, true)), "Report(Ready, 61500)");
  // A ready far from the target is ignored.
  Controller d;
  d.timeline = tl(TimelineState::Preparing, 61'500);
  d.plan(0, 0, true);
  EXPECT_TRUE(d.on_ready(61'581, 0, Attached{}).empty());
  EXPECT_FALSE(d.reported);
}

TEST(Controller, TargetsAreCappedBeforeTheEnd) {
  struct Row {
    std::optional<std::uint64_t> duration;
    std::int64_t room_pos;
    std::string want;
  };
  const std::vector<Row> rows = {
      {3'000'000, 4'000'000, "Pause Seek(2999500)"},
      {std::nullopt, 4'000'000, "Pause Seek(4000000)"},
      {0, 4'000, "Pause Seek(4000)"},    // unknown-looking lengths are not capped
      {200, 4'000, "Pause Seek(4000)"},
      {501, 4'000, "Pause Seek(1)"},
      {3'000'000, -7, "Pause Seek(0)"},  // never below 0
  };
  for (const Row& r : rows) {
    Controller c(r.duration);
    c.timeline = tl(TimelineState::Paused, r.room_pos);
    EXPECT_EQ(dump(c.plan(0, 0, false)), r.want) << r.room_pos;
  }
}

// A room at or past the end of a 60 s title is "at the end" for a member:
// one seek to the last target (59 500) or none when the player stands there,
// reported ready, and replans of the same end do nothing. The join's first
// ready (the title opened at the end, its resume instant long gone) must not
// seek again.
TEST(Controller, ARoomPastTheEndParksOnItsEndOnce) {
  constexpr std::uint64_t kTitle = 60'000;
  // Playing from 55 000 since server 0: at server 15 000 the room is at 70 000.
  const Timeline past = tl(TimelineState::Playing, 55'000);
  struct Row {
    const char* name;
    ControlPhase phase;
    std::optional<std::int64_t> ready;
    std::int64_t pos_local;
    bool paused;
    const char* plan;
  };
  const Row rows[] = {
      {"playing far off", ControlPhase::Idle, {}, 10'000, false, "Pause Seek(59500)"},
      {"in step until its end", ControlPhase::Running, {}, 60'000, false, "Pause Report(Ready, 59500)"},
      {"paused at the end", ControlPhase::Idle, 59'510, 59'510, true, "Report(Ready, 59500)"},
      {"seeking ahead", ControlPhase::Seeking, {}, 40'000, true, "Seek(59500)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Controller c(kTitle);
    c.timeline = past;
    c.phase = r.phase;
    c.ready_pos = r.ready;
    EXPECT_EQ(dump(c.plan(15'000, r.pos_local, r.paused)), r.plan);
    EXPECT_EQ(c.phase, ControlPhase::Holding);
    EXPECT_EQ(c.target_ms, 59'500);
    if (!c.reported) {
      EXPECT_EQ(dump(c.on_ready(59'520, 16'000, Attached{59'520, false, true})), "Report(Ready, 59500)");
    }
    EXPECT_TRUE(c.reported);
    // The room still past the end: nothing to plan, tick or report again.
    EXPECT_TRUE(c.plan(16'000, 59'520, true).empty());
    EXPECT_TRUE(c.on_ready(59'520, 16'500, Attached{59'520, false, true}).empty());
    EXPECT_TRUE(c.tick(17'000, Attached{59'520, false, true}).empty());
  }

  // The member opened the title at the end (the session armed a seek-ahead
  // there) and shows its frame long after the resume instant: ready, once.
  Controller j(kTitle);
  j.timeline = past;
  j.phase = ControlPhase::Seeking;
  j.target_ms = 59'500;
  j.resume_at_ms = 4'500;
  j.seek_at_ms = 14'000;
  std::vector<std::string> seen;
  for (std::int64_t now = 15'000; now < 35'000; now += 250) {
    seen.push_back(dump(j.on_ready(59'500, now, Attached{59'500, false, true})));
    seen.push_back(dump(j.plan(now, 59'500, true)));
    seen.push_back(dump(j.tick(now, Attached{59'500, false, true})));
  }
  std::string all;
  for (const std::string& s : seen)
    if (!s.empty()) all += (all.empty() ? "" : " | ") + s;
  EXPECT_EQ(all, "Report(Ready, 59500)");

  // A seek-ahead that was late with the room past the end goes to the end.
  Controller l(kTitle);
  l.timeline = tl(TimelineState::Playing, 50'000);
  EXPECT_EQ(dump(l.plan(5'000, 0, false)), "Pause Seek(57500)");
  EXPECT_EQ(dump(l.on_ready(57'500, 20'000, Attached{57'500, false, true})), "Seek(59500)");
  EXPECT_EQ(dump(l.on_ready(59'500, 21'000, Attached{59'500, false, true})), "Report(Ready, 59500)");

  // A room paused past the end: a player that played to its end is ready
  // where it stands; one elsewhere goes there once.
  Controller p(kTitle);
  p.timeline = tl(TimelineState::Paused, 60'000);
  EXPECT_EQ(dump(p.plan(0, 60'000, true)), "Report(Ready, 59500)");
  Controller q(kTitle);
  q.timeline = tl(TimelineState::Paused, 60'000);
  EXPECT_EQ(dump(q.plan(0, 10'000, false)), "Pause Seek(59500)");
  q.timeline = tl(TimelineState::Paused, 60'000, 100, 2);
  EXPECT_TRUE(q.plan(200, 10'000, true).empty());  // its seek is on the way
  EXPECT_EQ(dump(q.on_ready(59'500, 300, Attached{59'500, false, true})), "Report(Ready, 59500)");

  // Short of the end the seek-ahead is kept: capped, resumed on time.
  Controller n(kTitle);
  n.timeline = tl(TimelineState::Playing, 50'000);
  EXPECT_EQ(dump(n.plan(8'000, 0, false)), "Pause Seek(59500)");  // the room at 58 000
  EXPECT_EQ(dump(n.on_ready(59'500, 8'600, Attached{59'500, false, true})), "ResumeAfter(900)");
  EXPECT_EQ(n.phase, ControlPhase::Running);
}

TEST(Controller, SeekAheadLearnsTheLeadAndResumesOnTime) {
  Controller c;
  c.timeline = tl(TimelineState::Playing, 100'000);
  EXPECT_EQ(dump(c.plan(10'000, 50'000, false)), "Pause Seek(112500)");
  EXPECT_EQ(c.resume_at_ms, 12'500);
  EXPECT_EQ(c.phase, ControlPhase::Seeking);
  // Ready at server 11 000 after a 1 000 ms seek: lead (2500 + 1300 + 200) / 2.
  EXPECT_EQ(dump(c.on_ready(112'500, 11'000, Attached{112'500, false, false})), "Pause ResumeAfter(1500)");
  EXPECT_EQ(c.lead_ms, 2'000);
  EXPECT_EQ(c.phase, ControlPhase::Running);

  Controller p;  // already paused: no Pause before the resume
  p.timeline = tl(TimelineState::Playing, 100'000);
  p.plan(10'000, 0, true);
  EXPECT_EQ(dump(p.on_ready(112'500, 11'000, Attached{112'500, false, true})), "ResumeAfter(1500)");
  // Paused on the target already: resume at once, no seek.
  Controller q;
  q.timeline = tl(TimelineState::Playing, 100'000);
  q.ready_pos = 112'480;
  EXPECT_EQ(dump(q.plan(10'000, 112'480, true)), "ResumeAfter(2500)");
  EXPECT_EQ(q.phase, ControlPhase::Running);
  // A room that starts in the future parks on its start.
  Controller f;
  f.timeline = tl(TimelineState::Playing, 30'000, 20'000);
  EXPECT_EQ(dump(f.plan(10'000, 0, true)), "Seek(30000)");
  EXPECT_EQ(f.resume_at_ms, 20'000);
}

// A start closer than the lead: parking on it would resume late by the seek
// time, so the seek aims where the room will be a lead from now. A player
// already parked on the start still resumes at the start, without a seek.
TEST(Controller, AStartNearerThanTheLeadIsNotParkedOn) {
  struct Row {
    std::int64_t now;
    bool paused;
    std::optional<std::int64_t> ready;
    const char* actions;
    std::int64_t resume_at;
  };
  // Room playing from 30 000 at server 20 000; lead 2500.
  const Row rows[] = {
      {10'000, false, {}, "Pause Seek(30000)", 20'000},        // far off: park on the start
      {17'500, false, {}, "Pause Seek(30000)", 20'000},        // exactly a lead away
      {19'000, false, {}, "Pause Seek(31500)", 21'500},        // 1 s away
      {19'997, true, {}, "Seek(32497)", 22'497},               // a hair away (clock estimate)
      {20'000, false, {}, "Pause Seek(32500)", 22'500},        // started now
      {19'000, true, 30'010, "ResumeAfter(1000)", 0},          // parked on the start
  };
  for (const Row& r : rows) {
    Controller c;
    c.timeline = tl(TimelineState::Playing, 30'000, 20'000);
    c.ready_pos = r.ready;
    EXPECT_EQ(dump(c.plan(r.now, 0, r.paused)), r.actions) << r.now;
    if (r.resume_at) {
      EXPECT_EQ(c.resume_at_ms, r.resume_at) << r.now;
    }
  }
  // The drift watch aims the same way.
  Controller t = running();
  t.timeline = tl(TimelineState::Playing, 30'000, 20'000);
  EXPECT_EQ(dump(t.tick(19'000, playing(5'000))), "Pause Seek(31500)");
  EXPECT_EQ(t.resume_at_ms, 21'500);
}

TEST(Controller, LeadAdaptsWithinItsRange) {
  struct Row {
    std::int64_t lead, seek_took, ready_late_by;
    std::int64_t want_lead;
    std::string want;
  };
  const std::vector<Row> rows = {
      {2'500, 0, -3'000, 1'350, "Pause ResumeAfter(3000)"},
      {600, 0, -100, 600, "Pause ResumeAfter(100)"},  // floor
      {8'000, 60'000, -100, 8'000, "Pause ResumeAfter(100)"},  // ceiling
      {2'500, 1'000, 400, 2'000, "Pause ResumeAfter(0)"},  // 400 late still resumes
      // 500 late after a 4 000 ms seek with lead 5 000: 5200 doubled, capped.
      {5'000, 4'000, 500, 8'000, ""},
  };
  for (const Row& r : rows) {
    Controller c;
    c.timeline = tl(TimelineState::Playing, 100'000);
    c.lead_ms = r.lead;
    c.plan(0, 0, false);
    const std::int64_t target = c.target_ms;
    const std::int64_t now = c.resume_at_ms + r.ready_late_by;
    c.seek_at_ms = now - r.seek_took;
    const Actions a = c.on_ready(target, now, Attached{target, false, false});
    EXPECT_EQ(c.lead_ms, r.want_lead) << r.lead << " " << r.seek_took;
    if (r.want.empty()) {
      EXPECT_EQ(dump(a), "Seek(" + std::to_string(c.target_ms) + ")");
      EXPECT_EQ(c.target_ms, 100'000 + now + 8'000);
      EXPECT_EQ(c.phase, ControlPhase::Seeking);
      EXPECT_EQ(c.seek_at_ms, now);
    } else {
      EXPECT_EQ(dump(a), r.want) << r.lead;
    }
  }
}

TEST(Controller, DriftThresholdsAndSteering) {
  // 900 ms behind: plan keeps it, tick steers to the limit.
  Controller c = running();
  EXPECT_TRUE(c.plan(10'000, 109'100, false).empty());
  EXPECT_EQ(dump(c.tick(10'000, playing(109'100))), "SetRate(1.05)");
  EXPECT_TRUE(c.tick(10'250, playing(110'050)).empty());  // still at the limit: nothing new
  EXPECT_EQ(dump(c.tick(10'500, playing(110'486))), "SetRate(1.0)");  // 14 ms: done
  EXPECT_FALSE(c.steering);

  // 1 200 ms behind: both seek ahead by the lead.
  Controller d = running();
  EXPECT_EQ(dump(d.plan(10'000, 108'800, false)), "Pause Seek(112500)");
  Controller e = running();
  EXPECT_EQ(dump(e.tick(10'000, playing(108'800))), "Pause Seek(112500)");
  EXPECT_EQ(e.phase, ControlPhase::Seeking);

  // Start at > 50, end below 15; rates round half away from zero.
  struct Row {
    bool steering;
    double rate;
    std::int64_t drift;
    std::string want;
  };
  const std::vector<Row> rows = {
      {false, 1.0, 50, ""},     {false, 1.0, 51, "SetRate(0.985)"}, {true, 0.99, 15, "SetRate(0.995)"},
      {true, 0.99, 14, "SetRate(1.0)"}, {false, 1.0, 70, "SetRate(0.985)"}, {false, 1.0, 60, "SetRate(0.985)"},
      {false, 1.0, 100, "SetRate(0.975)"}, {false, 1.0, 250, "SetRate(0.95)"}, {false, 1.0, -300, "SetRate(1.05)"},
      {false, 1.0, -70, "SetRate(1.02)"},
  };
  for (const Row& r : rows) {
    Controller s = running();
    s.steering = r.steering;
    s.rate = r.rate;
    EXPECT_EQ(dump(s.tick(0, playing(100'000 + r.drift))), r.want) << r.drift;
  }
}

TEST(Controller, TickHoldsOffNearTheEndAndWhenNotPlaying) {
  Controller c(2'000'000);
  c.timeline = tl(TimelineState::Playing, 1'999'000);
  c.phase = ControlPhase::Running;
  EXPECT_TRUE(c.tick(600, playing(0)).empty());       // expected 1 999 600: last 500 ms
  EXPECT_FALSE(c.tick(400, playing(0)).empty());       // 1 999 400: still corrected
  Controller d = running();
  EXPECT_TRUE(d.tick(0, Attached{0, false, false}).empty());  // clock not running
  EXPECT_TRUE(d.tick(0, Attached{0, true, true}).empty());    // paused
  d.phase = ControlPhase::Seeking;
  EXPECT_TRUE(d.tick(0, playing(0)).empty());
}

TEST(Controller, PassthroughCorrectsBySeekingFrom350) {
  Controller c = running();
  c.rate_allowed = false;
  EXPECT_TRUE(c.tick(0, playing(100'200)).empty());  // no steering at all
  EXPECT_FALSE(c.steering);
  EXPECT_EQ(dump(c.tick(0, playing(100'400))), "Pause Seek(102500)");
  Controller d = running();
  d.rate_allowed = false;
  EXPECT_EQ(dump(d.plan(0, 100'351, false)), "Pause Seek(102500)");
}

TEST(Controller, PausingAStartedRoomResetsRateAndCancelsResume) {
  Controller c = running();
  c.rate = 0.975;
  c.steering = true;
  c.timeline = tl(TimelineState::Paused, 120'000, 0, 2);
  EXPECT_EQ(dump(c.plan(0, 120'000, true)), "SetRate(1.0) Pause Seek(120000)");
  EXPECT_FALSE(c.steering);
}

TEST(Controller, HostileServerValuesSaturate) {
  struct Row {
    TimelineState state;
    std::int64_t pos, at, now;
    std::optional<std::uint64_t> duration;
  };
  const std::vector<Row> rows = {
      {TimelineState::Playing, kMax, 0, kMax, std::nullopt},  // 2^63 + 5 arrives saturated
      {TimelineState::Playing, kMax, kMin, kMax, 3'000'000},
      {TimelineState::Playing, 5, kMin, kMax, std::nullopt},
      {TimelineState::Playing, 5, kMax, kMin, 0},
      {TimelineState::Playing, kMax, kMax, 0, 200},
      {TimelineState::Playing, kMin, 0, kMax, std::nullopt},
      {TimelineState::Paused, kMax, kMin, kMin, std::nullopt},
      {TimelineState::Preparing, kMin, kMax, kMax, 200},
  };
  for (const Row& r : rows) {
    for (std::int64_t local : {kMin, std::int64_t{0}, kMax}) {
      Controller c(r.duration);
      c.timeline = tl(r.state, r.pos, r.at);
      c.lead_ms = 8'000;
      std::vector<Actions> all;
      all.push_back(c.plan(r.now, local, false));
      all.push_back(c.on_ready(c.target_ms, kMax, Attached{local, true, false}));
      all.push_back(c.on_ready(c.target_ms, r.now, Attached{local, true, true}));
      c.phase = ControlPhase::Running;
      all.push_back(c.tick(r.now, playing(local)));
      all.push_back(c.tick(kMin, playing(kMin)));
      all.push_back(c.plan(kMin, kMax, true));
      for (const Actions& a : all)
        for (const Action& x : a) {
          if (x.kind == Action::Kind::Seek || x.kind == Action::Kind::ResumeAfter || x.kind == Action::Kind::Report) {
            EXPECT_GE(x.ms, 0) << x.debug();
            EXPECT_LE(x.ms, kMaxPlayerMs) << x.debug();  // what the player takes
          }
          if (x.kind == Action::Kind::SetRate) {
            EXPECT_TRUE(x.rate >= 0.95 && x.rate <= 1.05) << x.debug();
          }
        }
      EXPECT_GE(c.lead_ms, 600);
      EXPECT_LE(c.lead_ms, 8'000);
    }
  }
  // The room position itself saturates at the top, never wraps to negative;
  // the target stops at what the player takes.
  Controller c;
  c.timeline = tl(TimelineState::Playing, kMax - 5, 0);
  EXPECT_EQ(c.room_position(1'000), kMax);
  EXPECT_EQ(dump(c.plan(1'000, 0, true)), "Seek(" + std::to_string(kMaxPlayerMs) + ")");
  EXPECT_EQ(c.target_ms, kMaxPlayerMs);
  EXPECT_EQ(c.resume_at_ms, kMaxPlayerMs - (kMax - 5));  // at + (target - position)
}

}  // namespace
