// The connection loop and the session task against the local service's hub:
// unanswered pings and late pongs, the round trip shown, the backoff waits,
// the server's closings as the member sees them, failed renewals, the tick
// while the player shows another title, and a flood of bad frames.
//
// Some tests run one connection by hand (connect_once on a Session of their
// own) to hold its session clock still or shorten its ping timing; the rest
// run the real session task.
#include <malloc.h>

#include "live_fixture.h"
#include "party/connection.h"
#include "rt/broadcast.h"
#include "utils/json_writer.h"

namespace asio = boost::asio;
namespace json = player::json;
using namespace std::chrono_literals;
using live_test::PartyLiveE2e;
using live_test::Person;
using player::rt::Task;

namespace {

using Clk = std::chrono::steady_clock;
using player::player::PlayerEvent;

// The player as the loop sees it: a reading the test sets, the calls made.
struct HeldPort : party::PlayerPort {
  Clock clock{};
  bool is_paused = true;
  std::vector<std::string> calls;
  Clock clock_position() override { return clock; }
  bool paused() override { return is_paused; }
  void pause_by_user() override {
    is_paused = true;
    calls.push_back("pause");
  }
  void seek(std::int64_t ms) override {
    clock.position_ms = ms;
    calls.push_back(fmt::format("seek {}", ms));
  }
  void resume_after(std::int64_t ms) override { calls.push_back(fmt::format("resume {}", ms)); }
  bool is_passthrough() override { return false; }
  void set_rate(double) override { calls.push_back("rate"); }
};

// One connection run by hand: a Session of its own whose clock the test may
// hold still (held_ms), the Ctl channel, the loop's timing, its outcome.
struct Hand {
  Clk::time_point t0 = Clk::now();
  std::optional<std::int64_t> held_ms = 0;
  HeldPort port;
  player::rt::BroadcastSender<PlayerEvent> bus{64};
  std::unique_ptr<party::Session> session;
  party::LiveState live;
  party::ConnectionParts parts;
  std::optional<player::rt::UnboundedSender<party::SessionCtl>> tx;
  std::optional<player::rt::UnboundedReceiver<party::SessionCtl>> rx;
  std::optional<player::Result<party::ConnectOutcome>> out;
};

Task<void> run_hand(Hand* h, party::LoopTiming timing) {
  auto connecting = party::connect_once(*h->session, *h->rx, h->live, h->parts, timing);
  player::Result<party::ConnectOutcome> r = co_await std::move(connecting);
  h->out.emplace(std::move(r));
}

std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

class PartyLoopE2e : public PartyLiveE2e {
 protected:
  void TearDown() override {
    for (auto& h : hands)
      if (!h->out) {
        h->tx->send(party::Leave{});
        run_until([&] { return h->out.has_value(); });
      }
    PartyLiveE2e::TearDown();
  }

  // A hand connection of p's room; with_player gives it the held port and
  // the test's event bus.
  Hand& hand(Person& p, bool with_player = false) {
    auto h = std::make_unique<Hand>();
    Hand* raw = h.get();
    party::SessionParts sp;
    sp.host = p.host.get();
    sp.player = with_player ? &raw->port : nullptr;
    sp.next_episode = [](std::int32_t) {};
    sp.current = [] { return true; };
    sp.now = [raw] { return raw->held_ms ? raw->t0 + std::chrono::milliseconds(*raw->held_ms) : Clk::now(); };
    h->session = std::make_unique<party::Session>(
        std::move(sp), p.room, std::nullopt, std::make_shared<party::SharedCell<bool>>(false),
        std::make_shared<party::SharedCell<std::optional<party::control::Timeline>>>());
    h->parts.room_id = p.room.room_id;
    h->parts.api = p.api;
    h->parts.balancer = p.balancer.get();
    h->parts.host = p.host.get();
    h->parts.current = [] { return true; };
    if (with_player)
      h->parts.subscribe = [raw]() -> std::optional<player::rt::BroadcastReceiver<PlayerEvent>> {
        return raw->bus.subscribe();
      };
    h->parts.extra_ca_file = QM_TEST_CA_FILE;
    auto [tx, rx] = player::rt::unbounded_channel<party::SessionCtl>();
    h->tx.emplace(std::move(tx));
    h->rx.emplace(std::move(rx));
    hands.push_back(std::move(h));
    return *raw;
  }
  void connect(Hand& h, party::LoopTiming timing = {}) {
    h.out.reset();
    asio::co_spawn(io, run_hand(&h, timing), asio::detached);
  }
  void leave(Hand& h) {
    h.tx->send(party::Leave{});
    ASSERT_TRUE(run_until([&] { return h.out.has_value(); }));
    ASSERT_TRUE(h.out->ok()) << h.out->error().what();
  }

