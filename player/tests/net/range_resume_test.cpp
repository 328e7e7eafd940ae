// Which bytes of a ranged answer that broke off may be kept, and which
// answers continue them.
#include "net/range_resume.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace player::net {
namespace {

// Results are compared as optionals, so a rejected text must give nullopt and not a zeroed range.
// The accepted rows need the unit to match in either case, outer blanks to be ignored, and a total
// of * to come back as an absent value instead of failing the parse.
TEST(ContentRange, Forms) {
  struct Case {
    const char* text;
    std::optional<ContentRange> want;
  };
  // The last offset must lie below the total: 5-5/6 names the final byte of six and is accepted,
  // while 0-1000/1000 would need 1001 bytes. The twenty-digit end does not fit in 64 bits and must
  // be refused, not wrapped.
  const Case cases[] = {
      {"bytes 0-99/1000", ContentRange{0, 99, 1000}},
      {"  BYTES 5-5/6 ", ContentRange{5, 5, 6}},
      {"bytes 10-19/*", ContentRange{10, 19, std::nullopt}},
      {"bytes */1000", std::nullopt},
      {"bytes 20-10/1000", std::nullopt},    // backwards
      {"bytes 0-1000/1000", std::nullopt},   // past the total
      {"bytes 0-99", std::nullopt},
      {"items 0-99/1000", std::nullopt},
      {"bytes0-99/1000", std::nullopt},
      {"bytes 0-99/1000x", std::nullopt},
      {"bytes -5-99/1000", std::nullopt},
      {"bytes 0-99999999999999999999/1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_range(c.text), c.want) << c.text;
}

// A first answer to "bytes=100-199" of u, then an answer to the request for
// the rest from 150.
TEST(RangeResume, WhatIsKeptAndWhatContinuesIt) {
  const Headers first_ok = {{"Content-Range", "bytes 100-199/1000"}, {"ETag", "\"v1\""},
                            {"Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT"}};
  // These header names are in lower case while first_ok has capitals, so the rows that continue
  // also need a lookup that ignores case.
  const Headers rest_ok = {{"content-range", "bytes 150-199/1000"}, {"etag", "\"v1\""},
                           {"last-modified", "Tue, 01 Dec 2026 10:00:00 GMT"}};
  // One row of the table: a first answer, whether it can be kept, then an answer for the rest.
  // Rows that leave out the last two members expect a refusal from the first answer's own address.
  // Where kept is false, the rest members are not read.
  struct Case {
    const char* what;
    RangeAnswer first;
    Headers first_headers;
    bool kept;
    RangeAnswer rest;
    Headers rest_headers;
    std::string rest_url = "https://a/u";
    bool continued = false;
  };
  // A weak ETag alone makes the first answer unusable, but having no validator at all does not:
  // the last row continues on range and total alone. Once the first answer had a validator, the
  // rest must repeat it, so a missing ETag counts like a changed one.
  std::vector<Case> cases = {
      {"the rest as asked", {206}, first_ok, true, {206}, rest_ok, "https://a/u", true},
      {"a 200 is the whole file, not the range", {200}, first_ok, false, {}, {}},
      {"a range other than asked", {206}, {{"Content-Range", "bytes 100-150/1000"}}, false, {}, {}},
      {"another first byte", {206}, {{"Content-Range", "bytes 0-99/1000"}}, false, {}, {}},
      {"no Content-Range", {206}, {{"ETag", "\"v1\""}}, false, {}, {}},
      {"no total", {206}, {{"Content-Range", "bytes 100-199/*"}}, false, {}, {}},
      {"redirected", {206, nullptr, true}, first_ok, false, {}, {}},
      {"a weak validator only", {206}, {{"Content-Range", "bytes 100-199/1000"}, {"ETag", "W/\"v1\""}}, false, {}, {}},
      {"a content coding", {206}, {{"Content-Range", "bytes 100-199/1000"}, {"Content-Encoding", "gzip"}}, false, {},
       {}},
      {"the rest from a 200", {206}, first_ok, true, {200}, rest_ok},
      {"the rest from elsewhere", {206}, first_ok, true, {206}, rest_ok, "https://b/u"},
      {"the rest redirected", {206}, first_ok, true, {206, nullptr, true}, rest_ok},
      {"the rest starting elsewhere", {206}, first_ok, true, {206},
       {{"Content-Range", "bytes 100-199/1000"}, {"ETag", "\"v1\""},
        {"Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT"}}},
      {"the rest ending short", {206}, first_ok, true, {206},
       {{"Content-Range", "bytes 150-180/1000"}, {"ETag", "\"v1\""},
        {"Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT"}}},
      {"another total", {206}, first_ok, true, {206},
       {{"Content-Range", "bytes 150-199/1001"}, {"ETag", "\"v1\""},
        {"Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT"}}},
      {"another ETag", {206}, first_ok, true, {206},
       {{"Content-Range", "bytes 150-199/1000"}, {"ETag", "\"v2\""},
        {"Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT"}}},
      {"the ETag gone", {206}, first_ok, true, {206},
       {{"Content-Range", "bytes 150-199/1000"}, {"Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT"}}},
      {"another date", {206}, first_ok, true, {206},
       {{"Content-Range", "bytes 150-199/1000"}, {"ETag", "\"v1\""},
        {"Last-Modified", "Wed, 02 Dec 2026 10:00:00 GMT"}}},
      {"no validators on either side", {206}, {{"Content-Range", "bytes 100-199/1000"}}, true, {206},
       {{"Content-Range", "bytes 150-199/1000"}}, "https://a/u", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The pointer is set here because the rows are copied into the vector; it has to refer to the
    // headers of the row in its final place.
    c.first.headers = &c.first_headers;
    const auto kept = keepable_origin("https://a/u", 100, 199, c.first);
    // A mismatch ends the whole test, so later rows do not run; the trace above names the row at
    // fault.
    ASSERT_EQ(kept.has_value(), c.kept);
    if (!kept) continue;
    EXPECT_EQ(kept->total, 1000u);
    c.rest.headers = &c.rest_headers;
    // Offset 150 stands for 50 bytes already held, 100 to 149, with 150 to 199 still to come.
    EXPECT_EQ(continues(*kept, 150, c.rest_url, c.rest), c.continued);
  }
}

// The rest must start after the first byte and no later than the last. At 100 nothing would have
// been held, 99 lies before the range and 200 just past it. For 100 and 99 the header agrees with
// the offset asked for, so only the position can cause the refusal.
TEST(RangeResume, ARestOutsideTheRangeNeverContinuesIt) {
  const Headers first = {{"Content-Range", "bytes 100-199/1000"}};
  const auto kept = keepable_origin("u", 100, 199, {206, &first});
  ASSERT_TRUE(kept);
  for (std::uint64_t from : {100u, 99u, 200u}) {
    const Headers rest = {{"Content-Range", fmt::format("bytes {}-199/1000", from)}};
    EXPECT_FALSE(continues(*kept, from, "u", {206, &rest})) << from;
  }
}

TEST(RangeResume, HeldBytesServeOnlyTheSameAddressAndRange) {
  PartialRange p;
  // A default object has no bytes and no origin, so it must match no request.
  EXPECT_FALSE(p.holds_start_of("u", 100, 199));
  p.origin = {"u", 100, 199, 1000, "", ""};
  // Both ends count, so the range is 199 - 100 + 1 = 100 bytes long; 50 of them are a start that
  // can be continued.
  p.bytes.assign(50, 1);
  EXPECT_TRUE(p.holds_start_of("u", 100, 199));
  EXPECT_FALSE(p.holds_start_of("v", 100, 199));
  EXPECT_FALSE(p.holds_start_of("u", 100, 198));
  EXPECT_FALSE(p.holds_start_of("u", 101, 199));
  p.bytes.assign(100, 1);  // all of it: nothing left to ask for
  EXPECT_FALSE(p.holds_start_of("u", 100, 199));
}

}  // namespace
}  // namespace player::net
