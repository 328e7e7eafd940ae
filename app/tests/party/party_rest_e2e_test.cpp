// The party's REST calls through the real API client and balancer against
// the local service, two signed-in people (eva hosts, jan joins); what went
// out is read from the service's request log.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/models/api_models_fields.h"
#include "party/rest_answers.h"
#include "party/watch_party.h"
#include "people.h"
#include "utils/json.h"

namespace json = player::json;

namespace {

using party_people::Person;

// Fixture for two signed-in people on one service that the whole suite shares. Calls go out
// through each person's own party handle; effects are then checked in the service's request log,
// its room list, the captured log lines and what the person's host object recorded. No session
// loop runs here, so a test reads the session's channel itself.
class PartyRestE2e : public party_people::PeopleSuite<PartyRestE2e> {
 protected:
  static void SetUpTestSuite() { start_service(localsvc::testing::catalogue_service()); }
  void SetUp() override {
    PeopleSuite::SetUp();
    // Set again for each test, because a test may change these values and the service outlives it.
    // The macro is needed since a fatal failure inside config returns from config alone and SetUp
    // would carry on.
    ASSERT_NO_FATAL_FAILURE(
        config(R"({"auto_approve":false,"room_limit":3,"ticket_ttl_ms":60000,"ws_path":null,"ticket_text":""})"));
    make(eva, "eva");
    make(jan, "jan");
    // Cleared after both people are made, so that requests from making them don't shift the log.
    // Tests count entries from index 0.
    ASSERT_TRUE(svc->clear_requests().ok());
    log.emplace(std::string(party::kLogTarget));
  }
  void TearDown() override {
    log.reset();
    // Rooms left behind would count against the people's room limit.
    for (Person* p : {&eva, &jan}) {
      // Party may still be null here: gtest runs TearDown even when SetUp stopped at a failed
      // assertion before the people were made. Someone without a session has nothing to leave and
      // is skipped.
      if (p->party && p->party->active()) run_void(p->party->leave(true));
    }
  }

  // Runs one party call to its end and hands back the body text or the error, so a test can
  // inspect a refusal. The path is relative to the WatchParty API root.
  player::Result<std::string> rest(Person& p, std::string method, std::string path, std::optional<json::Value> body = {}) {
    return run_task(io, p.party->rest(std::move(method), std::move(path), std::move(body)));
  }
  // Takes an action inside the current room: "kick" goes out as rooms/{room_id}/kick. Nothing is
  // returned; a refusal shows up in the host's notices and in the log.
  void host_call(Person& p, std::string method, std::string action, std::optional<json::Value> body = {}) {
    run_void(p.party->host_call(std::move(method), std::move(action), std::move(body)));
  }
  // The room answer of create or join; its session handle goes into the party.
  party::Room enter(Person& p, std::string path, json::Value body) {
    // The expectations below don't stop the test, so a failed call is read on as empty text and a
    // failed read ends in a default Room.
    auto text = rest(p, "POST", std::move(path), std::move(body));
    EXPECT_TRUE(text.ok()) << text.error().full();
    auto room = party::read_room(text.ok() ? *text : "");
    EXPECT_TRUE(room.ok()) << (text.ok() ? *text : "") << ": " << room.error().what();
    if (!room.ok()) return {};
    // The receiver is parked in the person so that a test can look at what the party told its
    // session. Being unbounded, the channel takes messages though nobody is reading.
    auto [tx, rx] = player::rt::unbounded_channel<party::SessionCtl>();
    p.ctl.emplace(std::move(rx));
    // From here active() holds and host_call knows its room. The host flag comes from the answer,
    // and the timeline cell starts without a value as no socket feeds it.
    p.party->replace_session({room->room_id, std::make_shared<party::SharedCell<bool>>(room->is_host), std::move(tx),
                              std::make_shared<party::SharedCell<std::optional<party::control::Timeline>>>()});
    return *room;
  }
  // The first test compares this body as text, so media_type has to stay ahead of media_id.
  party::Room create(Person& p, std::string type = "movie", int id = 1001) {
    return enter(p, "rooms", json::Value(json::Object{{"media_type", json::Value(type)}, {"media_id", json::Value(id)}}));
  }
  // The session is installed even when the answer is "pending", which lets a waiting member try
  // host calls.
  party::Room join(Person& p, const std::string& code) { return enter(p, "join", json::Value(json::Object{{"code", json::Value(code)}})); }

