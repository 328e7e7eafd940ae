// The catalogue endpoints answered from the generated data set, without a
// process: requests built in memory, answers read back as JSON.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "catalogue_routes.h"
#include "utils/json.h"

namespace localsvc::server {
namespace {
namespace json = player::json;

// Cuts the target at the first '?': "/api/x?page=1" gives path "/api/x" and query "page=1".
// Without a '?' the npos passed to substr keeps the whole target as the path. Percent escapes stay
// as they are, so decoding them is left to the code under test.
Request make(std::string method, std::string target, std::string body = "", Headers headers = {}) {
  Request r;
  r.method = std::move(method);
  // Copied, not moved, because path and query are still cut from target below.
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  r.query = q == std::string::npos ? "" : target.substr(q + 1);
  r.body = std::move(body);
  r.headers = std::move(headers);
  // The manifest test expects this host and port in the absolute URLs it gets back, so the two
  // must change together.
  r.headers.emplace_back("Host", "svc.test:8443");
  r.peer_address = "127.0.0.1";
  return r;
}

// Loads the generated data set once per suite and gives each test its own copy. Tests may
// therefore write to cat and options freely, while pristine must stay untouched, since every later
// test is copied from it.
class CatalogueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = Catalogue::load_file(QM_TEST_CATALOGUE_FILE);
    ASSERT_TRUE(c.ok()) << c.error().full();
    pristine = new Catalogue(std::move(c).value());
  }
  static void TearDownTestSuite() { delete pristine; }
  // This copy undoes whatever the previous test saved, listed or removed.
  void SetUp() override { cat = *pristine; }

  // Calls the handler directly on this test's cat, so what a PUT, POST or DELETE changes is
  // visible to the next ask in the same test.
  Response ask(std::string method, std::string target, std::string body = "", Headers h = {}) {
    return answer_catalogue(cat, options, make(std::move(method), std::move(target), std::move(body), std::move(h)));
  }
  // Records a wrong status or unparsable body as a failure but does not stop the test; after a
  // parse failure the caller gets a default Value. The target is copied into ask because the
  // messages still need it.
  json::Value get_json(std::string target, unsigned status = 200) {
    auto r = ask("GET", target);
    EXPECT_EQ(r.status, status) << target << ": " << r.body;
    auto v = json::parse(r.body);
    EXPECT_TRUE(v.ok()) << target << ": " << r.body;
    return v.ok() ? *v : json::Value();
  }
  // Gives the ids in the order of the answer, which the tests use to check what comes first. An
  // answer without an "items" array gives the same empty vector as an empty page.
  std::vector<int64_t> ids(std::string target) {
    std::vector<int64_t> out;
    auto v = get_json(target);
    const json::Value* items = v.find("items");
    if (!items || !items->is_array()) return out;
    for (const auto& i : items->as_array()) out.push_back(i.find("id")->as_int());
    return out;
  }

  static inline Catalogue* pristine = nullptr;
  Catalogue cat;
  CatalogueOptions options;
};

TEST_F(CatalogueTest, DataSetIsRichEnoughForThePages) {
  EXPECT_GE(cat.movies.size(), 200u);
  EXPECT_GE(cat.shows.size(), 50u);
  size_t episodes = 0;
  // Episodes are stored per season, so the total is the sum over all seasons.
  for (const auto& [season, eps] : cat.episodes_of_season) episodes += eps.size();
  EXPECT_GE(episodes, 500u);
  // Every film and show carries what the detail and grid pages show.
  for (int32_t id : cat.movies) {
    const json::Value* m = cat.item("movie", id);
    for (const char* key : {"description", "genres", "runtime", "year", "releaseDate", "voteAverage", "ageRating",
                            "poster", "mediaInfo"})
      ASSERT_TRUE(m->find(key)) << "movie " << id << " lacks " << key;
  }
  for (const char* list : {"movie/trendings", "movie/news", "movie/release", "show/trendings", "show/newepisodes"})
    EXPECT_GE(cat.lists.at(list).size(), 14u) << list;
  EXPECT_GE(cat.persons.size(), 100u);
  EXPECT_FALSE(cat.collections.empty());
}

