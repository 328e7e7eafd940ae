/*
 * Runs the local service for real and talks to it over TLS, then compares both ends: the answer
 * the client got and the entry the service put in its request log. Most tests share the fixture's
 * service and media files, while the dead-address test starts a service of its own with special
 * listeners. Tests that expect an exact number of log entries need the log to be empty when they
 * begin, and they must read it after their last call. Entries are indexed in the order of the
 * calls, which works because the calls run one after another.
 */
#include <gtest/gtest.h>

#include <memory>

#include "http_client.h"
#include "media_suite.h"
#include "tools/local-service/credential_mask.h"
#include "utils/json.h"

namespace localsvc {
namespace {
using testing::Call;
using testing::fetch;

// svc and media_ come from the base. Passing the class itself as template argument gives this
// suite its own instance of the base, separate from that of any other suite.
class ServiceTest : public testing::MediaSuite<ServiceTest> {};

TEST_F(ServiceTest, ServesTlsOnOnePortOnEveryAddress) {
  for (const char* addr : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(addr);
    auto a = fetch(svc->url(addr, "/media/small.txt"));
    ASSERT_EQ(a.curl_code, 0) << a.curl_error;  // chain verified against the test CA
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "hello world");
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
  }
  auto by_name = fetch(svc->url("localhost", "/media/small.txt"));
  EXPECT_EQ(by_name.curl_code, 0) << by_name.curl_error;

  auto log = svc->requests();
  ASSERT_TRUE(log.ok()) << log.error().full();
  // Only the first two entries are read below, so the later call by name does not matter to this
  // bound.
  ASSERT_GE(log->size(), 2u);
  EXPECT_EQ((*log)[0].local_address, "127.0.0.1");
  EXPECT_EQ((*log)[1].local_address, "127.0.0.2");
  EXPECT_EQ((*log)[1].local_port, svc->port());
  EXPECT_NE((*log)[1].peer_port, 0);
}

TEST_F(ServiceTest, AnAddressWithoutListenerRefuses) {
  // A refusal comes back at once as code 7. The limit keeps the test short if the connect were
  // swallowed instead, which would end in code 28.
  auto a = fetch(svc->url("127.0.0.3", "/media/small.txt"), Call{.connect_timeout_ms = 2000});
  EXPECT_EQ(a.curl_code, 7) << a.curl_error;  // CURLE_COULDNT_CONNECT
}

TEST_F(ServiceTest, AnswersRanges) {
  const std::string& seg = media_->segment();
  // first and length select the expected part of the segment. An empty content_range means that
  // the answer must not carry a Content-Range value.
  struct Case {
    const char* range;
    long status;
    const char* content_range;
    size_t first, length;
  };
  // Both ends of a range are inclusive, so 65530-70000 is 70000 - 65530 + 1 = 4471 bytes. A suffix
  // of 16 starts at 100000 - 16 = 99984, and an end past the file is cut to the last byte, 99999.
  // A start equal to the size is already outside and gives 416 with only the size. A request for
  // several ranges gets the whole file with 200.
  const Case cases[] = {
      {nullptr, 200, "", 0, seg.size()},
      {"bytes=0-1023", 206, "bytes 0-1023/100000", 0, 1024},
      {"bytes=99990-", 206, "bytes 99990-99999/100000", 99990, 10},
      {"bytes=-16", 206, "bytes 99984-99999/100000", 99984, 16},
      {"bytes=65530-70000", 206, "bytes 65530-70000/100000", 65530, 4471},  // across read chunks
      {"bytes=99000-200000", 206, "bytes 99000-99999/100000", 99000, 1000},
      {"bytes=100000-", 416, "bytes */100000", 0, 0},
      {"bytes=0-1,4-5", 200, "", 0, seg.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "(none)");
    Call call;
    if (c.range) call.headers.push_back(std::string("Range: ") + c.range);
    auto a = fetch(svc->url("127.0.0.1", "/media/title/seg.m4s"), call);
    ASSERT_EQ(a.curl_code, 0) << a.curl_error;
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("Content-Range"), c.content_range);
    if (c.status != 416) {
      EXPECT_EQ(a.body, seg.substr(c.first, c.length));
      EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
    }
  }
}

