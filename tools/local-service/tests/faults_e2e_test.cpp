/*
 * Sends real requests to a running service and checks what a client sees while a fault is set: a
 * wrong status, late or slow bytes, a cut body or no answer. Each test sets a fault for a path
 * prefix through the admin port, fetches a URL, and compares status, headers, body, timing or
 * curl's error code. A fault stays in force until it is used up, replaced or cleared, and some
 * tests rely on that between fetches.
 */
#include <gtest/gtest.h>

#include "http_client.h"
#include "media_suite.h"

namespace localsvc {
namespace {
using testing::Call;
using testing::fetch;

class FaultTest : public testing::MediaSuite<FaultTest> {
 protected:
  // A failed ASSERT returns from this helper only, so the calling test continues.
  void set(std::string_view prefix, const Fault& f) {
    auto s = svc->set_fault(prefix, f);
    ASSERT_TRUE(s.ok()) << s.error().full();
  }
  static std::string seg_url(const char* addr = "127.0.0.1") { return svc->url(addr, "/media/title/seg.m4s"); }
  // The admin port speaks plain HTTP, unlike the https addresses that svc->url builds.
  static std::string fmt_admin(const char* path) {
    return "http://127.0.0.1:" + std::to_string(svc->admin_port()) + path;
  }
  // Both ends of a range are inclusive: "bytes=0-4999" asks for 5000 bytes.
  static Call ranged(const char* range) { return Call{.headers = {std::string("Range: ") + range}}; }
};

TEST_F(FaultTest, StatusWithRetryAfterForTheFirstRequestsOnly) {
  set("/media/", {.status = 503, .retry_after = "2", .times = 2});
  for (int i = 0; i < 2; ++i) {
    auto a = fetch(seg_url());
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.header("Retry-After"), "2");
  }
  auto a = fetch(seg_url());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Retry-After"), "");
  auto log = svc->requests();
  ASSERT_TRUE(log.ok());
  // Two faulted fetches and one normal one. The admin request that set the fault is not in the
  // log.
  ASSERT_EQ(log->size(), 3u);
  EXPECT_TRUE((*log)[0].faulted);
  EXPECT_FALSE((*log)[2].faulted);
}

TEST_F(FaultTest, StatusTable) {
  struct Case {
    Fault fault;
    long status;
    const char* retry_after;
    const char* body;
  };
  const Case cases[] = {
      {{.status = 429, .retry_after = "120"}, 429, "120", ""},
      {{.status = 429, .retry_after = "Wed, 21 Oct 2026 07:28:00 GMT"}, 429, "Wed, 21 Oct 2026 07:28:00 GMT", ""},
      {{.status = 503}, 503, "", ""},
      {{.status = 408}, 408, "", ""},
      {{.status = 409, .body = R"({"error":"device_limit"})"}, 409, "", R"({"error":"device_limit"})"},
      {{.status = 500, .body = "boom"}, 500, "", "boom"},
  };
  // Each round replaces the fault of the round before, because prefix, method and address are the
  // same.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    set("/api/", c.fault);
    auto a = fetch(svc->url("127.0.0.1", "/api/Items"));
    ASSERT_EQ(a.curl_code, 0) << a.curl_error;
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("Retry-After"), c.retry_after);
    EXPECT_EQ(a.body, c.body);
  }
  // The last row's fault has no times limit and is still active, so this fetch gets the "boom"
  // answer again.
  auto a = fetch(svc->url("127.0.0.1", "/api/Items"), Call{});
  EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");  // 500 "boom"
}

TEST_F(FaultTest, OnlyTheNamedAddressFails) {
  set("/media/", {.status = 502, .address = "127.0.0.2"});
  EXPECT_EQ(fetch(seg_url("127.0.0.2")).status, 502);
  EXPECT_EQ(fetch(seg_url("127.0.0.1")).status, 200);
}

TEST_F(FaultTest, DelayHoldsTheHeaders) {
  set("/media/", {.delay_ms = 400});
  auto a = fetch(svc->url("127.0.0.1", "/media/small.txt"));
  EXPECT_EQ(a.status, 200);
  // The bound is 20 ms under the configured delay, to tolerate timer differences.
  EXPECT_GE(a.first_byte.count(), 380);
  // The client gives up at 150 ms, well before the 400 ms delay ends; curl code 28 is a timeout.
  auto quick = fetch(svc->url("127.0.0.1", "/media/small.txt"), Call{.timeout_ms = 150});
  EXPECT_EQ(quick.curl_code, 28) << quick.curl_error;
}