  // The service's own view of its rooms, independent of what the clients believe. A failed answer
  // gives an empty array, so callers can go on to as_array().
  json::Value rooms() {
    auto r = svc->admin_request("GET", "/party/rooms");
    EXPECT_TRUE(r.ok());
    auto v = json::parse(r.ok() ? *r : "[]");
    return v.ok() ? *v : json::Value(json::Array{});
  }
  // Every request the service logged so far.
  std::vector<localsvc::LoggedRequest> requests() { return localsvc::testing::logged(*svc); }
};

TEST_F(PartyRestE2e, CallsGoOutAsWrittenAndLeaveEndsTheRoom) {
  party::Room room = create(eva);
  EXPECT_TRUE(room.is_host);
  EXPECT_EQ(room.media_type, "movie");
  EXPECT_EQ(room.media_id, 1001);
  ASSERT_TRUE(room.duration_ms);  // from the catalogue's runtime
  // Whole minutes in milliseconds: 95 minutes would be 5,700,000, with remainder 0.
  EXPECT_EQ(*room.duration_ms % 60000, 0u);
  ASSERT_TRUE(room.join_code);
  EXPECT_EQ(room.join_code->size(), 8u);
  EXPECT_TRUE(eva.party->active());
  EXPECT_EQ(eva.party->room_id(), room.room_id);

  host_call(eva, "POST", "code/rotate");
  host_call(eva, "PUT", "settings", json::Value(json::Object{{"locked", json::Value(true)}}));
  run_void(eva.party->leave(true));
  EXPECT_FALSE(eva.party->active());

  // One entry each for create, rotate, settings and leave, in the order they were called.
  auto l = requests();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0].method, "POST");
  EXPECT_EQ(l[0].target, "/api/WatchParty/rooms");
  EXPECT_EQ(l[0].body, R"({"media_type":"movie","media_id":1001})");
  EXPECT_EQ(l[0].header("Content-Type"), "application/json");
  EXPECT_EQ(l[1].method, "POST");
  EXPECT_EQ(l[1].target, "/api/WatchParty/rooms/" + room.room_id + "/code/rotate");
  // A POST without a body still has to state its zero length, and body_bytes shows that no
  // placeholder such as {} was sent.
  EXPECT_EQ(l[1].header("Content-Length"), "0");
  EXPECT_EQ(l[1].body_bytes, 0u);
  EXPECT_EQ(l[2].method, "PUT");
  EXPECT_EQ(l[2].target, "/api/WatchParty/rooms/" + room.room_id + "/settings");
  EXPECT_EQ(l[2].body, R"({"locked":true})");
  EXPECT_EQ(l[3].method, "DELETE");  // the host ending for everyone
  EXPECT_EQ(l[3].target, "/api/WatchParty/rooms/" + room.room_id);
  EXPECT_EQ(rooms().as_array().size(), 0u);

  // The session was told, then the empty view went out; nothing was a failure.
  auto got = eva.ctl->try_recv();
  // Arrives through the channel that enter made, whose receiver was kept in ctl.
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<party::Leave>(*got));
  ASSERT_EQ(eva.host->views.size(), 1u);
  EXPECT_EQ(eva.host->views[0], party::empty_view());
  EXPECT_TRUE(eva.host->notices.empty());
  // The language is asked for only when an error text has to be built, and no call failed here.
  EXPECT_EQ(eva.host->cs_asked, 0);
  EXPECT_TRUE(log->messages().empty());
}

