// The live session against the local service: the opening of a socket
// (ticket answers, the request target, TLS, handshake failures), and two
// signed-in people (eva hosts, jan joins) whose real session tasks share a
// room: approval, the timeline, closings, leaving, rejoining, reconnects.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "live_fixture.h"
#include "tools/local-service/credential_mask.h"

namespace asio = boost::asio;
namespace json = player::json;
using namespace std::chrono_literals;
using party::WatchParty;
using player::rt::Task;
using live_test::PartyLiveE2e;
using live_test::Person;
using live_test::RecordingHost;

namespace {

// A rate-limited ticket (429) is an outcome, not an error: the opening returns RetryAfter with the
// wait kept between 1 s and 120 s, so "0" becomes 1 s, "300" becomes 120 s and a missing header
// gives 10 s. A 403 is a plain error naming the status. A 404 ends the membership with a notice
// and is the one answer here that sets `gone`.
TEST_F(PartyLiveE2e, TicketAnswersDecideTheOpening) {
  eva.room = enter(eva, "rooms", json::Value(json::Object{{"media_type", json::Value("movie")}, {"media_id", json::Value(1001)}}));
  struct Row {
    unsigned status;
    std::optional<std::string> retry_after;
    std::optional<std::chrono::seconds> wait;  // RetryAfter
    const char* error;                          // else this error
  } rows[] = {
      {429, "0", 1s, nullptr},
      {429, "300", 120s, nullptr},
      {429, std::nullopt, 10s, nullptr},
      {403, std::nullopt, std::nullopt, "ticket: HTTP 403"},
  };
  // Each row arms a fault that fires once, so the answer is used up by that row's own opening and
  // the next row starts from a service that behaves normally.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status);
    ASSERT_TRUE(svc->set_fault("/api/WatchParty/rooms/", {.status = r.status, .retry_after = r.retry_after, .times = 1}).ok());
    bool gone = false;
    auto o = open(eva, gone);
    if (r.wait) {
      ASSERT_TRUE(o.ok()) << o.error().full();
      auto* out = std::get_if<party::ConnectOutcome>(&*o);
      ASSERT_TRUE(out);
      auto* ra = std::get_if<party::ConnectOutcome::RetryAfter>(&out->value);
      ASSERT_TRUE(ra);
      EXPECT_EQ(ra->wait, *r.wait);
    } else {
      ASSERT_FALSE(o.ok());
      EXPECT_EQ(o.error().what(), r.error);
    }
    EXPECT_FALSE(gone);
  }
  // Unlike the rows above, a missing room is final. The caller learns it twice: through the End
  // outcome with its notice, and through `gone`, which was passed in as false.
  ASSERT_TRUE(svc->set_fault("/api/WatchParty/rooms/", {.status = 404, .times = 1}).ok());
  bool gone = false;
  auto o = open(eva, gone);
  ASSERT_TRUE(o.ok());
  auto* end = std::get_if<party::ConnectOutcome::End>(&std::get<party::ConnectOutcome>(*o).value);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->notice, "The room no longer exists");
  EXPECT_TRUE(gone);
}

