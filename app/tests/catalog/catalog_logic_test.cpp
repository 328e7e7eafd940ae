// The catalogue's decisions without a network: hero choice, row titles,
// start-up switches, genre tiles, grid categories and the navigation history.
#include <gtest/gtest.h>

#include "catalog/genres.h"
#include "catalog/grids.h"
#include "catalog/home_rows.h"
#include "catalog/nav_history.h"
#include "catalog/push_catalog.h"
#include "catalog/start_switches.h"

using api::models::MediaItem;
using catalog::IndexedRow;
using catalog::TitleRef;

namespace {

// The title follows from the id, and a backdrop is set only on request, because hero choice
// depends on which recommendations have one.
MediaItem item(int id, const char* type = "movie", bool backdrop = false) {
  MediaItem m;
  m.id = id;
  m.type = type;
  m.title = "t" + std::to_string(id);
  if (backdrop) m.backdrop = "/b" + std::to_string(id) + ".jpg";
  return m;
}

// Ids run from first to first + n - 1, so the item at position p has id first + p. The hero tests
// rely on this offset: in items(1, 25) position 10 is id 11. None of these items gets a backdrop.
std::vector<MediaItem> items(int first, int n, const char* type = "movie") {
  std::vector<MediaItem> out;
  for (int i = 0; i < n; ++i) out.push_back(item(first + i, type));
  return out;
}

// Reduces a list to its ids so that order and content can be compared in one expectation. Type is
// lost, so a movie and a show with the same id look alike here.
std::vector<int> ids(const std::vector<MediaItem>& v) {
  std::vector<int> out;
  for (auto& m : v) out.push_back(m.id);
  return out;
}

// Looks a row up by its stored index, not by its position in the vector: index 4 may be the second
// element. The result points into rows, so it must not be used once rows is reassigned, and
// callers that dereference it need the row to exist.
const std::vector<MediaItem>* row(const std::vector<IndexedRow>& rows, std::size_t index) {
  for (auto& [i, r] : rows)
    if (i == index) return &r;
  return nullptr;
}

// A catalogue with rows of the given indices, each row's first id 100 * index.
catalog::Catalog catalog_with(std::initializer_list<std::size_t> indices, bool with_hero = true) {
  catalog::Catalog c;
  for (std::size_t i : indices) {
    catalog::RawRow r;
    // The stored index gives a row its meaning, so a catalogue built from {4, 6} has those two
    // rows at positions 0 and 1.
    r.index = i;
    for (int k = 0; k < 3; ++k) {
      catalog::RawItem it;
      // Row 4 holds ids 400 to 402 and row 6 holds 600 to 602, so an expected id shows at once
      // which row and place it came from. Only row 6 holds shows.
      it.id = static_cast<int>(100 * i) + k;
      it.kind = i == 6 ? "show" : "movie";
      r.items.push_back(it);
    }
    c.rows.push_back(std::move(r));
  }
  // Id 77 lies outside the ids of the rows used here, so a hero picked in place of a trending
  // title would show up in the result.
  if (with_hero) c.hero.push_back(catalog::RawHero{.kind = "movie", .id = 77});
  return c;
}

}  // namespace