TEST_F(CatalogueTest, AnswersEveryReadEndpoint) {
  // Taken from the data set so that the ids belong together: the season is the show's first and
  // the episode is that season's first. The next-episode rows depend on it, as the same episode
  // asked for under season + 1 has to give 404.
  const int32_t movie = cat.movies.front(), show = cat.shows.front();
  const int32_t season = cat.seasons_of_show.at(show).front();
  const int32_t episode = cat.episodes_of_season.at(season).front();
  const int32_t person = cat.persons.begin()->first;
  // This film and the collection below come from the same map entry, so the film is a member of
  // that collection.
  const int32_t in_collection = cat.collection_of_movie.begin()->first;
  const int32_t collection = cat.collection_of_movie.begin()->second;
  struct Case {
    std::string target;
    unsigned status;
    // The JSON kind at the root of the answer. It is checked for error rows as well, so a 400 or
    // 404 must also carry a JSON object.
    json::Kind top;
  } cases[] = {
      {"/api/movie/trendings?page=1", 200, json::Kind::Object},
      {"/api/movie/trendings?page=99", 200, json::Kind::Object},
      {"/api/movie/progress?page=1", 200, json::Kind::Object},
      {"/api/show/newepisodes?page=1", 200, json::Kind::Object},
      {"/api/movie/nosuch?page=1", 404, json::Kind::Object},
      {"/api/movie/trendings?page=0", 400, json::Kind::Object},
      {"/api/movie/trendings?page=x", 400, json::Kind::Object},
      {"/api/movie/genre/28?page=1", 200, json::Kind::Object},
      {"/api/show/genre/10759?page=2", 200, json::Kind::Object},
      {fmt::format("/api/movie/{}/detail", movie), 200, json::Kind::Object},
      {"/api/movie/-1/detail", 404, json::Kind::Object},
      {fmt::format("/api/show/{}/detail", show), 200, json::Kind::Object},
      {fmt::format("/api/show/{}/seasons", show), 200, json::Kind::Object},
      {fmt::format("/api/season/{}/episodes", season), 200, json::Kind::Object},
      {fmt::format("/api/episode/{}", episode), 200, json::Kind::Object},
      {fmt::format("/api/episode/{}/detail", episode), 200, json::Kind::Object},
      {fmt::format("/api/episode/next/{}/{}", season, episode), 200, json::Kind::Object},
      {fmt::format("/api/episode/next/{}/{}", season + 1, episode), 404, json::Kind::Object},
      {fmt::format("/api/marker/episode/{}", episode), 200, json::Kind::Array},
      {fmt::format("/api/marker/movie/{}", movie), 200, json::Kind::Array},
      {fmt::format("/api/marker/nosuch/{}", movie), 404, json::Kind::Object},
      {fmt::format("/api/cast/movie/{}?page=1", movie), 200, json::Kind::Object},
      {fmt::format("/api/recommendation/movie/{}/similar?pageSize=20", movie), 200, json::Kind::Object},
      {"/api/recommendation/items?page=1&pageSize=25", 200, json::Kind::Object},
      {fmt::format("/api/collection/Movie/{}", in_collection), 200, json::Kind::Object},
      {fmt::format("/api/collection/{}/items", collection), 200, json::Kind::Object},
      {fmt::format("/api/person/{}", person), 200, json::Kind::Object},
      {fmt::format("/api/person/{}/movie", person), 200, json::Kind::Object},
      {fmt::format("/api/person/{}/show", person), 200, json::Kind::Object},
      {"/api/search/top?page=1", 200, json::Kind::Object},
      {"/api/search/the%20silent?page=1", 200, json::Kind::Object},
      {"/api/search/bad%zz?page=1", 400, json::Kind::Object},
      {fmt::format("/api/progress/watched/movie/{}?page=1&pageSize=50", movie), 200, json::Kind::Array},
      {"/api/watchlist/items?page=1", 200, json::Kind::Object},
      {fmt::format("/api/watchlist/movie/{}/exist", movie), 200, json::Kind::Bool},
      {"/api/Device/Devices", 200, json::Kind::Array},
      {"/api/Device/InLimit", 200, json::Kind::Bool},
  };
  // A page past the end, such as 99, is still a 200, while page 0, a page that is no number and a
  // broken percent escape are 400. Unknown lists, kinds and ids are 404.
  for (const auto& c : cases) {
    auto r = ask("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    auto v = json::parse(r.body);
    ASSERT_TRUE(v.ok()) << c.target << ": " << r.body;
    EXPECT_EQ(v->kind(), c.top) << c.target;
  }
}

TEST_F(CatalogueTest, PagesSearchAndNextEpisodeAcrossSeasons) {
  auto first = ids("/api/movie/trendings?page=1");
  auto second = ids("/api/movie/trendings?page=2");
  // A full page holds 20 items when the request names no pageSize; the recommendation request
  // below asks for 25 and gets 25.
  ASSERT_EQ(first.size(), 20u);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first.front(), second.front());
  EXPECT_TRUE(ids("/api/movie/trendings?page=50").empty());
  EXPECT_EQ(ids("/api/recommendation/items?page=1&pageSize=25").size(), 25u);

  // A word of a known title finds it, in any ASCII case.
  std::string title = cat.item("movie", cat.movies[1])->find("title")->as_string();
  // Takes the second word of a title that starts with a three-letter word. For "The Silent Harbor"
  // the word starts at index 4 and the next space is at 10, so 10 - 4 = 6 characters give
  // "Silent". With no further space, npos - 4 is still larger than any title and substr takes the
  // rest.
  std::string word = title.substr(4, title.find(' ', 4) - 4);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The word goes into the path unescaped, so it has to be one that needs no percent encoding.
  auto found = ids("/api/search/" + word + "?page=1");
  EXPECT_NE(std::find(found.begin(), found.end(), cat.movies[1]), found.end()) << word;

  // The last episode of a season is followed by the first of the next one.
  for (const auto& [show, seasons] : cat.seasons_of_show) {
    // The first show with two seasons or more is enough; the loop ends after checking it. The
    // order of ids within a season and of seasons within a show is what defines "next" here.
    if (seasons.size() < 2) continue;
    const auto& eps = cat.episodes_of_season.at(seasons[0]);
    auto next = get_json(fmt::format("/api/episode/next/{}/{}", seasons[0], eps.back()));
    EXPECT_EQ(next.find("id")->as_int(), cat.episodes_of_season.at(seasons[1]).front());
    break;
  }
}

