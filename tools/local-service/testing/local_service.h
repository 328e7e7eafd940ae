// Test fixture: the local service as a child process, driven through its
// admin port.
//
//   auto svc = localsvc::LocalService::start({.addresses = {"127.0.0.1", "127.0.0.2"}});
//   ASSERT_TRUE(svc.ok()) << svc.error().full();
//   svc->set_fault("/media/", {.status = 503, .retry_after = "2", .times = 1});
//   // ... point a client at svc->url("127.0.0.2", "/media/a.mp4"), trusting ca_file() ...
//   auto log = svc->requests();
//
// The child gets "--exit-on-stdin-eof" and a pipe as stdin, so it ends with the
// test process even when the test crashes. stop() (also run by the
// destructor) ends it with SIGTERM, SIGKILL after 5 s, and reaps it.
//
// One LocalService is used from one thread at a time; the admin calls block
// (libcurl easy, plain HTTP on 127.0.0.1).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace localsvc {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Options {
  std::vector<std::string> addresses = {"127.0.0.1"};  // TLS listeners, one port
  uint16_t port = 0;                                    // 0: any free port
  std::string media_dir;                                // served under media_prefix when set
  std::string media_prefix = "/media/";
  // Titles ("movie/1001") whose manifest is media_dir's lipsync/ title, their
  // rooms as long as it; needs "--catalogue" in extra_args.
  std::vector<std::string> lipsync_titles;
  std::vector<std::string> dead_addresses;    // connects hang (SYN unanswered)
  std::vector<std::string> silent_addresses;  // connects succeed, nothing is ever answered
  bool log_requests = false;                  // one stderr line per request
  std::vector<std::string> extra_args;        // passed as they are
  std::chrono::milliseconds start_timeout{120000};  // only against a hang: a loaded machine is slow
};

// What to do wrong for the requests whose path starts with the prefix given
// to set_fault (whose target, query included, when the prefix has a "?").
// Empty/absent members do nothing.
struct Fault {
  std::optional<unsigned> status;      // answer this instead of the route's answer
  std::string body;                    // body of that answer
  uint64_t pad_bytes = 0;              // that body padded with spaces to this length
  std::optional<std::string> retry_after;  // "5" or "Wed, 21 Oct 2026 07:28:00 GMT"
  uint64_t delay_ms = 0;               // wait before the headers
  uint64_t trickle_bps = 0;            // body at this many bytes per second
  std::optional<uint64_t> close_after_bytes;  // cut the connection after this much body
  bool ignore_range = false;           // files answer 200 with the whole body
  std::optional<uint64_t> short_body_bytes;   // a 206 carries at most this many bytes
  bool drop = false;                   // close without answering
  bool hang = false;                   // never answer (until the client gives up)
  std::optional<uint64_t> times;       // only the first N matching requests
  std::string method;                  // only this method ("" any)
  std::string address;                 // only connections to this local address ("" any)
  HeaderList headers;                  // extra answer headers
};

// The link of the clients at one address (the peer address the service
// sees; "" every client without a shape of its own): rates in bytes per
// second per direction, shared by that client's connections, 0 an outage,
// none unlimited; the delay is added each way to every request.
struct Link {
  std::string address;
  std::optional<uint64_t> down_bps;
  std::optional<uint64_t> up_bps;
  uint64_t delay_ms = 0;
};

struct LoggedRequest {
  uint64_t seq = 0;       // 1, 2, ... in arrival order
  int64_t time_ms = 0;    // Unix epoch milliseconds
  std::string method;
  std::string target;     // path and query as sent
  HeaderList headers;     // as received, in order
  std::string body;       // the first 64 KiB
  uint64_t body_bytes = 0;
  std::string local_address;  // the address the client connected to
  uint16_t local_port = 0;
  std::string peer_address;
  uint16_t peer_port = 0;
  bool faulted = false;   // a fault was applied
  uint64_t body_sent = 0; // answer body bytes written to the client so far

  // First value, name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class LocalService {
 public:
  static player::Result<LocalService> start(Options options = {});

  LocalService(LocalService&& other) noexcept;
  LocalService& operator=(LocalService&& other) noexcept;
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;
  ~LocalService();

  uint16_t port() const { return port_; }
  uint16_t admin_port() const { return admin_port_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // The CA that signed the service's certificate.
  static std::string ca_file();
  // "https://{address}:{port}{path}", an IPv6 address in brackets.
  std::string url(std::string_view address, std::string_view path) const;

  // Replaces any fault with the same prefix, method and address.
  player::Status set_fault(std::string_view route_or_path_prefix, const Fault& fault);
  player::Status clear_faults();
  // Replaces the shape of the same address; it applies to the bytes that
  // move next, also on connections already open.
  player::Status set_link(const Link& link);
  player::Status clear_links();
  player::Result<std::vector<LoggedRequest>> requests();
  player::Status clear_requests();
  // Any other admin request (GET, or POST with a JSON body): the body of a
  // 200 answer, else an error naming the status and body.
  player::Result<std::string> admin_request(std::string_view method, std::string_view path, std::string_view body = {}) {
    return admin(method, path, body);
  }
  // Ends and reaps the child; an error when it had crashed or would not end.
  player::Status stop();

 private:
  LocalService() = default;
  player::Result<std::string> admin(std::string_view method, std::string_view path, std::string_view body);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;   // write end of the child's stdin
  int stdout_fd_ = -1;  // read end of the child's stdout
  uint16_t port_ = 0;
  uint16_t admin_port_ = 0;
};

// The JSON text the admin interface takes for one fault.
std::string fault_json(std::string_view route_or_path_prefix, const Fault& fault);

}  // namespace localsvc
