// The watch party's websocket against the running service: tickets, the
// room's messages, the shared timeline and the close codes, with a plain
// blocking wss client per member.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "http_client.h"
#include "service_suite.h"
#include "utils/json.h"

namespace localsvc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
namespace json = player::json;
using asio::ip::tcp;
using testing::fetch;

// One member's socket; every read gives up after 20 s.
class Client {
 public:
  Client() : ctx_(ssl::context::tls_client), ws_(ioc_, ctx_) {
    // Only a certificate signed by the test CA passes; otherwise the TLS handshake in open()
    // fails.
    ctx_.load_verify_file(LocalService::ca_file());
    ctx_.set_verify_mode(ssl::verify_peer);
  }

  // Opens the socket; the error of the handshake, with the HTTP status when declined.
  beast::error_code open(uint16_t port, const std::string& target) {
    beast::error_code ec;
    tcp::resolver resolver(ioc_);
    auto found = resolver.resolve("127.0.0.1", std::to_string(port), ec);
    if (ec) return ec;
    asio::connect(beast::get_lowest_layer(ws_), found, ec);
    if (ec) return ec;
    timeval tv{20, 0};
    setsockopt(beast::get_lowest_layer(ws_).native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The server name travels in the first TLS message, so it has to be set before the handshake.
    // The order is fixed: TCP, then TLS, then the websocket upgrade on top.
    SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), "localhost");
    ws_.next_layer().handshake(ssl::stream_base::client, ec);
    if (ec) return ec;
    // Fills response_ even when the server declines the upgrade, which is how status() can report
    // a 401.
    ws_.handshake(response_, "localhost", target, ec);
    return ec;
  }
  // Means something only after open() got as far as the upgrade; until then response_ holds a
  // default value and not an answer.
  unsigned status() const { return response_.result_int(); }

  // A write error is dropped here; a test notices a dead socket when its next read returns
  // nothing.
  void send(const std::string& text) {
    beast::error_code ec;
    ws_.write(asio::buffer(text), ec);
  }
  // The next message of this type (others are kept in `seen`); none once the socket ended.
  std::optional<json::Value> next(std::string_view type) {
    // Messages passed over on the way are consumed: a later next() for their type will not find
    // them, but last() still can through `messages`. Frames that are not JSON objects are skipped
    // and recorded nowhere.
    for (;;) {
      beast::flat_buffer buf;
      beast::error_code ec;
      ws_.read(buf, ec);
      if (ec) {
        // Only a proper close sets the code. Any other read error leaves it at 0, so a dropped
        // connection cannot pass for a close with a code.
        if (ec == websocket::error::closed) close_code = static_cast<uint16_t>(ws_.reason().code);
        return std::nullopt;
      }
      auto v = json::parse(beast::buffers_to_string(buf.data()));
      if (!v.ok() || !v->is_object()) continue;
      const json::Value* t = v->find("type");
      const std::string got = t && t->is_string() ? t->as_string() : "";
      seen.push_back(got);
      // A copy is stored before the value is moved out to the caller.
      messages.push_back(*v);
      if (got == type) return std::move(v).value();
    }
  }
  // Reads until the socket ends; the close code, 0 without one.
  uint16_t closed() {
    // No message is expected to have this type, so next() keeps reading until the socket ends.
    while (next("\x01")) {
    }
    return close_code;
  }

  // Filled together with `messages`, one entry per object, with "" for a message without a text
  // type. Some tests clear one of the two, after which their indexes no longer match.
  std::vector<std::string> seen;
  std::vector<json::Value> messages;  // every one read, in order
  uint16_t close_code = 0;

 private:
  // Members are built in this order and destroyed in reverse. The stream uses both contexts, so it
  // must stay below them.
  asio::io_context ioc_;
  ssl::context ctx_;
  websocket::stream<ssl::stream<tcp::socket>> ws_;
  websocket::response_type response_;
};

// A missing member and one that is not a string both give "", so a wrong type fails a comparison
// instead of crashing the test.
std::string str(const json::Value& v, std::string_view k) {
  const json::Value* x = v.find(k);
  return x && x->is_string() ? x->as_string() : "";
}
// Gives -1 when the member is missing or not an integer. That keeps a missing position apart from
// a real 0, which the seek tests expect for "-5".
int64_t num(const json::Value& v, std::string_view k) {
  const json::Value* x = v.find(k);
  return x && x->is_int() ? x->as_int() : -1;
}
// Uses the system clock because the result is compared with the server's own wall-clock times; a
// steady clock has no common origin with them.
int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A signed-in user. The token lasts across rooms, while member_id belongs to the room created or
// joined last and is overwritten by the next one.
struct Person {
  std::string token;
  std::string member_id;
};