  // Frames from the hub to the member's socket, then a marker; returns once
  // the member's loop has handled all of them.
  void deliver(const std::string& member, const std::string& frame, std::uint64_t repeat = 1) {
    raw(member, frame, repeat);
    const std::string mark = fmt::format("mark{}", ++marks);
    raw(member, fmt::format(R"({{"type":"error","code":"{}"}})", mark));
    ASSERT_TRUE(run_until([&] { return log->count(fmt::format("watch party error \"{}\"", mark)) == 1; }));
  }
  void raw(const std::string& member, const std::string& frame, std::uint64_t repeat = 1) {
    player::json::Writer w;
    w.begin_object().key("member_id").write_string(member).key("raw").write_string(frame);
    if (repeat > 1) w.key("repeat").write_u64(repeat);
    w.end_object();
    auto r = svc->admin_request("POST", "/party/socket", w.take());
    ASSERT_TRUE(r.ok()) << r.error().full();
  }
  std::size_t count_frames(const std::string& member, std::string_view type) {
    const auto got = frames_of(member);
    return static_cast<std::size_t>(std::count_if(got.begin(), got.end(), [&](const Got& g) { return g.type == type; }));
  }
  void new_room(Person& p) {
    p.room = enter(p, "rooms", json::Value(json::Object{{"media_type", json::Value("movie")}, {"media_id", json::Value(1001)}}));
  }

  std::vector<std::unique_ptr<Hand>> hands;
  int marks = 0;
};

std::string pong(std::uint64_t id) { return fmt::format(R"({{"type":"pong","id":{},"client_ms":0,"server_ms":5000}})", id); }

// Seventeen pings that nobody answers: only the 16 newest are still waited
// for, so a late pong for the first is ignored, as are a second pong for
// the same ping and a pong for a ping never sent. The session clock stands
// still while the pings leave and is moved before each pong, so every
// sample's round trip names the pong that made it.
TEST_F(PartyLoopE2e, SeventeenUnansweredPingsKeepTheSixteenNewest) {
  new_room(eva);
  knob(eva.room.member_id, R"("no_pong":true)");
  Hand& h = hand(eva);
  connect(h, {.quick_pings = 16, .quick_ping = 1ms, .ping_every = 1h});
  ASSERT_TRUE(run_until([&] { return count_frames(eva.room.member_id, "ping") == 17 && eva.host->last().connected; }));
  struct Row {
    std::uint64_t id;
    std::int64_t arrives_ms;
  } rows[] = {{1, 101}, {2, 102}, {2, 103}, {18, 104}, {17, 105}, {3, 106}};
  for (const Row& r : rows) {
    h.held_ms = r.arrives_ms;
    deliver(eva.room.member_id, pong(r.id));
  }
  std::vector<std::int64_t> rtts;
  for (std::size_t i = 0; i < h.session->clock.size(); ++i)
    if (h.session->clock.at(i).rtt_ms != party::clock::ClockSync::kUnknownRtt) rtts.push_back(h.session->clock.at(i).rtt_ms);
  EXPECT_EQ(rtts, (std::vector<std::int64_t>{102, 105, 106}));
  EXPECT_EQ(count_frames(eva.room.member_id, "ping"), 17u);
  leave(h);
}

// Round trips of 58, then 53, then 48 ms (one ping per connection, the
// samples kept across them): the view is pushed for 58 and 48 only, since
// 53 is within 10 ms of the 58 shown.
TEST_F(PartyLoopE2e, TheRoundTripShownMovesOnlyByTenMilliseconds) {
  new_room(eva);
  knob(eva.room.member_id, R"("no_pong":true)");
  Hand& h = hand(eva);
  struct Row {
    std::int64_t rtt;
    std::int64_t shown;
    bool pushed;
  } rows[] = {{58, 58, true}, {53, 58, false}, {48, 48, true}};
  std::int64_t at = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rtt);
    at += 1000;
    h.held_ms = at;
    const std::size_t pings = count_frames(eva.room.member_id, "ping");
    eva.host->views.clear();
    connect(h, {.quick_pings = 0, .ping_every = 1h});
    ASSERT_TRUE(run_until([&] { return count_frames(eva.room.member_id, "ping") == pings + 1 && eva.host->last().connected; }));
    deliver(eva.room.member_id, R"({"type":"error","code":"settled"})");  // whatever the hub said first is handled
    const std::size_t views = eva.host->views.size();
    h.held_ms = at + r.rtt;
    deliver(eva.room.member_id, pong(1));
    EXPECT_EQ(h.live.shown_rtt, r.shown);
    ASSERT_EQ(eva.host->views.size() - views, r.pushed ? 1u : 0u);
    if (r.pushed) {
      EXPECT_TRUE(eva.host->last().room_status.ends_with(fmt::format(" · {} ms", r.rtt))) << eva.host->last().room_status;
    }
    leave(h);
  }
}

