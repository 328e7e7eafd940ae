// The title, episode and person pages' values from service answers, as
// tables: Play targets, season choice and chips, episode rows and still
// ranges, person meta lines and credits, watch-history rows in local time,
// and the bounds that hold against far too long answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "api/models/api_models.h"
#include "catalog/detail_values.h"
#include "catalog/episodes.h"

using namespace std::chrono;
using api::models::MediaItem;
using api::models::ShowProgress;
using catalog::DetailData;

namespace {

// Switches the process to another time zone for as long as the object lives and puts the earlier
// one back at the end of the scope. TZ belongs to the whole process, so two of these must nest,
// never overlap, and no other thread should read local time meanwhile.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The value is copied into a string at once, because the pointer getenv returns may no longer
    // hold after the setenv below.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library keeps the zone it last read, and localtime_r need not look at TZ again by
    // itself.
    tzset();
  }
  ~LocalZone() {
    // An empty optional means TZ was not set at all. It is then removed, since a TZ set to an
    // empty text is a different setting from none.
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Sets only the id, type and number and leaves the rest at its defaults. Without a number the item
// counts as unnumbered, which the sorting and label tests rely on.
MediaItem item(std::int32_t id, std::optional<std::int32_t> number = std::nullopt, std::string type = "episode") {
  MediaItem m;
  m.id = id;
  m.type = std::move(type);
  m.number = number;
  return m;
}

std::vector<std::int32_t> ids(const std::vector<MediaItem>& items) {
  std::vector<std::int32_t> out;
  for (auto& i : items) out.push_back(i.id);
  return out;
}

// An answer that does not parse marks the test as failed but does not stop it: the caller goes on
// with a default item, so its later checks may fail as well.
MediaItem parse_item(std::string_view json) {
  auto got = api::models::parse_answer<MediaItem>(json);
  EXPECT_TRUE(got.ok()) << got.error().full();
  return got.ok() ? *got : MediaItem{};
}

}  // namespace

TEST(DetailValues, PlayTargets) {
  struct Case {
    const char* name;
    std::string kind;
    std::optional<float> progress;
    std::optional<bool> finished;
    std::optional<ShowProgress> show;
    bool episodes;
    bool cs;
    std::int32_t id;
    std::string play_kind, label;
    bool has_progress;
  };
  // The second value is the season's id, the third its number, the fourth the episode's id and the
  // fifth its number; the last tells an episode already begun from one to start. So partial gives
  // "Continue" with 1102, fresh gives "Play" with the same id, and none, with episode id 0, falls
  // back to the first episode loaded.
  const ShowProgress partial{7, 11, 2, 1102, 3, true}, fresh{7, 11, 2, 1102, 3, false}, none{7, 11, 2, 0, 3, true};
  const Case cases[] = {
      {"movie resumes", "movie", 40.0f, std::nullopt, {}, false, false, 7, "movie", "Continue", true},
      {"movie at 0", "movie", 0.0f, false, {}, false, false, 7, "movie", "Play", false},
      {"movie finished", "movie", 40.0f, true, {}, false, true, 7, "movie", "Přehrát", false},
      {"movie NaN", "movie", std::nanf(""), std::nullopt, {}, false, false, 7, "movie", "Play", false},
      {"kind Show is a movie", "Show", 10.0f, std::nullopt, {}, true, false, 7, "movie", "Continue", true},
      {"show continuing cs", "show", {}, {}, partial, true, true, 1102, "episode", "Pokračovat Sezóna 2, Epizoda 3", true},
      {"show next episode", "show", {}, {}, fresh, true, false, 1102, "episode", "Play Season 2, Episode 3", false},
      {"show episode 0", "show", {}, {}, none, true, false, 501, "episode", "Play", false},
      {"show nothing", "show", {}, {}, {}, false, false, 0, "episode", "", false},
  };
  // Each case starts from a new DetailData, so nothing carries over. The id is 7 throughout: movie
  // cases expect it back, while show cases expect an episode's id, or 0 with an empty label when
  // there is neither progress nor an episode.
  for (const Case& c : cases) {
    DetailData d;
    d.id = 7;
    d.kind = c.kind;
    d.item.progress = c.progress;
    d.item.is_finished = c.finished;
    d.progress = c.show;
    if (c.episodes) d.episodes = {item(501, 2), item(500, 1)};  // the service's order decides
    const auto p = catalog::play_target(d, c.cs);
    EXPECT_EQ(p.id, c.id) << c.name;
    EXPECT_EQ(p.kind, c.play_kind) << c.name;
    EXPECT_EQ(p.label, c.label) << c.name;
    EXPECT_EQ(p.has_progress, c.has_progress) << c.name;
  }
}

