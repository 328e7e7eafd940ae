/*
 * Runs the shared request loop on an unencrypted socket without upgrades, then closes it however
 * the loop ended.
 */
#include "session_impl.h"

namespace localsvc::server {

asio::awaitable<void> serve_plain_connection(tcp::socket socket, ConnectionContext ctx) {
  const Endpoints ep = endpoints_of(socket);
  beast::tcp_stream stream(std::move(socket));
  try {
    co_await serve_requests(stream, ep, ctx, false);
  } catch (const std::exception&) {
  }
  close_now(stream);
}

}  // namespace localsvc::server