// A ticket refused with 401 is asked once more after the session was
// renewed, whatever the token's expiry said; refused again, the opening
// ends with the reason instead of an error that would be retried for ever.
// A renewal refused ends the session: that opening fails, and the next one
// ends at once without asking. The token of a session lost so still leaves
// its room.
TEST_F(PartyLiveE2e, ARefusedTicketIsAskedOnceMoreWithAFreshToken) {
  eva.room = enter(eva, "rooms", json::Value(json::Object{{"media_type", json::Value("movie")}, {"media_id", json::Value(1001)}}));
  const std::string ticket = "/api/WatchParty/rooms/" + eva.room.room_id + "/ticket";
  const std::string token = "/realms/quellmont/protocol/openid-connect/token";
  // The ticket and token requests of one opening, in order ("refresh" for a
  // refresh grant).
  auto story = [&] {
    // The request log is read afresh on each call and cut down to two targets. The ticket path
    // must match exactly, while the token path is matched by its start. The `faulted` flag tells a
    // request the service was told to refuse from one it answered itself.
    std::vector<std::string> out;
    auto reqs = svc->requests();
    EXPECT_TRUE(reqs.ok());
    for (const auto& r : reqs.ok() ? *reqs : std::vector<localsvc::LoggedRequest>{}) {
      if (r.target == ticket) out.push_back(fmt::format("ticket {}", r.faulted ? "refused" : "given"));
      if (r.target.starts_with(token)) out.push_back(r.faulted ? "refresh refused" : "refresh");
    }
    return out;
  };
  const std::string refused = "The service refused your sign-in for the room";
  struct Row {
    const char* name;
    std::uint64_t refusals;      // of the ticket
    bool refresh_refused;
    std::vector<std::string> story;
  } rows[] = {
      {"refused once", 1, false, {"ticket refused", "refresh", "ticket given"}},
      {"refused twice", 2, false, {"ticket refused", "refresh", "ticket refused"}},
      {"the session gone", 1, true, {"ticket refused", "refresh refused"}},
      {"no session left", 0, false, {}},
  };
  // The rows share one signed-in session and must run in this order: the third loses the session
  // when its refresh is refused, and the fourth relies on that loss to show that an opening
  // without a session sends no request at all.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(svc->clear_faults().ok());
    // Clearing the log here leaves only this row's opening in it. The sign-in, the room's creation
    // and the earlier rows would otherwise show up in the story.
    ASSERT_TRUE(svc->clear_requests().ok());
    if (r.refusals > 0) ASSERT_TRUE(svc->set_fault(ticket, {.status = 401, .times = r.refusals}).ok());
    if (r.refresh_refused)
      ASSERT_TRUE(svc->set_fault(token, {.status = 400, .body = R"({"error":"invalid_grant","error_description":"Session not active"})", .times = 1})
                      .ok());
    bool gone = false;
    auto o = open(eva, gone);
    EXPECT_EQ(story(), r.story);
    EXPECT_FALSE(gone);
    // A refused renewal is reported as an error that carries both halves, the ticket's 401 and the
    // renewal's failure. The remaining rows are about outcomes, so the loop moves on here.
    if (r.refresh_refused) {
      ASSERT_FALSE(o.ok());
      EXPECT_TRUE(o.error().what().starts_with("ticket: HTTP 401; renewing the session: ")) << o.error().what();
      continue;
    }
    ASSERT_TRUE(o.ok()) << o.error().full();
    // One refusal is healed by the renewal and the socket opens. What falls through is two
    // refusals and the row with none, where the session is already lost; both must end with the
    // same notice.
    if (r.refusals == 1) {
      EXPECT_TRUE(std::holds_alternative<party::Opened>(*o));
      continue;
    }
    auto* out = std::get_if<party::ConnectOutcome>(&*o);
    ASSERT_TRUE(out);
    auto* end = std::get_if<party::ConnectOutcome::End>(&out->value);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->notice, refused);
  }
  // The session is gone now; its last access token still leaves the room.
  EXPECT_FALSE(run_task(io, eva.api->has_session()));
  // The session can no longer supply a token, so the last one is fetched separately and handed to
  // the leave request explicitly. Without it the member would stay listed in the room on the
  // service.
  const std::optional<std::string> last = eva.auth->lost_session_token();
  ASSERT_TRUE(last);
  ASSERT_TRUE(svc->clear_faults().ok());
  auto left = run_task(io, eva.party->rest("POST", "rooms/" + eva.room.room_id + "/leave", std::nullopt, *last));
  EXPECT_TRUE(left.ok()) << left.error().full();
  auto rooms = svc->admin_request("GET", "/party/rooms");
  ASSERT_TRUE(rooms.ok());
  EXPECT_EQ(rooms->find(eva.room.room_id), std::string::npos) << *rooms;  // nobody was left in it
}

TEST_F(PartyLiveE2e, AHostileTicketTravelsEscapedAndIsNeverLogged) {
  // The capture is replaced before anything is opened, so that a ticket written at even the lowest
  // level would be caught by the search at the end of the test.
  log.emplace();  // every level
  const std::string secret = "tk&x=1#frag \r\nX-Evil: 1 ";
  // The doubled backslashes put the two-character escapes \r and \n into the JSON text, and the
  // service's JSON parser turns them into a real carriage return and line feed. The ticket it
  // issues therefore holds the characters that could break a request line.
  config(fmt::format(R"({{"ticket_text":"{}"}})", "tk&x=1#frag \\r\\nX-Evil: 1 "));
  eva.room = enter(eva, "rooms", json::Value(json::Object{{"media_type", json::Value("movie")}, {"media_id", json::Value(1001)}}));
  bool gone = false;
  auto o = open(eva, gone);
  ASSERT_TRUE(o.ok()) << o.error().full();
  ASSERT_TRUE(std::holds_alternative<party::Opened>(*o));  // the server decoded the very ticket it issued
  auto reqs = svc->requests();
  ASSERT_TRUE(reqs.ok());
  const auto ws = std::find_if(reqs->begin(), reqs->end(), [](auto& r) { return r.target.starts_with("/api/WatchParty/ws"); });
  ASSERT_NE(ws, reqs->end());
  // A bare space, CR or LF would end or split the HTTP request line, and a bare # would start a
  // fragment and cut the ticket short. None of them may stand in the target unescaped.
  EXPECT_EQ(ws->target.find_first_of(" \r\n#"), std::string::npos) << ws->target;
  // An unescaped & would turn the ticket's tail into a second query parameter named x, and the
  // service would see a shorter ticket than it issued.
  EXPECT_EQ(ws->target.find("&x=1"), std::string::npos) << ws->target;

  // A handshake refused: the error names the status and hides the ticket.
  ASSERT_TRUE(svc->set_fault("/api/WatchParty/ws", {.status = 503, .times = 1}).ok());
  auto refused = open(eva, gone);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().what().starts_with("websocket connect: ")) << refused.error().what();
  EXPECT_NE(refused.error().what().find("503"), std::string::npos) << refused.error().what();
  // The ticket is searched for in both forms, raw and percent-encoded, since a logged URL or error
  // text would carry the encoded one. The messages cover both the successful opening and the
  // refused one.
  for (const std::string& l : log->messages()) {
    EXPECT_EQ(l.find("tk&x=1"), std::string::npos) << l;
    EXPECT_EQ(l.find(api::url_encode("tk&x=1")), std::string::npos) << l;
  }
  (void)secret;
}

