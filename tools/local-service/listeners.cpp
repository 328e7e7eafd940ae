/*
 * Opens the service's listening sockets: a group of acceptors that share one port, and a listener
 * whose queue is stuffed so that further connects hang. Both turn the address text into an
 * endpoint first and then go through the same open, bind and listen steps, and a failure comes
 * back as an error result. The caller owns what is returned, so dropping it closes the sockets.
 */
#include "listeners.h"

#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace localsvc::server {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using player::Err;
using player::Error;
using player::Result;

namespace {

Result<tcp::endpoint> endpoint_of(const std::string& address, uint16_t port) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(address, ec);
  if (ec) return Err(Error::format("not an IP address: {}", address));
  return tcp::endpoint(a, port);
}

// Each step runs only while ec is still clear, so the message reports the first step that failed.
Result<tcp::acceptor> listen_on(asio::io_context& io, const tcp::endpoint& ep, int backlog) {
  tcp::acceptor acc(io);
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(backlog, ec);
  if (ec) {
    return Err(Error::format("listening on {}:{}: {}", ep.address().to_string(), ep.port(), ec.message()));
  }
  return acc;
}

}  // namespace

Result<BoundPort> bind_all(asio::io_context& io, const std::vector<std::string>& addresses, uint16_t port) {
  if (addresses.empty()) return Err(Error("no address to listen on"));
  std::vector<tcp::endpoint> eps;
  for (const auto& a : addresses) {
    QM_TRY(auto ep, endpoint_of(a, port));
    eps.push_back(ep);
  }
  // With port 0 the system picks a port for the first address, and another address may have it
  // taken, so a new pick is tried up to 50 times. A fixed port gets one try.
  const int attempts = port == 0 ? 50 : 1;
  Error last;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    BoundPort out;
    auto first = listen_on(io, eps[0], asio::socket_base::max_listen_connections);
    if (!first.ok()) return Err(std::move(first).error());
    out.port = first->local_endpoint().port();
    out.acceptors.push_back(std::move(*first));
    bool all = true;
    for (size_t i = 1; i < eps.size(); ++i) {
      auto acc = listen_on(io, tcp::endpoint(eps[i].address(), out.port), asio::socket_base::max_listen_connections);
      if (!acc.ok()) {
        last = std::move(acc).error();
        all = false;
        // The acceptors opened so far close when out leaves scope, before the next attempt.
        break;
      }
      out.acceptors.push_back(std::move(*acc));
    }
    if (all) return out;
  }
  return Err(std::move(last));
}

Result<std::unique_ptr<DeadListener>> DeadListener::open(asio::io_context& io, const std::string& address,
                                                         uint16_t port) {
  QM_TRY(auto ep, endpoint_of(address, port));
  // Backlog 0: the kernel queues one finished handshake and then drops SYNs.
  QM_TRY(auto acc, listen_on(io, ep, 0));
  std::unique_ptr<DeadListener> dead(new DeadListener(std::move(acc)));
  const auto bound = dead->acceptor_.local_endpoint();
  for (int i = 0; i < 2; ++i) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.open(bound.protocol(), ec);
    if (ec) break;
    s.non_blocking(true, ec);
    // Plain connect(2): asio's connect would wait for the one that hangs.
    int rc = ::connect(s.native_handle(), bound.data(), static_cast<socklen_t>(bound.size()));
    (void)rc;  // EINPROGRESS is expected
    // The sockets live as long as the listener, so their connections keep occupying its queue.
    dead->fillers_.push_back(std::move(s));
  }
  // Give the loopback handshakes a moment to land in the queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return dead;
}

}  // namespace localsvc::server