TEST_F(CatalogueTest, MyListAndProgressChangeWhileRunning) {
  // A film nobody has watched or listed.
  int32_t movie = 0;
  // The film must have neither progress nor a list entry, because the first checks below expect
  // "false" and 404. Progress and the watchlist use the same title_key, and 0 means that no such
  // film was found.
  for (int32_t id : cat.movies) {
    auto key = title_key("movie", id);
    if (!cat.progress.count(key) && std::find(cat.watchlist.begin(), cat.watchlist.end(), key) == cat.watchlist.end()) {
      movie = id;
      break;
    }
  }
  ASSERT_NE(movie, 0);
  auto base = fmt::format("/api/watchlist/movie/{}/", movie);
  // The body is a bare JSON boolean, so it can be compared as text.
  EXPECT_EQ(ask("GET", base + "exist").body, "false");
  EXPECT_EQ(ask("PUT", base + "add").status, 204u);
  EXPECT_EQ(ask("GET", base + "exist").body, "true");
  // A title just added comes first in the list, ahead of those from the data set.
  EXPECT_EQ(ids("/api/watchlist/items?page=1").front(), movie);
  // The path is known but takes only a write method, hence 405 and not 404.
  EXPECT_EQ(ask("GET", base + "add").status, 405u);
  EXPECT_EQ(ask("DELETE", base + "remove").status, 204u);
  EXPECT_EQ(ask("GET", base + "exist").body, "false");

  EXPECT_EQ(ask("GET", fmt::format("/api/progress/movie/{}", movie)).status, 404u);
  // In fmt strings a doubled brace stands for a literal one, so only the single {} after "id" is
  // replaced.
  auto body = fmt::format(R"({{"finished":false,"media":{{"id":{},"type":"movie"}},"value":33.33333206176758}})", movie);
  EXPECT_EQ(ask("POST", "/api/progress/save", body).status, 204u);
  auto p = get_json(fmt::format("/api/progress/movie/{}", movie));
  // The saved number is a float written out with double digits. Comparing as float accepts a
  // service that keeps either precision.
  EXPECT_FLOAT_EQ(static_cast<float>(p.find("value")->as_number()), 33.333332f);
  EXPECT_EQ(ids("/api/movie/progress?page=1").front(), movie);  // most recent first
  // The saved progress has to show up in the film's detail answer as well, not only under the
  // progress routes.
  auto detail = get_json(fmt::format("/api/movie/{}/detail", movie));
  EXPECT_FALSE(detail.find("isFinished")->as_bool());
  EXPECT_TRUE(detail.find("lastWatchedOn")->is_string());

  // Finished: off the continue row, into the history.
  body = fmt::format(R"({{"finished":true,"media":{{"id":{},"type":"movie"}},"value":100.0}})", movie);
  EXPECT_EQ(ask("POST", "/api/progress/save", body).status, 204u);
  auto row = ids("/api/movie/progress?page=1");
  EXPECT_EQ(std::find(row.begin(), row.end(), movie), row.end());
  // One entry although two saves were posted: the unfinished save does not leave an entry of its
  // own in the history.
  EXPECT_EQ(get_json(fmt::format("/api/progress/watched/movie/{}?page=1&pageSize=50", movie)).as_array().size(), 1u);

  EXPECT_EQ(ask("DELETE", fmt::format("/api/progress/movie/{}", movie)).status, 204u);
  EXPECT_EQ(ask("GET", fmt::format("/api/progress/movie/{}", movie)).status, 404u);

  // Malformed bodies give 400: nothing at all, an array, media without a type, and a number where
  // "finished" must be a boolean.
  for (const char* bad : {"", "[]", R"({"finished":true,"media":{"id":1},"value":1})",
                          R"({"finished":1,"media":{"id":1001,"type":"movie"},"value":1})"})
    EXPECT_EQ(ask("POST", "/api/progress/save", bad).status, 400u) << bad;
  // This body is well formed but names a film that does not exist, so the answer is 404 and not
  // 400.
  EXPECT_EQ(ask("POST", "/api/progress/save", R"({"finished":true,"media":{"id":-5,"type":"movie"},"value":1})").status,
            404u);
}

