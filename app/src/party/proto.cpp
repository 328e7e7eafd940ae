/*
 * Converts the party's messages to and from JSON text. Writing visits the variant and chains calls
 * on one Out builder, so the order of the chain is the order on the wire. Reading parses the text
 * and finds the string "type"; read_tagged picks the variant from it, and for kinds with fields,
 * fill builds a slot table pointing into a new variant and lets fields::walk store the values. The
 * source text travels along because the integer readers need a number's spelling. The first error
 * ends the reading, so a half-filled message is not returned.
 */
#include "party/proto.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "party/fields.h"
#include "utils/json_writer.h"
#include "utils/utf8.h"

namespace party::proto {
namespace {

namespace json = player::json;
using fields::Presence;
using fields::put;
using fields::Slot;
using fields::Source;
using player::Err;
using player::Error;
using player::Result;
using player::Status;

// ---- writing ----

class Out {
 public:
  // Leaves the object open until done() adds the closing brace. The tag goes in unescaped, as keys
  // do, so both must be text that needs no JSON escaping.
  explicit Out(std::string_view tag) {
    s_.reserve(64);
    s_ += "{\"type\":\"";
    s_ += tag;
    s_ += '"';
  }
  // The leading comma needs no first-field case, since the constructor has already written "type".
  Out& key(std::string_view k) {
    s_ += ",\"";
    s_ += k;
    s_ += "\":";
    return *this;
  }
  template <class I>
  Out& num(std::string_view k, I v) {
    key(k);
    // The longest 64-bit integers, 18446744073709551615 and -9223372036854775808, take 20
    // characters, so the conversion fits and its error code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    s_.append(buf, r.ptr);
    return *this;
  }
  // Overload resolution prefers this one for optionals. An empty optional writes neither key nor
  // value; a full one goes to the plain overload above.
  template <class I>
  Out& num(std::string_view k, const std::optional<I>& v) {
    if (v) num(k, *v);
    return *this;
  }
  Out& str(std::string_view k, std::string_view v) {
    key(k);
    json::append_quoted(s_, v);
    return *this;
  }
  // Moves the text out, so this must be the last call on the builder.
  std::string done() {
    s_ += '}';
    return std::move(s_);
  }