// The task's waits, on a clock whose sleeps return at once: failing
// attempts wait 1, 2, 4, 8, 15, 15 s; an attempt that connected and was
// then closed for a reconnect waits what was chosen before it, and the
// sequence starts again at 2 s; a rate limit lengthens only the wait after it.
TEST_F(PartyLoopE2e, BackoffWaitsFollowTheSequence) {
  // The waits move the clients' clock too, so their own guards see the time pass.
  std::vector<std::int64_t> waited;
  net_guard::Clock waits{[st = vc.s] { return st->now; },
                         [st = vc.s, &waited](net_guard::Duration d) -> Task<void> {
                           waited.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
                           st->now += d;
                           co_return;
                         }};
  make(eva, "eva", nullptr, waits);
  new_room(eva);
  // A refused upgrade fails the attempt without counting against the address.
  auto refuse = [&](std::uint64_t n) {
    ASSERT_TRUE(svc->set_fault("/api/WatchParty/ws", {.status = 401, .times = n}).ok());
  };
  refuse(6);
  eva.party->start(eva.room, std::nullopt);
  ASSERT_TRUE(run_until([&] { return eva.host->last().connected; }));
  EXPECT_EQ(waited, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 15000, 15000}));

  refuse(2);
  knob(eva.room.member_id, R"("close_code":4008)");
  ASSERT_TRUE(run_until([&] { return waited.size() == 9 && eva.host->last().connected; }));
  EXPECT_EQ(waited, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 15000, 15000, 15000, 2000, 4000}));

  // The ticket is rate-limited for 30 s, then the upgrade refused once.
  ASSERT_TRUE(svc->set_fault("/api/WatchParty/rooms/", {.status = 429, .retry_after = "30", .times = 1, .method = "POST"}).ok());
  refuse(1);
  knob(eva.room.member_id, R"("close_code":4008)");
  ASSERT_TRUE(run_until([&] { return waited.size() == 12 && eva.host->last().connected; }));
  EXPECT_EQ(waited,
            (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 15000, 15000, 15000, 2000, 4000, 8000, 30000, 4000}));
  EXPECT_EQ(log->count("watch party connection: websocket connect: "), 9u);
  EXPECT_TRUE(eva.host->notices.empty());
  run_void(eva.party->leave(true));
}

