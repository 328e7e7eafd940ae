// The answers of the party's REST endpoints and the user's text for a
// failed one.
//
// Reading rules: keys not listed are ignored, a repeated key is refused
// ("duplicate field `k`"), a missing required key is "missing field `k`",
// a value of the wrong type is refused; optional fields are none when absent
// or null, defaulted ones take the default when absent (null refused).
// Numbers out of range or with a fraction are refused, never truncated.
//
// The ticket is a credential: Ticket errors name the field, never a value.
//
// Qt-free; pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "party/proto.h"
#include "utils/result.h"

namespace party {

struct RoomMember {
  std::string id;
  std::string name;
  std::optional<std::string> device;
  bool is_host = false;
  bool connected = false;
  friend bool operator==(const RoomMember&, const RoomMember&) = default;
};

// The answer of create and join.
struct Room {
  std::string room_id;
  std::string media_type;
  std::int32_t media_id = 0;
  std::optional<std::uint64_t> duration_ms;
  std::string status;  // "pending": not let in yet
  std::string member_id;
  bool is_host = false;
  std::optional<std::string> join_code;
  std::optional<bool> locked;
  std::optional<bool> auto_approve;
  std::vector<proto::LobbyEntry> pending;
  std::vector<RoomMember> members;
  friend bool operator==(const Room&, const Room&) = default;
};

// The answer of the ticket endpoint.
struct Ticket {
  std::string ticket;  // a credential: never logged or shown
  std::optional<std::string> ws_path;
};

player::Result<Room> read_room(std::string_view body);
player::Result<Ticket> read_ticket(std::string_view body);

// The user's text for a non-2xx answer, English or Czech, by status (and
// the Retry-After seconds of a 429).
player::Error rest_error(std::uint16_t status, std::optional<std::uint64_t> retry_after_secs, bool cs);

}  // namespace party
