// The in-memory log of the requests the TLS listeners read, in arrival
// order: the newest kMaxEntries, with at most kBodyBudget bytes of bodies in
// all; credential header values, the "ticket" and "password" values of the
// target's query and of form and JSON bodies masked (credential_mask.h).
// Owned and used on the service's io thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "http_message.h"

namespace localsvc::server {

struct LoggedRequest {
  uint64_t seq = 0;          // 1, 2, ... since start (not reset by clear)
  int64_t time_ms = 0;       // wall clock, milliseconds since the Unix epoch
  std::string method;
  std::string target;        // secrets of the query masked
  Headers headers;           // as received, in order, credentials masked
  uint64_t body_bytes = 0;
  std::string body;          // the first kBodyKept bytes, secrets masked
  std::string local_address;
  uint16_t local_port = 0;
  std::string peer_address;
  uint16_t peer_port = 0;
  bool faulted = false;      // a fault applied to the answer
  uint64_t body_sent = 0;    // answer body bytes written to the client so far
};

class RequestLog {
 public:
  static constexpr size_t kBodyKept = 64 * 1024;
  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kBodyBudget = 16 * 1024 * 1024;

  explicit RequestLog(bool to_stderr) : to_stderr_(to_stderr) {}
  // Records the request; returns its sequence number.
  uint64_t add(const Request& request, int64_t time_ms);
  void mark_faulted(uint64_t seq);
  void add_body_sent(uint64_t seq, uint64_t bytes);
  void clear() {
    entries_.clear();
    body_bytes_kept_ = 0;
  }
  const std::deque<LoggedRequest>& entries() const { return entries_; }

 private:
  bool to_stderr_;
  uint64_t next_seq_ = 1;
  size_t body_bytes_kept_ = 0;
  std::deque<LoggedRequest> entries_;
};

std::string requests_to_json(const std::deque<LoggedRequest>& entries);

}  // namespace localsvc::server
