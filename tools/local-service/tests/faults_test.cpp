/*
 * Checks the fault rules: their JSON form, and the table that picks one for a request. JSON text
 * goes through faults_from_json_text into Fault values, set() puts them in a FaultTable, and
 * take() looks up the fault for a request made by get(). A lookup also uses up a fault's count, so
 * the order of the take() calls within a test matters. The last test sends a listing from
 * faults_to_json back through the parser.
 */
#include <gtest/gtest.h>

#include "faults.h"

namespace localsvc::server {
namespace {

// Builds the request a table lookup sees. The path is cut from r.target, since the parameter has
// been moved from by then. Without a '?' find gives npos and substr keeps the whole target;
// "/api/movie/news?page=3" gives the path "/api/movie/news".
Request get(std::string target, std::string local = "127.0.0.1") {
  Request r;
  r.method = "GET";
  r.target = std::move(target);
  r.path = r.target.substr(0, r.target.find('?'));
  r.local_address = std::move(local);
  return r;
}

// The parser yields a list even for a single object, and this takes its first entry. A parse
// failure is recorded without ending the test, and a default Fault comes back so the caller's own
// checks still run.
Fault parse_one(std::string_view text) {
  auto f = faults_from_json_text(text);
  EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().full());
  return f.ok() && !f->empty() ? f->front() : Fault{};
}

TEST(FaultJson, ReadsEveryMember) {
  Fault f = parse_one(R"({"match":"/media/","method":"GET","address":"127.0.0.2","status":503,
    "body":"{\"error\":\"x\"}","headers":{"X-A":"1"},"retry_after":5,"delay_ms":10,"trickle_bps":100,
    "close_after_bytes":7,"ignore_range":true,"short_body_bytes":3,"drop":false,"hang":false,"times":2})");
  EXPECT_EQ(f.match, "/media/");
  EXPECT_EQ(f.method, "GET");
  EXPECT_EQ(f.address, "127.0.0.2");
  EXPECT_EQ(f.status, 503u);
  EXPECT_EQ(f.body, R"({"error":"x"})");
  EXPECT_EQ(f.headers, (Headers{{"X-A", "1"}}));
  EXPECT_EQ(f.retry_after, "5");
  EXPECT_EQ(f.delay_ms, 10u);
  EXPECT_EQ(f.trickle_bps, 100u);
  EXPECT_EQ(f.close_after_bytes, 7u);
  EXPECT_TRUE(f.ignore_range);
  EXPECT_EQ(f.short_body_bytes, 3u);
  EXPECT_EQ(f.times, 2u);

  // retry_after is held as text: the number 5 above became "5", and a date string is kept as
  // written.
  EXPECT_EQ(parse_one(R"({"route":"/api/x","retry_after":"Wed, 21 Oct 2026 07:28:00 GMT"})").retry_after,
            "Wed, 21 Oct 2026 07:28:00 GMT");
  // The array form of headers keeps its order, so B stays before A.
  EXPECT_EQ(parse_one(R"({"headers":[["B","2"],["A","1"]]})").headers, (Headers{{"B", "2"}, {"A", "1"}}));
}

TEST(FaultJson, RefusesBadInput) {
  for (const char* bad : {
           R"({"staus":503})",                    // misspelt member
           R"({"status":"503"})",                 // wrong type
           R"({"status":42})",                    // not a status code
           R"({"delay_ms":-1})",
           R"({"match":"/a","route":"/b"})",
           R"({"retry_after":"1\r\nX-Evil: 1"})",  // header injection
           R"({"headers":{"X":"a\nb"}})",
           R"({"headers":[["X"]]})",
           R"([{"status":503}, 5])",
           R"({"status":503)",
           "",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(faults_from_json_text(bad).ok());
  }
}

TEST(FaultTable, LastSetWinsAndCountsRunOut) {
  FaultTable t;
  t.set(parse_one(R"({"match":"/","status":500})"));
  t.set(parse_one(R"({"match":"/media/","status":503,"times":2})"));
  EXPECT_EQ(t.take(get("/media/a"))->status, 503u);
  EXPECT_EQ(t.take(get("/api/x"))->status, 500u);  // the count is per matching request
  EXPECT_EQ(t.take(get("/media/a"))->status, 503u);
  // The count of 2 went on the two /media/a requests; /api/x in between did not match and cost
  // nothing.
  EXPECT_EQ(t.take(get("/media/a"))->status, 500u);  // spent: the older fault shows again
  t.clear();
  EXPECT_FALSE(t.take(get("/media/a")));
}

TEST(FaultTable, MatchesMethodAndAddressAndReplacesSameKey) {
  FaultTable t;
  t.set(parse_one(R"({"match":"/m","address":"127.0.0.2","status":502})"));
  EXPECT_FALSE(t.take(get("/m", "127.0.0.1")));
  EXPECT_EQ(t.take(get("/m", "127.0.0.2"))->status, 502u);
  t.set(parse_one(R"({"match":"/m","address":"127.0.0.2","status":504})"));
  EXPECT_EQ(t.faults().size(), 1u);
  EXPECT_EQ(t.take(get("/m", "127.0.0.2"))->status, 504u);
  t.set(parse_one(R"({"match":"/m","method":"POST","status":409})"));
  // The POST fault is newer but does not fit a GET, so the older one still answers.
  EXPECT_EQ(t.take(get("/m", "127.0.0.2"))->status, 504u);
  // Method, address and match together are the key. A count of 0 deletes the entry under that key,
  // which leaves the POST fault alone in the list.
  t.set(parse_one(R"({"match":"/m","address":"127.0.0.2","times":0})"));  // replaced by nothing
  EXPECT_EQ(t.faults().size(), 1u);
}

TEST(FaultTable, AMatchWithAQueryComparesTheTarget) {
  FaultTable t;
  t.set(parse_one(R"({"match":"/api/show/news?page=2","status":503})"));
  t.set(parse_one(R"({"match":"/api/movie","status":502})"));
  EXPECT_EQ(t.take(get("/api/show/news?page=2"))->status, 503u);
  EXPECT_EQ(t.take(get("/api/show/news?page=20"))->status, 503u);  // still a prefix
  EXPECT_FALSE(t.take(get("/api/show/news?page=1")));
  EXPECT_FALSE(t.take(get("/api/show/news")));
  EXPECT_EQ(t.take(get("/api/movie/news?page=3"))->status, 502u);  // no query: the path alone
}

TEST(FaultJson, RoundTripsThroughTheListing) {
  FaultTable t;
  t.set(parse_one(R"({"match":"/a","status":429,"retry_after":"3","headers":[["X","1"]],"times":1})"));
  // No take() has run, so the listing still carries the full count of 1.
  auto again = faults_from_json_text(faults_to_json(t.faults()));
  ASSERT_TRUE(again.ok()) << again.error().full();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->front().status, 429u);
  EXPECT_EQ(again->front().retry_after, "3");
  EXPECT_EQ(again->front().headers, (Headers{{"X", "1"}}));
  EXPECT_EQ(again->front().times, 1u);
}

}  // namespace
}  // namespace localsvc::server
