// What an upgrading handler (the watch-party websocket) is handed. Include
// only from the source file of the area that upgrades: it pulls in Beast.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace localsvc::server {

// The connection after the request was read and nothing was answered: the
// handler answers (e.g. websocket::stream::async_accept(request)) and owns
// the stream until its coroutine ends, when the connection is closed.
struct UpgradeStream {
  boost::beast::ssl_stream<boost::beast::tcp_stream>& stream;
  const boost::beast::http::request<boost::beast::http::string_body>& request;
  boost::beast::flat_buffer& buffer;  // bytes already read past the request
};

}  // namespace localsvc::server