// The tests share one running service, but each gets its own fixture object and so its own people.
// Rooms made by earlier tests may still exist in the service, so helpers find a room by its id and
// never by its place in a list.
class PartyWs : public testing::ServiceSuite<PartyWs> {
 protected:
  static void SetUpTestSuite() { start_service(testing::catalogue_service()); }
  void SetUp() override {
    ServiceSuite::SetUp();
    // The configuration outlives a test, so it is put back each time; otherwise the 200 ms
    // timeouts that some tests set would leak into later ones. Without automatic approval a guest
    // stays in the lobby until approve() is called.
    ASSERT_TRUE(svc->admin_request("POST", "/party/config",
                                   R"({"auto_approve":false,"room_limit":100,"lobby_timeout_ms":120000,)"
                                   R"("prepare_timeout_ms":5000,"ping_interval_ms":null})")
                    .ok());
    eva.token = sign_in(*svc, "eva");
    jan.token = sign_in(*svc, "jan");
    // The person called ola signs in with the account "demo".
    ola.token = sign_in(*svc, "demo");
  }

  static std::string sign_in(LocalService& s, const std::string& user) {
    testing::Call c;
    c.method = "POST";
    c.headers = {"Content-Type: application/x-www-form-urlencoded"};
    // The test accounts use their user name as password, hence the same argument twice.
    c.body = fmt::format("grant_type=password&client_id=desktop-player&username={0}&password={0}", user);
    auto a = fetch(s.url("localhost", "/realms/quellmont/protocol/openid-connect/token"), c);
    auto v = json::parse(a.body);
    EXPECT_TRUE(v.ok() && v->is_object()) << a.body;
    // After a failed sign-in the token is empty and the failure is already recorded; later
    // requests then fail on their status.
    return v.ok() && v->is_object() ? str(*v, "access_token") : "";
  }

  // Sends one API request as the given person. A body reaches the server with POST, and with PUT
  // or DELETE when it is not empty.
  static testing::Answer rest(LocalService& s, const Person& p, const std::string& method, const std::string& path,
                              const std::string& body = "") {
    testing::Call c;
    c.method = method;
    c.headers = {"Authorization: Bearer " + p.token, "X-Device-Name: ZGVzaw==", "Content-Type: application/json"};
    c.body = body;
    return fetch(s.url("localhost", "/api/WatchParty/" + path), c);
  }

  // Eva hosts a room for the 60 s test movie; jan asks to join.
  std::string room_with_guest(LocalService& s = *svc) {
    // Sets the member ids of eva and jan and duration_ms as side effects, so a second room in the
    // same test replaces the first one's values. jan is left waiting in the lobby, and no socket
    // is open yet.
    auto created = rest(s, eva, "POST", "rooms", R"({"media_type":"movie","media_id":1001})");
    EXPECT_EQ(created.status, 201) << created.body;
    auto room = json::parse(created.body);
    const std::string id = str(*room, "room_id");
    eva.member_id = str(*room, "member_id");
    duration_ms = num(*room, "duration_ms");
    // Doubled braces are how fmt writes a literal brace, so the text sent is {"code":"..."}.
    auto joined = rest(s, jan, "POST", "join", fmt::format(R"({{"code":"{}"}})", str(*room, "join_code")));
    EXPECT_EQ(joined.status, 200) << joined.body;
    jan.member_id = str(*json::parse(joined.body), "member_id");
    return id;
  }

  // A ticket opens a single socket, so a new one is fetched for each connection.
  std::string ticket(LocalService& s, const Person& p, const std::string& room) {
    auto a = rest(s, p, "POST", fmt::format("rooms/{}/ticket", room));
    EXPECT_EQ(a.status, 200) << a.body;
    return str(*json::parse(a.body), "ticket");
  }

  // A socket for p, open past its welcome.
  std::unique_ptr<Client> connect(const Person& p, const std::string& room, LocalService& s = *svc) {
    // Held by pointer because a Client cannot be moved: its io_context is fixed in place.
    auto c = std::make_unique<Client>();
    auto ec = c->open(s.port(), "/api/WatchParty/ws?ticket=" + ticket(s, p, room));
    EXPECT_FALSE(ec) << ec.message();
    // Reading the welcome here means that the caller's next read starts with whatever the server
    // sent after it.
    EXPECT_TRUE(c->next("welcome"));
    return c;
  }

  // Lets jan in, using the member id from the latest room_with_guest(). An ASSERT that fails here
  // leaves only this helper; the test itself goes on.
  void approve(const std::string& room) {
    auto a = rest(*svc, eva, "POST", fmt::format("rooms/{}/lobby/{}/approve", room, jan.member_id));
    ASSERT_EQ(a.status, 204) << a.body;
  }

