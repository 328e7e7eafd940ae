// One connection of a room's session: the opening (socket.h), then the loop
// over six sources until the socket ends: the socket's frames (a reader
// coroutine on the same strand feeds a channel of 16), the Ctl channel,
// renewal results, the player's events, the 250 ms tick and the ping timer.
// Each wake polls the sources starting at a random one, then waits on all.
// Only the loop writes to the socket.
//
// No frame for max(3 x ping period, 30 s) ends the connection with
// "websocket: idle timeout" (a half-open link would otherwise look connected
// for ever).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "party/records.h"
#include "party/session.h"
#include "player/events.h"
#include "rt/broadcast.h"
#include "rt/channel.h"
#include "rt/task.h"
#include "utils/result.h"

class ApiClient;
namespace balancer {
class Balancer;
}

namespace party {

// What outlives one connection: renewal and the round trip shown.
struct LiveState {
  std::optional<std::int64_t> token_expiry;    // Unix s
  std::optional<std::int64_t> pending_expiry;  // behind a renew ticket sent
  bool renewing = false;
  std::chrono::steady_clock::time_point renew_not_before{};
  std::optional<std::int64_t> shown_rtt;
};

struct ConnectionParts {
  std::string room_id;
  std::shared_ptr<ApiClient> api;
  balancer::Balancer* balancer = nullptr;
  PartyHost* host = nullptr;
  std::function<bool()> current;  // false once a newer session replaced this one
  // The player's events from now on; none without a player.
  std::function<std::optional<player::rt::BroadcastReceiver<player::player::PlayerEvent>>()> subscribe;
  std::string extra_ca_file;
};

// Test hooks of the loop's timing.
struct LoopTiming {
  std::chrono::milliseconds tick{250};
  unsigned quick_pings = 5;  // after the first
  std::chrono::milliseconds quick_ping{200};
  std::chrono::milliseconds ping_every{10000};
  std::chrono::milliseconds idle_floor{30000};
  std::chrono::milliseconds renew_pause{10000};
};

player::rt::Task<player::Result<ConnectOutcome>> connect_once(Session& session,
                                                              player::rt::UnboundedReceiver<SessionCtl>& ctl,
                                                              LiveState& live, ConnectionParts& parts,
                                                              LoopTiming timing = {});

// The ping period a Welcome asks for, clamped to 2..30 s; none keeps `current`.
std::chrono::milliseconds ping_period(std::optional<std::uint64_t> asked, std::chrono::milliseconds current);

}  // namespace party
