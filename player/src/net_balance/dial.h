// A TCP connection opened through a balancer, for callers that do not use
// the HTTP client (the watch party's websocket). The lease stays with the
// caller, who reports the outcome of what it does on the connection.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net_balance/core.h"

namespace player::net_balance {

struct Dialed {
  boost::asio::ip::tcp::socket socket;
  Lease lease;
};

// Picks untried addresses of host in turn and connects within each lease's
// connect limit; a failed connect is reported ConnectFail and the next
// address tried. `tried` collects the addresses attempted. Fails with the
// last connect error, or "no address left for {}" when nothing was pickable.
boost::asio::awaitable<Result<Dialed>> dial(Core& core, const HostPtr& host, std::vector<net::SocketAddr>& tried);

}  // namespace player::net_balance
