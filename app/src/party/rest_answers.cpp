/*
 * Reads the JSON answers of the party's REST calls into structs and words a failed status for the
 * user. Each reader parses the body, checks that it is an object and lays out one Slot per key; a
 * Slot joins the key and its Presence to a function that writes straight into the struct's field,
 * and fields::walk applies the table. An error at any step leaves through the Result, so a
 * half-filled struct does not reach the caller. Ticket has its own type checks, so that their
 * messages name a kind and not a value.
 */
#include "party/rest_answers.h"

#include <array>

#include <fmt/format.h>

#include "party/fields.h"

namespace party {
namespace {

namespace json = player::json;
using fields::Presence;
using fields::put;
using fields::Slot;
using fields::Source;
using player::Err;
using player::Result;

// The slot keeps a reference to out, so a table must not be used after the struct it fills is
// gone. The readers below hold both as locals and walk the table before they return.
Slot str(std::string_view k, std::string& out) {
  return {k, Presence::Required, [&out](const json::Value& v) { return put(out, fields::read_string(v)); }};
}
Slot opt_str(std::string_view k, std::optional<std::string>& out) {
  return {k, Presence::Optional, [&out](const json::Value& v) { return put(out, fields::read_string(v)); }};
}
Slot flag(std::string_view k, bool& out) {
  return {k, Presence::Default, [&out](const json::Value& v) { return put(out, fields::read_bool(v)); }};
}
// Unlike flag, this takes null and keeps "not told" apart from false; Session turns a missing
// value into false when it builds its view.
Slot opt_flag(std::string_view k, std::optional<bool>& out) {
  return {k, Presence::Optional, [&out](const json::Value& v) { return put(out, fields::read_bool(v)); }};
}

Result<RoomMember> read_member(const json::Value& v) {
  if (!v.is_object()) return Err(json::invalid_type(v, "struct RoomMember"));
  RoomMember m;
  std::array<Slot, 5> slots{str("id", m.id), str("name", m.name), opt_str("device", m.device), flag("is_host", m.is_host),
                            flag("connected", m.connected)};
  QM_TRY_STATUS(fields::walk(v, slots));
  return m;
}

// One bad element fails the entire list, and with it the answer that holds it; an empty array
// gives an empty vector.
template <class T, class One>
Result<std::vector<T>> read_list(const json::Value& v, One one) {
  if (!v.is_array()) return Err(json::invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    QM_TRY(T item, one(e));
    out.push_back(std::move(item));
  }
  return out;
}

// A value's kind only: a ticket's error must not print what it holds.
std::string_view kind_name(const json::Value& v) {
  // There is no default label, so a compiler that checks enum switches can point out a Kind added
  // later. The return after the switch serves a value outside the enumerators.
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "a boolean";
    case json::Kind::Int:
    case json::Kind::UInt:
    case json::Kind::Float: return "a number";
    case json::Kind::String: return "a string";
    case json::Kind::Array: return "a sequence";
    case json::Kind::Object: return "a map";
  }
  return "a value";
}

// A ticket sent as a number is described as "invalid type for field `ticket`: a number, expected a
// string".
player::Error ticket_type_error(const json::Value& v, std::string_view key) {
  return player::Error(json::at(fmt::format("invalid type for field `{}`: {}, expected a string", key, kind_name(v)), v.position()));
}

}  // namespace

Result<Room> read_room(std::string_view body) {
  QM_TRY(json::Value v, json::parse(body));
  if (!v.is_object()) return Err(json::invalid_type(v, "struct Room"));
  const Source src{body};
  Room r;
  // The size is written by hand and must grow with each key added; one initialiser too many does
  // not compile.
  std::array<Slot, 12> slots{
      str("room_id", r.room_id),
      str("media_type", r.media_type),
      Slot{"media_id", Presence::Required, [&](const json::Value& x) { return put(r.media_id, fields::read_i32(x, src)); }},
      Slot{"duration_ms", Presence::Optional, [&](const json::Value& x) { return put(r.duration_ms, fields::read_u64(x, src)); }},
      str("status", r.status),
      str("member_id", r.member_id),
      flag("is_host", r.is_host),
      opt_str("join_code", r.join_code),
      opt_flag("locked", r.locked),
      opt_flag("auto_approve", r.auto_approve),
      Slot{"pending", Presence::Default,
           [&](const json::Value& x) {
             // Wrapped in a lambda because read_lobby_entry wants the body as well, while
             // read_list passes on the element alone.
             return put(r.pending, read_list<proto::LobbyEntry>(x, [&](const json::Value& e) { return proto::read_lobby_entry(e, body); }));
           }},
      Slot{"members", Presence::Default, [&](const json::Value& x) { return put(r.members, read_list<RoomMember>(x, read_member)); }}};
  QM_TRY_STATUS(fields::walk(v, slots));
  return r;
}

Result<Ticket> read_ticket(std::string_view body) {
  QM_TRY(json::Value v, json::parse(body));
  // Worded here and not by json::invalid_type: a body that is nothing but a string is reported as
  // "a string", without its content.
  if (!v.is_object()) {
    return Err(player::Error(json::at(fmt::format("invalid type: {}, expected struct Ticket", kind_name(v)), v.position())));
  }
  Ticket t;
  // The generic out lets one lambda fill both a string and an optional string. key is kept as a
  // view, which holds because both calls pass a literal.
  auto text = [](std::string_view key, auto& out) {
    return [key, &out](const json::Value& x) -> player::Status {
      if (!x.is_string()) return Err(ticket_type_error(x, key));
      out = x.as_string();
      return player::ok_status();
    };
  };
  std::array<Slot, 2> slots{Slot{"ticket", Presence::Required, text("ticket", t.ticket)},
                            Slot{"ws_path", Presence::Optional, text("ws_path", t.ws_path)}};
  QM_TRY_STATUS(fields::walk(v, slots));
  return t;
}

player::Error rest_error(std::uint16_t status, std::optional<std::uint64_t> retry_after_secs, bool cs) {
  auto pick = [cs](std::string_view en, std::string_view cz) { return player::Error(std::string(cs ? cz : en)); };
  // The Retry-After seconds count for 429 alone: 30 gives "try again in 30 s", none gives "try
  // again later".
  switch (status) {
    case 402: return pick("Requires an active subscription", "Vyžaduje aktivní předplatné");
    case 403: return pick("You have no access to this title", "K tomuto titulu nemáte přístup");
    case 404: return pick("Room not found, or you have no access to it", "Místnost nenalezena, nebo do ní nemáte přístup");
    case 409: return pick("You have too many rooms open", "Máte otevřeno příliš mnoho místností");
    case 429:
      if (retry_after_secs) {
        return player::Error(cs ? fmt::format("Příliš mnoho pokusů, zkuste to za {} s", *retry_after_secs)
                                : fmt::format("Too many attempts, try again in {} s", *retry_after_secs));
      }
      return pick("Too many attempts, try again later", "Příliš mnoho pokusů, zkuste to později");
    // Every status without its own text ends here, a 400 or 401 too; 500 gives "Server error
    // (500)".
    default: return player::Error(cs ? fmt::format("Chyba serveru ({})", status) : fmt::format("Server error ({})", status));
  }
}

}  // namespace party
