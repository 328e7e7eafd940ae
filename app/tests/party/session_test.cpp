// The session's room state: status line, members, timeline messages, the
// title checks, status reports, close codes, hostile texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "party/sat.h"
#include "party/session.h"
#include "session_support.h"
#include "support/log_capture.h"

using namespace party;
using party::testing::member;
using party::testing::Rig;
using party::testing::run;
using proto::ServerMsg;
using proto::StatusState;

namespace {

// Turns the recorded events into short strings: a member event becomes "action:name", with
// "@position" when it has one, and a reaction becomes "react:name:reaction". Other kinds of event
// are left out.
std::vector<std::string> feed(const Rig& r) {
  std::vector<std::string> out;
  for (const PartyEvent& e : r.host.events) {
    if (const auto* m = std::get_if<PartyEvent::Member>(&e.value))
      out.push_back(std::to_string(static_cast<int>(m->action)) + ":" + m->name +
                    (m->position_ms ? "@" + std::to_string(*m->position_ms) : ""));
    else if (const auto* re = std::get_if<PartyEvent::Reaction>(&e.value))
      out.push_back("react:" + re->name + ":" + re->reaction);
  }
  return out;
}
// Uses the same cast as feed(), so the expected strings do not depend on the numeric values of the
// enum.
std::string ev(MemberAction a, const std::string& rest) { return std::to_string(static_cast<int>(a)) + ":" + rest; }

ServerMsg members(std::vector<proto::MemberStatus> ms, std::string self = "me") {
  return ServerMsg{ServerMsg::Members{std::move(self), std::move(ms)}};
}

// The line goes from waiting or connecting to connected, then gains the round trip once there is a
// sample. A drop of the connection takes both the count and the round trip away again.
TEST(SessionView, StatusLineEnglishAndCzech) {
  Room pending = Rig::default_room();
  pending.status = "pending";
  Rig p(pending);
  p.s->push_view();
  EXPECT_EQ(p.host.views.back().room_status, "Waiting for the host to let you in…");
  // The Welcome replaces the waiting text although the room was created as pending. The count is 0
  // because no member list has arrived.
  p.welcome();
  EXPECT_EQ(p.host.views.back().room_status, "Connected · 0 watching");

  Rig r;
  r.s->push_view();
  EXPECT_EQ(r.host.views.back().room_status, "Connecting…");
  EXPECT_TRUE(r.host.views.back().in_room);
  r.welcome(10'000);  // seeds the clock: no round trip yet
  ASSERT_TRUE(r.server(members({member("me", "Me"), member("a", "Ann"), member("b", "Bob")})));
  EXPECT_EQ(r.host.views.back().room_status, "Connected · 3 watching");
  // The sample goes straight into the clock, past the session, so no view follows by itself and
  // push_view() has to be called. The times 0 and 42 give the 42 ms shown.
  r.s->clock.add(0, 42, 10'000);
  r.s->push_view();
  EXPECT_EQ(r.host.views.back().room_status, "Connected · 3 watching · 42 ms");
  // The language is asked for when a view is built, so the flag alone changes nothing until the
  // next push.
  r.host.czech = true;
  r.s->push_view();
  EXPECT_EQ(r.host.views.back().room_status, "Připojeno · diváků: 3 · 42 ms");
  // This call pushes its own view, so the test does not have to.
  r.s->disconnected();
  EXPECT_EQ(r.host.views.back().room_status, "Připojování…");
}

// Joins and leaves come from comparing each list with the one before. The device is added to a
// name only while another member has the same name.
TEST(SessionMembers, JoinLeaveFromTheSecondMessageAndDevices) {
  Rig r;
  r.welcome();
  ASSERT_TRUE(r.server(members({member("me", "Me"), member("a", "Eva", true, "TV")})));
  EXPECT_TRUE(r.host.events.empty());  // the first list only seeds the set
  ASSERT_TRUE(r.server(members({member("me", "Me"), member("a", "Eva", true, "TV"), member("b", "Eva", true, "Laptop"),
                                member("c", "Jan", true, "")})));
  // The two members already known give no event. Jan's device is an empty string, so no separator
  // is added to the name.
  EXPECT_EQ(feed(r), (std::vector<std::string>{ev(MemberAction::Joined, "Eva · Laptop"), ev(MemberAction::Joined, "Jan")}));
  const auto& v = r.host.views.back().members;
  ASSERT_EQ(v.size(), 4u);
  // The first Eva gains her device now, because a second Eva has appeared.
  EXPECT_EQ(v[1].name, "Eva · TV");
  EXPECT_EQ(v[3].name, "Jan");
  EXPECT_TRUE(v[0].is_you);
  // A connected member who has not reported a status yet is shown as joining.
  EXPECT_EQ(v[1].status, "joining");
  r.host.events.clear();
  // Eva on the laptop drops: Left with the name shown before.
  ASSERT_TRUE(r.server(members({member("me", "Me"), member("a", "Eva", true, "TV"), member("b", "Eva", false, "Laptop"),
                                member("c", "Jan", true, "")})));
  EXPECT_EQ(feed(r), (std::vector<std::string>{ev(MemberAction::Left, "Eva · Laptop")}));
  // A member who drops out stays in the list at the same index and is only marked offline.
  EXPECT_EQ(r.host.views.back().members[2].status, "offline");
}

// Covers the two helpers behind the member list: the name with its device, and the status word in
// both languages.
TEST(SessionMembers, WithDeviceAndStatusTexts) {
  // "Eva" and "Eva · TV" both count as the name Eva, so a third text is needed to tell them apart.
  // "Evan" merely starts with the same letters, and Petr occurs once, so neither leads to a device
  // being added.
  const std::vector<std::string> names = {"Eva", "Eva · TV", "Petr", "Evan"};
  EXPECT_EQ(with_device("Eva", std::string("Laptop"), names), "Eva · Laptop");
  EXPECT_EQ(with_device("Eva", std::nullopt, names), "Eva");
  EXPECT_EQ(with_device("Eva", std::string(""), names), "Eva");
  EXPECT_EQ(with_device("Petr", std::string("TV"), names), "Petr");
  // "Eva ·x" lacks the space after the dot, so it is not read as Eva with a device. Just one Eva
  // is left and her name stays plain.
  EXPECT_EQ(with_device("Eva", std::string("Laptop"), {"Eva", "Evan", "Eva ·x"}), "Eva");
  struct Row {
    bool connected;
    std::optional<StatusState> st;
    const char *en, *cs;
  };
  // A lost connection outweighs the last reported status: the first row still says Playing but
  // reads offline.
  for (const Row& r : std::vector<Row>{{false, StatusState::Playing, "offline", "offline"},
                                       {true, StatusState::Ready, "ready", "připraven(a)"},
                                       {true, StatusState::Buffering, "buffering", "načítá"},
                                       {true, StatusState::Playing, "watching", "sleduje"},
                                       {true, StatusState::Paused, "paused", "pozastaveno"},
                                       {true, std::nullopt, "joining", "připojuje se"}}) {
    EXPECT_EQ(member_status(r.connected, r.st, false), r.en);
    EXPECT_EQ(member_status(r.connected, r.st, true), r.cs);
  }
}

// The view carries the whole list, while the feed is limited to the last three joins of one
// message.
TEST(SessionMembers, LargeFrameCountsNamesOnceAndHandsOnTheNewestThree) {
  Rig r;
  r.welcome();
  std::vector<proto::MemberStatus> first = {member("me", "Me")};
  // This message seeds the known set. Without it the large list would be the first one and would
  // produce no joins at all.
  ASSERT_TRUE(r.server(members(first)));
  std::vector<proto::MemberStatus> ms = {member("me", "Me")};
  // Odd numbers are all called Eva and even ones have a name of their own, so 1500 members share a
  // name and need their device.
  for (int i = 0; i < 3000; ++i)
    ms.push_back(member("m" + std::to_string(i), i % 2 ? "Eva" : "Member " + std::to_string(i), true,
                        "D" + std::to_string(i)));
  ASSERT_TRUE(r.server(members(ms)));
  const auto& v = r.host.views.back().members;
  ASSERT_EQ(v.size(), 3001u);
  // Member 0 has device D0, but its name is unique and the device is not shown.
  EXPECT_EQ(v[1].name, "Member 0");
  EXPECT_EQ(v[2].name, "Eva · D1");
  // The last three of the 3000 are numbers 2997, 2998 and 2999, in list order. The device rule
  // applies to feed names as well.
  EXPECT_EQ(feed(r), (std::vector<std::string>{ev(MemberAction::Joined, "Eva · D2997"),
                                               ev(MemberAction::Joined, "Member 2998"),
                                               ev(MemberAction::Joined, "Eva · D2999")}));
}

// The host role can arrive by HostInfo or by the member list, and both update the shared cell. The
// notice is tied to a member list that turns the role from false to true.
TEST(SessionMembers, HostNoticeOnlyOnAChangeToTrue) {
  Rig r;
  r.welcome();
  // HostInfo already sets the role here, so the member list that follows changes nothing.
  ASSERT_TRUE(r.server({ServerMsg::HostInfo{"12345678", true, false}}));
  EXPECT_TRUE(r.host_cell->get());
  EXPECT_TRUE(r.host.notices.empty());
  EXPECT_EQ(r.host.views.back().code, "12345678");
  ASSERT_TRUE(r.server(members({member("me", "Me", true, {}, {}, true)})));  // confirms: no notice
  EXPECT_TRUE(r.host.notices.empty());
  // Losing the role clears the cell without telling the user.
  ASSERT_TRUE(r.server(members({member("me", "Me", true, {}, {}, false)})));
  EXPECT_FALSE(r.host_cell->get());
  EXPECT_TRUE(r.host.notices.empty());
  r.host.czech = true;
  ASSERT_TRUE(r.server(members({member("me", "Me", true, {}, {}, true)})));
  // The repeated list must not add a second notice; the comparison below expects exactly one.
  ASSERT_TRUE(r.server(members({member("me", "Me", true, {}, {}, true)})));
  EXPECT_EQ(r.host.notices, std::vector<std::string>{"Jste hostitelem místnosti"});
}

// The notice compares the size of the waiting list, not who is on it.
TEST(SessionLobby, NoticeOnlyWhenTheListGrows) {
  Rig r;
  r.welcome();
  const auto lobby = [](std::vector<std::pair<std::string, std::optional<std::string>>> es) {
    ServerMsg::Lobby l;
    // The id is built from the name, so Ann and Bob are different entries and not one entry
    // renamed.
    for (auto& [n, d] : es) l.pending.push_back(proto::LobbyEntry{"id" + n, n, d, 0});
    return ServerMsg{l};
  };
  ASSERT_TRUE(r.server(lobby({{"Ann", "TV"}})));
  ASSERT_TRUE(r.server(lobby({{"Bob", ""}})));  // one left, one came
  // Going from no entry to Ann gave this notice. Replacing Ann by Bob keeps the size at 1 and adds
  // none, though the view does show Bob.
  EXPECT_EQ(r.host.notices, std::vector<std::string>{"Someone wants to join"});
  EXPECT_EQ(r.host.views.back().lobby[0].name, "Bob");
  ASSERT_TRUE(r.server(lobby({})));
  ASSERT_TRUE(r.server({ServerMsg::Approved{}}));
  EXPECT_EQ(r.host.notices.back(), "The host let you in");
}

// The event is chosen from the state held before and the new one. Preparing counts as playing:
// Paused to Preparing is a play, Playing to Preparing a seek.
TEST(SessionState, FeedEventsByAuthorAndTransition) {
  struct Row {
    TimelineState before, now;
    std::optional<MemberAction> want;
  };
  // Staying in Preparing or in Paused reads as a seek. Playing to Playing gives no event, even
  // with the position going from 1000 to 5000.
  const std::vector<Row> rows = {
      {TimelineState::Paused, TimelineState::Preparing, MemberAction::Played},
      {TimelineState::Playing, TimelineState::Preparing, MemberAction::Seeked},
      {TimelineState::Preparing, TimelineState::Preparing, MemberAction::Seeked},
      {TimelineState::Paused, TimelineState::Paused, MemberAction::Seeked},
      {TimelineState::Playing, TimelineState::Paused, MemberAction::Paused},
      {TimelineState::Paused, TimelineState::Playing, MemberAction::Played},
      {TimelineState::Playing, TimelineState::Playing, std::nullopt},
  };
  for (const Row& row : rows) {
    Rig r;
    r.welcome();
    ASSERT_TRUE(r.server(members({member("me", "Me"), member("a", "Ann")})));
    // The first state only provides the "before" value of the row; the transition under test comes
    // with sequence 2.
    ASSERT_TRUE(r.state(1, row.before, 1000, 0, "Ann"));
    EXPECT_TRUE(feed(r).empty());  // nothing held before: no event
    ASSERT_TRUE(r.state(2, row.now, 5000, 0, "Ann"));
    const auto f = feed(r);
    if (row.want) {
      EXPECT_EQ(f, std::vector<std::string>{ev(*row.want, "Ann@5000")});
    } else {
      EXPECT_TRUE(f.empty());
    }
  }
  Rig r;
  r.welcome();
  // With the title open, states are also planned on the player, which the seek check at the end
  // relies on.
  r.attach();
  ASSERT_TRUE(r.server(members({member("me", "Me")})));
  ASSERT_TRUE(r.state(1, TimelineState::Playing, 1000, 0, "Ann"));
  // "Me" is the name listed under this session's own member id. The change still reaches the
  // player, as the recorded "seek 3000" shows.
  ASSERT_TRUE(r.state(2, TimelineState::Paused, 3000, 0, "Me"));  // own: planned, no event
  ASSERT_TRUE(r.state(3, TimelineState::Playing, 3000, 0));        // server: no event
  ASSERT_TRUE(r.state(3, TimelineState::Paused, 9000, 0, "Ann"));  // not newer: nothing
  EXPECT_TRUE(feed(r).empty());
  // The repeated sequence 3 does not replace the timeline that plans are made from, but its
  // position 9000 is still written to the shared cell.
  EXPECT_EQ(r.s->ctl.timeline->seq, 3u);
  EXPECT_EQ(r.timeline_cell->get()->position_ms, 9000);  // the cell holds every state
  EXPECT_NE(std::find(r.port.calls.begin(), r.port.calls.end(), "seek 3000"), r.port.calls.end());
}

// A session given a starting position sends it to the room instead of following the room's first
// state.
TEST(SessionState, InitialCommandOnceAndNothingElse) {
  Rig r(Rig::default_room(), InitialCmd{false, 42'000});
  r.welcome();
  r.attach();
  ASSERT_TRUE(r.state(1, TimelineState::Paused, 1000, 0, "Ann"));
  ASSERT_EQ(r.link.sent.size(), 1u);
  EXPECT_EQ(r.link.sent[0], (proto::ClientMsg{proto::ClientMsg::Cmd{CmdOp::Seek, 42'000, 7}}));
  // The room's position 1000 is held as the timeline but not carried out, since the player would
  // otherwise jump away from the 42,000 just asked for.
  EXPECT_TRUE(r.port.calls.empty());
  EXPECT_EQ(r.s->ctl.timeline->seq, 1u);
  // The command is used up by now, so this state is planned in the normal way: pause, then seek to
  // 1000.
  ASSERT_TRUE(r.state(2, TimelineState::Paused, 1000, 0, "Ann"));
  EXPECT_EQ(r.link.sent.size(), 1u);
  EXPECT_EQ(r.port.calls, (std::vector<std::string>{"pause", "seek 1000"}));
}

// A pause by the server close to the end of an episode asks for the next one. A pause by a person,
// or a movie, does not.
TEST(SessionState, EndOfEpisode) {
  struct Row {
    std::string type;
    std::uint64_t pos;
    std::optional<std::string> by;
    bool next;
  };
  // The length is 2,700,000 ms. A position of 2,699,200 leaves 800 ms and counts as the end;
  // 2,698,999 leaves 1001 ms and does not. The largest unsigned value must count as past the end
  // and not wrap to a negative number.
  const std::vector<Row> rows = {{"episode", 2'699'200, std::nullopt, true},
                                 {"episode", 2'698'999, std::nullopt, false},
                                 {"movie", 2'699'900, std::nullopt, false},
                                 {"episode", 2'699'900, "Ann", false},
                                 {"episode", UINT64_MAX, std::nullopt, true}};
  for (const Row& row : rows) {
    Room room = Rig::default_room();
    room.media_type = row.type;
    Rig r(room);
    r.welcome();
    ASSERT_TRUE(r.state(1, TimelineState::Paused, row.pos, 0, row.by));
    // The rig is never attached here, so the request for the next episode does not depend on the
    // title being open in the player.
    EXPECT_EQ(r.next_episodes.size(), row.next ? 1u : 0u) << row.type << " " << row.pos;
  }
  Rig r;
  // The same distance from the end means nothing while the room is still playing.
  EXPECT_FALSE(r.s->is_end_of_episode(TimelineState::Playing, 2'699'900, false));
}

// A Ready that comes before the host reports the room's title as open is kept, and handled once
// the titles match.
TEST(SessionPlayer, DeferredReadyIsReplayedOnTheFirstAttachedTick) {
  Rig r;
  r.welcome();
  r.host.open_now = std::pair(std::string("episode"), 999);  // another title shows
  ASSERT_TRUE(r.state(1, TimelineState::Paused, 61'500));
  EXPECT_TRUE(r.port.calls.empty());  // not attached: stored, not planned
  ASSERT_TRUE(r.player(player::player::events::Ready{std::chrono::milliseconds(61'500)}));
  // Only the position is stored. Reporting now would tell the room that this member is ready while
  // another title is showing.
  EXPECT_EQ(r.s->deferred_ready, 61'500);
  EXPECT_TRUE(r.link.sent.empty());
  r.attach();
  // The phase and target are set by hand to match the stored 61,500, so the replay leads to a
  // Ready report and not to another seek.
  r.s->ctl.phase = control::ControlPhase::Holding;
  r.s->ctl.target_ms = 61'500;
  ASSERT_TRUE(r.tick());
  ASSERT_EQ(r.link.sent.size(), 1u);
  EXPECT_EQ(r.link.sent[0], (proto::ClientMsg{proto::ClientMsg::Status{StatusState::Ready, 61'500, 7}}));
  // The stored value is cleared after use, otherwise later ticks would handle the same Ready
  // again.
  EXPECT_FALSE(r.s->deferred_ready);
}

// The player opens at the position known at that time. If the room moves before it is ready, the
// newer position has to win.
TEST(SessionPlayer, ReadyAfterOpeningReplansWhenTheRoomMovedOn) {
  Rig r;
  r.welcome();
  ASSERT_TRUE(r.state(1, TimelineState::Paused, 10'000));
  ASSERT_TRUE(r.tick());  // not open: asks for it, parked at the room position
  ASSERT_EQ(r.host.opens.size(), 1u);
  EXPECT_EQ(r.host.opens[0].start_ms, 10'000u);
  // Remembers the sequence the title was opened for. Comparing it with the timeline later shows
  // that the plan is out of date.
  EXPECT_EQ(r.s->deferred_plan, 1u);
  ASSERT_TRUE(r.state(2, TimelineState::Paused, 20'000));
  r.attach();
  // The player is already paused, so the new plan consists of the seek alone.
  r.port.is_paused = true;
  r.port.calls.clear();
  ASSERT_TRUE(r.player(player::player::events::Ready{std::chrono::milliseconds(10'000)}));
  EXPECT_EQ(r.port.calls, std::vector<std::string>{"seek 20000"});
  // No Ready goes out for 10,000, because the room is at 20,000 by now.
  EXPECT_TRUE(r.link.sent.empty());
}

// Equal states close together are sent once, and a changed state goes out at once. While playing
// in step, ticks add a periodic report.
TEST(SessionReports, DeDuplicationAndPeriodicStatus) {
  struct Row {
    StatusState a, b;
    std::int64_t gap;
    std::size_t sent;
  };
  // The limit is 500 ms: a gap of 499 is dropped and one of 500 is sent. The second position
  // differs from the first in each row, so position plays no part in the comparison.
  for (const Row& row : std::vector<Row>{{StatusState::Buffering, StatusState::Buffering, 499, 1},
                                         {StatusState::Buffering, StatusState::Buffering, 500, 2},
                                         {StatusState::Buffering, StatusState::Playing, 10, 2}}) {
    Rig r;
    ASSERT_TRUE(run(r.s->status(row.a, 1000, r.link)));
    r.advance(row.gap);
    ASSERT_TRUE(run(r.s->status(row.b, -5, r.link)));
    EXPECT_EQ(r.link.sent.size(), row.sent);
  }
  Rig r;
  // A negative position is sent as 0.
  ASSERT_TRUE(run(r.s->status(StatusState::Buffering, -5, r.link)));
  EXPECT_EQ(r.link.sent[0], (proto::ClientMsg{proto::ClientMsg::Status{StatusState::Buffering, 0, 7}}));

  // In step: one report every 2 s from the connection's start.
  Rig p;
  p.welcome();
  p.attach();
  // Starts the count for the periodic report at elapsed 0, so the first one is due at 2000.
  p.s->begin_connection();
  p.s->title_ensured = true;
  // The room started from 0 at server time 0, so the expected position equals the elapsed time.
  // The player clock is set to the same values below, which leaves no drift to correct and no
  // other message to send.
  p.s->ctl.timeline = control::Timeline{1, 0, 0, TimelineState::Playing};
  p.s->ctl.phase = control::ControlPhase::Running;
  p.port.clock = {0, true};
  p.advance(1'999);
  p.port.clock = {1'999, true};
  ASSERT_TRUE(p.tick());
  EXPECT_TRUE(p.link.sent.empty());
  p.advance(1);
  p.port.clock = {2'000, true};
  ASSERT_TRUE(p.tick());
  ASSERT_EQ(p.link.sent.size(), 1u);
  EXPECT_EQ(p.link.sent[0], (proto::ClientMsg{proto::ClientMsg::Status{StatusState::Playing, 2'000, 7}}));
}

// Actions run in order and the first failed send ends the list with its error.
TEST(SessionExec, PauseFirstPlayingChangedAndSendErrorsStop) {
  Rig r;
  r.s->ctl.timeline = control::Timeline{1, 0, 0, TimelineState::Preparing};
  control::Actions a;
  a.push(control::Action::report(StatusState::Ready, 5));
  // Placed after the report on purpose: if it showed up among the port's calls, the list would
  // have gone on after the error.
  a.push(control::Action::seek(9));
  r.link.fail = true;
  const player::Status st = run(r.s->exec(a, r.link));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "websocket send: broken pipe");
  EXPECT_TRUE(r.port.calls.empty());  // the seek after the failed report did not run
  EXPECT_EQ(r.host.playing, std::vector<bool>{true});  // Preparing counts as playing

  // Passthrough: the rate stays 1.0 and steering is off for good.
  Rig p;
  p.port.passthrough = true;
  // Gives the controller a rate other than 1.0, so the reset checked below is visible.
  p.s->ctl.rate = 0.975;
  control::Actions b;
  b.push(control::Action::set_rate(0.975));
  ASSERT_TRUE(run(p.s->exec(b, p.link)));
  // The action asked for 0.975, but the player is given 1.0.
  EXPECT_EQ(p.port.calls, std::vector<std::string>{"rate 1.000"});
  EXPECT_FALSE(p.s->ctl.rate_allowed);
  EXPECT_EQ(p.s->ctl.rate, 1.0);
}

// A flood of states is planned in full but logged in bounds: the first
// lines of a window, then one line with how many were left out.
TEST(SessionExec, AFloodOfPlansIsLoggedInBounds) {
  player::testing::LogCapture log;
  Rig r;
  r.welcome();
  r.attach();
  // An already paused player needs no pause, so each state gives exactly one seek and the counts
  // below can be compared directly.
  r.port.is_paused = true;
  for (std::uint64_t seq = 1; seq <= 1000; ++seq) {
    // Positions run from 1001 to 2000, so no state repeats the one before.
    ASSERT_TRUE(r.state(seq, TimelineState::Paused, 1000 + seq));
    r.advance(1);  // 1000 states in one second
  }
  EXPECT_EQ(r.port.calls.size(), 1000u);  // every plan was carried out
  EXPECT_EQ(log.count("watch party: Seek("), Session::kPlanLines);
  // The summary is not written while the window is open; it waits for the first plan after it.
  EXPECT_EQ(log.count("planned actions not logged"), 0u);
  // Moves past the end of the window, so the next state opens a new one.
  r.advance(std::chrono::milliseconds(Session::kPlanWindow).count());
  ASSERT_TRUE(r.state(1001, TimelineState::Paused, 5000));
  // Of 1000 seeks 970 were left out, so 30 were logged. The closing line is written once, and
  // Seek(5000) is then the first line of the new window.
  EXPECT_EQ(log.count("watch party: 970 more planned actions not logged"), 1u);
  EXPECT_EQ(log.count("watch party: Seek(5000)"), 1u);
  EXPECT_EQ(log.count("watch party: Seek("), Session::kPlanLines + 1);
}

// A title of unknown length: a state at the top of the range is planned
// as the furthest seek the player takes, and logged so.
TEST(SessionExec, AStateAtTheTopOfTheRangeIsClampedWhereItIsPlanned) {
  player::testing::LogCapture log;
  Rig r;
  r.welcome();
  // The missing length leaves no end of title to clamp to, so the player's own limit is the one
  // that applies.
  ASSERT_TRUE(r.server(ServerMsg{ServerMsg::Media{"movie", 9, std::nullopt, std::nullopt}}));
  // Must follow the Media message, since attach() copies the session's current media and would
  // otherwise name the old title.
  r.attach();
  r.port.is_paused = true;
  ASSERT_TRUE(r.state(1, TimelineState::Paused, std::numeric_limits<std::uint64_t>::max()));
  const std::string top = std::to_string(control::kMaxPlayerMs);
  // The largest unsigned 64-bit value does not fit a signed position; the seek must arrive as the
  // limit and not as a negative number.
  EXPECT_EQ(r.port.calls, std::vector<std::string>{"seek " + top});
  EXPECT_EQ(log.count("watch party: Seek(" + top + ")"), 1u);
}

// Once another session has taken over, messages and ticks still succeed but have no effect on the
// player or the host.
TEST(SessionExec, AReplacedSessionDoesNotAct) {
  Rig r;
  r.welcome();
  r.attach();
  // The Welcome pushed views of its own, so the check compares with this count and not with zero.
  const std::size_t views = r.host.views.size();
  r.current = false;
  ASSERT_TRUE(r.state(1, TimelineState::Paused, 1000, 0, "Ann"));
  // For a current session this list would raise the host notice.
  ASSERT_TRUE(r.server(members({member("me", "Me", true, {}, {}, true)})));
  ASSERT_TRUE(r.tick());
  EXPECT_TRUE(r.port.calls.empty());
  EXPECT_TRUE(r.host.notices.empty());
  EXPECT_TRUE(r.host.playing.empty());
  EXPECT_EQ(r.host.views.size(), views);
  EXPECT_TRUE(r.host.opens.empty());
}

// The line is worked out from the room's state, the control phase, whether Ready was reported and
// whether the player is paused.
TEST(SessionSync, LineByTimelineAndPhase) {
  using P = control::ControlPhase;
  struct Row {
    TimelineState st;
    P phase;
    bool reported, paused;
    std::string want;  // "", "catching", "paused", "waiting:Ann"
  };
  // A paused room gives "paused" in either phase listed. In Holding, having reported ends
  // "catching": the line is then empty for a playing room and names Ann for a preparing one. A
  // player paused while the room plays is catching up, even in Running.
  const std::vector<Row> rows = {
      {TimelineState::Playing, P::Idle, false, false, ""},
      {TimelineState::Playing, P::Holding, false, false, "catching"},
      {TimelineState::Playing, P::Holding, true, false, ""},
      {TimelineState::Playing, P::Seeking, false, false, "catching"},
      {TimelineState::Playing, P::Running, false, true, "catching"},
      {TimelineState::Playing, P::Running, false, false, ""},
      {TimelineState::Paused, P::Idle, false, false, "paused"},
      {TimelineState::Paused, P::Running, false, false, "paused"},
      {TimelineState::Preparing, P::Idle, false, false, "waiting:Ann"},
      {TimelineState::Preparing, P::Holding, false, false, "catching"},
      {TimelineState::Preparing, P::Holding, true, false, "waiting:Ann"},
      {TimelineState::Preparing, P::Seeking, true, false, "catching"},
      {TimelineState::Preparing, P::Running, false, false, "waiting:Ann"},
  };
  for (const Row& row : rows) {
    Rig r;
    r.welcome();
    // Only Ann is waited for: she is connected and has not reported. Bob is ready, Cyril is
    // offline, and the member itself is not named.
    ASSERT_TRUE(r.server(members({member("me", "Me"), member("a", "Ann"), member("b", "Bob", true, {}, StatusState::Ready),
                                  member("c", "Cyril", false)})));
    r.attach();
    // The name carries a text direction control, which must be gone from the line.
    r.s->paused_by = "Ann\u202e";
    // The position is below zero, and the line must show 0 and not a huge unsigned number.
    r.s->ctl.timeline = control::Timeline{1, -4, 0, row.st};
    r.s->ctl.phase = row.phase;
    r.s->ctl.reported = row.reported;
    r.port.is_paused = row.paused;
    const auto sync = r.s->compute_sync();
    std::string got;
    if (sync) {
      if (std::holds_alternative<PartySync::Catching>(sync->value)) got = "catching";
      if (const auto* p = std::get_if<PartySync::Paused>(&sync->value)) {
        got = "paused";
        EXPECT_EQ(p->by, "Ann");
        EXPECT_EQ(p->position_ms, 0u);
      }
      if (const auto* w = std::get_if<PartySync::Waiting>(&sync->value)) {
        got = "waiting";
        for (const auto& n : w->names) got += ":" + n;
      }
    }
    EXPECT_EQ(got, row.want) << static_cast<int>(row.st) << " " << static_cast<int>(row.phase);
  }
  Rig r;  // not attached, or not connected: no line
  r.s->ctl.timeline = control::Timeline{1, 0, 0, TimelineState::Paused};
  EXPECT_FALSE(r.s->compute_sync());
  r.welcome();
  // Connected now, but the host shows no title, so there is still no line.
  EXPECT_FALSE(r.s->compute_sync());
  r.attach();
  EXPECT_TRUE(r.s->compute_sync());
  const std::size_t n = r.host.views.size();
  // The first call finds a new line and pushes a view. The second finds the same line and pushes
  // nothing.
  r.s->refresh_sync();
  r.s->refresh_sync();
  EXPECT_EQ(r.host.views.size(), n + 1);  // pushed once, on the change
}

// When the room's title is not open, a tick asks the host to open it at a start position worked
// out from the timeline. This happens once for each media.
TEST(SessionTitle, EnsureTitleStarts) {
  constexpr std::int64_t kMax = party::sat::kMax;
  // A paused or preparing room starts at its position and holds. A playing one adds the time since
  // its start and the lead, and goes to Seeking.
  struct Row {
    TimelineState st;
    std::uint64_t pos;
    std::int64_t at;
    std::int64_t lead;
    std::uint64_t want_start;
    control::ControlPhase phase;
  };
  // Server now is 10 000 (the Welcome's seed).
  const std::vector<Row> rows = {
      {TimelineState::Paused, 4'000'000, 0, 2500, 2'699'500, control::ControlPhase::Holding},
      {TimelineState::Preparing, 61'500, 0, 2500, 61'500, control::ControlPhase::Holding},
      {TimelineState::Playing, 100'000, 4'000, 2500, 109'000, control::ControlPhase::Seeking},  // +3000 +6000
      {TimelineState::Playing, 100'000, 4'000, 5000, 111'000, control::ControlPhase::Seeking},
      {TimelineState::Playing, 100'000, 30'000, 2500, 100'000, control::ControlPhase::Seeking},  // future start
      {TimelineState::Playing, UINT64_MAX, party::sat::kMin, 2500, 2'699'500, control::ControlPhase::Seeking},
      {TimelineState::Playing, 0, kMax, 2500, 0, control::ControlPhase::Seeking},
  };
  // In the third row 10,000 - 4,000 gives 6000 played, so 100,000 + 6000 + 3000 = 109,000. With a
  // lead of 5000 it is 111,000, so a lead of 2500 is raised to 3000. A start still in the future
  // adds neither. The result stops 500 ms before the end, at 2,699,500, and the extreme rows must
  // saturate and not overflow.
  for (const Row& row : rows) {
    Rig r;
    r.welcome(10'000);
    r.s->ctl.lead_ms = row.lead;
    // A rate left over from steering must not carry over into the newly opened title; the check
    // below expects 1.0.
    r.s->ctl.rate = 0.975;
    ASSERT_TRUE(r.state(1, row.st, row.pos, row.at));
    ASSERT_TRUE(r.tick());
    ASSERT_EQ(r.host.opens.size(), 1u);
    EXPECT_EQ(r.host.opens[0].media_type, "episode");
    EXPECT_EQ(r.host.opens[0].start_ms, row.want_start) << row.pos << " " << row.at;
    EXPECT_EQ(r.s->ctl.phase, row.phase);
    EXPECT_EQ(r.s->ctl.rate, 1.0);
    ASSERT_TRUE(r.tick());
    EXPECT_EQ(r.host.opens.size(), 1u);  // once per media
  }
  // With the right title already open, the tick only marks it as ensured and opens nothing.
  Rig r;
  r.welcome();
  r.attach();
  ASSERT_TRUE(r.state(1, TimelineState::Paused, 1000));
  ASSERT_TRUE(r.tick());
  EXPECT_TRUE(r.host.opens.empty());
  EXPECT_TRUE(r.s->title_ensured);
  // A new title clears the mark and puts the phase back to Idle, so the check runs again for
  // episode 8.
  ASSERT_TRUE(r.server({ServerMsg::Media{"episode", 8, 1'000'000, "Ann"}}));
  EXPECT_FALSE(r.s->title_ensured);
  EXPECT_EQ(r.s->ctl.phase, control::ControlPhase::Idle);
  EXPECT_EQ(feed(r), std::vector<std::string>{ev(MemberAction::Next, "Ann")});
  // The host still reports episode 7 as open, so this tick has to ask for episode 8.
  ASSERT_TRUE(r.tick());
  ASSERT_EQ(r.host.opens.size(), 1u);
  EXPECT_EQ(r.host.opens[0].media_id, 8);
}

// A close code either ends the session, with or without a notice, or leaves it open to connect
// again.
TEST(SessionClose, CodesAndTexts) {
  struct Row {
    std::optional<std::uint16_t> code;
    bool end;
    std::optional<std::string> en, cs;
    bool gone;
  };
  // Code 4003 ends the session without a word. A declined or unanswered request ends it too, but
  // does not mark the room as gone. Code 4008, 1006 and a missing code are not an end.
  const std::vector<Row> rows = {
      {4001, true, "The host removed you from the room", "Hostitel vás z místnosti odebral", true},
      {4002, true, "The room was closed", "Místnost byla ukončena", true},
      {4003, true, std::nullopt, std::nullopt, false},
      {4005, true, "The room expired", "Místnost vypršela", true},
      {4006, true, "The host declined your request", "Hostitel žádost zamítl", false},
      {4007, true, "The host did not answer", "Hostitel neodpověděl", false},
      {4008, false, {}, {}, false},
      {1006, false, {}, {}, false},
      {std::nullopt, false, {}, {}, false},
  };
  for (const Row& row : rows)
    for (bool cs : {false, true}) {
      // Built anew for each code and language, because room_gone would otherwise carry over from
      // the row before.
      Rig r;
      r.host.czech = cs;
      const ConnectOutcome o = r.s->on_close(row.code);
      const auto* end = std::get_if<ConnectOutcome::End>(&o.value);
      ASSERT_EQ(end != nullptr, row.end) << row.code.value_or(0);
      if (end) {
        EXPECT_EQ(end->notice, cs ? row.cs : row.en);
      }
      EXPECT_EQ(r.s->room_gone, row.gone);
    }
}

// Names and reactions come from other people. They are cleaned and cut before they are shown, and
// quoted before they are logged.
TEST(SessionTexts, HostileTextsAreCleanedAndCut) {
  // The direction marks, the escape byte and the control character U+0085 are dropped. The "[31m"
  // that followed the escape is ordinary text and stays.
  EXPECT_EQ(clean_text("Eva\u202e\u2066\x1b[31m\u0085!"), "Eva[31m!");
  EXPECT_EQ(clean_text(std::string(64, 'a')), std::string(64, 'a'));
  // The limit is 64 characters including the ellipsis, so 65 letters become 63 and the mark.
  EXPECT_EQ(clean_text(std::string(65, 'a')), std::string(63, 'a') + "…");
  EXPECT_EQ(clean_text("\xff"), "\ufffd");
  // The line break is written as an escape, so the text cannot start a log line of its own.
  EXPECT_EQ(log_quote("x\"\nWARN forged"), "\"x\\\"\\nWARN forged\"");
  // 240 characters of the text and the two quotes.
  EXPECT_EQ(log_quote(std::string(300, 'b')).size(), 242u);
  // A plain word is logged as it is; anything else gets the same quoting as above.
  EXPECT_EQ(log_word("episode"), "episode");
  EXPECT_EQ(log_word("ep\nWARN x"), "\"ep\\nWARN x\"");

  Rig r;
  r.welcome();
  // Without the direction mark and the line break 103 characters remain. The cut keeps 63 of them,
  // which are "Ann" and 60 times z, and adds the ellipsis.
  const std::string evil = "Ann\u202e\n" + std::string(100, 'z');
  ASSERT_TRUE(r.server(members({member("me", "Me"), member("a", "x")})));
  ASSERT_TRUE(r.server(members({member("me", "Me"), member("a", "x"), member("b", evil)})));
  // The id is not in the member list, so the name in the message is used, cleaned in the same way.
  ASSERT_TRUE(r.server({ServerMsg::Reaction{"nobody", evil, "fire", {}}}));
  // Member b is known, so the name from the list is shown and "other" is ignored.
  ASSERT_TRUE(r.server({ServerMsg::Reaction{"b", "other", "fire", {}}}));
  // An unknown reaction is dropped, which is why the feed holds two reactions and not three.
  ASSERT_TRUE(r.server({ServerMsg::Reaction{"b", "other", "not-a-reaction", {}}}));
  const std::string shown = "Ann" + std::string(60, 'z') + "…";
  EXPECT_EQ(feed(r), (std::vector<std::string>{ev(MemberAction::Joined, shown), "react:" + shown + ":fire",
                                               "react:" + shown + ":fire"}));
  // Own actions are recognised by the received name, not the shown one.
  r.s->self_name = evil;
  r.host.events.clear();
  ASSERT_TRUE(r.state(1, TimelineState::Paused, 0, 0, "Ann"));
  // By anyone else, Paused to Playing would give a Played event. The raw name equals self_name, so
  // none appears.
  ASSERT_TRUE(r.state(2, TimelineState::Playing, 0, 0, evil));
  EXPECT_TRUE(r.host.events.empty());
}

}  // namespace