TEST(DetailValues, SeasonOrderChoiceAndChips) {
  // Numbered seasons come first in rising order and unnumbered ones last. Equal ones keep the
  // order they came in: 20 stays before 21, both number 2, and 30 before 40.
  std::vector<MediaItem> seasons = {item(20, 2, "season"), item(30, {}, "season"), item(10, 1, "season"),
                                    item(40, {}, "season"), item(21, 2, "season")};
  catalog::sort_seasons(seasons);
  EXPECT_EQ(ids(seasons), (std::vector<std::int32_t>{10, 20, 21, 30, 40}));

  // Only the season id differs: 20 is in the list, 99 is not, so the second must be passed over
  // for the first season.
  const ShowProgress at20{7, 20, 2, 5, 1, true}, elsewhere{7, 99, 2, 5, 1, true};
  struct Case {
    std::optional<std::int32_t> requested;
    std::optional<ShowProgress> progress;
    std::int32_t chosen;
  } cases[] = {{{}, {}, 10}, {{}, at20, 20}, {{}, elsewhere, 10}, {21, at20, 21}, {77, at20, 10}};
  // A requested season wins if the list has it, as 21 does over the progress at 20. A request for
  // 77, which is not there, gives the first season, 10, and not the one in progress. Progress
  // counts only when nothing was requested.
  for (const auto& c : cases)
    EXPECT_EQ(catalog::choose_season(seasons, c.requested, c.progress), c.chosen) << c.requested.value_or(-1);
  // With no seasons the answer is -1, even though both a request and a progress are given.
  EXPECT_EQ(catalog::choose_season({}, 5, at20), -1);

  MediaItem titled = item(1, 3, "season");
  titled.title = "Pilot Season";
  MediaItem blank = item(2, 3, "season");
  blank.title = "";
  EXPECT_EQ(catalog::season_label(titled, 1, false), "Pilot Season");
  EXPECT_EQ(catalog::season_label(blank, 1, false), "Season 3");
  EXPECT_EQ(catalog::season_label(item(3, {}, "season"), 3, true), "Sezóna 3");  // its place when unnumbered
}

