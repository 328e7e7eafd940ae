// The link control over real connections: a client's rate, its outage and
// its delay, changed through the admin port while a transfer runs. Only
// lower bounds of time are asserted: a loaded machine is slower, never
// faster, than the link.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "http_client.h"
#include "media_suite.h"

namespace localsvc {
namespace {
using testing::Call;
using testing::fetch;
using namespace std::chrono_literals;

class LinkTest : public testing::MediaSuite<LinkTest> {
 protected:
  void link(const Link& l) {
    auto s = svc->set_link(l);
    ASSERT_TRUE(s.ok()) << s.error().full();
  }
  static std::string seg_url() { return svc->url("127.0.0.1", "/media/title/seg.m4s"); }
};

TEST_F(LinkTest, RateDelayAndOutageOfOneClient) {
  // 100 000 bytes at 50 000 B/s: two seconds for this client only.
  link({.address = "127.0.0.2", .down_bps = 50'000});
  auto slow = fetch(seg_url(), Call{.timeout_ms = 60000, .from = "127.0.0.2"});
  ASSERT_EQ(slow.status, 200) << slow.curl_error;
  EXPECT_EQ(slow.body, media_->segment());
  EXPECT_GE(slow.elapsed, 1800ms);
  auto other = fetch(seg_url(), Call{.timeout_ms = 60000, .from = "127.0.0.3"});
  EXPECT_EQ(other.body, media_->segment());

  // 300 ms each way: the first byte comes after both.
  link({.address = "127.0.0.2", .delay_ms = 300});
  auto late = fetch(svc->url("127.0.0.1", "/media/small.txt"), Call{.timeout_ms = 60000, .from = "127.0.0.2"});
  EXPECT_EQ(late.body, "hello world");
  EXPECT_GE(late.first_byte, 580ms);

  // An outage holds a transfer until the admin port lifts it.
  link({.address = "127.0.0.2", .down_bps = 0});
  auto held = std::async(std::launch::async,
                         [] { return fetch(seg_url(), Call{.timeout_ms = 60000, .from = "127.0.0.2"}); });
  EXPECT_EQ(held.wait_for(700ms), std::future_status::timeout) << "bytes moved during the outage";
  // A crawl on the open connection: four seconds for the body.
  link({.address = "127.0.0.2", .down_bps = 25'000});
  EXPECT_EQ(held.wait_for(700ms), std::future_status::timeout) << "the crawl did not reach the open connection";
  link({.address = "127.0.0.2", .down_bps = 10'000'000});
  auto lifted = held.get();
  EXPECT_EQ(lifted.status, 200) << lifted.curl_error;
  EXPECT_EQ(lifted.body, media_->segment());

  auto shapes = svc->admin_request("GET", "/link");
  ASSERT_TRUE(shapes.ok());
  EXPECT_NE(shapes->find("\"down_bps\":10000000"), std::string::npos) << *shapes;
  auto bad = svc->admin_request("POST", "/link", R"({"rate":1})");
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace localsvc