TEST_F(ServiceTest, HeadGivesTheLengthWithoutBody) {
  auto a = fetch(svc->url("127.0.0.1", "/media/title/seg.m4s"), Call{.method = "HEAD"});
  ASSERT_EQ(a.curl_code, 0) << a.curl_error;
  EXPECT_EQ(a.status, 200);
  // The length is that of the file GET would send, although no body follows.
  EXPECT_EQ(a.header("Content-Length"), "100000");
  EXPECT_TRUE(a.body.empty());
  auto log = svc->requests();
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ(log->front().method, "HEAD");
}

TEST_F(ServiceTest, UnknownAndEscapingPathsAre404) {
  // %2e%2e is an encoded "..". The first such path climbs out of the media tree; the second would
  // land on small.txt, which exists, and is still a 404. /media/title is a directory, not a file
  // to serve.
  for (const char* path : {"/media/nope.mp4", "/media/title", "/media/%2e%2e/%2e%2e/etc/passwd",
                           "/media/title/%2e%2e/small.txt", "/elsewhere"}) {
    SCOPED_TRACE(path);
    auto a = fetch(svc->url("127.0.0.1", path));
    ASSERT_EQ(a.curl_code, 0) << a.curl_error;
    EXPECT_EQ(a.status, 404);
  }
  // The path exists for GET, so the wrong method gives 405 and not 404.
  auto post = fetch(svc->url("127.0.0.1", "/media/small.txt"), Call{.method = "POST", .body = "x"});
  EXPECT_EQ(post.status, 405);
}

TEST_F(ServiceTest, KeepsTheConnectionAlive) {
  std::vector<long> ports;
  auto answers = testing::fetch_reusing(
      {svc->url("127.0.0.1", "/media/small.txt"), svc->url("127.0.0.1", "/media/title/seg.m4s"),
       svc->url("127.0.0.1", "/media/nope")},
      &ports);
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& a : answers) EXPECT_EQ(a.curl_code, 0) << a.curl_error;
  EXPECT_EQ(answers[2].status, 404);
  // Equal ports mean that one connection carried all three requests, the 404 included. The peer
  // ports in the log confirm it from the service's side.
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
  auto log = svc->requests();
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->size(), 3u);
  EXPECT_EQ((*log)[0].peer_port, (*log)[2].peer_port);
}

TEST_F(ServiceTest, LogsHeadersInTheOrderSent) {
  Call call{.method = "POST",
            .headers = {"Authorization: Bearer tok", "Accept-Language: cs", "X-Zeta: 1", "X-Alpha: 2",
                        "Content-Type: application/json"},
            .body = R"({"a":1})"};
  fetch(svc->url("127.0.0.2", "/api/Thing?x=1&y=2"), call);
  auto log = svc->requests();
  ASSERT_TRUE(log.ok()) << log.error().full();
  ASSERT_EQ(log->size(), 1u);
  const auto& r = log->front();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/Thing?x=1&y=2");
  EXPECT_EQ(r.body, R"({"a":1})");
  EXPECT_EQ(r.body_bytes, 7u);
  std::vector<std::string> ours;
  for (const auto& [k, v] : r.headers) {
    // The client adds headers of its own, so only the ones under test are collected. Names are
    // compared in the case they were sent, which also shows that the log does not rewrite them.
    if (k == "Authorization" || k == "Accept-Language" || k.starts_with("X-")) ours.push_back(k + "=" + v);
  }
  // Credentials are kept only as a fingerprint.
  const std::string masked = localsvc::mask_credentials("Bearer tok");
  EXPECT_EQ(masked.rfind("Bearer <sha256:", 0), 0u);
  EXPECT_EQ(masked.find("tok"), std::string::npos);
  EXPECT_EQ(ours, (std::vector<std::string>{"Authorization=" + masked, "Accept-Language=cs", "X-Zeta=1",
                                            "X-Alpha=2"}));
  // Lookup by name ignores case, and it returns the masked value too.
  EXPECT_EQ(r.header("authorization"), masked);
  // The time is in milliseconds since the Unix epoch; a value in seconds would be about a thousand
  // times too small and fail here.
  EXPECT_GT(r.time_ms, 1'600'000'000'000);
}

