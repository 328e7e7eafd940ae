// The REST facade against the local service and its generated catalogue:
// what each operation puts on the wire (from the service's request log) and
// what it reads back.
#include <gtest/gtest.h>

#include <functional>

#include "api/api_facade.h"
#include "shell/config.h"
#include "support/clients.h"
#include "support/io_api.h"
#include "support/log_capture.h"
#include "tools/local-service/testing/service_suite.h"

using namespace std::chrono_literals;
using player::rt::Task;
namespace models = api::models;

namespace {

// Drives the Api facade. The service and its request log come from ServiceSuite; the api object,
// the virtual clock and run() come from IoApi.
class ApiFacadeE2e : public localsvc::testing::ServiceSuite<ApiFacadeE2e>, protected test_support::IoApi {
 protected:
  static void SetUpTestSuite() { start_service(localsvc::testing::catalogue_service()); }
  void SetUp() override {
    ServiceSuite::SetUp();
    // The base has to be set up first, because the API is pointed at its service. A fatal failure
    // here keeps the test body from running. The device id given here reappears in the request
    // headers and as the current device.
    ASSERT_TRUE(start_api(*svc, "dev-facade"));
  }
};

// Drops the value and keeps the outcome, so operations with different result types fit in one
// table.
template <class T>
player::Status status_of(const player::Result<T>& r) {
  return r.ok() ? player::ok_status() : player::Status(player::Err(r.error()));
}
// Lets operations that return a plain status pass through the same wrapper.
player::Status status_of(const player::Status& s) { return s; }

TEST_F(ApiFacadeE2e, EachOperationsRequestLine) {
  // Whatever the answer, the wire shows the operation's method and target.
  using Op = std::function<Task<player::Status>(Api&)>;
  // Turns a typed facade call into an Op with a common signature.
  auto op = [](auto f) -> Op {
    // The coroutine reads f from its closure after suspending, so the Op must outlive the run; the
    // table below keeps it alive.
    return [f](Api& a) -> Task<player::Status> {
      auto t = f(a);
      auto r = co_await std::move(t);
      co_return status_of(r);
    };
  };
  // Each row pairs a call with the request line it must produce. Some arguments hold reserved
  // characters to show the escaping: "a b&c" becomes a%20b%26c inside the path, and "x=y+z"
  // becomes x%3Dy%2Bz in the query.
  struct Row {
    Op run;
    const char* method;
    const char* target;
  } rows[] = {
      {op([](Api& a) { return a.movies("trendings", 2); }), "GET", "/api/movie/trendings?page=2"},
      {op([](Api& a) { return a.movie_detail(-1); }), "GET", "/api/movie/-1/detail"},
      {op([](Api& a) { return a.movies_by_genre(28, 1); }), "GET", "/api/movie/genre/28?page=1"},
      {op([](Api& a) { return a.shows("newepisodes", 1); }), "GET", "/api/show/newepisodes?page=1"},
      {op([](Api& a) { return a.show_detail(2001); }), "GET", "/api/show/2001/detail"},
      {op([](Api& a) { return a.shows_by_genre(18, 2); }), "GET", "/api/show/genre/18?page=2"},
      {op([](Api& a) { return a.show_seasons(2001); }), "GET", "/api/show/2001/seasons"},
      {op([](Api& a) { return a.season_episodes(30001); }), "GET", "/api/season/30001/episodes"},
      {op([](Api& a) { return a.episode(400001); }), "GET", "/api/episode/400001"},
      {op([](Api& a) { return a.episode_detail(400001); }), "GET", "/api/episode/400001/detail"},
      {op([](Api& a) { return a.next_episode(30001, 400001); }), "GET", "/api/episode/next/30001/400001"},
      {op([](Api& a) { return a.markers("episode", 3); }), "GET", "/api/marker/episode/3"},
      {op([](Api& a) { return a.cast("movie", 1001, 1); }), "GET", "/api/cast/movie/1001?page=1"},
      {op([](Api& a) { return a.similar("movie", 1001, 20); }), "GET", "/api/recommendation/movie/1001/similar?pageSize=20"},
      {op([](Api& a) { return a.recommendations(1, 25); }), "GET", "/api/recommendation/items?page=1&pageSize=25"},
      {op([](Api& a) { return a.movie_collection(1001); }), "GET", "/api/collection/Movie/1001"},
      {op([](Api& a) { return a.collection_items(9001); }), "GET", "/api/collection/9001/items"},
      {op([](Api& a) { return a.person(5001); }), "GET", "/api/person/5001"},
      {op([](Api& a) { return a.person_credits(5001, "show"); }), "GET", "/api/person/5001/show"},
      {op([](Api& a) { return a.search("a b&c", 1); }), "GET", "/api/search/a%20b%26c?page=1"},
      {op([](Api& a) { return a.search_top(1); }), "GET", "/api/search/top?page=1"},
      {op([](Api& a) { return a.link(41, "title-a-cs-aac"); }), "GET", "/api/Link/41/title-a-cs-aac"},
      {op([](Api& a) { return a.movie_progress(1001); }), "GET", "/api/progress/movie/1001"},
      {op([](Api& a) { return a.show_progress(2001); }), "GET", "/api/progress/show/2001"},
      {op([](Api& a) { return a.progress_save("movie", 1002, 50.0f, false); }), "POST", "/api/progress/save"},
      {op([](Api& a) { return a.progress_delete("movie", 1002); }), "DELETE", "/api/progress/movie/1002"},
      {op([](Api& a) { return a.watched("episode", 12, 1, 50); }), "GET", "/api/progress/watched/episode/12?page=1&pageSize=50"},
      {op([](Api& a) { return a.watchlist_items(1); }), "GET", "/api/watchlist/items?page=1"},
      {op([](Api& a) { return a.watchlist_add("movie", 1003); }), "PUT", "/api/watchlist/movie/1003/add"},
      {op([](Api& a) { return a.watchlist_remove("movie", 1003); }), "DELETE", "/api/watchlist/movie/1003/remove"},
      {op([](Api& a) { return a.watchlist_exist("movie", 1003); }), "GET", "/api/watchlist/movie/1003/exist"},
      {op([](Api& a) { return a.devices(); }), "GET", "/api/Device/Devices"},
      {op([](Api& a) { return a.device_in_limit(); }), "GET", "/api/Device/InLimit"},
      {op([](Api& a) { return a.device_remove("x=y+z"); }), "DELETE", "/api/Device/Remove?deviceId=x%3Dy%2Bz"},
  };
  // Pins the table's size, so a row lost in an edit fails here and doesn't silently shrink the
  // coverage.
  ASSERT_EQ(std::size(rows), 34u);
  for (const auto& row : rows) {
    // Cleared per row, so the front entry below belongs to this row.
    ASSERT_TRUE(svc->clear_requests().ok());
    vc.advance(11s);  // out of the guard's client-error window
    (void)run(row.run(*api));
    auto l = log();
    // At least one, not exactly one: the answer's status is ignored here, and a failed GET may
    // have been retried.
    ASSERT_GE(l.size(), 1u) << row.target;
    const auto& r = l.front();
    EXPECT_EQ(r.method, row.method) << row.target;
    EXPECT_EQ(r.target, row.target);
    EXPECT_TRUE(r.header("Authorization").value_or("").starts_with("Bearer ")) << row.target;
    EXPECT_EQ(r.header("X-Device-Id"), "dev-facade") << row.target;
    // A std::string, so the comparisons below look at the text and not at pointers.
    const std::string m = row.method;
    if (m == "POST") {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      // Holds for the table's single POST row, the progress save. The keys are in alphabetical
      // order and the float keeps its decimal point.
      EXPECT_EQ(r.body, R"({"finished":false,"media":{"id":1002,"type":"movie"},"value":50.0})");
    } else {
      EXPECT_FALSE(r.header("Content-Type")) << row.target;
      EXPECT_EQ(r.body_bytes, 0u) << row.target;
    }
    // The PUT row has already passed the no-body checks above; it must also state a length of
    // zero.
    if (m == "PUT") {
      EXPECT_EQ(r.header("Content-Length"), "0");
    }
  }
}

TEST_F(ApiFacadeE2e, EveryOperationRoundTripsAgainstTheCatalogue) {
  // Reports the operation's name and error, and returns the outcome so that ASSERT_TRUE can stop
  // the test before a failed result is dereferenced. The error is read just on failure, since the
  // streamed part is skipped otherwise.
  auto must = [](const auto& r, const char* what) {
    EXPECT_TRUE(r.ok()) << what << ": " << r.error().full();
    return r.ok();
  };
  auto movies = run(api->movies("trendings", 1));
  ASSERT_TRUE(must(movies, "movies"));
  ASSERT_EQ(movies->size(), 20u);
  // A separate copy of the first item; its id, genres and title feed most of the calls below, so
  // the steps test that ids from one answer work in the next.
  const models::MediaItem first = movies->front().clone();
  EXPECT_EQ(first.type, "movie");
  EXPECT_TRUE(first.poster && first.genres && first.runtime > 0 && first.year > 0);

  auto detail = run(api->movie_detail(first.id));
  ASSERT_TRUE(must(detail, "movie_detail"));
  EXPECT_EQ(detail->id, first.id);
  EXPECT_TRUE(detail->media_info);
  EXPECT_FALSE(detail->description.empty());
  auto by_genre = run(api->movies_by_genre(first.genres->front(), 1));
  ASSERT_TRUE(must(by_genre, "movies_by_genre"));
  EXPECT_FALSE(by_genre->empty());

  auto shows = run(api->shows("trendings", 1));
  ASSERT_TRUE(must(shows, "shows"));
  // The show id from this list leads to its seasons, their episodes and, later, its progress and
  // watchlist entries.
  const int32_t show = shows->front().id;
  ASSERT_TRUE(must(run(api->show_detail(show)), "show_detail"));
  ASSERT_TRUE(must(run(api->shows_by_genre(18, 1)), "shows_by_genre"));
  auto seasons = run(api->show_seasons(show));
  ASSERT_TRUE(must(seasons, "show_seasons"));
  ASSERT_FALSE(seasons->empty());
  EXPECT_EQ(seasons->front().number, 1);
  auto episodes = run(api->season_episodes(seasons->front().id));
  ASSERT_TRUE(must(episodes, "season_episodes"));
  // Two episodes are needed, because the next-episode check steps from the first to the second.
  ASSERT_GE(episodes->size(), 2u);
  auto ep = run(api->episode((*episodes)[0].id));
  ASSERT_TRUE(must(ep, "episode"));
  ASSERT_TRUE(ep->parent_id);
  ASSERT_TRUE(must(run(api->episode_detail(ep->id)), "episode_detail"));
  // Asks with the episode's own parent id, so the season link in the episode's answer is checked
  // too.
  auto next = run(api->next_episode(*ep->parent_id, ep->id));
  ASSERT_TRUE(must(next, "next_episode"));
  EXPECT_EQ(next->id, (*episodes)[1].id);
  EXPECT_TRUE(must(run(api->markers("episode", (*episodes)[1].id)), "markers"));

  auto cast = run(api->cast("movie", first.id, 1));
  ASSERT_TRUE(must(cast, "cast"));
  ASSERT_FALSE(cast->empty());
  // Kept for the credits check, which goes the other way, from the person back to the movie.
  const int32_t person = cast->front().person_id;
  auto similar = run(api->similar("movie", first.id, 20));
  ASSERT_TRUE(must(similar, "similar"));
  // 20 is the page size asked for, so it is an upper bound; a movie may have fewer similar titles.
  EXPECT_LE(similar->size(), 20u);
  auto rec = run(api->recommendations(1, 25));
  ASSERT_TRUE(must(rec, "recommendations"));
  EXPECT_EQ(rec->size(), 25u);
  auto coll = run(api->movie_collection(1001));
  ASSERT_TRUE(must(coll, "movie_collection"));
  auto coll_items = run(api->collection_items(coll->id));
  ASSERT_TRUE(must(coll_items, "collection_items"));
  // The collection was looked up through movie 1001, so that movie must be among its items, and
  // here it comes first.
  EXPECT_EQ(coll_items->front().id, 1001);
  auto p = run(api->person(person));
  ASSERT_TRUE(must(p, "person"));
  EXPECT_TRUE(p->name);
  auto credits = run(api->person_credits(person, "movie"));
  ASSERT_TRUE(must(credits, "person_credits"));
  // Closes the circle: this person came from the movie's cast, so the movie has to be in the
  // person's credits.
  EXPECT_TRUE(std::any_of(credits->begin(), credits->end(), [&](const auto& c) { return c.item_id == first.id; }));
  ASSERT_TRUE(must(run(api->person_credits(person, "show")), "person_credits show"));

  // Takes five characters from index 4, which skips a leading article: "The Silent River" gives
  // "Silen". The search therefore has to match part of a title.
  const std::string word = first.title ? first.title->substr(4, 5) : "The";
  auto found = run(api->search(word, 1));
  ASSERT_TRUE(must(found, "search"));
  EXPECT_FALSE(found->empty()) << word;
  auto top = run(api->search_top(1));
  ASSERT_TRUE(must(top, "search_top"));
  EXPECT_FALSE(top->empty());

  // The user's state: save, read back, list, delete.
  const int32_t movie = (*movies)[5].id;
  ASSERT_TRUE(must(run(api->progress_save("movie", movie, 42.5f, false)), "progress_save"));
  auto mp = run(api->movie_progress(movie));
  ASSERT_TRUE(must(mp, "movie_progress"));
  // 42.5 has an exact binary form, so it survives the trip through JSON and can be compared with
  // ==.
  EXPECT_EQ(mp->value, 42.5f);
  EXPECT_FALSE(mp->finished);
  auto cont = run(api->movies("progress", 1));
  ASSERT_TRUE(must(cont, "movies progress"));
  // The movie just saved has to lead the "progress" list, and its item carries the saved value.
  EXPECT_EQ(cont->front().id, movie);
  EXPECT_EQ(cont->front().progress, 42.5f);
  // Finishing the first episode moves the show on: show_progress must now name the episode that
  // next_episode returned earlier.
  ASSERT_TRUE(must(run(api->progress_save("episode", ep->id, 100.0f, true)), "progress_save episode"));
  auto sp = run(api->show_progress(show));
  ASSERT_TRUE(must(sp, "show_progress"));
  EXPECT_EQ(sp->episode_id, next->id);
  auto history = run(api->watched("episode", ep->id, 1, 50));
  ASSERT_TRUE(must(history, "watched"));
  EXPECT_FALSE(history->empty());
  ASSERT_TRUE(must(run(api->progress_delete("movie", movie)), "progress_delete"));

  ASSERT_TRUE(must(run(api->watchlist_add("show", show)), "watchlist_add"));
  auto listed = run(api->watchlist_exist("show", show));
  ASSERT_TRUE(must(listed, "watchlist_exist"));
  // The call succeeding and the answer being true are separate things, so both are checked.
  EXPECT_TRUE(*listed);
  auto mylist = run(api->watchlist_items(1));
  ASSERT_TRUE(must(mylist, "watchlist_items"));
  EXPECT_EQ(mylist->front().id, show);
  ASSERT_TRUE(must(run(api->watchlist_remove("show", show)), "watchlist_remove"));
  // After the removal the same question still succeeds, but answers false.
  EXPECT_FALSE(*run(api->watchlist_exist("show", show )));

  auto devices = run(api->devices());
  ASSERT_TRUE(must(devices, "devices"));
  ASSERT_GE(devices->size(), 4u);
  // The service marks the caller's own device, which it knows from the id given in SetUp.
  auto me = std::find_if(devices->begin(), devices->end(), [](const auto& d) { return d.is_current; });
  ASSERT_NE(me, devices->end());
  EXPECT_EQ(me->device_id, "dev-facade");
  // classify() returns several values; the first is the kind of client.
  EXPECT_EQ(std::get<0>(me->classify()), models::ClientKind::Console);
  auto in_limit = run(api->device_in_limit());
  ASSERT_TRUE(must(in_limit, "device_in_limit"));
  EXPECT_TRUE(*in_limit);
  // Removes another device and not the current one, so the session making these calls stays
  // listed.
  ASSERT_TRUE(must(run(api->device_remove("d-and-02")), "device_remove"));
  auto after = run(api->devices());
  ASSERT_TRUE(must(after, "devices after"));
  // The earlier list is still the one fetched before the removal, so exactly one entry must be
  // gone.
  EXPECT_EQ(after->size(), devices->size() - 1);
}

TEST_F(ApiFacadeE2e, BooleanAnswers) {
  // Limited to one answer, so the next fault on the same path starts afresh.
  ASSERT_TRUE(svc->set_fault("/api/Device/InLimit", {.status = 200, .body = "false", .times = 1}).ok());
  auto no = run(api->device_in_limit());
  ASSERT_TRUE(no.ok()) << no.error().full();
  EXPECT_FALSE(*no);
  // The body is the JSON string "true" with its quotes, not the boolean; the client must not
  // convert it.
  ASSERT_TRUE(svc->set_fault("/api/Device/InLimit", {.status = 200, .body = "\"true\"", .times = 1}).ok());
  auto wrong = run(api->device_in_limit());
  ASSERT_FALSE(wrong.ok());
  // Column 6 is the closing quote: the word's four letters and two quotes make six characters.
  EXPECT_EQ(wrong.error().full(),
            "parsing JSON from Device/InLimit: \"true\": invalid type: string \"true\", expected a boolean at line 1 column 6");
  // An object where a boolean is expected has to be an error, not read as false.
  ASSERT_TRUE(svc->set_fault("/api/watchlist/", {.status = 200, .body = "{}", .times = 1}).ok());
  EXPECT_FALSE(run(api->watchlist_exist("movie", 1001)).ok());
}

TEST_F(ApiFacadeE2e, WrongAnswerShapesFail) {
  // This operation reads a bare list, so a list wrapped in "items" is refused.
  ASSERT_TRUE(svc->set_fault("/api/progress/watched/", {.status = 200, .body = R"({"items": []})"}).ok());
  auto watched = run(api->watched("movie", 1001, 1, 50));
  ASSERT_FALSE(watched.ok());
  EXPECT_TRUE(watched.error().full().find("expected a sequence") != std::string::npos) << watched.error().full();
  // The reverse case: season episodes come wrapped in an object. The error counts elements because
  // an array is read as the object's fields in order, and an empty one lacks the first.
  ASSERT_TRUE(svc->set_fault("/api/season/", {.status = 200, .body = "[]"}).ok());
  auto eps = run(api->season_episodes(30001));
  ASSERT_FALSE(eps.ok());
  EXPECT_TRUE(eps.error().full().find("invalid length 0, expected struct ResponseItems with 1 element") !=
              std::string::npos)
      << eps.error().full();
  // Markers do not accept the "items" wrapper, even around an empty list.
  ASSERT_TRUE(svc->set_fault("/api/marker/", {.status = 200, .body = R"({"items": []})"}).ok());
  EXPECT_FALSE(run(api->markers("movie", 1001)).ok());
  // Devices come as a bare list, so an object fails and isn't taken for "no devices".
  ASSERT_TRUE(svc->set_fault("/api/Device/Devices", {.status = 200, .body = "{}"}).ok());
  EXPECT_FALSE(run(api->devices()).ok());
}

TEST_F(ApiFacadeE2e, WatchlistAddLogsOnlySuccess) {
  // The http target's debug records hold the PUT log line.
  player::testing::LogCapture capture("quellmont_desktop::http");
  ASSERT_TRUE(run(api->watchlist_add("movie", 1004)).ok());
  // Compares the whole list, so a second line for the same PUT would fail as well. The line shows
  // the path without "/api" and the status.
  EXPECT_EQ(capture.take(), std::vector<std::string>{"PUT watchlist/movie/1004/add -> 204"});
  // One refused answer, to compare with the success above.
  ASSERT_TRUE(svc->set_fault("/api/watchlist/", {.status = 403, .body = "nope", .times = 1}).ok());
  auto refused = run(api->watchlist_add("movie", 1004));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().what(), "HTTP 403 on watchlist/movie/1004/add — nope");
  // take() has already handed over the first call's line, so this looks just at what the refused
  // call logged.
  for (const auto& line : capture.take()) EXPECT_FALSE(line.starts_with("PUT ")) << line;
}