TEST_F(CatalogueTest, ShowProgressPointsAtTheEpisodeToWatch) {
  // The fourth show is the one under test and the fifth, taken further down, is the bystander;
  // they must be different shows.
  const int32_t show = cat.shows[3];
  const int32_t season = cat.seasons_of_show.at(show).front();
  const auto& eps = cat.episodes_of_season.at(season);
  ASSERT_GE(eps.size(), 2u);
  // Clears the data set's own progress for this show, so that the 404 below and the later answers
  // depend only on what this test saves. erase returns the following iterator, so the loop
  // advances either by erase or by next, never by both.
  for (auto it = cat.progress.begin(); it != cat.progress.end();) {
    // The number follows the colon: in "episode:123" the colon is at 7 and stoi reads "123". This
    // runs for every key, films included, so each key must have a number there.
    auto id = std::stoi(it->first.substr(it->first.find(':') + 1));
    // rfind with position 0 tests for a prefix. It comes first so that show_of_episode is asked
    // about episode ids only.
    it = it->first.rfind("episode:", 0) == 0 && cat.show_of_episode(id) == show ? cat.progress.erase(it) : std::next(it);
  }
  EXPECT_EQ(ask("GET", fmt::format("/api/progress/show/{}", show)).status, 404u);
  // The value is 50 in both cases, so the finished flag alone decides whether the show moves on. A
  // failed ASSERT leaves only the lambda; the test itself goes on.
  auto save = [&](int32_t ep, bool finished) {
    auto body = fmt::format(R"({{"finished":{},"media":{{"id":{},"type":"episode"}},"value":50}})", finished, ep);
    ASSERT_EQ(ask("POST", "/api/progress/save", body).status, 204u);
  };
  // An unfinished episode is itself the one to watch, with continuation true. Once it is finished
  // the answer moves to the second episode, with continuation false because that one has not been
  // started.
  save(eps[0], false);
  auto p = get_json(fmt::format("/api/progress/show/{}", show));
  EXPECT_EQ(p.find("episodeId")->as_int(), eps[0]);
  EXPECT_TRUE(p.find("continuation")->as_bool());
  save(eps[0], true);
  p = get_json(fmt::format("/api/progress/show/{}", show));
  EXPECT_EQ(p.find("episodeId")->as_int(), eps[1]);
  EXPECT_EQ(p.find("episodeNumber")->as_int(), 2);
  EXPECT_FALSE(p.find("continuation")->as_bool());
  EXPECT_EQ(ids("/api/show/progress?page=1").front(), show);

  // Removing the show's progress removes every episode's, in every season,
  // and leaves another show's alone.
  const int32_t other = cat.shows[4];
  const int32_t other_ep = cat.episodes_of_season.at(cat.seasons_of_show.at(other).front()).front();
  save(other_ep, false);
  save(eps[1], false);
  const auto& seasons = cat.seasons_of_show.at(show);
  // Progress in the last season makes the removal below cross a season boundary when the show has
  // more than one.
  if (seasons.size() > 1) save(cat.episodes_of_season.at(seasons.back()).front(), false);
  EXPECT_EQ(ask("DELETE", fmt::format("/api/progress/show/{}", show)).status, 204u);
  EXPECT_EQ(ask("GET", fmt::format("/api/progress/show/{}", show)).status, 404u);
  auto row = ids("/api/show/progress?page=1");
  EXPECT_EQ(std::find(row.begin(), row.end(), show), row.end());
  EXPECT_NE(std::find(row.begin(), row.end(), other), row.end());
  EXPECT_EQ(get_json(fmt::format("/api/progress/show/{}", other)).find("episodeId")->as_int(), other_ep);
  // Nothing is left to remove, so a repeated removal is a 404.
  EXPECT_EQ(ask("DELETE", fmt::format("/api/progress/show/{}", show)).status, 404u);
}

