// The watch party's socket messages: what the client writes (ClientMsg),
// what it reads (ServerMsg), and two small look-ups of the same vocabulary.
//
// One JSON object per websocket text message; the object names its kind in
// "type" and holds its fields beside it. Times are whole milliseconds;
// "server_ms" readings are signed 64-bit, positions and durations unsigned
// 64-bit, media ids signed 32-bit.
//
// Reading (read): the whole text is one object (anything after it but
// white space is "trailing characters"); "type" may stand anywhere, once;
// the tag is compared exactly, and an unknown one gives Unknown. Fields are
// required (missing: "missing field `k`"), optional (missing or null: none)
// or defaulted (missing: the default; null refused). Unknown keys are
// ignored, every repeated key is refused. Integers must be spelled without
// fraction or exponent and fit their field. Nested deeper than 128 levels is
// refused. Errors are one line ending " at line L column C"; nothing of a
// rejected message is kept.
//
// Qt-free; every function is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "party/party.h"
#include "utils/json.h"
#include "utils/result.h"

namespace party::proto {

enum class StatusState : std::uint8_t { Ready, Buffering, Playing, Paused };

// Wire strings: "ready", "buffering", "playing", "paused".
std::string_view wire_name(StatusState s);
// "playing", "paused", "preparing".
std::string_view wire_name(TimelineState s);

// ---- written ----

struct ClientMsg {
  struct Ping {
    std::uint64_t id = 0;
    std::uint64_t client_ms = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct Cmd {
    CmdOp op = CmdOp::Play;
    std::optional<std::uint64_t> position_ms;
    std::optional<std::int32_t> media_id;
    friend bool operator==(const Cmd&, const Cmd&) = default;
  };
  struct Status {
    StatusState state = StatusState::Ready;
    std::uint64_t position_ms = 0;
    std::optional<std::int32_t> media_id;
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Renew {
    std::string ticket;  // a credential: never logged
    friend bool operator==(const Renew&, const Renew&) = default;
  };
  struct React {
    std::string emoji;  // the reaction's name ("fire"), not the character
    std::optional<std::int32_t> media_id;
    friend bool operator==(const React&, const React&) = default;
  };
  std::variant<Ping, Cmd, Status, Renew, React> value;
  friend bool operator==(const ClientMsg&, const ClientMsg&) = default;
};

// Compact JSON: "type" first, then the fields in their fixed order; absent
// optional fields are left out (never null). Never fails.
std::string write(const ClientMsg& msg);

// ---- read ----

struct MemberStatus {
  std::string id;
  std::string name;
  std::optional<std::string> device;
  bool is_host = false;
  bool connected = false;
  std::optional<StatusState> status;
  std::optional<std::uint64_t> position_ms;
  friend bool operator==(const MemberStatus&, const MemberStatus&) = default;
};

// A join request waiting for the host; also the elements of Room.pending.
struct LobbyEntry {
  std::string id;
  std::string name;
  std::optional<std::string> device;
  std::uint64_t waiting_ms = 0;
  friend bool operator==(const LobbyEntry&, const LobbyEntry&) = default;
};

struct ServerMsg {
  struct Welcome {
    std::string room_id;
    std::string member_id;
    std::int64_t server_ms = 0;
    std::string media_type;
    std::int32_t media_id = 0;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::uint64_t> ping_interval_ms;
    friend bool operator==(const Welcome&, const Welcome&) = default;
  };
  struct Pong {
    std::uint64_t id = 0;
    std::uint64_t client_ms = 0;
    std::int64_t server_ms = 0;
    friend bool operator==(const Pong&, const Pong&) = default;
  };
  struct State {
    std::uint64_t seq = 0;
    TimelineState state = TimelineState::Paused;
    std::uint64_t position_ms = 0;
    std::int64_t at_server_ms = 0;
    std::optional<std::string> by;
    friend bool operator==(const State&, const State&) = default;
  };
  struct Members {
    std::string self_id;
    std::vector<MemberStatus> members;
    friend bool operator==(const Members&, const Members&) = default;
  };
  struct HostInfo {
    std::string join_code;
    bool locked = false;
    bool auto_approve = false;
    friend bool operator==(const HostInfo&, const HostInfo&) = default;
  };
  struct Lobby {
    std::vector<LobbyEntry> pending;
    friend bool operator==(const Lobby&, const Lobby&) = default;
  };
  struct Pending {
    std::optional<std::uint64_t> timeout_ms;
    friend bool operator==(const Pending&, const Pending&) = default;
  };
  struct Approved {
    friend bool operator==(const Approved&, const Approved&) = default;
  };
  struct Denied {
    friend bool operator==(const Denied&, const Denied&) = default;
  };
  struct Kicked {
    friend bool operator==(const Kicked&, const Kicked&) = default;
  };
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  struct Error {
    std::string code;
    std::optional<std::string> message;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Media {
    std::string media_type;
    std::int32_t media_id = 0;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::string> by;
    friend bool operator==(const Media&, const Media&) = default;
  };
  struct Reaction {
    std::string member_id;
    std::string name;
    std::string emoji;
    std::optional<std::uint64_t> position_ms;
    friend bool operator==(const Reaction&, const Reaction&) = default;
  };
  struct Renewed {
    std::optional<std::int64_t> expires_at_server_ms;
    friend bool operator==(const Renewed&, const Renewed&) = default;
  };
  // A tag this client does not know.
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  std::variant<Welcome, Pong, State, Members, HostInfo, Lobby, Pending, Approved, Denied, Kicked, Closed, Error, Media,
               Reaction, Renewed, Unknown>
      value;
  friend bool operator==(const ServerMsg&, const ServerMsg&) = default;
};

// One received text message.
player::Result<ServerMsg> read(std::string_view text);

// One element of a "pending" list by the same rules. `source` is the text v
// was parsed from (it lets "-0" read as 0); not an object is "invalid type:
// {}, expected struct LobbyEntry".
player::Result<LobbyEntry> read_lobby_entry(const player::json::Value& v, std::string_view source = {});

// The join code as typed: white space (Unicode White_Space) and '-' removed
// anywhere; then exactly eight ASCII digits, or none. Invalid UTF-8: none.
std::optional<std::string> normalize_code(std::string_view typed);

// The emoji of one of the eight reaction names (exact match), as a static
// text; none for anything else.
std::optional<std::string_view> reaction_emoji(std::string_view name);

}  // namespace party::proto