TEST(DetailValues, EpisodeRows) {
  // The fields below are set by place in this list, but the rows are checked in sorted order:
  // eps[2] becomes rows[0], eps[4] rows[1], eps[0] rows[2], eps[1] rows[3] and eps[3] rows[4].
  std::vector<MediaItem> eps = {item(3, 3), item(90), item(1, 1), item(91), item(2, 2)};
  eps[0].runtime = 45;
  eps[2].runtime = 60;
  eps[4].runtime = 125;
  eps[1].runtime = -5;
  eps[0].progress = 250.0f;
  eps[2].progress = 50.0f;
  eps[2].is_finished = true;
  eps[4].stills = std::vector<std::string>{};
  eps[4].backdrop = "/b2.jpg";
  eps[0].stills = std::vector<std::string>{"/s3.jpg", "/other.jpg"};
  eps[3].progress = std::nanf("");
  const auto rows = catalog::episode_rows(eps, {});
  std::vector<std::int32_t> order;
  for (auto& r : rows) order.push_back(r.id);
  EXPECT_EQ(order, (std::vector<std::int32_t>{1, 2, 3, 90, 91}));
  EXPECT_EQ(rows[0].number, "1");
  EXPECT_EQ(rows[3].number, "");
  // Hours appear from 60 minutes on, and zero minutes are still written: 125 is 2 x 60 + 5. A
  // negative runtime and a missing one both give an empty text.
  EXPECT_EQ(rows[0].runtime, "1 h 0 min");
  EXPECT_EQ(rows[1].runtime, "2 h 5 min");
  EXPECT_EQ(rows[2].runtime, "45 min");
  EXPECT_EQ(rows[3].runtime, "");
  EXPECT_EQ(rows[4].runtime, "");
  EXPECT_EQ(rows[0].progress, 1.0f);  // finished whatever the percentage
  EXPECT_TRUE(rows[0].watched);
  EXPECT_EQ(rows[2].progress, 1.0f);  // 250 % is capped
  EXPECT_EQ(rows[4].progress, 0.0f);  // NaN reads as unwatched
  EXPECT_EQ(rows[1].still_path, "/b2.jpg");  // an empty stills list falls back to the backdrop
  EXPECT_EQ(rows[2].still_path, "/s3.jpg");
  EXPECT_EQ(rows[3].still_path, "");

  // A lookup that knows one still: only that row has its picture.
  catalog::PictureLookup lookup = [](std::string_view size, const std::string& path) {
    // The picture has no pixels; the checks ask only whether a row got one. Row 2 looks up
    // "/s3.jpg" and finds it, row 1 looks up "/b2.jpg" and does not.
    std::optional<image_cache::DecodedImage> got;
    if (size == "w300" && path == "/s3.jpg") got = image_cache::DecodedImage{nullptr, 1, 1};
    return got;
  };
  const auto looked = catalog::episode_rows(eps, lookup);
  EXPECT_TRUE(looked[2].still.has_value());
  EXPECT_FALSE(looked[1].still.has_value());
}

TEST(DetailValues, StillRangesHandOverEachJobOnce) {
  // Slot i holds the job of row i, so the rows of the jobs handed over show which slots were
  // taken.
  auto slots_of = [](std::size_t n) {
    std::vector<std::optional<catalog::FillJob>> slots(n);
    for (std::size_t i = 0; i < n; ++i) slots[i] = catalog::FillJob{i, static_cast<std::int32_t>(i), "/s.jpg", {}};
    return slots;
  };
  auto rows_of = [](const std::vector<catalog::FillJob>& jobs) {
    std::vector<std::size_t> out;
    for (auto& j : jobs) out.push_back(j.row);
    return out;
  };
  // Half open: b itself is left out, so range(6, 20) is rows 6 to 19.
  auto range = [](std::size_t a, std::size_t b) {
    std::vector<std::size_t> out;
    for (std::size_t i = a; i < b; ++i) out.push_back(i);
    return out;
  };
  // The same slots go through several calls, because a job taken once must not come back. Each
  // call reaches four rows beyond both ends: 10 to 15 takes 6 to 19, then 12 to 17 covers 8 to 21
  // and finds only 20 and 21 left.
  auto slots = slots_of(30);
  EXPECT_EQ(rows_of(catalog::take_still_jobs(slots, 10, 15)), range(6, 20));
  EXPECT_EQ(rows_of(catalog::take_still_jobs(slots, 12, 17)), range(20, 22));  // the rest went already
  EXPECT_TRUE(catalog::take_still_jobs(slots, 12, 17).empty());
  slots = slots_of(30);
  EXPECT_EQ(rows_of(catalog::take_still_jobs(slots, 0, 0)), range(0, 5));
  EXPECT_EQ(rows_of(catalog::take_still_jobs(slots, 0, 8)), range(5, 13));  // the first list's start
  // With three slots the reach is cut at both ends: around row 1 it would be -3 to 5, and rows 0
  // to 2 are handed over.
  slots = slots_of(3);
  EXPECT_EQ(rows_of(catalog::take_still_jobs(slots, 100, 200)), range(0, 0));  // past the end: nothing
  EXPECT_EQ(rows_of(catalog::take_still_jobs(slots, 1, 1)), range(0, 3));
}