TEST_F(CatalogueTest, DevicesRegisterTheCallerAndRemovalsStick) {
  Headers me = {{"X-Device-Id", "dev-me"}, {"X-Device-Name", "TXkgUEM="}, {"X-Platform", "linux"},
                {"X-Type", "pc"}, {"X-Client", "desktop"}, {"User-Agent", "QuellmontConsole/0.3.21 (Linux) libcurl"}};
  auto r = ask("GET", "/api/Device/Devices", "", me);
  auto list = json::parse(r.body);
  ASSERT_TRUE(list.ok());
  // The count already includes the caller, because the listing request itself registers the device
  // named in its headers.
  const size_t count = list->as_array().size();
  int current = 0;
  for (const auto& d : list->as_array()) {
    if (d.find("isCurrent")->as_bool()) {
      ++current;
      EXPECT_EQ(d.find("deviceId")->as_string(), "dev-me");
      // The name has to come back exactly as it was sent in the header.
      EXPECT_EQ(d.find("deviceName")->as_string(), "TXkgUEM=");
    }
  }
  EXPECT_EQ(current, 1);
  EXPECT_EQ(ask("GET", "/api/Device/InLimit", "", me).body, "true");

  // The device d-win-01 comes from the data set. Removing it works once; the second attempt finds
  // nothing and gives 404.
  EXPECT_EQ(ask("DELETE", "/api/Device/Remove?deviceId=d-win-01").status, 204u);
  EXPECT_EQ(ask("DELETE", "/api/Device/Remove?deviceId=d-win-01").status, 404u);
  EXPECT_EQ(ask("DELETE", "/api/Device/Remove?deviceId=Manager").status, 403u);  // protected
  EXPECT_EQ(ask("DELETE", "/api/Device/Remove").status, 400u);
  EXPECT_EQ(ask("DELETE", "/api/Device/Remove?deviceId=dev-me").status, 204u);
  // A removed caller is not signed back in by listing.
  auto after = json::parse(ask("GET", "/api/Device/Devices", "", me).body);
  // Two devices are gone, d-win-01 and dev-me. Had this listing registered the caller again, the
  // size would be count - 1.
  EXPECT_EQ(after->as_array().size(), count - 2);

  // Beyond the limit.
  cat.device_limit = 2;
  // Lowering the limit on this test's own cat puts the remaining devices over it without
  // registering more.
  EXPECT_EQ(ask("GET", "/api/Device/InLimit", "", me).body, "false");
}

