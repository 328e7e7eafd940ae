// The room's websocket: the opening of one connection (token, ticket, URL,
// balanced dial, TLS, handshake, the lease's one report) and the open
// socket the connection loop reads and writes.
//
// The ticket is a credential: it goes into the request target
// percent-encoded, and every error text built here has it (raw or encoded)
// replaced by "<redacted>".
//
// Limits: plain connect, TLS handshake and websocket handshake 10 s each,
// every write 10 s; messages and frames at most 64 KiB.
//
// A Socket is used from one strand: one read and one write may be pending
// at once (the reader coroutine and the loop).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "party/records.h"
#include "rt/task.h"
#include "utils/result.h"

class ApiClient;
namespace balancer {
class Balancer;
}

namespace party {

class Socket {
 public:
  struct Frame {
    enum class Kind : std::uint8_t { Text, Close, End, Error };
    Kind kind = Kind::Text;
    // Text: the message; Error: "websocket: {}", where the websocket failed
    // the connection its reason and the close code it sent ("message too big
    // (close 1009 sent)"), then "; cause: {}" when the TLS teardown after it
    // failed.
    std::string text;
    std::optional<std::uint16_t> code;    // Close: none when the frame had no payload
  };
  struct Impl;

  explicit Socket(std::unique_ptr<Impl> impl);
  ~Socket();

  // The next text message, close frame, end of stream or read error; binary
  // and control frames are skipped.
  player::rt::Task<Frame> read();
  // One text message; fails with the stream's error text.
  player::rt::Task<player::Status> write(std::string text);
  // A close frame with code and reason; bounded, failures ignored.
  player::rt::Task<void> close(std::uint16_t code, std::string reason);
  // Drops the TCP connection now: pending operations fail at once.
  void abort();

 private:
  std::unique_ptr<Impl> impl_;
};

struct Opened {
  std::unique_ptr<Socket> socket;
  std::optional<std::int64_t> token_expiry;  // Unix s; none when the refresh failed
};
using Opening = std::variant<Opened, ConnectOutcome>;

struct OpenParts {
  ApiClient* api = nullptr;
  balancer::Balancer* balancer = nullptr;  // null: plain lookup only
  bool cs = false;
  std::string extra_ca_file;               // trusted besides the system store; "" none
  std::chrono::milliseconds step_limit{10000};
};

// One opening: an open socket, an outcome (404 room gone: room_gone set and
// End; 429: RetryAfter; 401 again after the session was renewed, or no
// session left: End with refused_text), or an error.
player::rt::Task<player::Result<Opening>> open_socket(std::string room_id, bool& room_gone, OpenParts parts);

// ---- pure parts ----

// Host and port of the API base URL ("https://host:port/api/"); 443 when
// the URL names none; an IPv6 literal without its brackets.
struct ApiHost {
  std::string host;
  std::uint16_t port = 443;
};
std::optional<ApiHost> api_host(std::string_view base_url);
// An absolute path without '?', '#', controls or spaces.
bool usable_ws_path(std::string_view path);
// "{path}?ticket={encoded ticket}"; an unusable ws_path gives the default
// path (the caller warns).
std::string ws_target(const std::optional<std::string>& ws_path, std::string_view ticket);
// Every occurrence of the ticket, raw or percent-encoded, as "<redacted>".
std::string redact(std::string text, std::string_view ticket);
// The wait of a rate-limited ticket request: Retry-After seconds, 10
// without; 0 becomes 1; at most 120.
std::chrono::seconds rate_limit_wait(std::optional<std::uint64_t> retry_after);
// Why a member whose ticket the service keeps refusing is out of the room.
std::string refused_text(bool cs);

inline constexpr std::string_view kDefaultWsPath = "/api/WatchParty/ws";

}  // namespace party