// What the member sees of each closing by the server: the notice, whether
// the room counts as gone (room_ended), and whether the task ends or
// reconnects.
TEST_F(PartyLoopE2e, TheServersClosingsAsTheMemberSeesThem) {
  struct Row {
    std::uint16_t code;
    bool czech;
    const char* notice;  // null: none
    bool gone;
    bool ends;
  } rows[] = {
      {4002, false, "The room was closed", true, true},
      {4003, false, nullptr, false, true},
      {4005, true, "Místnost vypršela", true, true},
      {4007, false, "The host did not answer", false, true},
      {4008, false, nullptr, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    config(fmt::format(R"({{"lobby_timeout_ms":{}}})", r.code == 4007 ? 500 : 120000));
    jan.host->czech = r.czech;
    jan.host->notices.clear();
    jan.host->ended.clear();
    room_with_guest();
    if (r.code != 4007) {
      ASSERT_TRUE(run_until([&] { return jan.host->last().connected; }));
      approve();
      ASSERT_TRUE(run_until([&] { return !jan.host->last().pending; }));
    }
    const std::size_t connected = log->count("watch party: connected");
    std::optional<party::Opening> newer;
    switch (r.code) {
      case 4002: run_void(eva.party->leave(true)); break;
      case 4003: {
        bool gone = false;
        auto o = open(jan, gone);
        ASSERT_TRUE(o.ok()) << o.error().full();
        newer.emplace(std::move(*o));
        break;
      }
      case 4005: {
        auto e = svc->admin_request("POST", "/party/expire", fmt::format(R"({{"room_id":"{}"}})", eva.room.room_id));
        ASSERT_TRUE(e.ok()) << e.error().full();
        break;
      }
      case 4007: break;  // the host never answers
      default: knob(jan.room.member_id, fmt::format(R"("close_code":{})", r.code));
    }
    if (r.ends) {
      ASSERT_TRUE(run_until([&] { return !jan.party->active(); }));
      EXPECT_EQ(jan.host->last(), party::empty_view());
    } else {
      ASSERT_TRUE(run_until([&] { return log->count("watch party: connected") > connected && jan.host->last().connected; }));
      EXPECT_TRUE(jan.party->active());
      EXPECT_EQ(log->count("watch party: socket token expired before a renew, reconnecting"), 1u);
    }
    std::vector<std::string> notices;
    if (r.notice) notices.push_back(r.notice);
    if (r.code != 4007) notices.insert(notices.begin(), r.czech ? "Hostitel vás pustil dovnitř" : "The host let you in");
    EXPECT_EQ(jan.host->notices, notices);
    EXPECT_EQ(jan.host->ended.size(), r.gone ? 1u : 0u);
    if (r.gone) {
      EXPECT_EQ(jan.host->ended[0], (std::pair<std::string, std::int32_t>("movie", 1001)));
    }
    newer.reset();
    for (Person* p : {&jan, &eva})
      if (p->party->active()) run_void(p->party->leave(true));
  }
}

// The server's close tears the socket down while the loop keeps sending (a
// ping every millisecond here): the close's code, not the send it broke,
// says how the membership ends.
TEST_F(PartyLoopE2e, ACloseThatBreaksASendStillEndsByItsCode) {
  for (const auto& [code, notice] : {std::pair<int, const char*>{4002, "The room was closed"},
                                     std::pair<int, const char*>{4007, "The host did not answer"}}) {
    SCOPED_TRACE(code);
    new_room(eva);
    Hand& h = hand(eva);
    connect(h, {.quick_pings = 1'000'000, .quick_ping = 1ms, .ping_every = 1h});
    ASSERT_TRUE(run_until([&] { return count_frames(eva.room.member_id, "ping") > 20; }));
    knob(eva.room.member_id, fmt::format(R"("close_code":{})", code));
    ASSERT_TRUE(run_until([&] { return h.out.has_value(); }));
    ASSERT_TRUE(h.out->ok()) << h.out->error().what();
    const auto* end = std::get_if<party::ConnectOutcome::End>(&h.out->value().value);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->notice, notice);
    run_void(eva.party->leave(true));
  }
}

