#include <gtest/gtest.h>

#include "credential_mask.h"
#include "request_log.h"

namespace {

using localsvc::server::RequestLog;

localsvc::server::Request request(std::string target, std::string body = {}) {
  localsvc::server::Request r;
  r.method = "GET";
  r.target = std::move(target);
  r.body = std::move(body);
  return r;
}

TEST(RequestLog, KeepsTheNewestWithinItsBounds) {
  RequestLog log(false);
  for (size_t i = 0; i < RequestLog::kMaxEntries + 10; ++i) log.add(request("/n" + std::to_string(i)), 0);
  ASSERT_EQ(log.entries().size(), RequestLog::kMaxEntries);
  EXPECT_EQ(log.entries().front().target, "/n10");
  EXPECT_EQ(log.entries().back().seq, RequestLog::kMaxEntries + 10);

  // Bodies: the oldest go first once their sum passes the budget.
  log.clear();
  const size_t per = RequestLog::kBodyKept;
  const size_t fit = RequestLog::kBodyBudget / per;
  for (size_t i = 0; i < fit + 3; ++i) log.add(request("/b", std::string(per + 100, 'x')), 0);
  EXPECT_EQ(log.entries().size(), fit);
  EXPECT_EQ(log.entries().front().body.size(), per);
}

TEST(RequestLog, MasksCredentialHeaders) {
  RequestLog log(false);
  auto r = request("/api/x");
  r.headers = {{"authorization", "Bearer secret-token"}, {"Proxy-Authorization", "Basic dXNlcjpwdw=="},
               {"Accept", "*/*"}};
  log.add(r, 0);
  const auto& h = log.entries().front().headers;
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].second, localsvc::mask_credentials("Bearer secret-token"));
  EXPECT_EQ(h[0].second.find("secret"), std::string::npos);
  EXPECT_EQ(h[1].second.rfind("Basic <sha256:", 0), 0u);
  EXPECT_EQ(h[2].second, "*/*");
  EXPECT_NE(localsvc::mask_credentials("Bearer a"), localsvc::mask_credentials("Bearer b"));
  EXPECT_EQ(localsvc::mask_credentials("opaque").rfind("<sha256:", 0), 0u);
}

}  // namespace