TEST_F(ApiFacadeE2e, ProgressSaveSendsOnceAndJudgesTheStatus) {
  // JSON has no NaN, so the value goes out as null while the rest of the body stays intact.
  ASSERT_TRUE(run(api->progress_save("episode", 400002, std::nanf(""), false)).ok());
  auto l = log();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].body, R"({"finished":false,"media":{"id":400002,"type":"episode"},"value":null})");
  ASSERT_TRUE(svc->clear_requests().ok());
  // This fault has no count and would answer a retry too, so the single log entry below shows that
  // the client sent the save once.
  ASSERT_TRUE(svc->set_fault("/api/progress/save", {.status = 500, .body = "down"}).ok());
  auto failed = run(api->progress_save("movie", 1001, 10.0f, false));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().what(), "HTTP 500 on progress/save — down");
  EXPECT_EQ(log().size(), 1u);  // no retry
  // Replaces the 500 on the same path. The save also turns a 401 into an error with its own
  // wording.
  ASSERT_TRUE(svc->set_fault("/api/progress/save", {.status = 401, .body = ""}).ok());
  auto unauthorized = run(api->progress_save("movie", 1001, 10.0f, false));
  ASSERT_FALSE(unauthorized.ok());
  EXPECT_TRUE(unauthorized.error().what().starts_with("Unauthorized (401) on progress/save")) << unauthorized.error().what();
}

