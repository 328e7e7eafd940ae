// Fault injection: what to do wrong, for which requests.
//
// A fault names a path prefix ("/media/" or a route's exact path; with a
// "?" it is a prefix of the target, query included), and
// optionally a method and the local address that took the connection. Among
// the faults that match a request the one set last wins; a fault with a count
// applies to that many matching requests and is then spent (the next matching
// fault, or normal service, follows). Setting a fault with the same match,
// method and address replaces the old one.
//
// Owned and used on the service's io thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_message.h"
#include "utils/result.h"

namespace player::json {
class Value;
}

namespace localsvc::server {

struct Fault {
  std::string match;                  // path prefix, target prefix when it has "?"; "" matches everything
  std::optional<std::string> method;  // only this method
  std::optional<std::string> address; // only connections to this local address

  std::optional<unsigned> status;     // answer this status (handler not run)
  std::string body;                   // body of the status answer
  uint64_t pad_bytes = 0;             // that body padded with spaces to this length
  Headers headers;                    // added to the answer
  std::optional<std::string> retry_after;  // "120" or an HTTP date, sent as given
  uint64_t delay_ms = 0;              // wait before the headers
  uint64_t trickle_bps = 0;           // body sent at this many bytes per second
  std::optional<uint64_t> close_after_bytes;  // close after this much of the body
  bool ignore_range = false;          // ranged files answer 200 with the whole body
  std::optional<uint64_t> short_body_bytes;   // a 206 carries at most this many bytes
  bool drop = false;                  // close the connection without an answer
  bool hang = false;                  // read the request, never answer
  std::optional<uint64_t> times;      // first N matching requests only

  bool matches(const Request& r) const;
};

class FaultTable {
 public:
  void set(Fault fault);
  void clear() { faults_.clear(); }
  // The fault for this request, its count taken; nullopt when none applies.
  std::optional<Fault> take(const Request& request);
  const std::vector<Fault>& faults() const { return faults_; }

 private:
  std::vector<Fault> faults_;  // in the order set
};

// JSON form (the admin interface and --fault): one object with the members
// "match" (or "route"), "method", "address", "status", "body", "headers"
// (object of strings, or array of [name, value]), "retry_after" (whole
// seconds as a number, or any text), "delay_ms", "trickle_bps",
// "pad_bytes", "close_after_bytes", "ignore_range", "short_body_bytes", "drop", "hang",
// "times". Unknown members are refused so that a misspelt fault is noticed.
player::Result<Fault> fault_from_json(const player::json::Value& v);
// One object or an array of objects.
player::Result<std::vector<Fault>> faults_from_json_text(std::string_view text);
// The same form back; what fault_from_json reads it gives again. The test
// fixture writes its faults with it too.
std::string fault_to_json(const Fault& fault);
std::string faults_to_json(const std::vector<Fault>& faults);

}  // namespace localsvc::server
