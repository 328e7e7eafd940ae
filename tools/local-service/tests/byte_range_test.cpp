/*
 * Feeds literal inputs to the functions that choose how a stored file is answered and compares
 * their results, with no process or socket involved. One decides which bytes a Range header
 * selects, one maps a URL path to a file under the media folder, and one picks the Content-Type
 * from the extension. The tests share no state.
 */
#include <gtest/gtest.h>

#include "byte_range.h"
#include "media_routes.h"

namespace localsvc::server {
namespace {

struct RangeCase {
  const char* header;  // nullptr: no header
  uint64_t size;
  RangeVerdict verdict;
  // Compared only when the verdict is Partial; in the other rows first and length are zero
  // fillers.
  uint64_t first;
  uint64_t length;
};

TEST(DecideRange, Table) {
  const RangeCase cases[] = {
      {nullptr, 100, RangeVerdict::Full, 0, 0},
      {"bytes=0-9", 100, RangeVerdict::Partial, 0, 10},
      {"bytes=10-", 100, RangeVerdict::Partial, 10, 90},
      {"bytes=-10", 100, RangeVerdict::Partial, 90, 10},
      {"bytes=-500", 100, RangeVerdict::Partial, 0, 100},  // suffix longer than the file
      {"bytes=90-500", 100, RangeVerdict::Partial, 90, 10},  // last byte cut to the end
      {"bytes=99-99", 100, RangeVerdict::Partial, 99, 1},
      {"BYTES= 5 - 6 ", 100, RangeVerdict::Partial, 5, 2},
      {"bytes=100-", 100, RangeVerdict::Unsatisfiable, 0, 0},
      {"bytes=200-300", 100, RangeVerdict::Unsatisfiable, 0, 0},
      {"bytes=-0", 100, RangeVerdict::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeVerdict::Unsatisfiable, 0, 0},
      {"bytes=9-3", 100, RangeVerdict::Full, 0, 0},      // invalid: ignored
      {"bytes=0-1,5-6", 100, RangeVerdict::Full, 0, 0},  // several ranges: whole body
      {"items=0-1", 100, RangeVerdict::Full, 0, 0},
      {"bytes=a-b", 100, RangeVerdict::Full, 0, 0},
      {"bytes=+1-2", 100, RangeVerdict::Full, 0, 0},
      {"bytes=1", 100, RangeVerdict::Full, 0, 0},
      {"bytes=99999999999999999999-", 100, RangeVerdict::Full, 0, 0},  // overflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    // A null header becomes nullopt, because a string_view must not be built from a null pointer.
    auto d = decide_range(c.header ? std::optional<std::string_view>(c.header) : std::nullopt, c.size);
    EXPECT_EQ(d.verdict, c.verdict);
    if (c.verdict == RangeVerdict::Partial) {
      // The extra parentheses keep the comma inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(d.range, (ByteRange{c.first, c.length}));
    }
  }
}

TEST(MediaFilePath, StaysInsideTheFolder) {
  EXPECT_EQ(media_file_path("/srv", "title/a.mp4"), "/srv/title/a.mp4");
  EXPECT_EQ(media_file_path("/srv/", "a%20b.vtt"), "/srv/a b.vtt");
  // Each of these is refused outright instead of being repaired. "%2e%2e/x" turns into "../x" once
  // decoded, so the check has to hold for the decoded path too.
  for (const char* bad : {"", "../etc/passwd", "a/../../x", "%2e%2e/x", "/etc/passwd", "a//b", "a/./b",
                          "dir/", "a%00b", "a%2", "a%zz", "a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(media_file_path("/srv", bad), std::nullopt);
  }
}

TEST(ContentType, ByExtension) {
  EXPECT_EQ(content_type_for("x/manifest.mpd"), "application/dash+xml");
  EXPECT_EQ(content_type_for("v.m4s"), "video/mp4");
  EXPECT_EQ(content_type_for("s.vtt"), "text/vtt");
  EXPECT_EQ(content_type_for("noext"), "application/octet-stream");
}

}  // namespace
}  // namespace localsvc::server
