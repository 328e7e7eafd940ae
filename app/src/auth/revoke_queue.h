// Rules of the queue of refresh tokens whose revocation must be retried
// (AppState::pending_revoke, oldest first). The sending lives with the
// identity client; these are the decisions it applies.
//
// Pure functions, any thread; the caller holds the AppState mutex while
// changing the queue.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace auth {

enum class RevokeVerdict : std::uint8_t {
  Revoked,      // 2xx: gone now; nothing to log
  AlreadyGone,  // 4xx but 401/408/429: the server no longer knows it; information log
  RetryLater,   // anything else (401, 408, 429 included); warning log, keep it queued
};

// How an answer of the logout endpoint ends one revocation attempt.
// A request that was not sent at all is always RetryLater.
RevokeVerdict revoke_verdict(std::uint16_t status);
inline bool should_retry(RevokeVerdict v) { return v == RevokeVerdict::RetryLater; }

// The log line for an answered attempt, empty for Revoked:
// "keycloak logout: HTTP 404 Not Found (session already gone)" / "keycloak logout: HTTP 503 Service Unavailable".
std::string revoke_log_text(std::uint16_t status);

// Appends `token` unless an equal string is queued already. True when the
// queue changed (and so must be saved). No length limit.
bool enqueue_revoke(std::vector<std::string>& queue, std::string token);

// Removes every string equal to one of `finished`, keeping the order of the
// rest; tokens queued while the flush ran are not in `finished` and stay.
// True when `finished` is not empty: the flush saves then, and only then.
bool remove_finished(std::vector<std::string>& queue, std::span<const std::string> finished);

}  // namespace auth