TEST_F(PartyRestE2e, FailedAnswersBecomeTheUserText) {
  struct Row {
    localsvc::Fault fault;
    bool cs;
    std::optional<std::string> error;  // none: success with the fault's body
  };
  // 299 and 300 sit on the two sides of the success limit. Retry-After is quoted only when it is a
  // number of seconds; with a date, or without the header, the text says "later".
  const std::vector<Row> rows = {
      {{.status = 204}, false, {}},
      {{.status = 299, .body = "{}"}, false, {}},
      {{.status = 300}, false, "Server error (300)"},
      {{.status = 300}, true, "Chyba serveru (300)"},
      {{.status = 401}, false, "Server error (401)"},
      {{.status = 404}, true, "Místnost nenalezena, nebo do ní nemáte přístup"},
      {{.status = 429, .retry_after = "30"}, false, "Too many attempts, try again in 30 s"},
      {{.status = 429, .retry_after = "Wed, 21 Oct 2026 07:28:00 GMT"}, false, "Too many attempts, try again later"},
      {{.status = 429}, true, "Příliš mnoho pokusů, zkuste to později"},
  };
  for (const auto& r : rows) {
    // The fault answers in place of the join handler, so the code sent below need not belong to a
    // room.
    ASSERT_TRUE(svc->set_fault("/api/WatchParty/join", r.fault).ok());
    jan.host->czech = r.cs;
    // Jan serves all the rows, so his counter and the captured log start afresh for each one.
    jan.host->cs_asked = 0;
    (void)log->take();
    auto got = rest(jan, "POST", "join", json::Value(json::Object{{"code", json::Value("12345678")}}));
    const std::string what = fmt::format("status {}", *r.fault.status);
    if (!r.error) {
      ASSERT_TRUE(got.ok()) << what << ": " << got.error().full();
      EXPECT_EQ(*got, r.fault.body) << what;
      EXPECT_EQ(jan.host->cs_asked, 0) << what;
      EXPECT_TRUE(log->messages().empty()) << what;
      continue;
    }
    ASSERT_FALSE(got.ok()) << what;
    // The user text is the entire error, with no context put in front, as it is meant to be shown
    // as it stands.
    EXPECT_EQ(got.error().full(), *r.error) << what;
    EXPECT_EQ(jan.host->cs_asked, 1) << what;  // asked once the answer was in
    EXPECT_EQ(log->messages(), std::vector<std::string>{fmt::format("watch party join: HTTP {}", *r.fault.status)}) << what;
  }
}

TEST_F(PartyRestE2e, JoinWaitsForTheHostAndHostControlsAreTheHosts) {
  party::Room room = create(eva);
  party::Room joined = join(jan, *room.join_code);
  EXPECT_EQ(joined.room_id, room.room_id);
  EXPECT_EQ(joined.status, "pending");
  EXPECT_FALSE(joined.is_host);
  EXPECT_FALSE(joined.join_code);  // the code is the host's to share

  // A waiting member's kick: 403 logged with the real path, the text noticed.
  host_call(jan, "POST", "kick", json::Value(json::Object{{"member_id", json::Value(room.member_id)}}));
  EXPECT_EQ(jan.host->notices, std::vector<std::string>{"You have no access to this title"});
  EXPECT_EQ(log->messages(), std::vector<std::string>{"watch party rooms/" + room.room_id + "/kick: HTTP 403"});
  host_call(jan, "POST", "lobby/" + party::segment(joined.member_id) + "/approve");
  // Notices pile up over the test: the refused kick left the first, this refused approval the
  // second.
  EXPECT_EQ(jan.host->notices.size(), 2u);

  auto members_of = [&] {
    // Kept in a named value because the loop below walks references into it.
    json::Value all = rooms();
    std::vector<std::pair<std::string, bool>> out;
    // With any number of rooms but one the list stays empty, so a leftover room fails the
    // comparison instead of being read by mistake.
    if (all.as_array().size() != 1) return out;
    for (const auto& m : all.as_array()[0].find("members")->as_array())
      out.emplace_back(m.find("user")->as_string(), m.find("approved")->as_bool());
    return out;
  };
  using Rows = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(members_of(), (Rows{{"eva", true}, {"jan", false}}));
  host_call(eva, "POST", "lobby/" + party::segment(joined.member_id) + "/approve");
  EXPECT_TRUE(eva.host->notices.empty());
  EXPECT_EQ(members_of(), (Rows{{"eva", true}, {"jan", true}}));
  // Approving again: nobody of that id waits.
  host_call(eva, "POST", "lobby/" + party::segment(joined.member_id) + "/approve");
  EXPECT_EQ(eva.host->notices, std::vector<std::string>{"Room not found, or you have no access to it"});

  // The host removes jan; jan's own calls on the room then find no room.
  host_call(eva, "POST", "kick", json::Value(json::Object{{"member_id", json::Value(joined.member_id)}}));
  EXPECT_EQ(members_of(), (Rows{{"eva", true}}));
  EXPECT_FALSE(run_task(io, jan.party->next_episode_accepted(1001)));
}

