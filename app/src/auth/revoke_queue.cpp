/*
 * Decides from the HTTP status whether a refresh token's revocation is finished, words the
 * matching log line, and edits the retry queue by comparing token strings. The log text is built
 * from the same verdict, so the two cannot disagree.
 */
#include "auth/revoke_queue.h"

#include <algorithm>

#include <fmt/format.h>

#include "net_balance/verdict.h"

namespace auth {

RevokeVerdict revoke_verdict(std::uint16_t status) {
  if (status >= 200 && status <= 299) return RevokeVerdict::Revoked;
  // 401 (our client refused, the token may still be live), 408 and 429 pass.
  if (status == 401 || status == 408 || status == 429) return RevokeVerdict::RetryLater;
  // Must follow the retry test above, because 401, 408 and 429 lie in this range too and would
  // otherwise be dropped as gone.
  if (status >= 400 && status <= 499) return RevokeVerdict::AlreadyGone;
  return RevokeVerdict::RetryLater;
}

std::string revoke_log_text(std::uint16_t status) {
  switch (revoke_verdict(status)) {
    case RevokeVerdict::Revoked:
      return {};
    case RevokeVerdict::AlreadyGone:
      return fmt::format("keycloak logout: HTTP {} (session already gone)", player::net_balance::status_text(status));
    case RevokeVerdict::RetryLater:
      break;
  }
  return fmt::format("keycloak logout: HTTP {}", player::net_balance::status_text(status));
}

bool enqueue_revoke(std::vector<std::string>& queue, std::string token) {
  // A repeated token keeps its original place, so the oldest-first order holds.
  if (std::find(queue.begin(), queue.end(), token) != queue.end()) return false;
  queue.push_back(std::move(token));
  return true;
}

bool remove_finished(std::vector<std::string>& queue, std::span<const std::string> finished) {
  if (finished.empty()) return false;
  std::erase_if(queue, [&](const std::string& t) {
    return std::find(finished.begin(), finished.end(), t) != finished.end();
  });
  return true;
}

}  // namespace auth