TEST(DetailValues, TagsWatchedLineMarkLabelAndCast) {
  DetailData d;
  d.id = 7;
  d.kind = "show";
  d.item = parse_item(R"({"id":7,"type":"show","title":"S"})");
  d.episodes = {parse_item(R"({"id":1,"type":"episode","mediaInfo":{"videoFormat":"P1080","dv":true,
      "hdr":false,"audioFormat":"CH6","audio":" cs, en ","subtitles":"en"}})")};
  // The first entry has no portrait path, the second one the lookup knows, the rest one it does
  // not. Of the 16 entries kept, 16 - 2 = 14 therefore need a job, the first of them at row 2.
  for (int i = 0; i < 30; ++i) {
    catalog::CastEntry e;
    e.person_id = i + 1;
    e.portrait_path = i == 0 ? "" : (i == 1 ? "/known.jpg" : "/p.jpg");
    d.cast.push_back(e);
  }
  catalog::PictureLookup lookup = [](std::string_view, const std::string& path) {
    std::optional<image_cache::DecodedImage> got;
    if (path == "/known.jpg") got = image_cache::DecodedImage{nullptr, 1, 1};
    return got;
  };
  auto v = catalog::detail_values(d, false, lookup);
  EXPECT_EQ(v.quality, "Full HD");  // the first episode's, the show has none
  EXPECT_TRUE(v.dolby_vision);
  EXPECT_EQ(v.audio_format, "5.1");
  // The service's " cs, en " is split at the comma, trimmed and put in capitals.
  EXPECT_EQ(v.audio_langs, "CS/EN");
  EXPECT_EQ(v.subtitle_langs, "EN");
  EXPECT_EQ(v.mark_label, "");  // a show never offers it
  EXPECT_EQ(v.watched_info, "");
  ASSERT_EQ(v.cast.size(), 16u);
  EXPECT_EQ(v.cast[15].entry.person_id, 16);
  EXPECT_TRUE(v.cast[1].photo.has_value());
  ASSERT_EQ(v.cast_pictures.size(), 14u);  // no job without a path, none for the one in memory
  EXPECT_EQ(v.cast_pictures.front().row, 2u);

  d.kind = "movie";
  // The episodes supplied the tags above; without them, and with no mediaInfo on the movie, the
  // quality must be empty and not left over from the show.
  d.episodes.clear();
  d.item = parse_item(R"({"id":7,"type":"movie","lastWatchedOn":"2001-05-04T10:00:00Z"})");
  v = catalog::detail_values(d, true, {});
  EXPECT_EQ(v.quality, "");
  EXPECT_FALSE(v.dolby_vision);
  // A last watched date alone does not take the offer to mark the title away.
  EXPECT_EQ(v.mark_label, "Označit jako zhlédnuté");
  // Tests only that the text begins with the word; the date after it is left unchecked.
  EXPECT_EQ(v.watched_info.rfind("Zhlédnuto ", 0), 0u) << v.watched_info;
}

TEST(DetailValues, CastGendersAndBounds) {
  auto cast = api::models::parse_answer<api::models::ResponseItems<api::models::CastMember>>(
      R"({"items":[{"personId":1,"gender":1},{"personId":2,"gender":"1"},{"personId":3,"gender":"FEMALE"},
        {"personId":4,"gender":2},{"personId":5,"gender":"male"},{"personId":6,"gender":"f"},
        {"personId":7,"gender":null},{"personId":8}]})");
  ASSERT_TRUE(cast.ok()) << cast.error().full();
  const auto entries = catalog::cast_entries(cast->items);
  std::vector<bool> female;
  for (auto& e : entries) female.push_back(e.female);
  // The number 1, the text "1" and "FEMALE" count as female. Everything else reads as false,
  // including "f", null and a missing field, and none of them makes the answer fail to parse.
  EXPECT_EQ(female, (std::vector<bool>{true, true, true, false, false, false, false, false}));

  // All 6000 share one id and number, so the size also shows that duplicates are kept and only the
  // cap shortens the list.
  std::vector<MediaItem> many(6000, item(1, 1));
  EXPECT_EQ(catalog::episode_rows(many, {}).size(), catalog::kEpisodesMax);
  std::vector<MediaItem> similar = {item(7, {}, "movie"), item(7, {}, "show"), item(8, {}, "movie")};
  // The title itself is dropped by id and kind together: the 7 that remains is the show, not the
  // movie whose page this is.
  EXPECT_EQ(ids(catalog::similar_kept(similar, 7, "movie")), (std::vector<std::int32_t>{7, 8}));
  EXPECT_TRUE(catalog::similar_kept({item(7, {}, "movie")}, 7, "movie").empty());
  EXPECT_EQ(catalog::similar_kept(std::vector<MediaItem>(40, item(9, {}, "movie")), 7, "movie").size(), 20u);
}

