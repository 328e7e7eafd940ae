// Listening sockets: one port shared by several addresses, and the "dead"
// and "silent" addresses for timeout tests. All on the io thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "utils/result.h"

namespace localsvc::server {

// Acceptors on every address with the same port. Port 0 picks a port that is
// free on all of them (retrying when another process holds it on one).
struct BoundPort {
  uint16_t port = 0;
  std::vector<boost::asio::ip::tcp::acceptor> acceptors;  // in address order
};
player::Result<BoundPort> bind_all(boost::asio::io_context& io, const std::vector<std::string>& addresses,
                                   uint16_t port);

// A listener that never accepts, with its accept queue filled by a socket of
// its own, so that further connects get no answer to their SYN and hang until
// the client's connect timeout. Lives as long as the returned object.
class DeadListener {
 public:
  static player::Result<std::unique_ptr<DeadListener>> open(boost::asio::io_context& io,
                                                             const std::string& address, uint16_t port);

 private:
  DeadListener(boost::asio::ip::tcp::acceptor a) : acceptor_(std::move(a)) {}
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<boost::asio::ip::tcp::socket> fillers_;
};

}  // namespace localsvc::server
