/*
 * Tests MPD::normalize on models built in memory, without any XML. Each test fills in sets and
 * representations, normalises the model in place and reads back the derived content type, the
 * inherited fields or the numeric ids.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "manifest/mpd.h"

namespace player::manifest {
namespace {

// An empty mime type means none was given, while codecs tells absent from empty.
Representation rep(std::string id, std::string mime = "", std::optional<std::string> codecs = std::nullopt) {
  Representation r;
  r.id = std::move(id);
  r.mime_type = std::move(mime);
  r.codecs = std::move(codecs);
  return r;
}

MPD one_set(AdaptationSet set) {
  MPD m;
  m.periods.emplace_back().adaptation_sets.push_back(std::move(set));
  return m;
}

TEST(Normalize, DerivesContentTypeFromMimeTypes) {
  struct Case {
    std::optional<std::string> set_mime;
    std::string rep_mime;
    std::string want;
  };
  // The type is the part before the slash, matched with case, so Video/mp4 gives nothing. Of the
  // application types here, only ttml+xml counts as text.
  const Case cases[] = {
      {"audio/mp4", "", "audio"},
      {"application/ttml+xml", "", "text"},
      {"text/vtt", "", "text"},
      {"application/mp4", "", ""},
      {"Video/mp4", "", ""},
      {std::nullopt, "video/mp4", "video"},
      {"", "video/mp4", ""},  // a present empty set mime wins over the representation's
      {std::nullopt, "text", "text"},
  };
  for (const auto& c : cases) {
    AdaptationSet set;
    set.mime_type = c.set_mime;
    set.representations.push_back(rep("1", c.rep_mime));
    MPD m = one_set(set);
    m.normalize();
    EXPECT_EQ(m.periods[0].adaptation_sets[0].content_type, c.want) << c.set_mime.value_or("<none>") << " / " << c.rep_mime;
  }
  // A content type that is already set is kept, even when the mime type disagrees.
  AdaptationSet explicit_type;
  explicit_type.content_type = "image";
  explicit_type.mime_type = "video/mp4";
  MPD m = one_set(explicit_type);
  m.normalize();
  EXPECT_EQ(m.periods[0].adaptation_sets[0].content_type, "image");
}

TEST(Normalize, InheritsMimeTypeAndCodecsFromTheSet) {
  AdaptationSet set;
  set.mime_type = "video/mp4";
  set.codecs = "avc1.64001f";
  set.representations = {rep("1"), rep("2", "video/webm"), rep("3", "", ""), rep("4", "", "hvc1")};
  MPD m = one_set(set);
  m.normalize();
  const auto& r = m.periods[0].adaptation_sets[0].representations;
  EXPECT_EQ(r[0].mime_type, "video/mp4");
  EXPECT_EQ(r[0].codecs, "avc1.64001f");
  EXPECT_EQ(r[1].mime_type, "video/webm");
  EXPECT_EQ(r[2].codecs, "");  // present but empty stays empty
  EXPECT_EQ(r[3].codecs, "hvc1");
}

// Returns the ids of all sets as one list in document order.
std::vector<uint32_t> numeric_ids(std::vector<std::vector<std::string>> sets_of_ids) {
  MPD m;
  auto& p = m.periods.emplace_back();
  for (auto& ids : sets_of_ids) {
    auto& s = p.adaptation_sets.emplace_back();
    for (auto& id : ids) s.representations.push_back(rep(id));
  }
  m.normalize();
  std::vector<uint32_t> out;
  for (auto& s : m.periods[0].adaptation_sets)
    for (auto& r : s.representations) out.push_back(r.numeric_id);
  return out;
}

TEST(Normalize, NumericIdsCountOnFromTheLargest) {
  // The largest numeric id is sought across all sets before any is handed out: "+7" reads as 7, so
  // audio_eng gets 8 although it comes first, and video-hd gets 9.
  EXPECT_EQ(numeric_ids({{"1", "2", "audio_eng"}, {"3", "+7", "video-hd"}}),
            (std::vector<uint32_t>{1, 2, 8, 3, 7, 9}));
  EXPECT_EQ(numeric_ids({{"a", "b"}, {"c"}}), (std::vector<uint32_t>{0, 1, 2}));
  // None of these reads as a 32-bit number, not even " 5", so counting starts at 0.
  EXPECT_EQ(numeric_ids({{"-1", " 5", "4294967296", "", "+"}}), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  // Equal numeric ids are kept, not made unique.
  EXPECT_EQ(numeric_ids({{"5", "5", "x"}}), (std::vector<uint32_t>{5, 5, 6}));
  // Saturation: the counter sticks at the maximum and hands out one less.
  EXPECT_EQ(numeric_ids({{"4294967293", "a", "b", "c"}}),
            (std::vector<uint32_t>{4294967293u, 4294967294u, 4294967294u, 4294967294u}));
  // The maximum is already taken, so the counter cannot move past it and both names get
  // 4294967294.
  EXPECT_EQ(numeric_ids({{"4294967295", "a", "b"}}),
            (std::vector<uint32_t>{4294967295u, 4294967294u, 4294967294u}));
}

}  // namespace
}  // namespace player::manifest