TEST(PersonValues, MetaLinesAndCredits) {
  using O = std::optional<std::string>;
  struct Case {
    O place, born, died;
    std::string meta;
  } cases[] = {
      {"Praha", "1950-03-12", "2020-01-05", "Praha  ·  1950 – 2020"},
      {{}, {}, "2020-01-05", "† 2020"},
      {"", "1950-03-12", {}, "1950"},
      {{}, "12.3.1950", {}, "1950"},
      {"Brno", "01-02-03", {}, "Brno"},
      {"", {}, {}, ""},
      {{}, "19501", "x2020y", "† 2020"},  // five digits are no year
  };
  // A year is a run of exactly four digits anywhere in the text, so "12.3.1950" gives 1950 and
  // "01-02-03" gives none. An empty place counts as a missing one, and the cross appears only when
  // there is a death year without a birth year.
  for (const auto& c : cases) EXPECT_EQ(catalog::person_meta(c.place, c.born, c.died), c.meta) << c.meta;

  std::vector<api::models::PersonCredit> credits(30);
  // Ids run from 100 to 129, so with 24 items kept the last one, at index 23, has id 123.
  for (int i = 0; i < 30; ++i) credits[i].item_id = 100 + i;
  credits[0].name = "First";
  credits[0].poster = "/m1.jpg";
  const auto items = catalog::credit_items(credits, "show", {});
  ASSERT_EQ(items.size(), 24u);
  EXPECT_EQ(items[0].kind, "show");
  EXPECT_EQ(items[0].title, "First");
  EXPECT_EQ(items[0].poster_path, "/m1.jpg");
  EXPECT_EQ(items[23].id, 123);
}

TEST(WatchedRows, LocalDateAndTime) {
  // Builds the instant from a date and time in UTC, whatever zone is set at that moment.
  const auto at = [](int y, unsigned mo, unsigned d, int h, int mi) {
    return api::models::UtcTime(sys_days(year{y} / mo / d) + hours(h) + minutes(mi));
  };
  struct Case {
    // Either a zone name, which needs the system's zone data, or a POSIX text. In the latter the
    // number is what is added to local time to reach UTC, so "CET-1" lies an hour ahead and 23:30
    // becomes 00:30.
    const char* tz;
    api::models::UtcTime when;
    bool cs;
    std::string text, time;
  } cases[] = {
      {"UTC", at(2024, 3, 12, 9, 5), false, "Tue, Mar 12, 2024", "09:05"},
      {"UTC", at(2024, 3, 12, 9, 5), true, "út 12. března 2024", "09:05"},
      // An hour ahead of UTC: the next year's first day.
      {"CET-1", at(2026, 12, 31, 23, 30), false, "Fri, Jan 1, 2027", "00:30"},
      // Prague changes to summer time at 01:00 UTC on 29 March 2026.
      {"Europe/Prague", at(2026, 3, 29, 0, 30), false, "Sun, Mar 29, 2026", "01:30"},
      {"Europe/Prague", at(2026, 3, 29, 1, 30), false, "Sun, Mar 29, 2026", "03:30"},
      {"Europe/Prague", at(2026, 10, 25, 0, 30), true, "ne 25. října 2026", "02:30"},
      {"Europe/Prague", at(2026, 10, 25, 1, 30), true, "ne 25. října 2026", "02:30"},
  };
  for (const auto& c : cases) {
    // Must stand before the call below, which reads the local zone, and inside the loop, so that
    // each case puts the zone back before the next. In October 00:30 and 01:30 UTC both give
    // 02:30, since Prague's clocks repeat that hour.
    LocalZone zone(c.tz);
    const auto row = catalog::watched_row(c.when, c.cs);
    EXPECT_EQ(row.text, c.text) << c.tz;
    EXPECT_EQ(row.time, c.time) << c.tz;
  }
}
