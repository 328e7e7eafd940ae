/*
 * Covers what happens to refresh tokens waiting to be revoked: how an HTTP status decides a
 * token's fate, how tokens join the queue, and how finished ones leave it after a flush. The queue
 * is a plain vector of strings, and the functions that change it return whether it needs saving.
 */
#include "auth/revoke_queue.h"

#include <gtest/gtest.h>

namespace auth {
namespace {

using Q = std::vector<std::string>;

TEST(RevokeVerdict, StatusRanges) {
  struct Case {
    std::uint16_t status;
    RevokeVerdict verdict;
    const char* log;
  };
  // Any 2xx is success and logs nothing. A 4xx means the session is gone, except 401, 408 and 429,
  // which are retried like everything outside those two ranges. The unassigned 499 shows that the
  // range decides, not a list of known codes.
  const Case cases[] = {
      {200, RevokeVerdict::Revoked, ""},
      {204, RevokeVerdict::Revoked, ""},
      {299, RevokeVerdict::Revoked, ""},
      {400, RevokeVerdict::AlreadyGone, "keycloak logout: HTTP 400 Bad Request (session already gone)"},
      {404, RevokeVerdict::AlreadyGone, "keycloak logout: HTTP 404 Not Found (session already gone)"},
      // Answers that pass: the token may still be live.
      {401, RevokeVerdict::RetryLater, "keycloak logout: HTTP 401 Unauthorized"},
      {408, RevokeVerdict::RetryLater, "keycloak logout: HTTP 408 Request Timeout"},
      {429, RevokeVerdict::RetryLater, "keycloak logout: HTTP 429 Too Many Requests"},
      {499, RevokeVerdict::AlreadyGone, "keycloak logout: HTTP 499 <unknown status code> (session already gone)"},
      {503, RevokeVerdict::RetryLater, "keycloak logout: HTTP 503 Service Unavailable"},
      {302, RevokeVerdict::RetryLater, "keycloak logout: HTTP 302 Found"},
      {101, RevokeVerdict::RetryLater, "keycloak logout: HTTP 101 Switching Protocols"},
      {600, RevokeVerdict::RetryLater, "keycloak logout: HTTP 600 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(revoke_verdict(c.status), c.verdict);
    EXPECT_EQ(should_retry(revoke_verdict(c.status)), c.verdict == RevokeVerdict::RetryLater);
    EXPECT_EQ(revoke_log_text(c.status), c.log);
  }
}

TEST(RevokeQueue, EnqueueDeduplicatesByteForByte) {
  // Order of arrival is kept, and a trailing space is enough to make a different token.
  Q q;
  EXPECT_TRUE(enqueue_revoke(q, "r1"));
  EXPECT_TRUE(enqueue_revoke(q, "r2"));
  EXPECT_FALSE(enqueue_revoke(q, "r1"));  // already queued: nothing to save
  EXPECT_TRUE(enqueue_revoke(q, "R1"));   // case matters
  EXPECT_TRUE(enqueue_revoke(q, "r1 "));
  EXPECT_EQ(q, (Q{"r1", "r2", "R1", "r1 "}));
}

TEST(RevokeQueue, NoLengthLimit) {
  Q q;
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(enqueue_revoke(q, "t" + std::to_string(i)));
  EXPECT_EQ(q.size(), 5000u);
  EXPECT_EQ(q.front(), "t0");
  EXPECT_EQ(q.back(), "t4999");
}

// The queue can grow while requests are running, so finished tokens are removed by value;
// positions noted at the start could point at the wrong entries.
TEST(RevokeQueue, FlushRemovesFinishedByValue) {
  struct Case {
    const char* name;
    Q queue;  // as it is when the flush ends
    Q finished;
    bool save;
    Q after;
  };
  // Saving depends on whether anything finished, not on whether the queue shrank: with queue b and
  // finished a, nothing is removed and the result is still true.
  const Case cases[] = {
      {"middle one failed again", {"a", "b", "c"}, {"a", "c"}, true, {"b"}},
      {"all failed again: not saved", {"a", "b"}, {}, false, {"a", "b"}},
      {"empty queue", {}, {}, false, {}},
      {"queued meanwhile stays, in order", {"a", "b", "n1", "n2"}, {"a"}, true, {"b", "n1", "n2"}},
      {"finished token already gone from the queue", {"b"}, {"a"}, true, {"b"}},
      {"all finished", {"a", "b"}, {"b", "a"}, true, {}},
  };
  // Taken by copy because remove_finished edits the queue in place and the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remove_finished(c.queue, c.finished), c.save);
    EXPECT_EQ(c.queue, c.after);
  }
}

}  // namespace
}  // namespace auth