TEST(HomeHero, RecommendationsWithThreeToFiveBackdropsGiveTheHero) {
  // 25 recommendations, backdrops at 1, 3, 4, 10, 11, 12, 20: the first five are taken.
  std::vector<MediaItem> recs = items(1, 25);
  // These are positions, one below the ids: positions 1, 3, 4, 10, 11 become ids 2, 4, 5, 11, 12.
  // Positions 12 and 20 have backdrops too but come after the fifth.
  for (int at : {1, 3, 4, 10, 11, 12, 20}) recs[at].backdrop = "/b.jpg";
  std::vector<IndexedRow> rows{{0, recs}, {1, items(500, 3)}};
  auto hero = catalog::take_hero(rows);
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(ids(hero), (std::vector<int>{2, 4, 5, 11, 12}));
  // The row keeps the first 14 of the 20 left, none of the hero's.
  const auto& left = *row(rows, 0);
  // 25 items less 5 slides leave 20, and the cut comes after the removal. Cutting to 14 first
  // would leave fewer than 14 here.
  ASSERT_EQ(left.size(), 14u);
  EXPECT_EQ(ids(left).front(), 1);
  // A named copy is needed because ids() returns a new vector on each call, and begin and end must
  // come from the same one.
  const auto kept = ids(left);
  for (int id : ids(hero)) EXPECT_EQ(std::count(kept.begin(), kept.end(), id), 0);
  EXPECT_EQ(kept[1], 3);

  // Exactly three: those three, in row order; the fallback rows are untouched.
  std::vector<MediaItem> three = items(1, 6);
  // Three is the lowest count that still lets the recommendations supply the hero by themselves;
  // ids 1, 3 and 6 leave the row and 2, 4 and 5 stay.
  for (int at : {0, 2, 5}) three[at].backdrop = "/b.jpg";
  rows = {{0, three}, {1, items(500, 3)}};
  EXPECT_EQ(ids(catalog::take_hero(rows)), (std::vector<int>{1, 3, 6}));
  EXPECT_EQ(ids(*row(rows, 0)), (std::vector<int>{2, 4, 5}));
  EXPECT_EQ(row(rows, 1)->size(), 3u);

  // Every item went into the hero: the row is empty (and is dropped later).
  std::vector<MediaItem> all = items(1, 4);
  for (auto& m : all) m.backdrop = "/b.jpg";
  rows = {{0, all}};
  EXPECT_EQ(catalog::take_hero(rows).size(), 4u);
  EXPECT_TRUE(row(rows, 0)->empty());
}

TEST(HomeHero, FallbackFromProgressAndTrendingRows) {
  // Two backdrops only: the recommendations keep everything, the fallback
  // takes 2 movies in progress, 2 shows in progress, then trending movies
  // until five; trending shows are not reached.
  std::vector<MediaItem> recs = items(1, 20);
  // Two backdrops are one short of the minimum, so neither of these items may appear in the hero.
  recs[0].backdrop = recs[1].backdrop = "/b.jpg";
  std::vector<IndexedRow> rows{
      {0, recs}, {1, items(10, 5)}, {2, items(20, 5, "show")}, {4, items(40, 5)}, {6, items(60, 5, "show")}};
  // None of the fallback items has a backdrop, yet they are chosen. Two from row 1 and two from
  // row 2 leave one place, which row 4 fills with id 40.
  EXPECT_EQ(ids(catalog::take_hero(rows)), (std::vector<int>{10, 11, 20, 21, 40}));
  EXPECT_EQ(row(rows, 0)->size(), 14u);  // cut, nothing taken
  EXPECT_EQ(row(rows, 1)->size(), 5u);   // fallback slides stay in their rows

  // A show both in progress and trending gives one slide; without the
  // recommendations row at all the fallback still runs.
  std::vector<MediaItem> progress_shows{item(7, "show"), item(8, "show")};
  std::vector<MediaItem> trending_shows{item(8, "show"), item(9, "show")};
  std::vector<MediaItem> trending_movies{item(8, "movie")};  // same id, other type: another title
  // Shows 7 and 8 come first, then movie 8, then show 8 is skipped as a repeat and show 9 is
  // added. The key for duplicates is id and type together.
  rows = {{2, progress_shows}, {4, trending_movies}, {6, trending_shows}};
  auto hero = catalog::take_hero(rows);
  // Must stop the test on failure, since hero[2] is read below.
  ASSERT_EQ(hero.size(), 4u);
  EXPECT_EQ(ids(hero), (std::vector<int>{7, 8, 8, 9}));
  EXPECT_EQ(hero[2].type, "movie");

  // Nothing at all: no hero.
  rows = {};
  EXPECT_TRUE(catalog::take_hero(rows).empty());
}

TEST(HomeRows, LabelsInBothLanguages) {
  using K = catalog::RowSource::Kind;
  EXPECT_EQ(catalog::row_label(catalog::kHomeRows[0], false), "Recommended for You");
  EXPECT_EQ(catalog::row_label(catalog::kHomeRows[2], true), "Rozkoukané · Seriály");
  EXPECT_EQ(catalog::row_label(catalog::kHomeRows[7], true), "Právě přidáno");
  EXPECT_EQ(catalog::row_label({K::Watchlist, {}}, false), "My List");
  // A category without a home row label gives an empty text, not an error.
  EXPECT_EQ(catalog::row_label({K::Movies, "czech"}, false), "");
  EXPECT_EQ(catalog::row_label({K::Shows, "news"}, true), "");  // "news" is a movies row only
}

