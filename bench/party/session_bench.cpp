// The party's per-tick and per-frame costs: ns per Controller::tick while
// steering in step, and ns per "members" message of 200 members (two
// alternating lists, so every message joins and leaves someone). Medians of
// the runs, CPU time and peak RSS.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "party/control.h"
#include "party/session.h"

using Clock = std::chrono::steady_clock;
using namespace party;

namespace {

class NullHost final : public PartyHost {
 public:
  bool cs() override { return false; }
  void view(PartyView v) override { members += v.members.size(); }
  void event(PartyEvent) override { ++events; }
  void room_ended(std::string, std::int32_t) override {}
  void open_title(std::string, std::int32_t, std::uint64_t) override {}
  std::optional<std::pair<std::string, std::int32_t>> open_title_now() override { return std::nullopt; }
  void playing_changed(bool) override {}
  std::size_t members = 0, events = 0;
};

// send() completes at once with success, so a session coroutine never waits on I/O there.
class NullLink final : public Link {
 public:
  player::rt::Task<player::Status> send(proto::ClientMsg) override { co_return player::Unit{}; }
};

// Takes the list by value because sorting would reorder the caller's runs. The list must not be
// empty; an even count gives the upper middle, so 4 values yield the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double tick_ns(int n) {
  control::Controller c;
  c.timeline = control::Timeline{1, 100'000, 0, TimelineState::Playing};
  c.phase = control::ControlPhase::Running;
  std::size_t sink = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    // The clock advances by 250 per step. The reported position follows 100'000 + now with an
    // offset cycling from -200 (i = 0) to 199 (i = 399); at i = 1 it is 100'000 + 250 - 199 =
    // 100'051.
    const std::int64_t now = 250 * i;
    sink += c.tick(now, Attached{100'000 + now + (i % 400) - 200, true, false}).size();
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
  // Using the summed sizes keeps the tick results observable, so the optimiser cannot drop the
  // loop; the duration is already taken by now.
  if (sink == 0) std::puts("");
  return ns;
}

proto::ServerMsg members_msg(int variant) {
  proto::ServerMsg::Members m;
  m.self_id = "me";
  m.members.push_back(proto::MemberStatus{"me", "Me", std::nullopt, true, true, std::nullopt, std::nullopt});
  for (int i = 0; i < 199; ++i) {
    proto::MemberStatus s;
    s.id = "m" + std::to_string(i);
    s.name = i % 3 ? "Member " + std::to_string(i) : "Eva";
    s.device = "Device " + std::to_string(i);
    // Variant 0 connects the even i and variant 1 the odd ones, so each of the 199 generated
    // members flips between the two lists.
    s.connected = (i + variant) % 2 == 0;
    s.status = proto::StatusState::Playing;
    m.members.push_back(std::move(s));
  }
  return proto::ServerMsg{std::move(m)};
}

player::rt::Task<void> drive(player::rt::Task<player::Status> task) {
  auto r = co_await std::move(task);
  (void)r;
}

double members_ns(int n) {
  NullHost host;
  NullLink link;
  SessionParts parts;
  parts.host = &host;
  Room room;
  room.media_type = "episode";
  room.member_id = "me";
  Session s(parts, room, std::nullopt, std::make_shared<SharedCell<bool>>(false),
            std::make_shared<SharedCell<std::optional<control::Timeline>>>());
  // Built before the clock starts, so composing the lists is not part of the figure.
  const proto::ServerMsg msgs[2] = {members_msg(0), members_msg(1)};
  boost::asio::io_context io;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    boost::asio::co_spawn(io, drive(s.on_server(msgs[i % 2], link)), boost::asio::detached);
    // An io_context that has run out of work stays stopped: without restart(), each run() after
    // the first would return at once and leave its coroutine unrun.
    io.restart();
    io.run();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number; the clamp turns that into one run, so the medians
  // below have a value to pick.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  std::vector<double> ticks, members;
  const double cpu0 = cpu_seconds();
  const auto w0 = Clock::now();
  for (int r = 0; r < runs; ++r) {
    ticks.push_back(tick_ns(200'000));
    members.push_back(members_ns(2'000));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  std::printf("Controller::tick: median %.1f ns (%d runs)\n", median(ticks), runs);
  std::printf("members message, 200 members: median %.0f ns\n", median(members));
  std::printf("wall %.2f s, cpu %.2f s, peak RSS %ld KiB\n", wall, cpu_seconds() - cpu0, u.ru_maxrss);
  return 0;
}