TEST_F(ApiFacadeE2e, ProgressSaveWaitsOutARetryAfterHold) {
  // A 429 on a movie path makes the guard hold; the save below goes to another path and must still
  // respect it.
  ASSERT_TRUE(svc->set_fault("/api/movie/", {.status = 429, .retry_after = "7"}).ok());
  ASSERT_FALSE(run(api->movie_detail(1001)).ok());
  // Forgets the waits between movie_detail's own attempts, so the front entry below belongs to the
  // save.
  vc.s->sleeps.clear();
  ASSERT_TRUE(svc->clear_requests().ok());
  ASSERT_TRUE(run(api->progress_save("movie", 1001, 5.0f, false)).ok());
  ASSERT_FALSE(vc.s->sleeps.empty());
  // A 7 s hint is expected to leave at least 6 s to wait, since the hold runs from the last 429
  // and not from the save.
  EXPECT_GE(vc.s->sleeps.front(), 6s);  // waited before it went out
  // The wait comes before the one and only send; it isn't a retry after a refused attempt.
  EXPECT_EQ(log().size(), 1u);
}

TEST_F(ApiFacadeE2e, BadRawKindsSendNothing) {
  // The kind becomes part of the path, so it has to be a known one. Put in as it stands, this text
  // would step out of the marker route into the device route, and the "#" would cut off the rest.
  auto m = run(api->markers("../Device/Remove?deviceId=d-win-01#", 1));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().what(), "unknown kind \"../Device/Remove?deviceId=d-win-01#\"");
  // Starts with a known kind, so a check of the beginning alone would let it through.
  auto c = run(api->movies("trendings/../../Device/Devices?", 1));
  ASSERT_FALSE(c.ok());
  // Both were refused before any request was made.
  EXPECT_TRUE(log().empty());
}

