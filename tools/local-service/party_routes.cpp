/*
 * Keeps the watch party rooms in memory and answers their REST calls: creating, joining, leaving,
 * moving to the next title and the host's controls. handle() finds the caller's room and member
 * and passes both to one action, which edits the room and then calls changed() to copy the new
 * state to the socket hub. A client asks for a one-use ticket and redeems it to open its socket.
 * The hub calls back to renew a ticket or drop someone who waited too long. Rooms, join codes and
 * tickets sit in plain maps without locks, so requests and hub callbacks must run on one thread.
 */
#include "party_routes.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include <openssl/rand.h>

#include "catalogue.h"
#include "party_hub.h"
#include "utils/base64.h"
#include "utils/json.h"
#include "utils/json_writer.h"
#include "utils/utf8.h"

namespace localsvc::server {
namespace json = player::json;
using json::Value;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kPrefix = "/api/WatchParty/";

// One device of one user in a room; the same user on a second device is a second member. create()
// and join() fill this with positional braces, so the order of the fields matters.
struct Member {
  std::string id;
  std::string user;
  std::string device;
  // False while the member waits in the lobby. Such a member gets no member list, cannot move the
  // room on and cannot inherit the host role.
  bool approved = false;
  // Start of the waiting time. It comes from the steady clock, so changes to the system time do
  // not distort waiting_ms.
  Clock::time_point since;
};

// The host is stored as an id and not as a pointer, because adding or erasing members moves the
// elements of the vector. Pointers from member() and member_of() hold only until the list changes.
struct PartyRoom {
  std::string id;
  std::string code;
  std::string media_type;
  int32_t media_id = 0;
  std::string host;  // member id
  bool locked = false;
  bool auto_approve = false;
  std::vector<Member> members;  // in joining order