 private:
  std::string s_;
};

// The temporary Out lives until the end of the full expression, which keeps the chained references
// valid. An id of 7 and client_ms of 1500 give {"type":"ping","id":7,"client_ms":1500}.
std::string write_one(const ClientMsg::Ping& m) { return Out("ping").num("id", m.id).num("client_ms", m.client_ms).done(); }
std::string write_one(const ClientMsg::Cmd& m) {
  return Out("cmd").str("op", op_name(m.op)).num("position_ms", m.position_ms).num("media_id", m.media_id).done();
}
std::string write_one(const ClientMsg::Status& m) {
  return Out("status").str("state", wire_name(m.state)).num("position_ms", m.position_ms).num("media_id", m.media_id).done();
}
std::string write_one(const ClientMsg::Renew& m) { return Out("renew").str("ticket", m.ticket).done(); }
std::string write_one(const ClientMsg::React& m) { return Out("react").str("emoji", m.emoji).num("media_id", m.media_id).done(); }

// ---- reading ----

template <class E, std::size_t N>
Result<E> read_enum(const json::Value& v, const std::array<std::string_view, N>& names, std::string_view type_name) {
  // The type check comes first because the comparisons below need a string.
  if (!v.is_string()) return Err(json::invalid_type(v, type_name));
  for (std::size_t i = 0; i < N; ++i)
    if (v.as_string() == names[i]) return static_cast<E>(i);
  // Builds the list for the message: for StatusState and the text "idle" it reads "unknown variant
  // `idle`, expected one of `ready`, `buffering`, `playing`, `paused`".
  std::string expected = "one of";
  for (std::size_t i = 0; i < N; ++i) expected += fmt::format("{} `{}`", i == 0 ? "" : ",", names[i]);
  return Err(json::error_after(v, fmt::format("unknown variant `{}`, expected {}", v.as_string(), expected)));
}

// The order must match the enumerators: read_enum casts the index to the enum, and wire_name uses
// the enum as the index. "buffering" at index 1 is StatusState::Buffering; a swap here would
// change both directions without an error.
constexpr std::array<std::string_view, 4> kStatusNames = {"ready", "buffering", "playing", "paused"};
constexpr std::array<std::string_view, 3> kTimelineNames = {"playing", "paused", "preparing"};

Result<StatusState> read_status_state(const json::Value& v) { return read_enum<StatusState>(v, kStatusNames, "enum StatusState"); }
Result<TimelineState> read_timeline_state(const json::Value& v) {
  return read_enum<TimelineState>(v, kTimelineNames, "enum TimelineState");
}

// Slot makers: each binds a key to where its value goes.
Slot str(std::string_view k, std::string& out) {
  // The slot captures a reference, so the target must stay in place until walk has finished. This
  // holds for the other makers as well.
  return {k, Presence::Required, [&out](const json::Value& v) { return put(out, fields::read_string(v)); }};
}
Slot opt_str(std::string_view k, std::optional<std::string>& out) {
  return {k, Presence::Optional, [&out](const json::Value& v) { return put(out, fields::read_string(v)); }};
}
Slot flag(std::string_view k, bool& out) {
  // With Default, a missing key leaves the field's initial value, while null still reaches
  // read_bool.
  return {k, Presence::Default, [&out](const json::Value& v) { return put(out, fields::read_bool(v)); }};
}
template <class I>
Slot num(std::string_view k, I& out, Source src, Presence p = Presence::Required) {
  return {k, p, [&out, src](const json::Value& v) {
            // The field's type picks the reader, and with it the accepted range. For a type
            // outside these three the lambda returns nothing and does not convert to Slot's read
            // function, so the build fails.
            if constexpr (std::is_same_v<I, std::uint64_t>) return put(out, fields::read_u64(v, src));
            if constexpr (std::is_same_v<I, std::int64_t>) return put(out, fields::read_i64(v, src));
            if constexpr (std::is_same_v<I, std::int32_t>) return put(out, fields::read_i32(v, src));
          }};
}
template <class I>
Slot opt_num(std::string_view k, std::optional<I>& out, Source src) {
  // walk handles null before calling this, so the optional stays empty; a number that converts
  // fills it through the optional overload of put.
  return {k, Presence::Optional, [&out, src](const json::Value& v) {
            if constexpr (std::is_same_v<I, std::uint64_t>) return put(out, fields::read_u64(v, src));
            if constexpr (std::is_same_v<I, std::int64_t>) return put(out, fields::read_i64(v, src));
            if constexpr (std::is_same_v<I, std::int32_t>) return put(out, fields::read_i32(v, src));
          }};
}

template <class T>
Result<std::vector<T>> read_list(const json::Value& v, Source src, Result<T> (*one)(const json::Value&, Source)) {
  // An empty array is a valid, empty list; null and other kinds are an invalid type.
  if (!v.is_array()) return Err(json::invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    // One bad element refuses the whole list, and its error passes up unchanged.
    QM_TRY(T item, one(e, src));
    out.push_back(std::move(item));
  }
  return out;
}

Result<MemberStatus> read_member(const json::Value& v, Source src) {
  if (!v.is_object()) return Err(json::invalid_type(v, "struct MemberStatus"));
  MemberStatus m;
  // The slots point into m, so walk must finish before m is returned. Their order also sets which
  // missing field is named: an empty object reports "id", not "name".
  Slot slots[] = {str("id", m.id),
                  str("name", m.name),
                  opt_str("device", m.device),
                  flag("is_host", m.is_host),
                  flag("connected", m.connected),
                  {"status", Presence::Optional, [&m](const json::Value& x) { return put(m.status, read_status_state(x)); }},
                  opt_num("position_ms", m.position_ms, src)};
  QM_TRY_STATUS(fields::walk(v, slots));
  return m;
}

Result<LobbyEntry> read_entry(const json::Value& v, Source src) {
  if (!v.is_object()) return Err(json::invalid_type(v, "struct LobbyEntry"));
  LobbyEntry e;
  // waiting_ms may be missing and then stays 0, unlike id and name, which are required.
  Slot slots[] = {str("id", e.id), str("name", e.name), opt_str("device", e.device),
                  num("waiting_ms", e.waiting_ms, src, Presence::Default)};
  QM_TRY_STATUS(fields::walk(v, slots));
  return e;
}

// Reads variant T from obj with the given slots.
template <class T, class Make>
Result<ServerMsg> fill(const json::Value& obj, Source src, Make make) {
  // Declared before the slots because they hold references into it, and moved only after walk has
  // made its last write. The table is built anew for each message, so its seen marks start false.
  T out;
  auto slots = make(out, src);
  QM_TRY_STATUS(fields::walk(obj, slots));
  return ServerMsg{std::move(out)};
}

Result<ServerMsg> read_tagged(std::string_view tag, const json::Value& obj, Source src) {
  using M = ServerMsg;
  // The object still contains "type" itself; no slot below has that key, so walk passes over it as
  // unknown.
  if (tag == "welcome") {
    return fill<M::Welcome>(obj, src, [](M::Welcome& w, Source s) {
      return std::array<Slot, 7>{str("room_id", w.room_id),       str("member_id", w.member_id),
                                 num("server_ms", w.server_ms, s),  str("media_type", w.media_type),
                                 num("media_id", w.media_id, s),    opt_num("duration_ms", w.duration_ms, s),
                                 opt_num("ping_interval_ms", w.ping_interval_ms, s)};
    });
  }
  if (tag == "pong") {
    return fill<M::Pong>(obj, src, [](M::Pong& p, Source s) {
      return std::array<Slot, 3>{num("id", p.id, s), num("client_ms", p.client_ms, s), num("server_ms", p.server_ms, s)};
    });
  }
  if (tag == "state") {
    return fill<M::State>(obj, src, [](M::State& st, Source s) {
      return std::array<Slot, 5>{
          num("seq", st.seq, s),
          Slot{"state", Presence::Required, [&st](const json::Value& x) { return put(st.state, read_timeline_state(x)); }},
          num("position_ms", st.position_ms, s), num("at_server_ms", st.at_server_ms, s), opt_str("by", st.by)};
    });
  }
  if (tag == "members") {
    return fill<M::Members>(obj, src, [](M::Members& m, Source s) {
      // The list slot carries the source text along, because an element's position_ms is checked
      // against its spelling too.
      return std::array<Slot, 2>{str("self_id", m.self_id), Slot{"members", Presence::Required, [&m, s](const json::Value& x) {
                                                               return put(m.members, read_list<MemberStatus>(x, s, read_member));
                                                             }}};
    });
  }
  if (tag == "host_info") {
    return fill<M::HostInfo>(obj, src, [](M::HostInfo& h, Source) {
      return std::array<Slot, 3>{str("join_code", h.join_code), flag("locked", h.locked), flag("auto_approve", h.auto_approve)};
    });
  }
  if (tag == "lobby") {
    return fill<M::Lobby>(obj, src, [](M::Lobby& l, Source s) {
      return std::array<Slot, 1>{Slot{"pending", Presence::Required, [&l, s](const json::Value& x) {
                                        return put(l.pending, read_list<LobbyEntry>(x, s, read_entry));
                                      }}};
    });
  }
  if (tag == "pending") {
    return fill<M::Pending>(obj, src, [](M::Pending& p, Source s) { return std::array<Slot, 1>{opt_num("timeout_ms", p.timeout_ms, s)}; });
  }
  // These four kinds have no fields, so no walk is made and other members of the object are
  // ignored.
  if (tag == "approved") return M{M::Approved{}};
  if (tag == "denied") return M{M::Denied{}};
  if (tag == "kicked") return M{M::Kicked{}};
  if (tag == "closed") return M{M::Closed{}};
  if (tag == "error") {
    return fill<M::Error>(obj, src, [](M::Error& e, Source) { return std::array<Slot, 2>{str("code", e.code), opt_str("message", e.message)}; });
  }
  if (tag == "media") {
    return fill<M::Media>(obj, src, [](M::Media& m, Source s) {
      return std::array<Slot, 4>{str("media_type", m.media_type), num("media_id", m.media_id, s),
                                 opt_num("duration_ms", m.duration_ms, s), opt_str("by", m.by)};
    });
  }
  if (tag == "reaction") {
    return fill<M::Reaction>(obj, src, [](M::Reaction& r, Source s) {
      return std::array<Slot, 4>{str("member_id", r.member_id), str("name", r.name), str("emoji", r.emoji),
                                 opt_num("position_ms", r.position_ms, s)};
    });
  }
  if (tag == "renewed") {
    return fill<M::Renewed>(obj, src, [](M::Renewed& r, Source s) {
      return std::array<Slot, 1>{opt_num("expires_at_server_ms", r.expires_at_server_ms, s)};
    });
  }
  // An unknown tag is a successful result, so a caller can tell a new kind of message from a
  // malformed one.
  return M{M::Unknown{}};
}

// Covers the blanks outside ASCII as well, such as U+00A0 and U+3000. The zero-width space U+200B
// is not in the set, so normalize_code refuses a code containing it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

struct Reaction {
  std::string_view name;
  std::string_view emoji;
};
// Looked up by name, so the order carries no meaning. The views refer to string literals, which is
// why reaction_emoji can hand them out without a copy.
constexpr std::array<Reaction, 8> kReactions = {{{"laugh", "\U0001F602"},
                                                 {"love", "\U0001F60D"},
                                                 {"wow", "\U0001F62E"},
                                                 {"sad", "\U0001F622"},
                                                 {"scared", "\U0001F631"},
                                                 {"angry", "\U0001F621"},
                                                 {"fire", "\U0001F525"},
                                                 {"clap", "\U0001F44F"}}};

}  // namespace

std::string_view wire_name(StatusState s) { return kStatusNames[static_cast<std::size_t>(s)]; }
std::string_view wire_name(TimelineState s) { return kTimelineNames[static_cast<std::size_t>(s)]; }

std::string write(const ClientMsg& msg) {
  // Each alternative of ClientMsg needs its own write_one overload; a new one without it does not
  // compile.
  return std::visit([](const auto& m) { return write_one(m); }, msg.value);
}

Result<ServerMsg> read(std::string_view text) {
  QM_TRY(json::Value v, json::parse(text));
  // The checks run from the outside in: [] is an invalid type, {} lacks "type", and {"type":5} has
  // a tag of the wrong type.
  if (!v.is_object()) return Err(json::invalid_type(v, "internally tagged enum ServerMsg"));
  const json::Value* tag = v.find("type");  // parse refused a second one
  if (!tag) return Err(json::missing_field(v, "type"));
  if (!tag->is_string()) return Err(json::invalid_type(*tag, "variant identifier"));
  // The tag is a view into v, and Source is a view of the caller's text; both stay alive until
  // read_tagged returns.
  return read_tagged(tag->as_string(), v, Source{text});
}

Result<LobbyEntry> read_lobby_entry(const json::Value& v, std::string_view source) { return read_entry(v, Source{source}); }

std::optional<std::string> normalize_code(std::string_view typed) {
  std::string code;
  for (std::size_t i = 0; i < typed.size();) {
    // Steps by code point, not byte, because a blank may take several bytes: U+3000 takes three.
    auto d = player::utf8::decode_next(typed, i);
    if (!d.valid) return std::nullopt;
    i += d.length;
    if (d.code_point == U'-' || is_white_space(d.code_point)) continue;
    // Separators were skipped above, so they may still follow the eighth digit, while a ninth
    // digit is refused at once. Digits of other scripts fall outside '0' to '9' and are refused
    // too.
    if (d.code_point < U'0' || d.code_point > U'9' || code.size() == 8) return std::nullopt;
    code.push_back(static_cast<char>(d.code_point));
  }
  // Catches input that is too short: "1234-5678" gives "12345678", but "1234-567" and an empty
  // text give none.
  if (code.size() != 8) return std::nullopt;
  return code;
}

std::optional<std::string_view> reaction_emoji(std::string_view name) {
  // The comparison is case-sensitive: "fire" gives U+1F525, "Fire" gives none.
  for (const auto& r : kReactions)
    if (r.name == name) return r.emoji;
  return std::nullopt;
}

}  // namespace party::proto