TEST_F(ApiFacadeE2e, TypedSearchTextsReachTheSearchRouteAsTyped) {
  // A text that is a dot-segment on the wire would be folded away by the
  // HTTP client and reach "/api/?page=1".
  struct Row {
    const char* typed;
    const char* target;
  } rows[] = {
      {"..", "/api/search/%2E%2E?page=1"},
      {".", "/api/search/%2E?page=1"},
      {"a/..", "/api/search/a%2F..?page=1"},
      {"%2e%2e", "/api/search/%252e%252e?page=1"},
  };
  // Dots are escaped just when they form the whole segment. In "a/.." the slash is escaped, so its
  // dots no longer stand alone and can stay. In "%2e%2e" the percent signs themselves are escaped
  // to %25, so the service gets the typed characters and not two dots.
  for (const auto& row : rows) {
    ASSERT_TRUE(svc->clear_requests().ok());
    auto found = run(api->search(row.typed, 1));
    EXPECT_TRUE(found.ok()) << row.typed << ": " << found.error().full();
    auto l = log();
    ASSERT_EQ(l.size(), 1u) << row.typed;
    EXPECT_EQ(l.front().target, row.target) << row.typed;
  }
}

TEST_F(ApiFacadeE2e, DecodingErrorsKeepTheRedaction) {
  const std::string signed_link = "https://media.example/v.mp4?sig=SECRET&exp=1";
  // The text id makes decoding fail, and the link sits in the same body, which the parse error
  // quotes from.
  ASSERT_TRUE(svc->set_fault("/api/movie/", {.status = 200, .body = R"({"id": "x", "link": ")" + signed_link + "\"}"}).ok());
  auto r = run(api->movie_detail(1001));
  ASSERT_FALSE(r.ok());
  // Searches the full chain, because the body could surface in the context or in the cause.
  EXPECT_EQ(r.error().full().find("SECRET"), std::string::npos) << r.error().full();
  // The path has to remain, so the error still tells which request failed.
  EXPECT_NE(r.error().full().find("parsing JSON from movie/1001/detail"), std::string::npos) << r.error().full();
}

}  // namespace
