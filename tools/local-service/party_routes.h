// The watch party's REST endpoints under "/api/WatchParty/", with the
// server's own rules, and their admin knobs.
//
// The caller is the account of the bearer token (the identity area's
// TokenOwner; 401 without one) on the device of X-Device-Name; one member
// per account and device and room.
//   POST rooms {"media_type","media_id"}     the caller hosts a new room with a
//                                            unique 8-digit code; duration_ms
//                                            from the catalogue
//   POST join {"code"}                       unknown code 404, locked 403;
//                                            "pending" unless auto-approve
//   POST rooms/{room}/leave                  a leaving host hands over to the
//                                            oldest member let in, else the room closes
//   DELETE rooms/{room}                      host: ends the room
//   POST rooms/{room}/next {"from_media_id"} 409 unless it names the room's title
//                                            and the catalogue has a next episode
//   POST rooms/{room}/ticket                 {"ticket", "ws_path" when configured}:
//                                            random, one use, bound to member and room
//   POST rooms/{room}/kick {"member_id"}     host
//   PUT  rooms/{room}/settings {"locked"} or {"auto_approve"}   host, exactly one key
//   POST rooms/{room}/code/rotate            host; the old code is retired
//   POST rooms/{room}/lobby/{member}/approve|deny   host; 404 unless that member waits
//   GET  {ws_path}?ticket=... (under the prefix) redeems a ticket (200 with room and
//                                            member, 401 unknown/used/expired,
//                                            404 room or member gone); a websocket
//                                            upgrade becomes the member's socket
//                                            (party_hub.h)
// Host-only endpoints answer 403 to others; a room the caller is not in (or
// that does not exist) is 404; more rooms than the limit is 409 on create
// and join; a bad body is 400.
//
// Admin (plain port):
//   GET  /party/rooms    every room with its members, as JSON
//   POST /party/config   {"auto_approve": bool (new rooms), "ticket_ttl_ms",
//                        "room_limit", "ws_path" (string or null),
//                        "ticket_text" (prefix of issued tickets), "ping_interval_ms"
//                        (welcome; null: none), "lobby_timeout_ms",
//                        "prepare_timeout_ms"}; unknown keys 400
//   POST /party/expire   {"room_id"}: the room expires (sockets close 4005)
//   GET  /party/sockets  the open sockets: room, member, admitted, status
//   GET  /party/frames   the newest frames the sockets received: member, type
//                        ("close" with code and reason), Unix ms
//   POST /party/socket   {"member_id", "delay_in_ms", "delay_out_ms", "jitter_ms",
//                        "seed", "clock_offset_ms", "spike_percent", "spike_ms",
//                        "stall", "no_pong", "raw" or "raw_base64", "repeat",
//                        "binary", "fragment_bytes", "close_code"}
//
// State lives on the service's io thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "identity_routes.h"
#include "router.h"

namespace localsvc::server {

struct Catalogue;

// What the party needs of the catalogue: title lengths and episode order.
struct PartyTitles {
  std::map<std::string, uint64_t> duration_ms;  // "movie:1001" -> ms
  std::map<int32_t, int32_t> next_episode;      // episode id -> the following one
};
PartyTitles party_titles(const Catalogue& catalogue);

class PartyArea;

std::shared_ptr<PartyArea> register_party_routes(Router& router, PartyTitles titles, TokenOwner owner);
void register_party_admin_routes(Router& admin, std::shared_ptr<PartyArea> area);

}  // namespace localsvc::server
