// Link shaping: the rate and delay a client's link has, per client address,
// changed at run time through the admin port, so that tests and benchmarks
// play over a link that varies without a relay of their own.
//
// A shape names the client's (peer) address, or "" for every client without
// a shape of its own. Rates are bytes per second per direction, shared by
// all connections from that address as one link would be; 0 is an outage
// (nothing moves until the rate is raised), none is unlimited. The delay is
// added once each way to every request: before the request is handled and
// before the answer's first byte.
//
// Owned and used on the service's io thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace player::json {
class Value;
}

namespace localsvc::server {

struct LinkShape {
  std::string address;               // the client's address; "" every other client
  std::optional<uint64_t> down_bps;  // to the client; 0: outage; none: unlimited
  std::optional<uint64_t> up_bps;    // from the client
  uint64_t delay_ms = 0;             // each way
};

enum class Direction : uint8_t { Down, Up };

class LinkShapes {
 public:
  using Clock = std::chrono::steady_clock;

  // Replaces the shape of the same address.
  void set(LinkShape shape);
  void clear();
  const std::vector<LinkShape>& shapes() const { return shapes_; }
  // The shape that applies to this client; null when none does.
  const LinkShape* find(std::string_view peer) const;

  // How many bytes to move next in one piece on this direction (about a
  // twentieth of a second's worth), or none when nothing may move now (an
  // outage: ask again shortly). SIZE_MAX: unlimited.
  std::optional<size_t> piece(std::string_view peer, Direction d) const;
  // Books `bytes` on the client's link in that direction and returns when
  // they have passed it; the link is shared by the client's connections,
  // so their bytes queue one after another.
  Clock::time_point book(std::string_view peer, Direction d, uint64_t bytes, Clock::time_point now);

 private:
  std::vector<LinkShape> shapes_;
  std::map<std::pair<std::string, Direction>, Clock::time_point> free_at_;
};

// JSON form (the admin interface): one object with the members "address",
// "down_bps", "up_bps" (null or absent: unlimited) and "delay_ms"; unknown
// members are refused.
player::Result<LinkShape> link_from_json(const player::json::Value& v);
// One object or an array of objects.
player::Result<std::vector<LinkShape>> links_from_json_text(std::string_view text);
std::string link_to_json(const LinkShape& shape);
std::string links_to_json(const std::vector<LinkShape>& shapes);

}  // namespace localsvc::server