  Member* member(std::string_view member_id) {
    for (auto& m : members)
      if (m.id == member_id) return &m;
    return nullptr;
  }
  Member* member_of(std::string_view user, std::string_view device) {
    for (auto& m : members)
      if (m.user == user && m.device == device) return &m;
    return nullptr;
  }
};

// What a ticket stands for. It names room and member by id, since either may be gone by the time
// the ticket is used, and redeem() looks them up again.
struct Grant {
  std::string room_id;
  std::string member_id;
  Clock::time_point expires;
  std::optional<int64_t> token_expiry;  // Unix s of the token it was issued for
};

struct Config {
  bool auto_approve = false;
  uint64_t ticket_ttl_ms = 60'000;
  uint64_t room_limit = 3;
  // When set, this full path redeems tickets instead of the "ws" path under the prefix, and ticket
  // answers carry it so that clients learn it.
  std::optional<std::string> ws_path;
  // Put in front of the random part of each new ticket; it becomes part of the key in tickets_, so
  // the client has to send it back too.
  std::string ticket_text;
  std::optional<uint64_t> ping_interval_ms;
  uint64_t lobby_timeout_ms = 120'000;
  uint64_t prepare_timeout_ms = 5'000;
};

Response error(unsigned status, std::string_view message) {
  json::Writer w;
  w.begin_object().key("error").write_string(message).end_object();
  return json_response(status, w.take());
}

Response no_content() {
  Response r;
  r.status = 204;
  return r;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed escapes are copied as they are: "%41" becomes "A" (4 * 16 + 1 = 65), while "100%" and
// "%zz" stay unchanged. A "+" is not turned into a space.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // i + 2 must still be a valid index, as both hex digits are read; this keeps a "%" near the
    // end from reading past the text.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits first and decodes afterwards, so an encoded slash stays within its segment: "a%2Fb/c"
// gives "a/b" and "c". Empty segments are kept, so an empty path gives one empty string and a
// trailing slash adds one.
std::vector<std::string> split_segments(std::string_view path) {
  std::vector<std::string> out;
  while (true) {
    size_t slash = path.find('/');
    out.push_back(percent_decode(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The result is longer than the byte count: 24 bytes become 32 base64url characters, which need no
// escaping in a query string.
std::string random_token(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  return player::base64url::encode_nopad(std::span<const uint8_t>(b.data(), b.size()));
}

// Two characters per byte, high half first: 0x3f gives "3f". A room id of 8 bytes is thus 16
// characters long, a member id of 6 bytes 12.
std::string random_hex(size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<uint8_t> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  std::string out;
  for (uint8_t c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Eight decimal digits, one from each random byte; 137 % 10 gives "7", for instance. The result
// can start with zeros and therefore has to stay a string. It may already be in use, which
// unique_code() checks.
std::string random_code() {
  std::array<uint8_t, 8> b{};
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  std::string out;
  for (uint8_t c : b) out += static_cast<char>('0' + c % 10);
  return out;
}

// The device name as the client sends it (base64 of the host name), shown decoded.
std::string device_of(const Request& r) {
  std::string raw(r.header("X-Device-Name").value_or(""));
  auto decoded = player::base64::decode(raw);
  if (decoded.ok()) {
    std::string text(decoded->begin(), decoded->end());
    // Only valid UTF-8 is taken as the decoded name. Otherwise the header text itself is used, so
    // a client that sends a plain name still has a stable identity for member_of().
    if (player::utf8::valid(text)) return text;
  }
  return raw;
}

// The first match wins, and only the value is decoded, not the name. A name without "=" counts as
// present with an empty value, which differs from none: "a&b=1" gives an empty string for "a".
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
  }
  return std::nullopt;
}

// "exp" of a JWT access token; none when it cannot be read.
std::optional<int64_t> token_expiry(std::string_view token) {
  const size_t a = token.find('.');
  // The payload lies between the first two dots: in "h.p.s" a is 1 and b is 3, so one character is
  // taken from index 2. Without a first dot b is npos as well, and a single check covers both
  // cases.
  const size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  auto bytes = player::base64url::decode(token.substr(a + 1, b - a - 1));
  if (!bytes.ok()) return std::nullopt;
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!v.ok() || !v->is_object()) return std::nullopt;
  const Value* exp = v->find("exp");
  if (!exp || !exp->is_int()) return std::nullopt;
  return exp->as_int();
}

bool is_websocket_upgrade(const Request& r) {
  auto up = r.header("Upgrade");
  return up && iequals(*up, "websocket");
}

}  // namespace

// Builds the two lookups the rooms need, keyed once at the start so that requests need not walk
// the catalogue. Titles without a positive whole runtime get no duration entry.
PartyTitles party_titles(const Catalogue& catalogue) {
  PartyTitles t;
  for (const auto& [key, item] : catalogue.items) {
    if (!key.starts_with("movie:") && !key.starts_with("episode:")) continue;
    // The runtime is taken as minutes: 42 becomes 42 * 60'000 = 2'520'000 ms.
    const Value* runtime = item.find("runtime");
    if (runtime && runtime->is_integer() && runtime->is_int() && runtime->as_int() > 0)
      t.duration_ms[key] = static_cast<uint64_t>(runtime->as_int()) * 60'000;
  }
  // Episodes in order through each show's seasons.
  for (const auto& [show, seasons] : catalogue.seasons_of_show) {
    // Declared outside the season loop, so the last episode of one season leads to the first of
    // the next. With seasons {10, 11} and {12} the links are 10 to 11 and 11 to 12; the last
    // episode of the show gets none. Seasons without an episode list are skipped without breaking
    // the chain.
    std::optional<int32_t> prev;
    for (int32_t season : seasons) {
      auto it = catalogue.episodes_of_season.find(season);
      if (it == catalogue.episodes_of_season.end()) continue;
      for (int32_t ep : it->second) {
        if (prev) t.next_episode[*prev] = ep;
        prev = ep;
      }
    }
  }
  return t;
}

// Owns the rooms and connects them with the hub in both directions: changed() and close() push to
// the hub, while renew() and drop_waiting() are called by it. The callbacks capture this, so the
// object must stay at one address; register_party_routes() creates it behind a shared_ptr.
class PartyArea {
 public:
  PartyArea(PartyTitles titles, TokenOwner owner)
      : titles_(std::move(titles)),
        owner_(std::move(owner)),
        hub_(HubCalls{[this](std::string_view t, const std::string& room, const std::string& member) {
                        return renew(t, room, member);
                      },
                      [this](const std::string& room, const std::string& member) { drop_waiting(room, member); }}) {}

  // Order matters here: ticket paths come first because they carry no bearer token, then the
  // caller is identified, then the two calls that need no membership, and finally those on a room
  // the caller belongs to.
  Response handle(const Request& r) {
    // Relies on the router to pass only paths that start with kPrefix; a shorter path would make
    // substr throw.
    std::string_view rest = std::string_view(r.path).substr(kPrefix.size());
    if (config_.ws_path && r.path == *config_.ws_path) return redeem(r);
    if (!config_.ws_path && rest == "ws") return redeem(r);
    std::string_view auth = r.header("Authorization").value_or("");
    std::optional<std::string> user;
    if (auth.starts_with("Bearer ")) user = owner_(auth.substr(7));
    // Kept for ticket(), which stores the expiry of this token in the grant. It is overwritten by
    // each request that gets this far, so it is only meaningful while that request is handled.
    bearer_ = auth.starts_with("Bearer ") ? std::string(auth.substr(7)) : std::string();
    if (!user) return error(401, "unauthorized");
    Caller c{*user, device_of(r)};
    auto seg = split_segments(rest);
    if (seg.size() == 1 && seg[0] == "rooms" && r.method == "POST") return create(c, r);
    if (seg.size() == 1 && seg[0] == "join" && r.method == "POST") return join(c, r);
    if (seg.size() < 2 || seg[0] != "rooms") return error(404, "not found");
    auto it = rooms_.find(seg[1]);
    if (it == rooms_.end()) return error(404, "room not found");
    PartyRoom& room = it->second;
    Member* me = room.member_of(c.user, c.device);
    // The same answer as for a missing room, so a caller who is not a member cannot tell from it
    // whether the room id exists.
    if (!me) return error(404, "room not found");
    const bool host = me->id == room.host;
    // The part after the room id, such as "code/rotate"; empty when the path ends at the id.
    const std::string action = join_rest(seg, 2);
    if (action.empty() && r.method == "DELETE") {
      if (!host) return error(403, "only the host can end the room");
      close(room.id, 4002);
      return no_content();
    }
    if (action == "leave" && r.method == "POST") return leave(room, me->id);
    if (action == "ticket" && r.method == "POST") return ticket(room, *me);
    if (action == "next" && r.method == "POST") return next(room, *me, r);
    // Host controls.
    const bool lobby = seg.size() == 5 && seg[2] == "lobby" && (seg[4] == "approve" || seg[4] == "deny");
    const bool known = lobby || (action == "kick" && r.method == "POST") || (action == "settings" && r.method == "PUT") ||
                       (action == "code/rotate" && r.method == "POST");
    // Unknown paths get 404 before the host check, so 403 is given only for host controls. A lobby
    // path counts as known with any method; for the host, methods other than POST end in the 404
    // below.
    if (!known) return error(404, "not found");
    if (!host) return error(403, "host only");
    if (lobby && r.method == "POST") return decide(room, seg[3], seg[4] == "approve");
    if (lobby) return error(404, "not found");
    if (action == "kick") return kick(room, me->id, r);
    if (action == "settings") return settings(room, r);
    return rotate(room);
  }

  // The admin view shows every room in full, with its join code and the members still waiting,
  // unlike room_answer(), which filters by who asks.
  Response admin_rooms() const {
    json::Writer w;
    w.begin_array();
    for (const auto& [id, room] : rooms_) {
      w.begin_object()
          .key("room_id").write_string(room.id)
          .key("join_code").write_string(room.code)
          .key("media_type").write_string(room.media_type)
          .key("media_id").write_i64(room.media_id)
          .key("host").write_string(room.host)
          .key("locked").write_bool(room.locked)
          .key("auto_approve").write_bool(room.auto_approve)
          .key("members").begin_array();
      for (const auto& m : room.members) {
        w.begin_object()
            .key("id").write_string(m.id)
            .key("user").write_string(m.user)
            .key("device").write_string(m.device)
            .key("approved").write_bool(m.approved)
            .key("is_host").write_bool(m.id == room.host)
            .end_object();
      }
      w.end_array().end_object();
    }
    w.end_array();
    return json_response(200, w.take());
  }

  Response admin_config(const Request& r) {
    auto parsed = json::parse(r.body);
    if (!parsed.ok()) return error(400, parsed.error().what());
    if (!parsed->is_object()) return error(400, "expected an object");
    // All changes go to a copy that replaces the settings only after every member was accepted.
    // One bad member in the body therefore leaves everything as it was, including members read
    // before it.
    Config next = config_;
    for (const auto& [key, v] : parsed->as_object()) {
      if (key == "auto_approve" && v.is_bool()) {
        next.auto_approve = v.as_bool();
      } else if (key == "ticket_ttl_ms" && v.is_int() && v.as_int() >= 0) {
        next.ticket_ttl_ms = static_cast<uint64_t>(v.as_int());
      } else if (key == "room_limit" && v.is_int() && v.as_int() >= 0) {
        next.room_limit = static_cast<uint64_t>(v.as_int());
      } else if (key == "ws_path" && (v.is_string() || v.is_null())) {
        // Null clears the custom path, which brings back the default "ws" path.
        next.ws_path = v.is_null() ? std::nullopt : std::optional<std::string>(v.as_string());
      } else if (key == "ticket_text" && v.is_string()) {
        next.ticket_text = v.as_string();
      } else if (key == "ping_interval_ms" && (v.is_null() || (v.is_int() && v.as_int() >= 0))) {
        next.ping_interval_ms = v.is_null() ? std::nullopt : std::optional<uint64_t>(v.as_int());
      } else if (key == "lobby_timeout_ms" && v.is_int() && v.as_int() >= 0) {
        next.lobby_timeout_ms = static_cast<uint64_t>(v.as_int());
      } else if (key == "prepare_timeout_ms" && v.is_int() && v.as_int() >= 0) {
        next.prepare_timeout_ms = static_cast<uint64_t>(v.as_int());
      } else {
        return error(400, "bad config member `" + key + "`");
      }
    }
    config_ = std::move(next);
    // The hub reads its own copy of these three values, so they have to be passed on after each
    // change. The others are used only in this class.
    hub_.config.ping_interval_ms = config_.ping_interval_ms;
    hub_.config.lobby_timeout_ms = config_.lobby_timeout_ms;
    hub_.config.prepare_timeout_ms = config_.prepare_timeout_ms;
    return json_response(200, "{\"ok\":true}");
  }

  // The room ran out of time: every socket closes with 4005.
  Response admin_expire(const Request& r) {
    auto body = object_body(r);
    const Value* id = body ? body->find("room_id") : nullptr;
    if (!id || !id->is_string()) return error(400, "expected room_id");
    if (!rooms_.contains(id->as_string())) return error(404, "room not found");
    close(id->as_string(), 4005);
    return json_response(200, "{\"ok\":true}");
  }

  Response admin_sockets() const { return json_response(200, hub_.connections_json()); }
  Response admin_frames() const { return json_response(200, hub_.received_json()); }

  Response admin_socket(const Request& r) {
    auto body = object_body(r);
    if (!body) return error(400, "expected a JSON object");
    auto done = hub_.admin(*body);
    if (!done.ok()) return error(400, done.error().what());
    return json_response(200, "{\"ok\":true}");
  }

 private:
  struct Caller {
    std::string user;
    std::string device;
  };

  static std::string join_rest(const std::vector<std::string>& seg, size_t from) {
    std::string out;
    for (size_t i = from; i < seg.size(); ++i) {
      if (i > from) out += '/';
      out += seg[i];
    }
    return out;
  }

  // Counts a room once per user however many of their devices are in it, hence the break. Rooms
  // where the user is still waiting in the lobby count too.
  size_t rooms_of(std::string_view user) {
    size_t n = 0;
    for (auto& [id, room] : rooms_)
      for (const auto& m : room.members)
        if (m.user == user) {
          ++n;
          break;
        }
    return n;
  }

  // Draws again until the code is free. This depends on codes_ holding the code of every open
  // room, which create(), rotate() and close() maintain.
  std::string unique_code() {
    for (;;) {
      std::string code = random_code();
      if (!codes_.contains(code)) return code;
    }
  }

  std::optional<uint64_t> duration_of(const PartyRoom& room) const {
    auto it = titles_.duration_ms.find(title_key(room.media_type, room.media_id));
    if (it == titles_.duration_ms.end()) return std::nullopt;
    return it->second;
  }

  // The content depends on who asks: the host also gets the join code and the waiting members,
  // approved members get the member list, and a member still waiting gets an empty "members"
  // array. "duration_ms" is left out when the title's length is unknown.
  Response room_answer(unsigned status, const PartyRoom& room, const Member& me) const {
    const bool host = me.id == room.host;
    json::Writer w;
    w.begin_object()
        .key("room_id").write_string(room.id)
        .key("media_type").write_string(room.media_type)
        .key("media_id").write_i64(room.media_id);
    if (auto d = duration_of(room)) w.key("duration_ms").write_u64(*d);
    w.key("status").write_string(me.approved ? "joined" : "pending")
        .key("member_id").write_string(me.id)
        .key("is_host").write_bool(host)
        .key("locked").write_bool(room.locked)
        .key("auto_approve").write_bool(room.auto_approve);
    if (host) {
      w.key("join_code").write_string(room.code).key("pending").begin_array();
      for (const auto& m : room.members) {
        if (m.approved) continue;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m.since).count();
        w.begin_object()
            .key("id").write_string(m.id)
            .key("name").write_string(m.user)
            .key("device").write_string(m.device)
            .key("waiting_ms").write_u64(static_cast<uint64_t>(std::max<int64_t>(0, waited)))
            .end_object();
      }
      w.end_array();
    }
    w.key("members").begin_array();
    if (me.approved) {
      for (const auto& m : room.members) {
        if (!m.approved) continue;
        w.begin_object()
            .key("id").write_string(m.id)
            .key("name").write_string(m.user)
            .key("device").write_string(m.device)
            .key("is_host").write_bool(m.id == room.host)
            .key("connected").write_bool(false)
            .end_object();
      }
    }
    w.end_array().end_object();
    return json_response(status, w.take());
  }

  // None both for invalid JSON and for JSON that is not an object. Callers must keep the result
  // alive while they use pointers from find(), as those point into it.
  static std::optional<Value> object_body(const Request& r) {
    auto v = json::parse(r.body);
    if (!v.ok() || !v->is_object()) return std::nullopt;
    return std::move(v).value();
  }

  Response create(const Caller& c, const Request& r) {
    auto body = object_body(r);
    if (!body) return error(400, "expected a JSON object");
    const Value* type = body->find("media_type");
    const Value* id = body->find("media_id");
    // The range check has to come before the cast to int32_t below: 2147483648 is refused here
    // instead of turning into another id.
    if (!type || !type->is_string() || !id || !id->is_int() || id->as_int() < INT32_MIN || id->as_int() > INT32_MAX)
      return error(400, "expected media_type and media_id");
    // With a limit of 3, a user in two rooms may open a third and is refused the fourth. A limit
    // of 0 refuses every new room.
    if (rooms_of(c.user) >= config_.room_limit) return error(409, "too many rooms");
    PartyRoom room;
    room.id = random_hex(8);
    room.code = unique_code();
    room.media_type = type->as_string();
    room.media_id = static_cast<int32_t>(id->as_int());
    room.auto_approve = config_.auto_approve;
    Member host{random_hex(6), c.user, c.device, true, Clock::now()};
    // Copied before the member is moved into the list, as the move may leave its id empty.
    room.host = host.id;
    room.members.push_back(std::move(host));
    codes_[room.code] = room.id;
    // The key is read before the assignment moves the room's content away; from here on only
    // stored may be used. References into a std::map stay valid when other rooms are added or
    // removed.
    auto& stored = rooms_[room.id] = std::move(room);
    changed(stored);
    return room_answer(201, stored, stored.members.front());
  }

  Response join(const Caller& c, const Request& r) {
    auto body = object_body(r);
    const Value* code = body ? body->find("code") : nullptr;
    if (!code || !code->is_string()) return error(400, "expected a code");
    auto it = codes_.find(code->as_string());
    if (it == codes_.end()) return error(404, "no room with this code");
    // at() relies on each entry of codes_ naming an open room; close() removes both together.
    PartyRoom& room = rooms_.at(it->second);
    // Joining again from the same device returns the existing membership, ahead of the lock and
    // limit checks. A member who reconnects is thus let back into a locked room and does not
    // appear twice.
    if (Member* again = room.member_of(c.user, c.device)) return room_answer(200, room, *again);
    if (room.locked) return error(403, "the room is locked");
    if (rooms_of(c.user) >= config_.room_limit) return error(409, "too many rooms");
    // With auto_approve the member is in at once; otherwise it waits until the host decides or the
    // lobby timeout drops it.
    room.members.push_back(Member{random_hex(6), c.user, c.device, room.auto_approve, Clock::now()});
    changed(room);
    return room_answer(200, room, room.members.back());
  }

  // By value: the id usually lives in the member erased here.
  Response leave(PartyRoom& room, std::string member_id) {
    std::erase_if(room.members, [&](const Member& m) { return m.id == member_id; });
    if (room.host == member_id) {
      // The host role passes to the approved member who joined earliest; waiting members are
      // passed over. If nobody approved is left the room ends, also for those still in the lobby.
      auto next = std::find_if(room.members.begin(), room.members.end(), [](const Member& m) { return m.approved; });
      if (next == room.members.end()) {
        close(room.id, 4002);
        return no_content();
      }
      room.host = next->id;
    }
    changed(room);
    return no_content();
  }

  Response next(PartyRoom& room, const Member& me, const Request& r) {
    if (!me.approved) return error(403, "not let in yet");
    auto body = object_body(r);
    const Value* from = body ? body->find("from_media_id") : nullptr;
    if (!from || !from->is_int()) return error(400, "expected from_media_id");
    // The caller names the title it is leaving, so two members asking at the same moment advance
    // the room only once: both send 10, the first moves it to 11, and the second gets 409.
    if (from->as_int() != room.media_id) return error(409, "the room has moved on");
    auto it = titles_.next_episode.find(room.media_id);
    // The type is checked as well as the id, since next_episode is keyed by the bare number and a
    // movie could have the same one.
    if (room.media_type != "episode" || it == titles_.next_episode.end()) return error(409, "no next title");
    room.media_id = it->second;
    changed(room);
    return no_content();
  }

  // Issued to waiting members too, since they also hold a socket while in the lobby. The lifetime
  // is fixed at issue, so a later change of ticket_ttl_ms affects only new tickets.
  Response ticket(const PartyRoom& room, const Member& me) {
    std::string t = config_.ticket_text + random_token(24);
    tickets_[t] = Grant{room.id, me.id, Clock::now() + std::chrono::milliseconds(config_.ticket_ttl_ms),
                        token_expiry(bearer_)};
    json::Writer w;
    w.begin_object().key("ticket").write_string(t);
    if (config_.ws_path) w.key("ws_path").write_string(*config_.ws_path);
    w.end_object();
    return json_response(200, w.take());
  }

  // The ticket alone identifies the member here. An upgrade request hands the connection to the
  // hub; a plain request gets the room and member ids as JSON and uses up the ticket just the
  // same.
  Response redeem(const Request& r) {
    auto t = query_value(r.query, "ticket");
    if (!t) return error(401, "no ticket");
    auto it = tickets_.find(*t);
    if (it == tickets_.end()) return error(401, "unknown ticket");
    Grant g = std::move(it->second);
    tickets_.erase(it);  // one use, whatever comes of it
    if (Clock::now() >= g.expires) return error(401, "ticket expired");
    auto room = rooms_.find(g.room_id);
    // The member may have left or been removed, or the room ended, since the ticket was issued.
    if (room == rooms_.end() || !room->second.member(g.member_id)) return error(404, "room or member gone");
    if (is_websocket_upgrade(r)) {
      Response up;
      up.status = 101;
      up.upgrade = hub_.accept(g.room_id, g.member_id, g.token_expiry);
      return up;
    }
    json::Writer w;
    w.begin_object().key("room_id").write_string(g.room_id).key("member_id").write_string(g.member_id).end_object();
    return json_response(200, w.take());
  }

  // self refers to the id inside room.members, so it must be read before the erase below shifts
  // the list.
  Response kick(PartyRoom& room, const std::string& self, const Request& r) {
    auto body = object_body(r);
    const Value* id = body ? body->find("member_id") : nullptr;
    if (!id || !id->is_string()) return error(400, "expected member_id");
    if (id->as_string() == self) return error(400, "the host cannot remove itself");
    if (!room.member(id->as_string())) return error(404, "no such member");
    // The socket is closed with its own code while the room still lists the member; the update
    // that follows comes without it. decide() keeps the same order for a denial.
    hub_.close_member(room.id, id->as_string(), 4001);
    std::erase_if(room.members, [&](const Member& m) { return m.id == id->as_string(); });
    changed(room);
    return no_content();
  }

  Response settings(PartyRoom& room, const Request& r) {
    auto body = object_body(r);
    // Exactly one setting per call; this also guarantees that front() below has an element.
    if (!body || body->as_object().size() != 1) return error(400, "expected one setting");
    const auto& [key, v] = body->as_object().front();
    if (!v.is_bool() || (key != "locked" && key != "auto_approve")) return error(400, "expected locked or auto_approve");
    (key == "locked" ? room.locked : room.auto_approve) = v.as_bool();
    changed(room);
    return no_content();
  }

  // The old code stops working at once, while current members stay, as nothing else refers to a
  // room by its code.
  Response rotate(PartyRoom& room) {
    codes_.erase(room.code);
    room.code = unique_code();
    codes_[room.code] = room.id;
    changed(room);
    json::Writer w;
    w.begin_object().key("join_code").write_string(room.code).end_object();
    return json_response(200, w.take());
  }

  // Only waiting members can be decided on. A second approval, or a denial after an approval, gets
  // 404 and changes nothing.
  Response decide(PartyRoom& room, const std::string& member_id, bool approve) {
    Member* m = room.member(member_id);
    if (!m || m->approved) return error(404, "no such join request");
    if (approve) {
      m->approved = true;
    } else {
      hub_.close_member(room.id, member_id, 4006);
      std::erase_if(room.members, [&](const Member& x) { return x.id == member_id; });
    }
    changed(room);
    return no_content();
  }

  // The live sockets follow every change of a room.
  void changed(const PartyRoom& room) {
    // A full snapshot, not a difference, so the hub needs no knowledge of what changed. Every path
    // that edits a room must end here or in close(), or the sockets keep showing the old state.
    // The braces are positional and follow the field order of HubRoom.
    HubRoom h{room.id, room.code, room.media_type, room.media_id, duration_of(room), room.host, room.locked,
              room.auto_approve, {}};
    for (const auto& m : room.members) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m.since).count();
      h.members.push_back(HubMember{m.id, m.user, m.device, m.approved, static_cast<uint64_t>(std::max<int64_t>(0, waited))});
    }
    hub_.update(h);
  }

  // A renew ticket: one use, this member and room, not expired.
  std::optional<int64_t> renew(std::string_view ticket, const std::string& room_id, const std::string& member_id) {
    auto it = tickets_.find(std::string(ticket));
    if (it == tickets_.end()) return std::nullopt;
    Grant g = std::move(it->second);
    // Used up even when the checks below fail, so a ticket presented by the wrong member cannot be
    // tried again by the right one.
    tickets_.erase(it);
    if (Clock::now() >= g.expires || g.room_id != room_id || g.member_id != member_id) return std::nullopt;
    // The expiry of the token that requested this ticket, so a client renews by asking for a
    // ticket with its new token. It is none if that token had no readable expiry, which the hub
    // cannot tell from a refused ticket.
    return g.token_expiry;
  }

  void drop_waiting(const std::string& room_id, const std::string& member_id) {
    auto it = rooms_.find(room_id);
    if (it == rooms_.end()) return;
    // The approved check protects a member who was let in before the timeout was reported. This
    // runs inside a call from the hub, and changed() calls back into the hub before it returns.
    std::erase_if(it->second.members, [&](const Member& m) { return m.id == member_id && !m.approved; });
    changed(it->second);
  }

  // room_id may refer to the id inside the room being erased, so it must not be read after the
  // last line. Callers must likewise drop their reference to the room afterwards. Unused tickets
  // stay behind, but redeem() finds no room for them.
  void close(const std::string& room_id, uint16_t code) {
    hub_.close_room(room_id, code);
    auto it = rooms_.find(room_id);
    if (it == rooms_.end()) return;
    codes_.erase(it->second.code);
    rooms_.erase(it);
  }

  PartyTitles titles_;
  TokenOwner owner_;
  Config config_;
  std::map<std::string, PartyRoom> rooms_;
  std::map<std::string, std::string> codes_;  // join code -> room id
  std::map<std::string, Grant> tickets_;      // unused tickets
  std::string bearer_;                        // of the request being handled
  // Declared last and so destroyed first, while the maps its callbacks use still exist.
  PartyHub hub_;
};

// All methods under the prefix go to handle(), which checks them itself. The handler shares
// ownership, so the area lives as long as the route; the returned pointer is meant for
// register_party_admin_routes().
std::shared_ptr<PartyArea> register_party_routes(Router& router, PartyTitles titles, TokenOwner owner) {
  auto area = std::make_shared<PartyArea>(std::move(titles), std::move(owner));
  router.add_prefix("*", std::string(kPrefix), SyncHandler([area](const Request& r) { return area->handle(r); }));
  return area;
}

// Takes its own router, so the admin calls can be served apart from the client API while working
// on the same rooms.
void register_party_admin_routes(Router& admin, std::shared_ptr<PartyArea> area) {
  admin.add("GET", "/party/rooms", SyncHandler([area](const Request&) { return area->admin_rooms(); }));
  admin.add("POST", "/party/config", SyncHandler([area](const Request& r) { return area->admin_config(r); }));
  admin.add("POST", "/party/expire", SyncHandler([area](const Request& r) { return area->admin_expire(r); }));
  admin.add("GET", "/party/sockets", SyncHandler([area](const Request&) { return area->admin_sockets(); }));
  admin.add("GET", "/party/frames", SyncHandler([area](const Request&) { return area->admin_frames(); }));
  admin.add("POST", "/party/socket", SyncHandler([area](const Request& r) { return area->admin_socket(r); }));
}

}  // namespace localsvc::server
