// The watch party's live rooms: one websocket per member, redeemed from a
// ticket of the REST area (party_routes.h), and the room's shared timeline.
//
// Server messages: welcome, pong, state, members, host_info, lobby, pending,
// approved, denied, kicked, closed, error, media, reaction, renewed. Close
// codes: 4001 kicked, 4002 room ended, 4003 replaced by a newer connection
// of the member, 4005 room expired, 4006 denied, 4007 lobby timeout, 4008
// the access token expired without a renew.
//
// Timeline: "play" -> Preparing at its "position_ms" (clamped to [0,
// duration]; without one the room's position) until every admitted,
// connected member reported "ready" (or prepare_timeout), then Playing
// start_lead ahead;
// "pause" -> Paused at the room position; "seek" to its integer
// "position_ms" clamped to [0, duration] (while playing it prepares again);
// a seek without an integer position gets the error "bad_command" and
// changes nothing. Commands, statuses and reactions of members still
// waiting in the lobby get the error "not_admitted".
//
// Per member test knobs (admin): delay each way plus seeded jitter, seeded
// spikes (spike_percent of the frames each way spike_ms later), a clock
// offset on every server time it is sent, raw frames (sent "repeat" times;
// "raw" text or "raw_base64" bytes, as text or "binary", in one frame or in
// frames of "fragment_bytes"), a close with any code, a stall (nothing read
// or written), pings unanswered.
//
// Lives on the service's io thread; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "utils/json.h"
#include "utils/result.h"

namespace localsvc::server {

struct UpgradeStream;

struct HubMember {
  std::string id;
  std::string name;
  std::string device;
  bool approved = false;
  uint64_t waiting_ms = 0;
};

// The REST area's view of one room, handed over after every change.
struct HubRoom {
  std::string id;
  std::string code;
  std::string media_type;
  int32_t media_id = 0;
  std::optional<uint64_t> duration_ms;
  std::string host;  // member id
  bool locked = false;
  bool auto_approve = false;
  std::vector<HubMember> members;  // joining order
};

struct HubConfig {
  std::optional<uint64_t> ping_interval_ms;  // sent in welcome when set
  uint64_t lobby_timeout_ms = 120'000;
  uint64_t prepare_timeout_ms = 5'000;
  uint64_t start_lead_ms = 500;
};

struct HubCalls {
  // A renew ticket of this member: the new token expiry (Unix s), or none.
  std::function<std::optional<int64_t>(std::string_view ticket, const std::string& room_id,
                                       const std::string& member_id)>
      renew;
  // The member waited in the lobby too long: the REST area drops it.
  std::function<void(const std::string& room_id, const std::string& member_id)> lobby_expired;
};

class PartyHub {
 public:
  explicit PartyHub(HubCalls calls);
  ~PartyHub();

  HubConfig config;

  // The upgrade handler of a redeemed ticket: the member's socket from now
  // until it closes. token_expiry: Unix seconds of the ticket's token.
  std::function<boost::asio::awaitable<void>(UpgradeStream&)> accept(std::string room_id, std::string member_id,
                                                                     std::optional<int64_t> token_expiry);
  // After every change of the room (join, approve, settings, leave, next).
  void update(const HubRoom& room);
  // The member's socket closes with this code (after its message, if any).
  void close_member(const std::string& room_id, const std::string& member_id, uint16_t code);
  // Every socket of the room closes with this code; the room is forgotten.
  void close_room(const std::string& room_id, uint16_t code);

  // Admin: the open sockets as JSON.
  std::string connections_json() const;
  // Admin: the newest frames the sockets received, oldest first: member,
  // "type" (or "close" with its code and reason), Unix ms.
  std::string received_json() const;
  // Admin: knobs of one member's socket ({"member_id", ...}).
  player::Status admin(const player::json::Value& body);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace localsvc::server