// The whole text must be one decimal number with an optional sign that fits in 32 bits. Spaces,
// other bases, fractions and non-ASCII digits give no value, and overflow is rejected, not
// clamped.
TEST(StartSwitches, NumbersParseStrictly) {
  struct Case {
    const char* text;
    std::optional<int32_t> want;
  } cases[] = {{"603", 603},   {"+7", 7},          {"-12", -12},       {"2147483647", 2147483647},
               {"-2147483648", INT32_MIN},          {"2147483648", {}}, {"99999999999", {}},
               {"", {}},       {"+", {}},           {"x", {}},          {" 1", {}},
               {"1 ", {}},     {"0x10", {}},        {"1.0", {}},        {"٣", {}}};
  for (const Case& c : cases) EXPECT_EQ(catalog::parse_i32(c.text), c.want) << c.text;
}

TEST(StartSwitches, OpenDetailTargets) {
  // The first trending movie is 400 and the first trending show is 600; these are what values
  // without a usable prefix resolve to.
  const auto cat = catalog_with({4, 6});
  struct Case {
    const char* value;
    std::optional<TitleRef> want;
  } cases[] = {
      {"show:1399", TitleRef{1399, "show"}},
      {"movie:+7", TitleRef{7, "movie"}},
      {"movie:99999999999", std::nullopt},  // overflows: nothing, never a trending title
      {"movie:", std::nullopt},
      {"movie:x", std::nullopt},
      {"movies", TitleRef{400, "movie"}},
      {"movie", TitleRef{400, "movie"}},
      {"show", TitleRef{600, "show"}},
      {"episode:5", TitleRef{600, "show"}},  // another prefix: the first trending show
      {"", TitleRef{600, "show"}},
  };
  // Once a "movie:" or "show:" prefix matches, a bad number ends the search with no target.
  // Without the colon, a text starting with "movie" picks the trending movie, and other texts,
  // even the empty one, pick the trending show.
  for (const Case& c : cases) EXPECT_EQ(catalog::detail_target(c.value, cat), c.want) << c.value;
  // Each kind looks only in its own trending row: a missing movies row is not replaced by shows or
  // by the hero.
  EXPECT_EQ(catalog::detail_target("movies", catalog_with({6})), std::nullopt);
  EXPECT_EQ(catalog::detail_target("shows", catalog_with({4})), std::nullopt);
}

