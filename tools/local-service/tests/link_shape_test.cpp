// The link table's bookkeeping and its JSON form.
#include "link_shape.h"

#include <gtest/gtest.h>

#include "utils/json.h"

namespace localsvc::server {
namespace {

using namespace std::chrono_literals;
using Clock = LinkShapes::Clock;

TEST(LinkShapes, BooksTheBytesOfOneClientOneAfterAnother) {
  LinkShapes t;
  t.set({.address = "127.0.0.2", .down_bps = 1000, .up_bps = 0});
  const auto now = Clock::now();
  // Two connections of one client share its link: the second piece waits
  // for the first.
  EXPECT_EQ(t.book("127.0.0.2", Direction::Down, 500, now), now + 500ms);
  EXPECT_EQ(t.book("127.0.0.2", Direction::Down, 500, now), now + 1000ms);
  // A link idle for a while has saved nothing up.
  EXPECT_EQ(t.book("127.0.0.2", Direction::Down, 100, now + 5s), now + 5100ms);
  // Other clients and other directions are their own links.
  EXPECT_EQ(t.book("127.0.0.1", Direction::Down, 500, now), now);
  EXPECT_FALSE(t.piece("127.0.0.2", Direction::Up)) << "an outage moves nothing";
  EXPECT_EQ(t.piece("127.0.0.1", Direction::Down), SIZE_MAX);
  EXPECT_EQ(t.piece("127.0.0.2", Direction::Down), 512u);
}

TEST(LinkShapes, AShapeOfItsOwnBeforeTheOneForEveryClient) {
  LinkShapes t;
  t.set({.address = "", .down_bps = 2'000'000});
  t.set({.address = "127.0.0.2", .down_bps = 40'000, .delay_ms = 150});
  ASSERT_TRUE(t.find("127.0.0.2"));
  EXPECT_EQ(t.find("127.0.0.2")->delay_ms, 150u);
  ASSERT_TRUE(t.find("127.0.0.9"));
  EXPECT_EQ(t.find("127.0.0.9")->down_bps, 2'000'000u);
  EXPECT_EQ(t.piece("127.0.0.9", Direction::Down), 64u * 1024);
  // Setting an address again replaces its shape: the rate changes at run time.
  t.set({.address = "127.0.0.2", .down_bps = 0});
  EXPECT_EQ(t.shapes().size(), 2u);
  EXPECT_FALSE(t.piece("127.0.0.2", Direction::Down));
  t.clear();
  EXPECT_EQ(t.find("127.0.0.2"), nullptr);
}

TEST(LinkJson, ReadsWhatItWritesAndRefusesTheRest) {
  auto read = links_from_json_text(R"([{"address":"127.0.0.2","down_bps":187500,"delay_ms":150},
                                       {"up_bps":0}])");
  ASSERT_TRUE(read.ok()) << read.error().full();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].down_bps, 187500u);
  EXPECT_FALSE((*read)[0].up_bps);
  EXPECT_EQ((*read)[1].address, "");
  EXPECT_EQ((*read)[1].up_bps, 0u);
  auto again = links_from_json_text(links_to_json(*read));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(links_to_json(*again), links_to_json(*read));

  for (const char* bad : {R"({"down":5})", R"({"down_bps":-1})", R"({"delay_ms":600000})", R"("x")",
                          R"({"address":7})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(links_from_json_text(bad).ok());
  }
}

}  // namespace
}  // namespace localsvc::server
