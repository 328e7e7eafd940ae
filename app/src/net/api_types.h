// The values a request of the service API client ends with.
// Plain values: copies are cheap (bodies and texts are shared) and may cross
// threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "net/net_guard.h"
#include "utils/result.h"

// An answer of the service API, whatever its status.
struct Fetched {
  std::uint16_t status = 0;
  // The whole body as UTF-8, ill-formed sequences replaced by U+FFFD; shared
  // by every copy. Never null.
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  std::optional<std::uint64_t> retry_after;  // whole seconds, when the header was a number

  const std::string& text() const { return *body; }
};

// A request that ended without an answer.
struct NoAnswer {
  struct Transport {
    std::shared_ptr<const std::string> text;  // the transport error, without its URL
    bool too_large = false;                   // the body passed the request's limit
  };
  struct Auth {
    std::shared_ptr<const std::string> text;  // the sign-in error's outermost message
  };
  std::variant<net_guard::Blocked, Transport, Auth> why;

  static NoAnswer blocked(net_guard::Blocked b) { return {b}; }
  static NoAnswer transport(std::string text, bool too_large = false) {
    return {Transport{std::make_shared<const std::string>(std::move(text)), too_large}};
  }
  static NoAnswer auth(std::string text) { return {Auth{std::make_shared<const std::string>(std::move(text))}}; }

  // Blocked: its own text (net_guard::blocked_in recognises it);
  // Transport: "HTTP request failed: {}"; Auth: the text unchanged.
  player::Error into_error() const;
};

using Attempt = std::variant<Fetched, NoAnswer>;

// The answer of ApiClient::call, handed back unjudged.
struct CallAnswer {
  std::uint16_t status = 0;
  std::string body;
  std::optional<std::uint64_t> retry_after;
};
