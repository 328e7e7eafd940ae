// One HTTP/1.1 connection: read requests, apply faults, answer through the
// router, keep alive until either side closes.
//
// Everything runs on the service's single io thread; the context and what it
// points to outlive every connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace boost::asio::ssl {
class context;
}

namespace localsvc::server {

class Router;
class RequestLog;
class FaultTable;
class LinkShapes;

struct ConnectionContext {
  const Router* router = nullptr;
  RequestLog* log = nullptr;     // null: requests are not logged (admin)
  FaultTable* faults = nullptr;  // null: no faults apply (admin)
  LinkShapes* links = nullptr;    // null: no link shaping (admin)
};

boost::asio::awaitable<void> serve_tls_connection(boost::asio::ip::tcp::socket socket,
                                                  boost::asio::ssl::context& tls,
                                                  ConnectionContext ctx);
boost::asio::awaitable<void> serve_plain_connection(boost::asio::ip::tcp::socket socket,
                                                    ConnectionContext ctx);

}  // namespace localsvc::server
