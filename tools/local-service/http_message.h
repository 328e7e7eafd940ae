// Requests and answers as the route handlers see them, free of Beast.
//
// Everything here is plain data owned by one connection; the service runs on a
// single io thread, so nothing is shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace localsvc::server {

// Header fields in the order they were received or are to be sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of a header, names compared without regard to case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
bool iequals(std::string_view a, std::string_view b);

struct Request {
  std::string method;   // as sent: "GET", "HEAD", "POST"...
  std::string target;   // as sent, query included
  std::string path;     // target before '?' (not decoded)
  std::string query;    // after '?', without it
  Headers headers;      // as received, in order
  std::string body;
  unsigned version = 11;  // 10 or 11
  std::string local_address;
  uint16_t local_port = 0;
  std::string peer_address;
  uint16_t peer_port = 0;
  // Set by a fault: ranged handlers answer the full body with 200.
  bool ignore_range = false;

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

// A slice of a file sent as the body; read when written, in chunks.
struct FileSlice {
  std::string path;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct UpgradeStream;  // upgrade.h: the TLS stream handed to an upgrade

struct Response {
  unsigned status = 200;
  // Sent as given; Content-Length, Date and Connection are added by the
  // connection (a handler that sets Content-Length itself is taken at its word).
  Headers headers;
  std::string body;               // used when file is empty
  std::optional<FileSlice> file;  // body from a file instead
  // When set, nothing else of the answer is sent: the connection hands its
  // stream over (upgrade.h), e.g. to a websocket session, which answers.
  // TLS listeners only.
  std::function<boost::asio::awaitable<void>(UpgradeStream&)> upgrade;

  uint64_t body_length() const { return file ? file->length : body.size(); }
  Response& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// Text answers: "{status} {reason}" bodies and JSON bodies.
Response text_response(unsigned status, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");
Response json_response(unsigned status, std::string json_text);
std::string_view reason_phrase(unsigned status);

// The HTTP/1.1 status line and header block (with the final empty line).
std::string serialize_head(const Response& response, const Headers& extra);

}  // namespace localsvc::server