// Sign-in, a token refresh and the sign-out against the identity server:
// the request log holds none of the refresh tokens the calls carried, only
// their fingerprints.
TEST_F(ServiceTest, LogsNoRefreshTokenOfTheIdentityCalls) {
  const std::string token_url = svc->url("127.0.0.1", "/realms/quellmont/protocol/openid-connect/token");
  auto form = [](std::string body) {
    return Call{.method = "POST", .headers = {"Content-Type: application/x-www-form-urlencoded"}, .body = std::move(body)};
  };
  // Gives an empty string when the body is not JSON, has no refresh_token or holds one that is not
  // a string, so a single check for empty covers all three.
  auto refresh_of = [](const testing::Answer& a) {
    auto v = player::json::parse(a.body);
    const player::json::Value* r = v.ok() ? v->find("refresh_token") : nullptr;
    return r && r->is_string() ? r->as_string() : std::string();
  };
  auto signed_in = fetch(token_url, form("grant_type=password&client_id=desktop-player&username=demo&password=demo"));
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const std::string first = refresh_of(signed_in);
  ASSERT_FALSE(first.empty()) << signed_in.body;
  // The token goes into the form without percent-encoding, so this relies on it holding only
  // characters that a form leaves alone. The same raw text is what the fingerprint below is taken
  // from.
  auto refreshed = fetch(token_url, form("grant_type=refresh_token&client_id=desktop-player&refresh_token=" + first));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const std::string second = refresh_of(refreshed);
  ASSERT_FALSE(second.empty()) << refreshed.body;
  auto out = fetch(svc->url("127.0.0.1", "/realms/quellmont/protocol/openid-connect/logout"),
                   form("client_id=desktop-player&refresh_token=" + second));
  ASSERT_EQ(out.status, 204) << out.body;

  auto log = svc->requests();
  ASSERT_TRUE(log.ok()) << log.error().full();
  ASSERT_EQ(log->size(), 3u);
  for (const auto& r : *log) {
    SCOPED_TRACE(r.target);
    // Both tokens are looked for in every entry, not just in the call that carried them.
    for (const std::string& secret : {first, second}) {
      EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
      EXPECT_EQ(r.target.find(secret), std::string::npos);
    }
  }
  // Entry 0 is the sign-in, which sent no refresh token; entry 1 is the refresh with the first
  // token and entry 2 the logout with the second. Finding the fingerprints proves that the fields
  // were masked and not simply dropped.
  EXPECT_NE((*log)[1].body.find("refresh_token=" + fingerprint(first)), std::string::npos) << (*log)[1].body;
  EXPECT_NE((*log)[2].body.find("refresh_token=" + fingerprint(second)), std::string::npos) << (*log)[2].body;
}

TEST_F(ServiceTest, AnswersExpectContinueAtOnce) {
  Call call{.method = "POST", .headers = {"Expect: 100-continue"}, .body = std::string(300000, 'x')};
  auto a = fetch(svc->url("127.0.0.1", "/api/upload"), call);
  ASSERT_EQ(a.curl_code, 0) << a.curl_error;
  EXPECT_EQ(a.status, 404);
  // One status line is the interim 100, the other the final 404.
  ASSERT_EQ(a.status_lines.size(), 2u);  // without the go-ahead curl waits 1 s, then sends
  EXPECT_EQ(a.status_lines[0], "HTTP/1.1 100 Continue");
  auto log = svc->requests();
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->size(), 1u);
  // The whole upload is counted although no route wants it, but only the first 64 KiB, 65536 of
  // the 300000 bytes, stay in the log.
  EXPECT_EQ(log->front().body_bytes, 300000u);
  EXPECT_EQ(log->front().body.size(), 64u * 1024);
}