TEST_F(FaultTest, TrickleSlowsTheBody) {
  set("/media/", {.trickle_bps = 10000});
  auto a = fetch(seg_url(), ranged("bytes=0-4999"));
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, media_->segment().substr(0, 5000));
  EXPECT_GE(a.elapsed.count(), 400);  // 5000 bytes at 10000 B/s: about 0.5 s
  EXPECT_LT(a.elapsed.count(), 10000);
}

TEST_F(FaultTest, CloseMidBodyLeavesAShortDownload) {
  set("/media/", {.close_after_bytes = 70000});
  auto a = fetch(seg_url());
  EXPECT_EQ(a.curl_code, 18) << a.curl_error;  // CURLE_PARTIAL_FILE
  // The headers still promise the full length. Only 70000 of the 100000 bytes arrive, which is why
  // curl reports a partial file.
  EXPECT_EQ(a.header("Content-Length"), "100000");
  EXPECT_EQ(a.body.size(), 70000u);
  EXPECT_EQ(a.body, media_->segment().substr(0, 70000));
}

TEST_F(FaultTest, IgnoredRangeAnswersTheWholeFile) {
  set("/media/", {.ignore_range = true});
  auto a = fetch(seg_url(), ranged("bytes=0-1023"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Range"), "");
  EXPECT_EQ(a.body.size(), 100000u);
}

TEST_F(FaultTest, ShortPartialBody) {
  set("/media/", {.short_body_bytes = 10});
  auto a = fetch(seg_url(), ranged("bytes=100-1123"));
  ASSERT_EQ(a.curl_code, 0) << a.curl_error;
  EXPECT_EQ(a.status, 206);
  // The range asked for is 1024 bytes and the header still claims all of it, but only ten are
  // sent. Curl code 0 above means the transfer itself counts as complete, so only the body's size
  // reveals the shortfall.
  EXPECT_EQ(a.header("Content-Range"), "bytes 100-1123/100000");
  EXPECT_EQ(a.body, media_->segment().substr(100, 10));
  // Whole-file answers are left alone.
  EXPECT_EQ(fetch(seg_url()).body.size(), 100000u);
}

TEST_F(FaultTest, DropAndHang) {
  set("/media/small.txt", {.drop = true, .times = 1});
  auto dropped = fetch(svc->url("127.0.0.1", "/media/small.txt"));
  EXPECT_TRUE(dropped.curl_code == 52 || dropped.curl_code == 56) << dropped.curl_error;  // empty reply / recv
  // With times = 1 the fault is used up by the dropped request.
  EXPECT_EQ(fetch(svc->url("127.0.0.1", "/media/small.txt")).status, 200);

  set("/media/", {.hang = true});
  auto hung = fetch(seg_url(), Call{.timeout_ms = 400});
  EXPECT_EQ(hung.curl_code, 28) << hung.curl_error;
  // Status 0 means that not even a status line arrived.
  EXPECT_EQ(hung.status, 0);
}

TEST_F(FaultTest, ExtraHeadersAndMethodFilter) {
  set("/api/", {.status = 401, .method = "POST", .headers = {{"WWW-Authenticate", "Bearer"}}});
  EXPECT_EQ(fetch(svc->url("127.0.0.1", "/api/x")).status, 404);  // GET: no fault, no route
  auto a = fetch(svc->url("127.0.0.1", "/api/x"), Call{.method = "POST", .body = "{}"});
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.header("WWW-Authenticate"), "Bearer");
}

TEST_F(FaultTest, AdminRefusesABadFault) {
  // The misspelt key is deliberate: an unknown member must be refused and named in the answer.
  auto a = fetch(fmt_admin("/faults"), Call{.method = "POST", .body = R"({"stauts":503})"});
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.body.find("stauts"), std::string::npos) << a.body;
  // The refused fault must leave normal answers unchanged.
  EXPECT_EQ(fetch(seg_url()).status, 200);
}

}  // namespace
}  // namespace localsvc