// Ten thousand unreadable frames: each dropped, the connection kept, the
// warnings each cut to 240 scalars; the heap sampled through the flood
// grows by at most 2 MiB. (How many are warned per window of time: below.)
TEST_F(PartyLoopE2e, AFloodOfBadFramesIsDroppedInBoundedMemory) {
  room_with_guest();
  approve();
  ASSERT_TRUE(run_until([&] { return jan.host->last().connected && !jan.host->last().pending; }));
  std::string name;
  for (int i = 0; i < 1500; ++i) name += "žx";  // 3000 scalars in the reader's error
  const std::string frame = fmt::format(R"({{"type":"state","seq":"{}"}})", name);
  const std::size_t connected = log->count("watch party: connected");
  io.run_for(200ms);
  const std::size_t before = heap_in_use();
  std::size_t peak = before;
  raw(jan.room.member_id, frame, 10000);
  const std::string mark = R"({"type":"error","code":"after the flood"})";
  raw(jan.room.member_id, mark);
  ASSERT_TRUE(run_until([&] {
    peak = std::max(peak, heap_in_use());
    return log->count("watch party error \"after the flood\"") == 1;
  }));
  std::fprintf(stderr, "heap growth through the flood: %zu bytes\n", peak - std::min(peak, before));
  EXPECT_LE(peak - std::min(peak, before), std::size_t{2} << 20) << "before " << before << ", peak " << peak;
  EXPECT_GE(log->count("watch party: bad frame: "), 5u);
  std::vector<std::string> warned;
  for (const std::string& l : log->messages())
    if (l.starts_with("watch party: bad frame: ")) warned.push_back(l);
  for (const std::string& l : warned) {
    const std::size_t scalars = static_cast<std::size_t>(
        std::count_if(l.begin(), l.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    EXPECT_LE(scalars, std::string_view("watch party: bad frame: ").size() + 240 + 8) << l.substr(0, 80);
    EXPECT_NE(l.find("žx"), std::string::npos) << l.substr(0, 80);
  }
  EXPECT_EQ(log->count("watch party: connected"), connected);
  EXPECT_TRUE(jan.host->last().connected);
}

// A hundred thousand unreadable "state" frames while the session clock
// stands still: five warnings, however long the flood. Once its window is
// over, the next bad frame says how many were left out and opens a new
// window of five.
TEST_F(PartyLoopE2e, BadFrameWarningsAreBoundPerWindowOfTime) {
  new_room(eva);
  Hand& h = hand(eva);
  connect(h);
  ASSERT_TRUE(run_until([&] { return eva.host->last().connected; }));
  const std::string bad = R"({"type":"state","seq":"x","state":"playing"})";
  deliver(eva.room.member_id, bad, 100'000);
  EXPECT_EQ(log->count("watch party: bad frame: "), 5u);
  EXPECT_EQ(log->count("bad frames not logged"), 0u);
  h.held_ms = 9'999;
  deliver(eva.room.member_id, bad);
  EXPECT_EQ(log->count("watch party: bad frame: "), 5u);
  h.held_ms = 10'000;
  deliver(eva.room.member_id, bad, 100'000);
  EXPECT_EQ(log->count("watch party: 99996 more bad frames not logged"), 1u);
  EXPECT_EQ(log->count("watch party: bad frame: "), 10u);
  EXPECT_FALSE(h.out.has_value()) << "the flood ended the connection";
  leave(h);
}

// Tokens of 95 s: a renewal is due 5 s after each socket opens or renews.
class PartyRenewE2e : public PartyLoopE2e {
 protected:
  static void SetUpTestSuite() {
    start_service(localsvc::testing::catalogue_service({.extra_args = {"--access-lifetime", "95"}}));
  }

  // Unix ms of the ticket requests from the one a fault answered on.
  std::vector<std::int64_t> tickets_from_fault() {
    std::vector<std::int64_t> at;
    auto reqs = svc->requests();
    EXPECT_TRUE(reqs.ok());
    if (reqs.ok())
      for (const auto& q : *reqs)
        if (q.method == "POST" && q.target.find("/ticket") != std::string::npos && (q.faulted || !at.empty()))
          at.push_back(q.time_ms);
    return at;
  }
};

// A renewal that fails (the ticket request, or the server refusing the
// ticket) is not tried again for 10 s; the next one renews the socket
// without a reconnect.
TEST_F(PartyRenewE2e, AFailedRenewalPausesTenSeconds) {
  new_room(eva);
  eva.party->start(eva.room, std::nullopt);
  ASSERT_TRUE(run_until([&] { return eva.host->last().connected; }));
  struct Row {
    const char* name;
    localsvc::Fault fault;
    const char* log;
  } rows[] = {
      {"ticket request", {.status = 500, .times = 1, .method = "POST"}, "watch party: renew ticket: HTTP 500"},
      {"ticket refused", {.status = 200, .body = R"({"ticket":"not-a-ticket"})", .times = 1, .method = "POST"},
       "watch party error \"renew_failed\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(svc->clear_requests().ok());
    const std::size_t renewed = log->count("watch party: socket renewed");
    ASSERT_TRUE(svc->set_fault(fmt::format("/api/WatchParty/rooms/{}/ticket", eva.room.room_id), r.fault).ok());
    std::vector<std::int64_t> at;  // the failed renewal's ticket request, then the next
    ASSERT_TRUE(run_until([&] {
      at = tickets_from_fault();
      return at.size() >= 2;
    }, 120s));
    EXPECT_GE(at[1] - at[0], 9900) << "the retry waits out the pause";
    ASSERT_TRUE(run_until([&] { return log->count("watch party: socket renewed") > renewed; }));
    EXPECT_EQ(log->count(r.log), 1u);
  }
  EXPECT_EQ(log->count("watch party: connected"), 1u);
  EXPECT_EQ(log->count("watch party connection:"), 0u);
}

// While the player shows another title the tick still renews, but neither
// steers nor reports: the running member's 2 s status reports stop until
// the room's title is back.
TEST_F(PartyRenewE2e, TicksWhileAnotherTitleShowsOnlyRenew) {
  new_room(eva);
  Hand& h = hand(eva, true);
  h.held_ms.reset();
  eva.host->open_now = std::pair(std::string("movie"), 1001);
  connect(h);
  ASSERT_TRUE(run_until([&] { return h.session->ctl.timeline.has_value(); }));
  h.tx->send(party::Ctl{party::Ctl::Cmd{party::CmdOp::Play, std::nullopt}});
  // The player shows each frame it is sent to, until the room runs.
  std::size_t answered = 0;
  ASSERT_TRUE(run_until([&] {
    for (; answered < h.port.calls.size(); ++answered)
      if (h.port.calls[answered].starts_with("seek "))
        h.bus.send(PlayerEvent{player::player::events::Ready{std::chrono::milliseconds(h.port.clock.position_ms)}});
    return h.session->ctl.phase == party::control::ControlPhase::Running;
  }));
  // Running: a report every 2 s.
  const std::size_t reports = count_frames(eva.room.member_id, "status");
  ASSERT_TRUE(run_until([&] { return count_frames(eva.room.member_id, "status") > reports; }));

  // Another title plays far from the room: a controller tick would pull it back.
  eva.host->open_now = std::pair(std::string("movie"), 2002);
  const HeldPort::Clock parked = h.port.clock;
  h.port.clock = {60000, true};
  h.port.is_paused = false;
  const std::size_t calls = h.port.calls.size();
  h.tx->send(party::Ctl{party::Ctl::React{"fire"}});  // marks the switch in what the hub received
  // What the hub received after the newest frame of this type.
  auto after = [&](std::string_view mark) {
    const auto got = frames_of(eva.room.member_id);
    auto m = std::find_if(got.rbegin(), got.rend(), [&](const Got& g) { return g.type == mark; });
    return m == got.rend() ? std::vector<Got>{} : std::vector<Got>(m.base(), got.end());
  };
  std::vector<Got> since;
  ASSERT_TRUE(run_until([&] {
    since = after("react");
    return std::any_of(since.begin(), since.end(), [](const Got& g) { return g.type == "renew"; });
  }, 120s));
  EXPECT_FALSE(std::any_of(since.begin(), since.end(), [](const Got& g) { return g.type == "status"; }));
  EXPECT_EQ(h.port.calls.size(), calls);

  h.port.clock = parked;
  h.port.is_paused = true;
  eva.host->open_now = std::pair(std::string("movie"), 1001);
  EXPECT_TRUE(run_until([&] {
    const auto back = after("react");
    return std::any_of(back.begin(), back.end(), [](const Got& g) { return g.type == "status"; });
  }));
  EXPECT_EQ(log->count("watch party connection:"), 0u);
}

}  // namespace