  // p joins the room by its code; returns p's member id.
  std::string join(Person& p, const std::string& room) {
    // The join code comes from the admin listing, so it need not be passed along from the room's
    // creation. If the listing fails, "[]" stands in, the code stays empty and the status check
    // below reports it.
    auto rooms = json::parse(svc->admin_request("GET", "/party/rooms").value_or("[]"));
    std::string code;
    for (const json::Value& r : rooms->as_array())
      if (str(r, "room_id") == room) code = str(r, "join_code");
    auto joined = rest(*svc, p, "POST", "join", fmt::format(R"({{"code":"{}"}})", code));
    EXPECT_EQ(joined.status, 200) << joined.body;
    p.member_id = str(*json::parse(joined.body), "member_id");
    return p.member_id;
  }
  // The room as the admin port lists it; none once it is gone.
  std::optional<json::Value> admin_room(const std::string& room) {
    auto rooms = json::parse(svc->admin_request("GET", "/party/rooms").value_or("[]"));
    for (const json::Value& r : rooms->as_array())
      if (str(r, "room_id") == room) return r;
    return std::nullopt;
  }
  // Whether a "members" message read so far names `host` as the host.
  static bool members_name_host(const Client& c, const std::string& host) {
    // Looks through the whole history and not just the newest list, so true means that the host
    // was named at some point since `messages` was last cleared.
    for (const json::Value& m : c.messages) {
      if (str(m, "type") != "members") continue;
      for (const json::Value& x : m.find("members")->as_array()) {
        const json::Value* h = x.find("is_host");
        if (str(x, "id") == host && h && h->is_bool() && h->as_bool()) return true;
      }
    }
    return false;
  }
  // The last message of this type read so far.
  static std::optional<json::Value> last(const Client& c, std::string_view type) {
    for (auto it = c.messages.rbegin(); it != c.messages.rend(); ++it)
      if (str(*it, "type") == type) return *it;
    return std::nullopt;
  }
  // A ping answered: every frame the hub queued for c before it has been read.
  static void drain(Client& c, int id) {
    // Gives a test a firm point in the message stream. Absence can be checked only after it:
    // without the pong, a missing message might simply not have arrived yet. Pongs with other ids
    // are passed over, and what was read stays in `seen` and `messages`.
    c.send(fmt::format(R"({{"type":"ping","id":{},"client_ms":0}})", id));
    while (auto p = c.next("pong"))
      if (num(*p, "id") == id) return;
    // Reached only when the socket ended before the pong came.
    ADD_FAILURE() << "no pong " << id;
  }

  Person eva, jan, ola;
  // Stays -1 until room_with_guest() has created a room.
  int64_t duration_ms = -1;
};

