// The room socket against a plain Boost.Beast wss client on the same local
// service hub: ping to pong round trips, "status" frames answered with
// "members" per second, and the heap an idle session holds.
//
// "Ours" is the product's opening (token, ticket, balanced dial, TLS,
// handshake) and Socket with the protocol's writer and reader; the whole
// session is a WatchParty started in a room and left idle. The plain client
// takes a ticket from the same API client, dials 127.0.0.1 with one shared
// TLS context trusting the service's CA, and parses with nlohmann.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "party/rest_answers.h"
#include "rt/runtime.h"

class ApiClient;
namespace balancer {
class Balancer;
}

namespace syncbench {

struct WireSetup {
  player::rt::Runtime* rt = nullptr;
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<balancer::Balancer> balancer;
  std::string ca_file;
  std::uint16_t port = 0;  // the service's TLS port on 127.0.0.1
};

struct ExchangeFigures {
  std::vector<double> rtt_us;    // one per ping
  double status_per_s = 0;       // statuses sent until the last "members" read
  double cpu_us_per_status = 0;  // the whole process meanwhile
};

// One connection: `pings` round trips one at a time, then `statuses` status
// frames written while their answers are read. None when the socket failed.
std::optional<ExchangeFigures> ours_exchange(WireSetup& w, const std::string& room_id, int pings, int statuses);
std::optional<ExchangeFigures> plain_exchange(WireSetup& w, const std::string& room_id, int pings, int statuses);

// Heap in use (mallinfo2: arena bytes in use plus mmapped blocks) per idle
// session, from before the first opening to all `rooms.size()` sessions
// connected, read pending, quiet for a second. None when one failed.
std::optional<double> ours_socket_heap(WireSetup& w, const std::vector<party::Room>& rooms);
std::optional<double> ours_session_heap(WireSetup& w, const std::vector<party::Room>& rooms);
std::optional<double> plain_heap(WireSetup& w, const std::vector<party::Room>& rooms);

// n rooms hosted by the API client's user for the test movie; ending them.
std::vector<party::Room> make_rooms(WireSetup& w, int n);
void end_rooms(WireSetup& w, const std::vector<party::Room>& rooms);

}  // namespace syncbench