// Here "episode:" is a valid prefix, unlike for the detail target, and unknown or empty values
// fall back to the hero slide instead of a trending show.
TEST(StartSwitches, AutoplayTargets) {
  const TitleRef slide{77, "movie"};
  struct Case {
    const char* value;
    std::optional<int32_t> trending_show;
    std::optional<TitleRef> slide;
    std::optional<TitleRef> want;
  } cases[] = {
      {"movie:603", 600, slide, TitleRef{603, "movie"}},
      {"episode:12", 600, slide, TitleRef{12, "episode"}},
      {"show:3", 600, slide, TitleRef{3, "show"}},
      {"movie:x", 600, slide, std::nullopt},
      {"movie:", 600, slide, std::nullopt},
      {"shows", 600, slide, TitleRef{600, "show"}},
      {"shows", std::nullopt, slide, std::nullopt},  // the hero is not used instead
      {"", 600, slide, slide},
      {"play", 600, slide, slide},
      {"person:4", 600, slide, slide},
      {"", 600, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(catalog::autoplay_target(c.value, c.trending_show, c.slide), c.want) << c.value;
}

TEST(StartSwitches, StartTabAndFirstPushOnlySwitches) {
  auto env = [](std::map<std::string, std::string> vars) {
    // The inner lambda owns a copy of the map, and the returned pointers live only as long as that
    // copy. The parsed switches outlive it, so they must hold their own text. A null pointer means
    // the variable is not set, which differs from an empty value.
    return catalog::parse_start_switches([vars](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    });
  };
  auto shows = catalog::start_tab(
      env({{"QUELLMONT_START_TAB", "shows"}, {"QUELLMONT_START_CAT", "genres"}, {"QUELLMONT_START_GENRE", "10765"}}),
      false);
  // Both optionals are checked before they are dereferenced below.
  ASSERT_TRUE(shows && shows->category);
  EXPECT_EQ(shows->tab, "shows");
  EXPECT_TRUE(shows->category->shows);
  EXPECT_EQ(shows->category->category, "genres");
  EXPECT_EQ(shows->category->genre_id, 10765);
  EXPECT_EQ(shows->category->genre_name, "Sci-Fi & Fantasy");

  auto home = catalog::start_tab(env({{"QUELLMONT_START_TAB", "home"}, {"QUELLMONT_START_CAT", "news"},
                                      {"QUELLMONT_START_GENRE", "abc"}}), true);
  ASSERT_TRUE(home && home->category);
  EXPECT_FALSE(home->category->shows);  // any tab but "shows" sets the movies properties
  // "abc" does not parse, so the genre becomes 0 with an empty name, while the category itself is
  // still applied.
  EXPECT_EQ(home->category->genre_id, 0);
  EXPECT_EQ(home->category->genre_name, "");

  auto no_cat = catalog::start_tab(env({{"QUELLMONT_START_TAB", "movies"}, {"QUELLMONT_START_GENRE", "28"}}), false);
  ASSERT_TRUE(no_cat);
  // A genre alone sets nothing; it counts only together with a category.
  EXPECT_FALSE(no_cat->category);
  // Without a start tab the other start values have no effect.
  EXPECT_FALSE(catalog::start_tab(env({{"QUELLMONT_START_CAT", "news"}}), false));
  // Not valid UTF-8: not set. The empty text: set.
  auto odd = env({{"QUELLMONT_START_TAB", "\xff"}, {"QUELLMONT_DEBUG_HUD", ""}});
  EXPECT_FALSE(odd.start_tab);
  EXPECT_TRUE(odd.debug_hud);

  const auto cat = catalog_with({4, 6});
  auto all = env({{"QUELLMONT_AUTOPLAY", "shows"}, {"QUELLMONT_DEBUG_HUD", ""}, {"QUELLMONT_OPEN_DETAIL", "movies"}});
  auto first = catalog::plan_push(true, all, cat);
  // The plan carries the autoplay text unresolved, whereas the detail switch is already turned
  // into a title.
  EXPECT_EQ(first.autoplay, "shows");
  EXPECT_TRUE(first.debug);
  EXPECT_EQ(first.detail, (TitleRef{400, "movie"}));
  EXPECT_EQ(first.first_trending_show, 600);
  auto later = catalog::plan_push(false, all, cat);
  EXPECT_FALSE(later.autoplay);
  EXPECT_FALSE(later.debug);
  EXPECT_FALSE(later.detail);
  // The first trending show is taken from the catalogue on every push, so it remains after the
  // one-time switches are gone.
  EXPECT_EQ(later.first_trending_show, 600);
}

TEST(Genres, TableAndColours) {
  EXPECT_EQ(catalog::genre_name(10765, false), "Sci-Fi & Fantasy");
  EXPECT_EQ(catalog::genre_name(10766, true), "SOAP");
  EXPECT_EQ(catalog::genre_name(10759, true), "Akce & Dobrodružství");
  EXPECT_EQ(catalog::genre_name(28, true), "Akční");
  EXPECT_EQ(catalog::genre_name(1, false), std::nullopt);
  // Guards the id lists against the name table: an id added to a list without a name fails here.
  for (int id : catalog::kMovieGenreIds) EXPECT_TRUE(catalog::genre_name(id, true)) << id;
  for (int id : catalog::kShowGenreIds) EXPECT_TRUE(catalog::genre_name(id, false)) << id;

  struct Case {
    int32_t id;
    const char* rgb;
  } cases[] = {{28, "#312277"}, {16, "#775b22"}, {35, "#227734"}, {10759, "#224f77"}};
  for (const Case& c : cases) {
    const QColor col = catalog::genre_color(c.id);
    // name() leaves out the alpha channel, so opacity needs its own check.
    EXPECT_EQ(col.name().toStdString(), c.rgb) << c.id;
    EXPECT_EQ(col.alpha(), 255);
  }
  // Negative ids land in the last sector; extremes neither crash nor go out of range.
  for (int32_t id : {-28, 0, INT32_MAX, INT32_MIN}) {
    const QColor col = catalog::genre_color(id);
    EXPECT_TRUE(col.isValid()) << id;
    EXPECT_EQ(col.alpha(), 255);
  }
}

// The arguments after the tab are the movies category and genre, then the shows pair, and the tab
// decides which pair is read. "genres" with genre 0 has no grid to load and gives no value,
// whereas tabs without categories give an empty text.
TEST(Grids, CategoriesAndGenreKeys) {
  EXPECT_EQ(catalog::grid_category("movies", "news", 0, "trendings", 0), "news");
  EXPECT_EQ(catalog::grid_category("movies", "genres", 0, "trendings", 0), std::nullopt);
  EXPECT_EQ(catalog::grid_category("movies", "genres", 12, "trendings", 0), "genre:12");
  EXPECT_EQ(catalog::grid_category("shows", "genres", 12, "genres", 10765), "genre:10765");
  EXPECT_EQ(catalog::grid_category("mylist", "genres", 0, "genres", 0), "");
  EXPECT_EQ(catalog::grid_category("search", "news", 0, "news", 0), "");

  EXPECT_EQ(catalog::genre_of_category("genre:12"), 12);
  // The number after the prefix may carry a sign, so a negative genre is passed through and not
  // rejected here.
  EXPECT_EQ(catalog::genre_of_category("genre:-3"), -3);
  EXPECT_EQ(catalog::genre_of_category("genre:"), std::nullopt);
  EXPECT_EQ(catalog::genre_of_category("genre:abc"), std::nullopt);
  EXPECT_EQ(catalog::genre_of_category("genres"), std::nullopt);
  EXPECT_EQ(catalog::genre_of_category("12"), std::nullopt);

  EXPECT_EQ(catalog::empty_grid_text("movies", true), "Zatím tu nic není");
  EXPECT_EQ(catalog::empty_grid_text("shows", false), "Nothing here yet");
  EXPECT_EQ(catalog::empty_grid_text("mylist", false), "Empty so far — add titles with “＋ My List” in the detail");
}

TEST(NavHistory, PushPopPeekClear) {
  backend::Backend b;
  using catalog::NavDetail, catalog::NavEntry, catalog::NavPerson;
  EXPECT_EQ(catalog::nav_pop_and_peek(b), std::nullopt);  // empty: removes nothing
  catalog::nav_push(b, NavDetail{"movie", 1});
  catalog::nav_push(b, NavDetail{"movie", 2});
  // Removes the top entry first and then returns the one below: with 1 and 2 pushed, 2 goes and 1
  // is returned, still in the history.
  EXPECT_EQ(catalog::nav_pop_and_peek(b), (NavEntry{NavDetail{"movie", 1}}));
  // Entry 1 was the last one, so removing it leaves nothing to return.
  EXPECT_EQ(catalog::nav_pop_and_peek(b), std::nullopt);
  // The same title twice is two entries; peek never changes the history.
  catalog::nav_push(b, NavDetail{"show", 5});
  catalog::nav_push(b, NavDetail{"show", 5});
  catalog::nav_push(b, NavPerson{9});
  EXPECT_EQ(catalog::nav_peek(b), (NavEntry{NavPerson{9}}));
  EXPECT_EQ(catalog::nav_peek(b), (NavEntry{NavPerson{9}}));
  // Person 9 is removed and the second show 5 is returned; the next call removes that one and
  // returns the first, which is equal to it.
  EXPECT_EQ(catalog::nav_pop_and_peek(b), (NavEntry{NavDetail{"show", 5}}));
  EXPECT_EQ(catalog::nav_pop_and_peek(b), (NavEntry{NavDetail{"show", 5}}));
  EXPECT_EQ(catalog::nav_pop_and_peek(b), std::nullopt);
  catalog::nav_push(b, NavPerson{3});
  catalog::nav_clear(b);
  EXPECT_EQ(catalog::nav_peek(b), std::nullopt);
}