// The path offered by the service already contains a question mark, so the ticket's own query
// could not be added to it properly. The client warns once and dials its built-in path instead.
TEST_F(PartyLiveE2e, AnUnusableWsPathFallsBackToTheDefault) {
  config(R"({"ws_path":"/api/WatchParty/ws?x"})");
  eva.room = enter(eva, "rooms", json::Value(json::Object{{"media_type", json::Value("movie")}, {"media_id", json::Value(1001)}}));
  bool gone = false;
  auto o = open(eva, gone);
  EXPECT_EQ(log->count("watch party: unusable ws_path"), 1u);
  auto reqs = svc->requests();
  ASSERT_TRUE(reqs.ok());
  // The prefix tells the two paths apart: a target built from the offered path would go on with
  // "?x" after "ws", where the default one goes straight on with "?ticket=".
  EXPECT_TRUE(std::any_of(reqs->begin(), reqs->end(), [](auto& r) { return r.target.starts_with("/api/WatchParty/ws?ticket="); }));
  (void)o;
}

TEST_F(PartyLiveE2e, AForeignCertificateFailsTheOpening) {
  eva.room = enter(eva, "rooms", json::Value(json::Object{{"media_type", json::Value("movie")}, {"media_id", json::Value(1001)}}));
  bool gone = false;
  auto o = open(eva, gone, "");
  ASSERT_FALSE(o.ok());
  // The TLS handshake counts as part of connecting, so a rejected certificate is reported under
  // the same prefix as a refused upgrade.
  EXPECT_TRUE(o.error().what().starts_with("websocket connect: ")) << o.error().what();
}

TEST_F(PartyLiveE2e, TwoMembersShareOneTimeline) {
  room_with_guest();
  // A guest in the lobby already has an open socket: `connected` and `pending` hold together until
  // the host approves. Waiting for both makes sure the approval reaches a live session.
  ASSERT_TRUE(run_until([&] { return jan.host->last().pending && jan.host->last().connected; }));
  approve();
  ASSERT_TRUE(run_until([&] { return !jan.host->last().pending && jan.host->last().members.size() == 2; }));
  EXPECT_EQ(jan.host->notices, std::vector<std::string>{"The host let you in"});

  // The room has not been played yet, so the seek must move the position and leave the state
  // alone: both sides are expected at exactly 30000 ms and still paused.
  eva.party->send(party::Ctl{party::Ctl::Cmd{party::CmdOp::Seek, 30000}});
  // Both session tasks run on the one io context, so waiting for Eva first also moves Jan's
  // session along. The order of the two waits does not matter, as the state stays put until the
  // next command.
  for (Person* p : {&eva, &jan})
    ASSERT_TRUE(run_until([&] {
      auto t = p->party->timeline_now();
      return t && t->state == party::TimelineState::Paused && t->position_ms == 30000;
    }));
  eva.party->send(party::Ctl{party::Ctl::Cmd{party::CmdOp::Play, std::nullopt}});
  for (Person* p : {&eva, &jan})
    ASSERT_TRUE(run_until([&] { return p->party->timeline() == party::TimelineState::Playing; }));
  // The pause comes from the guest, not the host, which shows that an admitted member can drive
  // the timeline too.
  jan.party->send(party::Ctl{party::Ctl::Cmd{party::CmdOp::Pause, std::nullopt}});
  for (Person* p : {&eva, &jan})
    ASSERT_TRUE(run_until([&] { return p->party->timeline() == party::TimelineState::Paused; }));
  auto t = eva.party->timeline_now();
  ASSERT_TRUE(t);
  // The pause falls at 30000 ms plus however long the room played, which depends on the machine.
  // The range allows for a slow run but still catches a jump back to the start or a position from
  // before the seek.
  EXPECT_GE(t->position_ms, 30000);
  EXPECT_LT(t->position_ms, 60000);
}

