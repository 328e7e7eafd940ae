#include "session_impl.h"

namespace localsvc::server {

asio::awaitable<void> serve_tls_connection(tcp::socket socket, asio::ssl::context& tls,
                                           ConnectionContext ctx) {
  const Endpoints ep = endpoints_of(socket);
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
  try {
    beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
    co_await stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);
    beast::get_lowest_layer(stream).expires_never();
    co_await serve_requests(stream, ep, ctx, true);
    if (!beast::get_lowest_layer(stream).socket().is_open()) co_return;
    // Polite TLS close; a peer that never answers the close_notify is cut off.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    auto [ec] = co_await stream.async_shutdown(asio::as_tuple(use_awaitable));
    (void)ec;
  } catch (const std::exception&) {
    // The peer went away or broke the protocol; nothing to answer.
  }
  close_now(stream);
}

}  // namespace localsvc::server