TEST_F(ServiceTest, BrokenRequestsGet400AndTheServiceLivesOn) {
  // A request line curl would never send, over TLS, through openssl s_client.
  std::string cmd = "printf 'GET / HTTP/1.1\\r\\nHost: x\\r\\nContent-Length: zz\\r\\n\\r\\n' | "
                    "timeout 5 openssl s_client -quiet -connect 127.0.0.1:" +
                    std::to_string(svc->port()) + " -CAfile " + LocalService::ca_file() + " 2>/dev/null";
  // The -quiet option also keeps s_client reading after its input ends, which happens as soon as
  // printf is done; otherwise it could quit before the answer arrives. timeout ends it if the
  // service never closes the connection, and dropping stderr leaves only the answer in the output.
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 400")) << out;
  // A new connection after the broken one shows that the bad Content-Length cost the service only
  // that request.
  auto a = fetch(svc->url("127.0.0.1", "/media/small.txt"));
  EXPECT_EQ(a.status, 200);
}

// Uses a plain fixture because the test starts and stops its own service, with listeners the
// shared one is not asked for.
class DeadAddressTest : public ::testing::Test {};

TEST_F(DeadAddressTest, DeadHangsTheConnectAndSilentHangsTheAnswer) {
  auto svc = LocalService::start({.dead_addresses = {"127.0.0.9"}, .silent_addresses = {"127.0.0.8"}});
  ASSERT_TRUE(svc.ok()) << svc.error().full();
  for (int i = 0; i < 2; ++i) {  // stays dead: nothing frees the queue
    // The two limits lie far apart so that the elapsed time tells which one fired: about 300 ms
    // for the connect, 20 s for the total. The lower bound of 250 leaves some room for timer
    // error.
    auto dead = fetch(svc->url("127.0.0.9", "/"), Call{.timeout_ms = 20000, .connect_timeout_ms = 300});
    EXPECT_EQ(dead.curl_code, 28) << dead.curl_error;  // CURLE_OPERATION_TIMEDOUT while connecting
    EXPECT_GE(dead.elapsed.count(), 250);
    EXPECT_LT(dead.elapsed.count(), 10000);  // the connect limit ended it, not the total
  }
  // The TCP connect succeeds but no TLS handshake ever comes back.
  auto silent = fetch(svc->url("127.0.0.8", "/"), Call{.timeout_ms = 500, .connect_timeout_ms = 5000});
  EXPECT_EQ(silent.curl_code, 28) << silent.curl_error;
  EXPECT_GE(silent.elapsed.count(), 450);
  // An ordinary address of the same service must keep answering beside the dead and the silent
  // one.
  auto live = fetch(svc->url("127.0.0.1", "/nothing"));
  EXPECT_EQ(live.status, 404);
  EXPECT_TRUE(svc->stop().ok());
}

}  // namespace
}  // namespace localsvc

namespace localsvc {
namespace {

TEST_F(ServiceTest, ResolvesMediaLinksToFilesItServes) {
  auto a = fetch(svc->url("127.0.0.1", "/api/Link/41/title-seg"));
  ASSERT_EQ(a.status, 200) << a.body;
  // A plain text search, so it needs compact JSON with no space after the colon.
  auto link_at = a.body.find("\"link\":\"");
  ASSERT_NE(link_at, std::string::npos) << a.body;
  // 8 is the length of the searched text, quotes and colon included, so start is the first
  // character of the URL. The URL then runs to the next quote; escapes are not decoded.
  auto start = link_at + 8;
  std::string link = a.body.substr(start, a.body.find('"', start) - start);
  EXPECT_EQ(link, svc->url("127.0.0.1", "/media/title/seg.m4s"));
  EXPECT_NE(a.body.find("\"validUntil\":\""), std::string::npos);
  // Following the link shows that it leads to the real bytes, not just to a well-formed URL.
  EXPECT_EQ(fetch(link).body, media_->segment());

  // An unknown name under a good number and a known name under a part that is not a number both
  // give 404.
  EXPECT_EQ(fetch(svc->url("127.0.0.1", "/api/Link/41/nothing")).status, 404);
  EXPECT_EQ(fetch(svc->url("127.0.0.1", "/api/Link/x/title-seg")).status, 404);
}

}  // namespace
}  // namespace localsvc
