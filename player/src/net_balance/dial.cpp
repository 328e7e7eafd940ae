/*
 * Opens a TCP connection to one of a host's addresses, trying them one after another until a
 * connect succeeds. Each round takes a lease from the core, races the connect against a timer, and
 * either hands socket and lease to the caller or reports the failure and picks again.
 */
#include "net_balance/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace player::net_balance {

namespace asio = boost::asio;

asio::awaitable<Result<Dialed>> dial(Core& core, const HostPtr& host, std::vector<net::SocketAddr>& tried) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  std::optional<Error> last;
  while (auto lease = core.pick(host, tried)) {
    // Entered before the connect, so the next pick excludes this address whatever happens and the
    // loop ends.
    tried.push_back(lease->socket);
    asio::ip::tcp::socket sock(ex);
    asio::steady_timer timer(ex, lease->connect_limit);
    asio::ip::tcp::endpoint ep(asio::ip::make_address(lease->socket.ip_text()), lease->socket.port);
    // as_tuple turns a refused connect into a value, so it ends the race at once; as an exception
    // it would leave the || waiting for the timer.
    auto connect = sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    auto limit = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto r = co_await (std::move(connect) || std::move(limit));
    // Index 0 means the connect finished first. The lease leaves unreported, since the verdict
    // depends on what the caller does next.
    if (r.index() == 0 && !std::get<0>(std::get<0>(r))) co_return Dialed{std::move(sock), std::move(*lease)};
    last = r.index() == 0 ? Error::format("connecting to {}: {}", lease->socket.to_string(), std::get<0>(std::get<0>(r)).message())
                          : Error::format("connecting to {}: timed out after {} ms", lease->socket.to_string(),
                                          lease->connect_limit.count());
    std::move(*lease).report(Verdict::ConnectFail);
  }
  if (last) co_return Err(std::move(*last));
  co_return Err(Error::format("no address left for {}", host->name));
}

}  // namespace player::net_balance