TEST_F(PartyRestE2e, CodesTicketsAndLimits) {
  party::Room room = create(eva);
  const std::string old_code = *room.join_code;
  // Sent through rest and not host_call, because the new code is in the answer's text.
  auto rotated = rest(eva, "POST", "rooms/" + room.room_id + "/code/rotate");
  ASSERT_TRUE(rotated.ok());
  auto fresh = json::parse(*rotated);
  ASSERT_TRUE(fresh.ok());
  const std::string new_code = fresh->find("join_code")->as_string();
  EXPECT_NE(new_code, old_code);
  // join() would record the refusal as a test failure, so the expected refusals here go through
  // rest.
  auto by_old = rest(jan, "POST", "join", json::Value(json::Object{{"code", json::Value(old_code)}}));
  ASSERT_FALSE(by_old.ok());
  EXPECT_EQ(by_old.error().what(), "Room not found, or you have no access to it");

  // A locked room refuses newcomers.
  host_call(eva, "PUT", "settings", json::Value(json::Object{{"locked", json::Value(true)}}));
  auto locked = rest(jan, "POST", "join", json::Value(json::Object{{"code", json::Value(new_code)}}));
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().what(), "You have no access to this title");
  // Must come before the join below: auto-approval does not help while the room is locked.
  host_call(eva, "PUT", "settings", json::Value(json::Object{{"locked", json::Value(false)}}));
  host_call(eva, "PUT", "settings", json::Value(json::Object{{"auto_approve", json::Value(true)}}));
  EXPECT_EQ(join(jan, new_code).status, "joined");  // let in without approval

  // Tickets: random, one use, bound to the member.
  ASSERT_NO_FATAL_FAILURE(config(R"({"ws_path":"/api/WatchParty/socket","ticket_text":"t&=/"})"));
  auto t1 = rest(jan, "POST", "rooms/" + room.room_id + "/ticket");
  auto t2 = rest(jan, "POST", "rooms/" + room.room_id + "/ticket");
  ASSERT_TRUE(t1.ok() && t2.ok());
  auto a = party::read_ticket(*t1), b = party::read_ticket(*t2);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->ticket, b->ticket);
  EXPECT_TRUE(a->ticket.starts_with("t&=/"));
  EXPECT_EQ(a->ws_path, "/api/WatchParty/socket");
  auto redeem = [&](const std::string& t) {
    // The ticket text holds characters that mean something in a query. Unencoded, the & in "t&=/"
    // would end the parameter after "t". An HTTP error still counts as an answer here, so r.ok()
    // fails only when no status came back; 0 then matches none of the expected ones.
    auto r = run_task(io, jan.api->call("GET", "WatchParty/socket?ticket=" + api::url_encode(t), std::nullopt));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->status : 0;
  };
  EXPECT_EQ(redeem(a->ticket), 200);
  EXPECT_EQ(redeem(a->ticket), 401);  // spent
  // Once the member is gone the other ticket leads nowhere.
  ASSERT_TRUE(rest(jan, "POST", "rooms/" + room.room_id + "/leave").ok());
  // This ticket was not spent, so the 404 speaks of the missing member; a spent or expired ticket
  // gives 401.
  EXPECT_EQ(redeem(b->ticket), 404);
  // With a lifetime of 0 the next ticket has expired by the time it is redeemed.
  ASSERT_NO_FATAL_FAILURE(config(R"({"ticket_ttl_ms":0})"));
  auto expired = rest(eva, "POST", "rooms/" + room.room_id + "/ticket");
  ASSERT_TRUE(expired.ok());
  EXPECT_EQ(redeem(party::read_ticket(*expired)->ticket), 401);

  // More rooms than the limit.
  ASSERT_NO_FATAL_FAILURE(config(R"({"room_limit":1})"));
  // Eva's first room is still open and fills the limit of 1, so this one would be her second.
  auto second = rest(eva, "POST", "rooms", json::Value(json::Object{{"media_type", json::Value("movie")}, {"media_id", json::Value(1002)}}));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().what(), "You have too many rooms open");
}