// Being removed and being turned away both stop the session, empty the view and give a notice.
// Only the kick also calls `room_ended`, since a declined guest was never in the room.
TEST_F(PartyLiveE2e, TheServersClosingsEndTheMembership) {
  struct Row {
    const char* name;
    const char* notice;
    bool gone;
  } rows[] = {{"kick", "The host removed you from the room", true}, {"deny", "The host declined your request", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The recording host is used again for the second row, so what the first row left behind has
    // to go; otherwise the count of ended rooms would be 1 for the declined guest as well.
    jan.host->notices.clear();
    jan.host->ended.clear();
    room_with_guest();
    ASSERT_TRUE(run_until([&] { return jan.host->last().connected; }));
    if (std::string(r.name) == "kick") {
      approve();
      // The kick is sent only once Jan's own view shows him admitted, so that he is removed as a
      // member and not while he is still in the lobby.
      ASSERT_TRUE(run_until([&] { return !jan.host->last().pending; }));
      run_void(eva.party->host_call("POST", "kick",
                                    json::Value(json::Object{{"member_id", json::Value(jan.room.member_id)}})));
    } else {
      run_void(eva.party->host_call("POST", fmt::format("lobby/{}/deny", jan.room.member_id), std::nullopt));
    }
    ASSERT_TRUE(run_until([&] { return !jan.party->active(); }));
    EXPECT_EQ(jan.host->last(), party::empty_view());
    ASSERT_FALSE(jan.host->notices.empty());
    // The last notice is the one compared, because in the kick row the approval gives a notice of
    // its own before it.
    EXPECT_EQ(jan.host->notices.back(), r.notice);
    EXPECT_EQ(jan.host->ended.size(), r.gone ? 1u : 0u);
    // Eva closes her room at the end of each row, so the next call of `room_with_guest` starts
    // from a host without one.
    run_void(eva.party->leave(true));
  }
}

TEST_F(PartyLiveE2e, LeavingEndsQuietlyAndTheOthersSeeIt) {
  room_with_guest();
  approve();
  ASSERT_TRUE(run_until([&] { return eva.host->last().members.size() == 2 && jan.host->last().connected; }));
  run_void(jan.party->leave(false));
  EXPECT_FALSE(jan.party->active());
  ASSERT_TRUE(run_until([&] { return eva.host->last().members.size() == 1; }));
  // The extra 300 ms gives anything still on its way from the ended session a chance to arrive. A
  // late view would replace the empty one, and a closing notice would show up in the list below.
  io.run_for(300ms);
  EXPECT_EQ(jan.host->last(), party::empty_view());
  // Whether the approval's notice is there is left open, so both lists pass. Any other entry would
  // mean that the member was told something about a departure he chose himself.
  EXPECT_TRUE(jan.host->notices.empty() || jan.host->notices == std::vector<std::string>{"The host let you in"});
}

TEST_F(PartyLiveE2e, RejoiningTheSameRoomKeepsTheNewHandleAndView) {
  room_with_guest();
  approve();
  ASSERT_TRUE(run_until([&] { return jan.host->last().connected && !jan.host->last().pending; }));
  // The same room again: the first task ends when its channel closes.
  jan.party->start(jan.room, std::nullopt);
  // The count takes in the whole log, Eva's connection as well as Jan's, and so cannot be compared
  // with 1 or 2.
  ASSERT_TRUE(run_until([&] { return log->count("watch party: connected") >= 3; }));
  // The danger is the first task finishing late: its clean-up could clear the handle or publish an
  // empty view over the second task's. The wait lets that task end before the state is checked.
  io.run_for(1500ms);
  EXPECT_TRUE(jan.party->active());
  EXPECT_EQ(jan.party->room_id(), jan.room.room_id);
  EXPECT_TRUE(jan.host->last().in_room);
  EXPECT_TRUE(jan.host->last().connected);
}

// A connection the websocket fails says why: its own reason and the close
// code it sent, with the TLS teardown's error after it as the cause (the
// service writes on past the client's close notify: the rest of a big
// message, or its close reply). Each one reconnects.
TEST_F(PartyLiveE2e, ADroppedConnectionSaysWhy) {
  std::vector<std::int64_t> waited;
  // This clock's sleep returns at once and only moves the shared virtual time on. The waits
  // between reconnects thus cost no real time, while the session still sees time pass by the
  // amount it asked for.
  net_guard::Clock instant{[st = vc.s] { return st->now; },
                           [st = vc.s, &waited](net_guard::Duration d) -> Task<void> {
                             waited.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
                             st->now += d;
                             co_return;
                           }};
  // Jan is rebuilt before the room is made, so that the session started for him uses the instant
  // clock from its first connection.
  make(jan, "jan", nullptr, instant);
  room_with_guest();
  approve();
  ASSERT_TRUE(run_until([&] { return jan.host->last().connected && !jan.host->last().pending; }));
  struct Row {
    const char* name;
    std::string knob;
    const char* reason;
    bool cause;
  };
  const std::string big(70'000, 'x');
  // The three oversized rows differ in how the message is sent. In the third, 70,000 bytes cut
  // into pieces of 16,384 need five fragments, the last of 4,464 bytes, and the answer must be the
  // same as for a single frame. Close code 1006 is reserved by the websocket protocol and may not
  // appear in a close frame, so receiving it is answered as a protocol error with 1002.
  const Row rows[] = {
      {"70 KB text", fmt::format(R"("raw":"{}")", big), "message too big (close 1009 sent)", true},
      {"10 MiB binary", fmt::format(R"("raw":"{}","binary":true)", std::string(10 << 20, 'y')),
       "message too big (close 1009 sent)", true},
      {"70 KB in 16 KiB fragments", fmt::format(R"("raw":"{}","fragment_bytes":16384)", big),
       "message too big (close 1009 sent)", true},
      {"invalid UTF-8", R"("raw_base64":"eyJ0eXBlIjoi/v8ifQ==")", "invalid UTF-8 (close 1007 sent)", true},
      {"close 1006", R"("close_code":1006)", "bad close code (close 1002 sent)", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string line = fmt::format("watch party connection: websocket: {}", row.reason);
    // The first three rows expect the same line, so the count before them is 0, 1 and 2. Comparing
    // with `before + 1` checks that this row added exactly one.
    const std::size_t before = log->count(line);
    const std::size_t connects = log->count("watch party: connected");
    knob(jan.room.member_id, row.knob);
    ASSERT_TRUE(run_until([&] { return log->count(line) == before + 1; }));
    if (row.cause) {
      // The total can be compared with `before + 1` because the rows sharing a line all expect a
      // cause; a row without one among them would put the count out.
      EXPECT_EQ(log->count(line + "; cause: "), before + 1);
    }
    // The view alone is not enough, as it may still show the old connection. A higher connect
    // count proves a new socket, and the next row must not act on the one just dropped.
    ASSERT_TRUE(run_until([&] { return log->count("watch party: connected") > connects && jan.host->last().connected; }));
  }
  for (const std::string& l : log->messages())
    if (l.starts_with("watch party connection: websocket: ")) {
      EXPECT_NE(l.find(" sent)"), std::string::npos) << "a drop without its reason: " << l;
    }
}

TEST_F(PartyLiveE2e, BadFramesAreDroppedAndTheirWarningsThinned) {
  room_with_guest();
  approve();
  ASSERT_TRUE(run_until([&] { return jan.host->last().connected && !jan.host->last().pending; }));
  const auto from = std::chrono::steady_clock::now();
  for (int i = 0; i < 250; ++i) knob(jan.room.member_id, R"("raw":"{not json")");
  // This frame is valid and marks the end of the flood. Frames on one socket are handled in order,
  // so once its code appears in the log the 250 bad ones have been dealt with.
  knob(jan.room.member_id, R"("raw":"{\"type\":\"error\",\"code\":\"after\"}")");
  ASSERT_TRUE(run_until([&] { return log->count("watch party error \"after\"") == 1; }));
  // Five per 10-s window of the session clock (the wall clock here), in
  // however many windows the flood took.
  const auto windows = static_cast<std::size_t>((std::chrono::steady_clock::now() - from) / std::chrono::seconds(10)) + 1;
  EXPECT_GE(log->count("watch party: bad frame: "), 5u);
  // For example, a flood that took 3 s gives 3 / 10 + 1 = 1 window and at most 5 warnings; one
  // that took 12 s gives 2 windows and at most 10.
  EXPECT_LE(log->count("watch party: bad frame: "), 5u * windows);
  // A frame that cannot be parsed costs only itself; the connection it came on has to survive the
  // whole flood.
  EXPECT_TRUE(jan.host->last().connected);
}

// A click during the wait after a rate-limited ticket drops its message and
// ends the wait at once. The wait's sleep never ends by itself here: only
// the click can bring the next attempt.
TEST_F(PartyLiveE2e, AClickEndsARateLimitWait) {
  std::vector<std::int64_t> asked;
  // The sleep notes what was asked and then waits on a 24-hour timer, so within the test it ends
  // only by cancellation. `as_tuple` turns the cancellation into an error code, which lets the
  // coroutine return normally instead of throwing.
  net_guard::Clock stuck{[st = vc.s] { return st->now; }, [&asked](net_guard::Duration d) -> Task<void> {
                           asked.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
                           boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                                             std::chrono::hours(24));
                           auto [ec] = co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                           (void)ec;
                         }};
  make(jan, "jan", nullptr, stuck);
  // The guest is entered but his session is not started yet. He can be approved and the fault
  // armed first, so his very first ticket request meets the 429.
  room_with_guest(false);
  approve();
  ASSERT_TRUE(svc->set_fault("/api/WatchParty/rooms/", {.status = 429, .retry_after = "30", .times = 1, .method = "POST"}).ok());
  jan.party->start(jan.room, std::nullopt);
  // One recorded sleep shows that the session has reached its wait. A click sent earlier would not
  // test the interruption.
  ASSERT_TRUE(run_until([&] { return asked.size() == 1; }));
  EXPECT_EQ(asked[0], 30'000);
  jan.party->send(party::Ctl{party::Ctl::React{"fire"}});
  ASSERT_TRUE(run_until([&] { return jan.host->last().connected && !jan.host->last().pending; }));
  // The click led straight to a successful attempt, as the fault was good for one request; a
  // second entry would mean that the session had gone back to waiting.
  EXPECT_EQ(asked.size(), 1u);
  // The service's own record of received frames is checked, since the sender's side would not show
  // whether the dropped reaction was delivered after the reconnect.
  for (const Got& g : frames_of(jan.room.member_id)) EXPECT_NE(g.type, "react") << "the click's reaction was sent";
}

TEST_F(PartyLiveE2e, AStalledLinkTimesOutAndReconnects) {
  room_with_guest();
  approve();
  ASSERT_TRUE(run_until([&] { return jan.host->last().connected && !jan.host->last().pending; }));
  knob(jan.room.member_id, R"("stall":true)");
  // The drop comes only after the socket has been silent for the whole idle timeout, so this wait
  // gets a longer limit than the others.
  ASSERT_TRUE(run_until([&] { return log->count("watch party connection: websocket: idle timeout") == 1; }, 120s));
  knob(jan.room.member_id, R"("stall":false)");
  ASSERT_TRUE(run_until([&] { return jan.host->last().connected; }));
}

TEST_F(PartyLiveE2e, PingsGoOutQuicklyThenAtTheWelcomesPeriod) {
  config(R"({"ping_interval_ms":500})");  // clamped to 2 s
  // Only Eva's session is needed: her pings are counted on the service's side, by the times at
  // which it received them.
  room_with_guest(false);
  auto pings = [&] {
    std::vector<std::int64_t> at;
    for (const Got& g : frames_of(eva.room.member_id))
      if (g.type == "ping") at.push_back(g.at_ms);
    return at;
  };
  std::vector<std::int64_t> at;
  // The predicate stores each reading in `at`, so the list checked below is the very one that met
  // the condition. Eight pings give the five quick gaps and two gaps of the regular period.
  ASSERT_TRUE(run_until([&] {
    at = pings();
    return at.size() >= 8;
  }));
  // Lower bounds only: a loaded machine may stretch the gaps, never shorten them much.
  EXPECT_GE(at[5] - at[0], 800) << "five quick pings 200 ms apart";
  // The requested 500 ms is raised to 2000 ms, and 1700 leaves 300 ms for jitter in arrival. A
  // client that took the service's value unchecked would show about 500 here and fail.
  EXPECT_GE(at[6] - at[5], 1700) << "then the period, at least 2 s";
  EXPECT_GE(at[7] - at[6], 1700);
}

TEST_F(PartyLiveE2e, LeavingWhileConnectedClosesWithLeave) {
  room_with_guest();
  // Jan is never approved here, so the orderly close is shown for a member who is still waiting in
  // the lobby.
  ASSERT_TRUE(run_until([&] { return jan.host->last().connected; }));
  run_void(jan.party->leave(false));
  std::vector<Got> got;
  // The close frame may reach the service after `leave` has returned, so its record is polled.
  // Requiring the close as the last entry also rules out frames sent after it.
  ASSERT_TRUE(run_until([&] {
    got = frames_of(jan.room.member_id);
    return !got.empty() && got.back().type == "close";
  }));
  EXPECT_EQ(got.back().code, 1000);
  EXPECT_EQ(got.back().reason, "leave");
}

TEST_F(PartyLiveE2e, TheSocketIsRenewedBeforeTheTokenRunsOut) {
  // Tokens of 95 s: the renewal is due 5 s after each is issued.
  auto short_lived = localsvc::LocalService::start(
      {.extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE, "--access-lifetime", "95"}});
  // This test runs its own service because the token lifetime is set when the service starts; the
  // fixture's shared one keeps its own setting.
  ASSERT_TRUE(short_lived.ok()) << short_lived.error().full();
  Person ann;
  make(ann, "eva", &*short_lived);
  ann.room = enter(ann, "rooms", json::Value(json::Object{{"media_type", json::Value("movie")}, {"media_id", json::Value(1001)}}));
  ann.party->start(ann.room, std::nullopt);
  ASSERT_TRUE(run_until([&] { return log->count("watch party: socket renewed") >= 1; }));
  const auto got = frames_of(ann.room.member_id, *short_lived);
  // The renewal is one message on the open socket and not a reconnect: exactly one renew frame
  // arrives, the view stays connected and no dropped connection is logged.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const Got& g) { return g.type == "renew"; }), 1);
  EXPECT_TRUE(ann.host->last().connected);
  EXPECT_EQ(log->count("watch party connection:"), 0u);
  run_void(ann.party->leave(true));
  // The member and the service are locals of this test, so the io context runs a little longer to
  // let the session wind down before they are destroyed.
  io.run_for(200ms);
}

// The dialled address is rated once, by how the opening went: a dead address
// is ConnectFail and the next one is tried; a refused upgrade by its status
// (503 Fail, 503 with Retry-After and 401 Neutral); a rejected certificate Fail.
TEST(PartyLiveLease, TheDialledAddressIsRatedByTheOpening) {
  namespace nb = player::net_balance;
  namespace net = player::net;
  // Two loopback addresses answer, one refuses connections and one accepts them without ever
  // replying. Which of them the client meets is decided by the resolver below, not by the service.
  auto s = localsvc::LocalService::start({.addresses = {"127.0.0.1", "127.0.0.2"},
                                          .dead_addresses = {"127.0.0.4"},
                                          .silent_addresses = {"127.0.0.3"},
                                          .extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE}});
  ASSERT_TRUE(s.ok()) << s.error().full();
  asio::io_context io;
  net::NetScope scope(io.get_executor());
  const std::uint16_t port = s->port();
  // The resolver captures this list by reference, so the test can change what the name resolves to
  // later on.
  std::vector<net::SocketAddr> answer = {net::SocketAddr::v4(127, 0, 0, 2, port), net::SocketAddr::v4(127, 0, 0, 4, port)};
  nb::CoreConfig cc;
  cc.flavor = balancer::kAppFlavor;
  cc.base = net::Client::build(scope.context(), net::client_builder(10s, localsvc::LocalService::ca_file())).value();
  cc.factory = [](std::chrono::milliseconds l) { return net::client_builder(l, localsvc::LocalService::ca_file()); };
  cc.resolver = [&answer](std::string, std::uint16_t) -> asio::awaitable<player::Result<std::vector<net::SocketAddr>>> {
    co_return answer;
  };
  cc.prober = nb::default_prober();
  // With two addresses n is 2 and the pick is index 1, the dead one. That makes the failed connect
  // and the move to the next address certain instead of a matter of chance.
  cc.rng = [](std::size_t n) { return n - 1; };  // the last healthy address first
  auto bal = std::make_shared<balancer::Balancer>(balancer::Balancer::with_config(std::move(cc)));
  auto state = std::make_shared<player::rt::AsyncLocked<AppState>>();
  // Sign-in and REST calls get a balancer of their own. Their successes and failures would
  // otherwise be counted on the addresses whose ratings this test reads.
  auto b = http::build_balancer(scope.context());
  ASSERT_TRUE(b.ok());
  auth::AuthConfig ac;
  ac.base_url = s->url("localhost", "/realms/quellmont/protocol/openid-connect/");
  ac.save_state = [](const AppState&) { return player::ok_status(); };
  auto authc = auth::AuthClient::create(b.value(), state, std::move(ac));
  ApiClientConfig c;
  c.base_url = s->url("localhost", "/api/");
  c.save_state = [](const AppState&) { return player::ok_status(); };
  auto api = ApiClient::create(b.value(), authc, state, std::move(c));  // REST off the balancer under test
  ASSERT_TRUE(run_task(io, authc->login("eva", "eva")).ok());
  auto host = std::make_shared<RecordingHost>();
  auto party = WatchParty::create({.api = api, .balancer = bal, .player = nullptr, .host = host, .executor = io.get_executor()});
  auto text = run_task(io, party->rest("POST", "rooms", json::Value(json::Object{{"media_type", json::Value("movie")}, {"media_id", json::Value(1001)}})));
  ASSERT_TRUE(text.ok());
  const std::string room_id = party::read_room(*text)->room_id;
  auto entry = run_task(io, bal->host("localhost", port));
  ASSERT_TRUE(entry);
  // Returns a copy taken under the entry's lock, so each check sees the rating as it stands after
  // the latest opening. An address that is not in the entry gives a default record.
  auto addr = [&](int last) {
    std::lock_guard lock((*entry)->mu);
    for (const auto& a : (*entry)->state.addrs)
      if (a.socket == net::SocketAddr::v4(127, 0, 0, static_cast<std::uint8_t>(last), port)) return a;
    return nb::Addr{};
  };
  auto open = [&](std::string ca) {
    bool gone = false;
    party::OpenParts op{api.get(), bal.get(), false, std::move(ca)};
    return run_task(io, party::open_socket(room_id, gone, op));
  };

  // The dead address goes first, fails to connect and is left out; the live one opens.
  auto first = open(QM_TEST_CA_FILE);
  ASSERT_TRUE(first.ok()) << first.error().full();
  EXPECT_TRUE(std::holds_alternative<party::Opened>(*first));
  EXPECT_FALSE(addr(4).health.is(nb::Health::State::Healthy));

  struct Row {
    const char* name;
    std::optional<unsigned> status;
    std::optional<std::string> retry_after;
    bool foreign_ca;
    std::uint32_t failures;  // consecutive Fail verdicts of the address after it (Neutral clears them)
  } rows[] = {
      {"503", 503, std::nullopt, false, 1},
      {"503 with Retry-After", 503, "5", false, 0},  // Neutral clears the count
      {"401", 401, std::nullopt, false, 0},
      {"certificate", std::nullopt, std::nullopt, true, 1},
  };
  // The failure count belongs to the address and carries over between rows, so their order
  // matters: the plain 503 raises it to 1, the 503 with Retry-After clears it to 0, the 401 leaves
  // it at 0 and the certificate raises it to 1 again.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The certificate row arms no fault, because it fails in the TLS handshake, before there is
    // any HTTP status to answer with.
    if (r.status) {
      ASSERT_TRUE(s->set_fault("/api/WatchParty/ws", {.status = *r.status, .retry_after = r.retry_after, .times = 1}).ok());
    }
    auto o = open(r.foreign_ca ? "" : QM_TEST_CA_FILE);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(addr(2).failures, r.failures);
  }

  // A server that takes the connection and never answers cannot hold the
  // opening: the TLS handshake gives up at its limit.
  answer = {net::SocketAddr::v4(127, 0, 0, 3, port)};
  // A new balancer knows only the silent address and carries none of the ratings collected above.
  nb::CoreConfig sc;
  sc.flavor = balancer::kAppFlavor;
  sc.base = net::Client::build(scope.context(), net::client_builder(10s, localsvc::LocalService::ca_file())).value();
  sc.factory = [](std::chrono::milliseconds l) { return net::client_builder(l, localsvc::LocalService::ca_file()); };
  sc.resolver = [&answer](std::string, std::uint16_t) -> asio::awaitable<player::Result<std::vector<net::SocketAddr>>> {
    co_return answer;
  };
  sc.prober = nb::default_prober();
  auto silent = balancer::Balancer::with_config(std::move(sc));
  bool gone = false;
  // The limit is cut to 500 ms so that the test does not have to sit through the normal one. The
  // opening must return an error by itself; nothing on the other side will end it.
  party::OpenParts op{api.get(), &silent, false, QM_TEST_CA_FILE, 500ms};
  auto o = run_task(io, party::open_socket(room_id, gone, op));
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(o.error().what().starts_with("websocket connect: ")) << o.error().what();
}

// At exit the runtime's tasks are cancelled: the session task must end at
// once even while its socket is silent.
TEST(PartyLiveExit, CancellingTheRuntimeEndsTheSessionTaskAtOnce) {
  auto s = localsvc::LocalService::start({.extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE}});
  ASSERT_TRUE(s.ok()) << s.error().full();
  player::rt::Runtime rt(2);
  // The network scope is held by pointer so that it can be destroyed at a chosen moment, after the
  // tasks that use its context have been cancelled.
  auto scope = std::make_unique<player::net::NetScope>(rt.executor());
  auto state = std::make_shared<player::rt::AsyncLocked<AppState>>();
  auto b = http::build_balancer(scope->context());
  ASSERT_TRUE(b.ok());
  auth::AuthConfig ac;
  ac.base_url = s->url("localhost", "/realms/quellmont/protocol/openid-connect/");
  ac.save_state = [](const AppState&) { return player::ok_status(); };
  auto authc = auth::AuthClient::create(b.value(), state, std::move(ac));
  ApiClientConfig c;
  c.base_url = s->url("localhost", "/api/");
  c.save_state = [](const AppState&) { return player::ok_status(); };
  auto api = ApiClient::create(b.value(), authc, state, std::move(c));
  // The session reports from the runtime's threads while the test thread polls, hence the atomic
  // flag. The other callbacks have nothing to do, since no player is attached.
  struct Host : party::PartyHost {
    std::atomic<bool> connected{false};
    bool cs() override { return false; }
    void view(party::PartyView v) override { connected = v.connected; }
    void event(party::PartyEvent) override {}
    void room_ended(std::string, std::int32_t) override {}
    void open_title(std::string, std::int32_t, std::uint64_t) override {}
    std::optional<std::pair<std::string, std::int32_t>> open_title_now() override { return std::nullopt; }
    void playing_changed(bool) override {}
  };
  auto host = std::make_shared<Host>();
  auto party = WatchParty::create({.api = api,
                                   .balancer = std::make_shared<balancer::Balancer>(std::move(b).value()),
                                   .player = nullptr,
                                   .host = host,
                                   .executor = rt.executor()});
  auto in = rt.block_on(authc->login("eva", "eva"));
  ASSERT_TRUE(in.ok());
  auto text = rt.block_on(party->rest("POST", "rooms", json::Value(json::Object{{"media_type", json::Value("movie")}, {"media_id", json::Value(1001)}})));
  ASSERT_TRUE(text.ok());
  auto room = party::read_room(*text);
  ASSERT_TRUE(room.ok());
  party->start(*room, std::nullopt);
  while (!host->connected) std::this_thread::sleep_for(10ms);
  // The stall keeps the socket open but silent, so the session task is left waiting for a frame
  // that will not come. Only the cancellation can end it before the idle timeout does.
  ASSERT_TRUE(s->admin_request("POST", "/party/socket", fmt::format(R"({{"member_id":"{}","stall":true}})", room->member_id)).ok());
  // Nothing is left running; the limit is only what a hung task would hit.
  EXPECT_EQ(player::rt::cancel_running_tasks(rt, 60s), 0u);
  // The scope goes only after the cancellation has found nothing left running; a task still using
  // its connections would otherwise lose the context under it.
  scope.reset();
}

// A member whose ticket is refused again after the token was renewed is
// told so and leaves the room on the hub, with the renewed token.
TEST_F(PartyLiveE2e, AMemberRefusedATicketLeavesTheRoomWithTheRenewedToken) {
  room_with_guest(false);
  approve();
  const std::string ticket = "/api/WatchParty/rooms/" + eva.room.room_id + "/ticket";
  // Two refusals cover the first request and the one repeated after the renewal. With a single one
  // the second request would succeed and Jan would simply connect.
  ASSERT_TRUE(svc->set_fault(ticket, {.status = 401, .times = 2}).ok());
  ASSERT_TRUE(svc->clear_requests().ok());
  jan.party->start(jan.room, std::nullopt);
  const std::string refused = "The service refused your sign-in for the room";
  auto members = [&] {
    auto r = svc->admin_request("GET", "/party/rooms");
    return r.ok() ? *r : std::string();
  };
  // The notices are read directly here and not through a helper of the host, so the host's own
  // mutex has to be held for each look.
  ASSERT_TRUE(run_until([&] {
    std::lock_guard lock(jan.host->mu);
    return !jan.host->notices.empty();
  }));
  {
    std::lock_guard lock(jan.host->mu);
    EXPECT_EQ(jan.host->notices.back(), refused);
  }
  // The leave is sent by the session itself, without a call from the test, so the service's list
  // is polled until Jan's id is gone. Eva's id must stay: a guest's failed sign-in does not close
  // the room.
  ASSERT_TRUE(run_until([&] { return members().find(jan.room.member_id) == std::string::npos; })) << members();
  EXPECT_NE(members().find(eva.room.member_id), std::string::npos);
  EXPECT_FALSE(jan.party->active());
  // The leave went with the token the renewal gave.
  const std::optional<std::string> renewed = run_task(io, jan.auth->valid_access_token());
  // After the renewal the session is still good, so asking for a valid token yields the renewed
  // one to compare the leave request with.
  ASSERT_TRUE(renewed);
  std::vector<std::string> leaves;
  for (const auto& q : localsvc::testing::logged_at(*svc, "/api/WatchParty/rooms/" + eva.room.room_id + "/leave"))
    for (const auto& [name, value] : q.headers)
      if (name == "Authorization") leaves.push_back(value);
  // The service logs a fingerprint in place of the token, so the expected value is built the same
  // way. Comparing whole lists also proves that the leave was sent exactly once.
  EXPECT_EQ(leaves, std::vector<std::string>{"Bearer " + localsvc::fingerprint(*renewed)});
}

}  // namespace