TEST_F(PartyWs, ATicketOpensOneSocketOnceAndNothingElseDoes) {
  const std::string room = room_with_guest();
  const std::string t = ticket(*svc, eva, room);
  Client bad;
  EXPECT_EQ(bad.open(svc->port(), "/api/WatchParty/ws?ticket=nope"), websocket::error::upgrade_declined);
  EXPECT_EQ(bad.status(), 401u);

  Client good;
  ASSERT_FALSE(good.open(svc->port(), "/api/WatchParty/ws?ticket=" + t));
  auto w = good.next("welcome");
  ASSERT_TRUE(w);
  EXPECT_EQ(str(*w, "room_id"), room);
  EXPECT_EQ(str(*w, "member_id"), eva.member_id);
  EXPECT_EQ(num(*w, "duration_ms"), duration_ms);
  EXPECT_NEAR(static_cast<double>(num(*w, "server_ms")), static_cast<double>(unix_ms()), 60'000.0);
  // eva created the room, so her socket also gets what only the host is told.
  EXPECT_TRUE(good.next("host_info"));

  Client again;
  // The same ticket is refused even while the socket it opened is still connected.
  EXPECT_EQ(again.open(svc->port(), "/api/WatchParty/ws?ticket=" + t), websocket::error::upgrade_declined);
  EXPECT_EQ(again.status(), 401u);
}

TEST_F(PartyWs, PingsAreAnsweredWithTheServerClock) {
  const std::string room = room_with_guest();
  auto c = connect(eva, room);
  c->send(R"({"type":"ping","id":7,"client_ms":1234})");
  auto p = c->next("pong");
  ASSERT_TRUE(p);
  EXPECT_EQ(num(*p, "id"), 7);
  // The client's own values come back unchanged, which lets a client match a pong to its ping and
  // work out the round trip.
  EXPECT_EQ(num(*p, "client_ms"), 1234);
  EXPECT_NEAR(static_cast<double>(num(*p, "server_ms")), static_cast<double>(unix_ms()), 10'000.0);
}

TEST_F(PartyWs, TheTimelineWaitsForReadyMembersAndSeeksStayInTheTitle) {
  const std::string room = room_with_guest();
  auto host = connect(eva, room);
  auto guest = connect(jan, room);
  // Before approval the guest has a working socket but no rights, so its play command is answered
  // with an error and not with a state.
  ASSERT_TRUE(guest->next("pending"));
  guest->send(R"({"type":"cmd","op":"play"})");
  auto refused = guest->next("error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(str(*refused, "code"), "not_admitted");

  approve(room);
  ASSERT_TRUE(guest->next("approved"));
  // The room's state follows the approval, so a new member knows the timeline without asking.
  auto first = guest->next("state");
  ASSERT_TRUE(first);
  EXPECT_EQ(str(*first, "state"), "paused");
  ASSERT_TRUE(host->next("lobby"));

  host->send(R"({"type":"cmd","op":"seek","position_ms":30000})");
  auto sought = guest->next("state");
  ASSERT_TRUE(sought);
  // Seeking in a paused room moves the position but does not start playback.
  EXPECT_EQ(str(*sought, "state"), "paused");
  EXPECT_EQ(num(*sought, "position_ms"), 30000);
  EXPECT_EQ(str(*sought, "by"), "eva");

  // Play does not start the timeline directly. The room first enters "preparing" at the current
  // position, 30000, and plays once its members have reported ready.
  host->send(R"({"type":"cmd","op":"play"})");
  auto prep = guest->next("state");
  ASSERT_TRUE(prep);
  EXPECT_EQ(str(*prep, "state"), "preparing");
  EXPECT_EQ(num(*prep, "position_ms"), 30000);
  // Only one of two ready: still preparing; the second starts the room.
  host->send(R"({"type":"status","state":"ready","position_ms":30000})");
  guest->send(R"({"type":"status","state":"ready","position_ms":30000})");
  // The host has not read its earlier states yet, so the loop skips the paused and preparing ones.
  // It also stops when the socket ends, which the ASSERT then catches.
  auto playing = host->next("state");
  while (playing && str(*playing, "state") != "playing") playing = host->next("state");
  ASSERT_TRUE(playing);
  EXPECT_EQ(str(*playing, "state"), "playing");
  // Exactly one step after "preparing": the first ready report alone produced no new state.
  EXPECT_EQ(num(*playing, "seq"), num(*prep, "seq") + 1);
  // The start time lies in the future so that all members can begin together. Demanding 100 ms of
  // the 500 leaves 400 ms for delivery and a slow machine.
  EXPECT_GE(num(*playing, "at_server_ms"), unix_ms() + 100);  // 500 ms ahead, less the trip

  host->send(R"({"type":"cmd","op":"pause"})");
  auto paused = guest->next("state");
  while (paused && str(*paused, "state") != "paused") paused = guest->next("state");
  ASSERT_TRUE(paused);
  EXPECT_GE(num(*paused, "position_ms"), 30000);
  // The room played only briefly after 30000, so a pause position of 40000 or more would mean that
  // the clock ran wrong.
  EXPECT_LT(num(*paused, "position_ms"), 40000);

  // Past the end is the end; before the start is the start.
  for (auto [asked, want] : {std::pair<std::string, int64_t>{"999999999", duration_ms}, {"-5", 0}}) {
    host->send(R"({"type":"cmd","op":"seek","position_ms":)" + asked + "}");
    // The room is paused and the guest has read up to that pause, so the next state is the answer
    // to this seek.
    auto s = guest->next("state");
    ASSERT_TRUE(s);
    EXPECT_EQ(num(*s, "position_ms"), want) << asked;
  }
}

// A new room starts where its host was: play prepares at the position it
// carries, kept within the title; without an integer one, at the room's.
TEST_F(PartyWs, PlayPreparesAtTheCommandsPosition) {
  const std::string room = room_with_guest();
  auto host = connect(eva, room);
  // Takes the state sent on connecting out of the way, so that the first read in the loop sees the
  // seek's answer.
  ASSERT_TRUE(host->next("state"));
  struct Row {
    std::string asked;
    int64_t want;
  };
  const Row rows[] = {{R"(,"position_ms":12000)", 12000},
                      {R"(,"position_ms":999999999)", duration_ms},
                      {R"(,"position_ms":-5)", 0},
                      {R"(,"position_ms":"12000")", 30000},
                      {"", 30000}};
  for (const Row& row : rows) {
    // Each row starts again from 30000. The last two rows depend on it: a text position and a
    // missing one both fall back to the room's place, which must not be left over from the row
    // before.
    host->send(R"({"type":"cmd","op":"seek","position_ms":30000})");
    auto parked = host->next("state");
    ASSERT_TRUE(parked);
    EXPECT_EQ(num(*parked, "position_ms"), 30000);
    host->send(R"({"type":"cmd","op":"play")" + row.asked + "}");
    auto prep = host->next("state");
    ASSERT_TRUE(prep);
    EXPECT_EQ(str(*prep, "state"), "preparing") << row.asked;
    EXPECT_EQ(num(*prep, "position_ms"), row.want) << row.asked;
    // Leaves "preparing", so that the next row's seek and play begin from a paused room.
    host->send(R"({"type":"cmd","op":"pause"})");
    auto paused = host->next("state");
    while (paused && str(*paused, "state") != "paused") paused = host->next("state");
    ASSERT_TRUE(paused);
  }
}

TEST_F(PartyWs, PreparingGivesUpOnASilentMember) {
  ASSERT_TRUE(svc->admin_request("POST", "/party/config", R"({"prepare_timeout_ms":200})").ok());
  const std::string room = room_with_guest();
  // jan is let in before connecting and so counts as a member the room waits for. The host reports
  // ready and jan never does, so only the 200 ms timeout can bring about "playing".
  approve(room);
  auto host = connect(eva, room);
  auto guest = connect(jan, room);
  host->send(R"({"type":"cmd","op":"play"})");
  host->send(R"({"type":"status","state":"ready","position_ms":0})");
  auto s = guest->next("state");
  while (s && str(*s, "state") != "playing") s = guest->next("state");
  ASSERT_TRUE(s);
}

TEST_F(PartyWs, RenewTakesAFreshTicketOfTheSameMemberOnly) {
  const std::string room = room_with_guest();
  approve(room);
  auto guest = connect(jan, room);
  guest->send(R"({"type":"renew","ticket":")" + ticket(*svc, jan, room) + R"("})");
  EXPECT_TRUE(guest->next("renewed"));
  // The second ticket is genuine but eva's. It is refused on jan's socket, so a valid ticket is
  // not enough: it has to belong to the same member.
  for (const std::string& t : {std::string("nope"), ticket(*svc, eva, room)}) {
    guest->send(R"({"type":"renew","ticket":")" + t + R"("})");
    auto e = guest->next("error");
    ASSERT_TRUE(e);
    EXPECT_EQ(str(*e, "code"), "renew_failed");
  }
}

TEST_F(PartyWs, EveryWayOutHasItsCloseCode) {
  struct Row {
    const char* name;
    bool approved;
    uint16_t code;
  };
  // The rows with false need jan still waiting, because denial and the lobby timeout apply only to
  // members who have not been let in.
  const Row rows[] = {{"kick", true, 4001},    {"delete", true, 4002}, {"replaced", true, 4003},
                      {"expire", true, 4005},  {"deny", false, 4006},  {"lobby", false, 4007},
                      {"admin", true, 4321}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the "lobby" row wants the short timeout; the others set the long one again so that a
    // waiting guest is not closed with 4007 instead of the expected code.
    ASSERT_TRUE(svc->admin_request("POST", "/party/config",
                                   std::string(row.name) == "lobby" ? R"({"lobby_timeout_ms":200})"
                                                                    : R"({"lobby_timeout_ms":120000})")
                    .ok());
    const std::string room = room_with_guest();
    if (row.approved) approve(room);
    auto guest = connect(jan, room);
    const std::string n = row.name;
    // Declared outside the branches so that the replacing socket is still open when the old one's
    // close code is read.
    std::unique_ptr<Client> newer;
    if (n == "kick") {
      EXPECT_EQ(rest(*svc, eva, "POST", fmt::format("rooms/{}/kick", room),
                     fmt::format(R"({{"member_id":"{}"}})", jan.member_id)).status, 204);
    } else if (n == "delete") {
      EXPECT_EQ(rest(*svc, eva, "DELETE", "rooms/" + room).status, 204);
    } else if (n == "replaced") {
      // A second socket for the same member pushes out the first, which gets 4003.
      newer = connect(jan, room);
    } else if (n == "expire") {
      EXPECT_TRUE(svc->admin_request("POST", "/party/expire", fmt::format(R"({{"room_id":"{}"}})", room)).ok());
    } else if (n == "deny") {
      EXPECT_EQ(rest(*svc, eva, "POST", fmt::format("rooms/{}/lobby/{}/deny", room, jan.member_id)).status, 204);
    } else if (n == "admin") {
      // The admin port passes on any code it is asked for, here one that the other rows do not
      // use.
      EXPECT_TRUE(svc->admin_request("POST", "/party/socket",
                                     fmt::format(R"({{"member_id":"{}","close_code":4321}})", jan.member_id)).ok());
    }
    EXPECT_EQ(guest->closed(), row.code);
    if (newer) {
      EXPECT_TRUE(newer->next("state"));  // the newer socket lives on
    }
  }
}

// The host leaves: the earliest member let in takes over, whatever waits in
// the lobby before it; with nobody let in left, the room closes with 4002.
TEST_F(PartyWs, WhenTheHostLeavesTheEarliestAdmittedMemberTakesOver) {
  {
    SCOPED_TRACE("jan waits, ola was let in: ola takes over and her controls work");
    const std::string room = room_with_guest();  // jan waits
    // ola joins after jan but is let in while jan still waits. Choosing by join time alone would
    // wrongly pick jan.
    join(ola, room);
    ASSERT_EQ(rest(*svc, eva, "POST", fmt::format("rooms/{}/lobby/{}/approve", room, ola.member_id)).status, 204);
    auto guest = connect(jan, room);
    auto next_host = connect(ola, room);
    ASSERT_EQ(rest(*svc, eva, "POST", fmt::format("rooms/{}/leave", room)).status, 204);
    auto listed = admin_room(room);
    ASSERT_TRUE(listed);
    ASSERT_EQ(str(*listed, "host"), ola.member_id);
    // Reads everything queued for ola up to now; the checks below look only at messages already
    // read.
    drain(*next_host, 1);
    EXPECT_TRUE(members_name_host(*next_host, ola.member_id));
    auto info = last(*next_host, "host_info");
    ASSERT_TRUE(info);
    auto lobby = last(*next_host, "lobby");
    ASSERT_TRUE(lobby);
    // The new host is given the lobby as well, and jan is still in it.
    ASSERT_EQ(lobby->find("pending")->as_array().size(), 1u);
    EXPECT_EQ(str(lobby->find("pending")->as_array()[0], "id"), jan.member_id);

    auto rotated = rest(*svc, ola, "POST", fmt::format("rooms/{}/code/rotate", room));
    EXPECT_EQ(rotated.status, 200) << rotated.body;
    // The code before the change comes from the host_info that ola received on taking over.
    EXPECT_NE(str(*json::parse(rotated.body), "join_code"), str(*info, "join_code"));
    EXPECT_EQ(rest(*svc, ola, "PUT", fmt::format("rooms/{}/settings", room), R"({"locked":true})").status, 204);
    // Locking the room does not stop the host from approving someone who was already waiting.
    EXPECT_EQ(rest(*svc, ola, "POST", fmt::format("rooms/{}/lobby/{}/approve", room, jan.member_id)).status, 204);
    EXPECT_TRUE(guest->next("approved"));
    // jan is a full member by now, but changing settings is still left to the host.
    EXPECT_EQ(rest(*svc, jan, "PUT", fmt::format("rooms/{}/settings", room), R"({"locked":false})").status, 403);
    EXPECT_EQ(rest(*svc, ola, "DELETE", "rooms/" + room).status, 204);
    EXPECT_EQ(guest->closed(), 4002);
    EXPECT_FALSE(admin_room(room));
  }
  {
    SCOPED_TRACE("jan and ola let in: jan, who came first");
    const std::string room = room_with_guest();
    // Here both are let in, jan first, so the order of joining and the order of admission agree on
    // jan.
    approve(room);
    join(ola, room);
    ASSERT_EQ(rest(*svc, eva, "POST", fmt::format("rooms/{}/lobby/{}/approve", room, ola.member_id)).status, 204);
    auto next_host = connect(jan, room);
    auto other = connect(ola, room);
    auto left = connect(eva, room);
    ASSERT_EQ(rest(*svc, eva, "POST", fmt::format("rooms/{}/leave", room)).status, 204);
    auto listed = admin_room(room);
    ASSERT_TRUE(listed);
    ASSERT_EQ(str(*listed, "host"), jan.member_id);
    drain(*other, 1);
    EXPECT_TRUE(members_name_host(*other, jan.member_id));
    drain(*next_host, 1);
    EXPECT_TRUE(last(*next_host, "host_info"));
    // The room lives on, so the leaving host gets the normal code 1000. In the next block the room
    // dies with the departure and the same socket gets 4002.
    EXPECT_EQ(left->closed(), 1000);
    // jan and ola; the departed host is no longer listed.
    EXPECT_EQ(listed->find("members")->as_array().size(), 2u);
    EXPECT_EQ(rest(*svc, jan, "POST", fmt::format("rooms/{}/kick", room), fmt::format(R"({{"member_id":"{}"}})", ola.member_id)).status, 204);
    EXPECT_EQ(other->closed(), 4001);
  }
  {
    SCOPED_TRACE("only jan, still waiting: the room closes");
    const std::string room = room_with_guest();
    auto guest = connect(jan, room);
    auto host = connect(eva, room);
    ASSERT_EQ(rest(*svc, eva, "POST", fmt::format("rooms/{}/leave", room)).status, 204);
    // A member in the lobby cannot inherit the room, so it is gone as soon as the request returns.
    ASSERT_FALSE(admin_room(room));
    EXPECT_EQ(guest->closed(), 4002);
    EXPECT_EQ(host->closed(), 4002);
    EXPECT_EQ(rest(*svc, jan, "POST", fmt::format("rooms/{}/ticket", room)).status, 404);
  }
}

// A member in the lobby has no say: its statuses move no member list and
// its commands no timeline; each is answered "not_admitted" to it alone.
TEST_F(PartyWs, TheLobbyCannotDriveTheRoom) {
  const std::string room = room_with_guest();
  auto host = connect(eva, room);
  auto guest = connect(jan, room);
  ASSERT_TRUE(guest->next("pending"));
  // Reads the messages caused by the two connections first; otherwise they would be counted below
  // as the lobby's doing.
  drain(*host, 1);
  host->seen.clear();
  for (int i = 0; i < 200; ++i) guest->send(R"({"type":"status","state":"ready","position_ms":1000})");
  guest->send(R"({"type":"react","emoji":"fire"})");
  guest->send(R"({"type":"cmd","op":"seek","position_ms":1000})");
  drain(*guest, 2);
  // 200 statuses, one reaction and one seek, each refused: 200 + 1 + 1 = 202. The ping inside
  // drain() is still answered, even in the lobby.
  EXPECT_EQ(std::count(guest->seen.begin(), guest->seen.end(), "error"), 202);
  // A second marker on the host's side. jan's messages have been handled by now, so a zero count
  // means that nothing was sent and not that it is still on its way.
  drain(*host, 3);
  EXPECT_EQ(std::count(host->seen.begin(), host->seen.end(), "members"), 0);
  EXPECT_EQ(std::count(host->seen.begin(), host->seen.end(), "state"), 0);
  EXPECT_EQ(std::count(host->seen.begin(), host->seen.end(), "reaction"), 0);
  auto sockets = json::parse(svc->admin_request("GET", "/party/sockets").value_or("[]"));
  for (const json::Value& s : sockets->as_array())
    if (str(s, "member_id") == jan.member_id) {
      EXPECT_FALSE(s.find("status")) << "a lobby status was kept";
    }
}

// A seek without a whole position is refused and the room stays where it was.
TEST_F(PartyWs, AMalformedSeekIsRefusedAndMovesNothing) {
  const std::string room = room_with_guest();
  approve(room);
  auto host = connect(eva, room);
  auto guest = connect(jan, room);
  host->send(R"({"type":"cmd","op":"seek","position_ms":30000})");
  // Skips the states sent on connecting until the one with the seek's position arrives; its seq is
  // compared at the end.
  auto parked = guest->next("state");
  while (parked && num(*parked, "position_ms") != 30000) parked = guest->next("state");
  ASSERT_TRUE(parked);
  drain(*host, 9);  // the host has read its states too
  for (const char* bad : {"", R"(,"position_ms":"5000")", R"(,"position_ms":5000.5)", R"(,"position_ms":null)",
                          R"(,"position_ms":true)"}) {
    SCOPED_TRACE(bad);
    // Limits last() to what this row caused. Without it, the state from the 30000 seek would look
    // like a move.
    host->messages.clear();
    host->send(std::string(R"({"type":"cmd","op":"seek")") + bad + "}");
    drain(*host, 1);
    auto e = last(*host, "error");
    ASSERT_TRUE(e);
    EXPECT_EQ(str(*e, "code"), "bad_command");
    EXPECT_FALSE(last(*host, "state")) << "the room moved";
  }
  // The next state is the play's, from where the room was.
  host->send(R"({"type":"cmd","op":"play"})");
  auto next = guest->next("state");
  ASSERT_TRUE(next);
  EXPECT_EQ(str(*next, "state"), "preparing");
  EXPECT_EQ(num(*next, "position_ms"), 30000);
  // One step after the parked state, so the five refused seeks did not use up a seq either.
  EXPECT_EQ(num(*next, "seq"), num(*parked, "seq") + 1);
}

TEST_F(PartyWs, AnExpiredTokenWithoutRenewCloses4008) {
  // Runs a service of its own, since the short token lifetime would break the other tests on the
  // shared one. The people sign in again there and their tokens are replaced.
  auto s = LocalService::start(testing::catalogue_service({.extra_args = {"--access-lifetime", "2"}}));
  ASSERT_TRUE(s.ok()) << s.error().full();
  eva.token = sign_in(*s, "eva");
  jan.token = sign_in(*s, "jan");
  const std::string room = room_with_guest(*s);
  auto host = connect(eva, room, *s);
  // The client sends nothing after connecting; the server closes the socket by itself when the
  // token runs out without a renewal.
  EXPECT_EQ(host->closed(), 4008);
}

// A title named as a lip-sync title opens gen-media's lipsync/ folder through
// the manifest route the app asks, and its rooms are as long as that title.
TEST_F(PartyWs, ALipsyncTitlesManifestAndRoomAreTheLipsyncOnes) {
  char tmpl[] = "/tmp/party-lipsync-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  for (const char* folder : {"title", "lipsync"}) {
    std::filesystem::create_directories(dir + "/" + folder);
    // The two manifests differ only in the folder name, so the body of an answer shows which
    // folder it came from.
    std::ofstream(dir + "/" + folder + "/manifest.mpd") << "<MPD><BaseURL>" << folder << ".mp4</BaseURL></MPD>";
  }
  auto s = LocalService::start(testing::catalogue_service({.media_dir = dir, .lipsync_titles = {"movie/1001"}}));
  ASSERT_TRUE(s.ok()) << s.error().full();
  eva.token = sign_in(*s, "eva");
  jan.token = sign_in(*s, "jan");
  (void)room_with_guest(*s);  // movie 1001
  // The title named in the options takes the lip-sync length, while 1002 below keeps its longer
  // one from the catalogue.
  EXPECT_EQ(duration_ms, 60'000);
  auto other = rest(*s, eva, "POST", "rooms", R"({"media_type":"movie","media_id":1002})");
  ASSERT_EQ(other.status, 201) << other.body;
  EXPECT_GT(num(*json::parse(other.body), "duration_ms"), 60'000);  // the catalogue's runtime

  const std::string media = fmt::format("https://localhost:{}/media/", s->port());
  // The relative BaseURL comes back as an absolute address with its folder added: "lipsync.mp4"
  // becomes .../media/lipsync/lipsync.mp4. Title 1002 is not named in the options and gets the
  // title/ folder.
  for (auto [id, body] : {std::pair<int, std::string>{1001, "<MPD><BaseURL>" + media + "lipsync/lipsync.mp4</BaseURL></MPD>"},
                          {1002, "<MPD><BaseURL>" + media + "title/title.mp4</BaseURL></MPD>"}}) {
    SCOPED_TRACE(id);
    auto a = fetch(s->url("localhost", fmt::format("/api/manifest/movie/{}", id)));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, body);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(PartyWs, KnobsDelayAndShiftOneMembersFrames) {
  const std::string room = room_with_guest();
  // Set before the socket exists: the settings belong to the member and apply to the connection
  // opened afterwards.
  ASSERT_TRUE(svc->admin_request("POST", "/party/socket",
                                 fmt::format(R"({{"member_id":"{}","clock_offset_ms":-3600000,"delay_out_ms":300}})",
                                             eva.member_id)).ok());
  auto host = connect(eva, room);
  const auto sent = std::chrono::steady_clock::now();
  host->send(R"({"type":"ping","id":1,"client_ms":0})");
  auto p = host->next("pong");
  ASSERT_TRUE(p);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300));
  // The clock is moved back by 3600000 ms. Asking for more than 3000000 leaves ten minutes of
  // slack and still cannot pass without the shift.
  EXPECT_LT(num(*p, "server_ms"), unix_ms() - 3'000'000);
  // Sends a frame that is not JSON, which next() skips, and takes the delay and the clock shift
  // away again.
  ASSERT_TRUE(svc->admin_request("POST", "/party/socket",
                                 fmt::format(R"({{"member_id":"{}","raw":"not json","clock_offset_ms":0,"delay_out_ms":0}})",
                                             eva.member_id)).ok());
  ASSERT_TRUE(svc->admin_request("POST", "/party/socket",
                                 fmt::format(R"({{"member_id":"{}","raw":"{{\"type\":\"pong\",\"id\":9,\"client_ms\":0,\"server_ms\":0}}"}})",
                                             eva.member_id)).ok());
  auto raw = host->next("pong");
  ASSERT_TRUE(raw);
  // The host only ever sent a ping with id 1, so a pong with id 9 must be the raw text passed
  // through as given.
  EXPECT_EQ(num(*raw, "id"), 9);
}

TEST_F(PartyWs, SpikesDelayTheirShareOfFramesEachWay) {
  const std::string room = room_with_guest();
  // Changes only the members named in its argument, which is a piece of a JSON object without the
  // braces; the tests below rely on the others keeping their values.
  auto knob = [&](const std::string& rest) {
    return svc->admin_request("POST", "/party/socket", fmt::format(R"({{"member_id":"{}",{}}})", eva.member_id, rest));
  };
  // A share above 100 percent and a negative delay are both refused.
  EXPECT_FALSE(knob(R"("spike_percent":101)").ok());
  EXPECT_FALSE(knob(R"("spike_ms":-1)").ok());
  auto host = connect(eva, room);
  // Waits for the pong before returning, so pings never overlap and each measurement belongs to
  // one ping and one pong.
  auto round_trip = [&](int id) {
    const auto sent = std::chrono::steady_clock::now();
    host->send(fmt::format(R"({{"type":"ping","id":{},"client_ms":0}})", id));
    EXPECT_TRUE(host->next("pong"));
    return std::chrono::steady_clock::now() - sent;
  };
  // Every frame: the ping in and the pong out are each 300 ms late.
  ASSERT_TRUE(knob(R"("spike_percent":100,"spike_ms":300,"seed":7)").ok());
  EXPECT_GE(round_trip(1), std::chrono::milliseconds(600));
  // Half of the frames: a mix of late and prompt pings, the same again from the same seed.
  auto pattern = [&] {
    // spike_ms is not repeated and stays at 300 from above. Changing to seed 9 first makes the
    // following 7 a new seed on the second run too; otherwise that run would carry on in the
    // middle of the sequence.
    EXPECT_TRUE(knob(R"("spike_percent":50,"seed":9)").ok());
    EXPECT_TRUE(knob(R"("spike_percent":50,"seed":7)").ok());  // a new seed restarts the generator
    std::vector<bool> late;
    // One late frame is enough to pass 300 ms, so a ping counts as prompt only when neither it nor
    // its pong was held back.
    for (int i = 0; i < 8; ++i) late.push_back(round_trip(10 + i) >= std::chrono::milliseconds(300));
    return late;
  };
  const std::vector<bool> first = pattern();
  EXPECT_NE(std::count(first.begin(), first.end(), true), 0);
  EXPECT_NE(std::count(first.begin(), first.end(), false), 0);
  // The whole sequence of eight is compared, not just the number of late pings.
  EXPECT_EQ(pattern(), first);
  ASSERT_TRUE(knob(R"("spike_percent":0,"spike_ms":0)").ok());
}

}  // namespace
}  // namespace localsvc