TEST_F(PartyRestE2e, NextEpisodeAndIdsAsOneSegment) {
  // No session: false and nothing sent; a host control neither.
  EXPECT_FALSE(run_task(io, eva.party->next_episode_accepted(400001)));
  host_call(eva, "POST", "code/rotate");
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(eva.host->notices.empty());

  party::Room room = create(eva, "episode", 400001);
  // The id names the title being left, and the service moves on only if the room is still on it:
  // the room has 400001, so 400005 is a conflict.
  EXPECT_FALSE(run_task(io, eva.party->next_episode_accepted(400005)));  // not the room's title: 409
  EXPECT_EQ(log->messages(), std::vector<std::string>{"watch party: next from 400005: HTTP 409"});
  EXPECT_TRUE(run_task(io, eva.party->next_episode_accepted(400001)));
  // The accepted call moved the room itself, from 400001 to 400002.
  EXPECT_EQ(rooms().as_array()[0].find("media_id")->as_int(), 400002);
  // Id 7 is not the room's title, yet the call below returns true: the success status decides, and
  // an empty body is enough.
  ASSERT_TRUE(svc->set_fault("/api/WatchParty/rooms/" + room.room_id + "/next", {.status = 204}).ok());
  EXPECT_TRUE(run_task(io, eva.party->next_episode_accepted(7)));

  // Ids that would add or fold segments go out as one.
  ASSERT_TRUE(svc->clear_requests().ok());
  host_call(eva, "POST", "lobby/" + party::segment("a/b") + "/approve");
  host_call(eva, "POST", "lobby/" + party::segment("..") + "/deny");
  host_call(eva, "POST", "lobby/" + party::segment("Ab-9._~") + "/deny");
  auto l = requests();
  ASSERT_EQ(l.size(), 3u);
  const std::string base = "/api/WatchParty/rooms/" + room.room_id + "/lobby/";
  EXPECT_EQ(l[0].target, base + "a%2Fb/approve");
  // Left as dots, the segment would be folded by path normalisation and "lobby" would drop out of
  // the path. The dot in the next id stays as it is, since it is not a dot segment.
  EXPECT_EQ(l[1].target, base + "%2E%2E/deny");
  EXPECT_EQ(l[2].target, base + "Ab-9._~/deny");
  // Counted over the whole test, so it also shows that the 409 on the next episode was logged
  // without a notice.
  EXPECT_EQ(eva.host->notices.size(), 3u);  // nobody of those ids waits: 404 each
  auto body = l[0].body;
  EXPECT_TRUE(body.empty());
}

TEST_F(PartyRestE2e, SignedOutCallsFailWithTheClientsOwnError) {
  Person out;
  make(out, "");
  auto got = rest(out, "POST", "join", json::Value(json::Object{{"code", json::Value("12345678")}}));
  ASSERT_FALSE(got.ok());
  // The call fails in the client before any HTTP status exists, so the error passes through
  // unchanged, is not translated, and the language is not asked for.
  EXPECT_EQ(got.error().full(), "no valid session");
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(out.host->cs_asked, 0);
}

}  // namespace