TEST_F(CatalogueTest, ManifestServesTheGeneratedTitleWithAbsoluteMediaUrls) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("catalogue-media-{}", ::getpid());
  std::filesystem::create_directories(dir / "title");
  std::filesystem::create_directories(dir / "lipsync");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the handler reads it.
  std::ofstream(dir / "title/manifest.mpd")
      << "<MPD><BaseURL>v.mp4</BaseURL><BaseURL>41:title-a</BaseURL><BaseURL>https://x/y.mp4</BaseURL>"
         "<SupplementalProperty dvb:url=\"fonts/f.ttf\"/></MPD>";
  std::ofstream(dir / "lipsync/manifest.mpd") << "<MPD><BaseURL>video.mp4</BaseURL></MPD>";
  options.media_dir = dir.string();
  const int32_t movie = cat.movies.front();
  const int32_t lipsync = cat.movies.at(1);
  const int32_t episode = cat.episodes_of_season.begin()->second.front();
  // Titles are matched by kind and id together, which is why both keys are built with title_key.
  options.lipsync_titles = {title_key("movie", lipsync), title_key("episode", episode)};
  const std::string title_mpd =
      "<MPD><BaseURL>https://svc.test:8443/media/title/v.mp4</BaseURL><BaseURL>41:title-a</BaseURL>"
      "<BaseURL>https://x/y.mp4</BaseURL>"
      "<SupplementalProperty dvb:url=\"https://svc.test:8443/media/title/fonts/f.ttf\"/></MPD>";
  const std::string lipsync_mpd = "<MPD><BaseURL>https://svc.test:8443/media/lipsync/video.mp4</BaseURL></MPD>";
  struct Row {
    std::string target;
    unsigned status;
    std::string body;  // checked on 200
  } rows[] = {
      {fmt::format("/api/manifest/movie/{}?switching=true&hdr=false", movie), 200, title_mpd},
      {fmt::format("/api/manifest/movie/{}", lipsync), 200, lipsync_mpd},
      {fmt::format("/api/manifest/episode/{}", episode), 200, lipsync_mpd},
      // The same id under another kind is another title.
      {fmt::format("/api/manifest/episode/{}", cat.episodes_of_season.begin()->second.at(1)), 200, title_mpd},
      {"/api/manifest/movie/-7", 404, ""},
      {fmt::format("/api/manifest/nosuch/{}", movie), 404, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.target);
    auto a = ask("GET", r.target);
    EXPECT_EQ(a.status, r.status);
    if (r.status == 200) {
      EXPECT_EQ(a.body, r.body);
    }
  }
  // Without its folder a lip-sync title has no media rather than another's.
  std::filesystem::remove_all(dir / "lipsync");
  // Falling back to the title/ manifest would give 200 here. The ordinary film checked next shows
  // that only the lip-sync titles lose their media.
  EXPECT_EQ(ask("GET", fmt::format("/api/manifest/movie/{}", lipsync)).status, 404u);
  EXPECT_EQ(ask("GET", fmt::format("/api/manifest/movie/{}", movie)).status, 200u);
  // The checks above are all EXPECTs, so a failed one does not skip this cleanup.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace localsvc::server
