// The in-memory log of every request the TLS listeners read, in arrival
// order. Owned and used on the service's io thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http_message.h"

namespace localsvc::server {

struct LoggedRequest {
  uint64_t seq = 0;          // 1, 2, ... since start (not reset by clear)
  int64_t time_ms = 0;       // wall clock, milliseconds since the Unix epoch
  std::string method;
  std::string target;
  Headers headers;           // as received, in order
  uint64_t body_bytes = 0;
  std::string body;          // the first kBodyKept bytes
  std::string local_address;
  uint16_t local_port = 0;
  std::string peer_address;
  uint16_t peer_port = 0;
  bool faulted = false;      // a fault applied to the answer
};

class RequestLog {
 public:
  static constexpr size_t kBodyKept = 64 * 1024;

  explicit RequestLog(bool to_stderr) : to_stderr_(to_stderr) {}
  // Records the request; returns its sequence number.
  uint64_t add(const Request& request, int64_t time_ms);
  void mark_faulted(uint64_t seq);
  void clear() { entries_.clear(); }
  const std::vector<LoggedRequest>& entries() const { return entries_; }

 private:
  bool to_stderr_;
  uint64_t next_seq_ = 1;
  std::vector<LoggedRequest> entries_;
};

std::string requests_to_json(const std::vector<LoggedRequest>& entries);

}  // namespace localsvc::server
