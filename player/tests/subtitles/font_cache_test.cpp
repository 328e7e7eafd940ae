/*
 * Checks the on-disk font cache, from its key and file functions up to whole downloads from a
 * local test service. The fixture starts the service, builds an HTTP client for it and names a
 * cache folder; fetch() then runs fetch_fonts to its end on the test thread. Tests tell a cache
 * hit from a download by counting the requests the service saw, and read the cache file or the log
 * for the rest. The disk tests call store and load directly, without a network.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../net/net_test_support.h"
#include "net/http_client.h"
#include "player/font_cache/font_cache.h"
#include "rt/runtime.h"
#include "support/log_capture.h"
#include "utils/log.h"

namespace fs = std::filesystem;
namespace fc = player::font_cache;
using namespace std::chrono_literals;

namespace {

// The length is given because the signature holds zero bytes; without it the string would end at
// the first one and be empty.
const std::string kTtf = std::string("\x00\x01\x00\x00", 4) + std::string(2000, 'f');

// A file that cannot be opened reads as an empty string, so a comparison with the expected bytes
// fails.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the font cache logs.
struct FontCacheLogs : player::testing::LogCapture {
  // Keeps only lines whose log target lies in the font cache module.
  FontCacheLogs()
      : LogCapture([](player::log::Level, std::string_view t) { return t.starts_with("player::player::font_cache"); }) {}
};

class FontCache : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = localsvc::LocalService::start({.media_dir = media.path()});
    ASSERT_TRUE(s.ok()) << s.error().full();
    svc.emplace(std::move(*s));
    player::net::HttpClientOptions o;
    o.ca_file = localsvc::LocalService::ca_file();
    client = player::net::HttpClient::create(net.context(), o);
    player::net::RetryPolicy none;
    // The request counts and timings in the tests rely on this policy not multiplying requests.
    none.max_retries = 1;
    client->set_retry_policy(none);
    // Only named, not created: the cache has to make it, and NoDirectoryTouchesNothing needs it to
    // be absent.
    dir = fs::path(media.path()) / "cache" / "fonts";
  }
  std::string url(std::string_view path) const { return svc->url("127.0.0.1", path); }
  // Results come back one per URL in list order; without a folder the cache is off.
  std::vector<fc::FontResult> fetch(std::vector<std::string> urls, std::optional<fs::path> d) {
    std::vector<player::manifest::FontDownload> list;
    for (auto& u : urls) list.push_back({.url = u});
    return rt.block_on(fc::fetch_fonts(list, client, d, rt.blocking_executor()));
  }
  // Moves the single result out of the temporary vector, which has exactly one entry for one URL.
  fc::FontResult one(const std::string& u, std::optional<fs::path> d) { return std::move(fetch({u}, d)[0]); }
  // Matches by prefix, so requests that carry a query string are counted too.
  size_t hits(std::string_view prefix) { return qmtest::requests_for(*svc, prefix).size(); }

  qmtest::MediaDir media;
  std::optional<localsvc::LocalService> svc;
  // The order matters: net takes its executor from rt, so rt must be built before it and destroyed
  // after it and the client.
  player::rt::Runtime rt{2, 2};
  player::net::NetScope net{rt.executor()};
  std::shared_ptr<player::net::HttpClient> client;
  fs::path dir;
};

// The key is the SHA-256, in hex, of the URL up to its first ? or #, so a signed URL whose
// signature changes keeps its cache entry.
TEST(FontCacheKey, QueryAndFragmentAreCut) {
  EXPECT_EQ(fc::cache_key("https://cdn/f.ttf?sig=1"), fc::cache_key("https://cdn/f.ttf?sig=2"));
  // The cut is at whichever mark comes first; the question mark here is already part of the
  // fragment.
  EXPECT_EQ(fc::cache_key("https://cdn/f.ttf#x?y"), fc::cache_key("https://cdn/f.ttf"));
  EXPECT_NE(fc::cache_key("https://cdn/f.ttf"), fc::cache_key("https://cdn/g.ttf"));
  // SHA-256 of "abc".
  EXPECT_EQ(fc::cache_key("abc?q"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(fc::disk::path_for("/c", "abc#f"), fs::path("/c/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.font"));
  for (const char* sig : {"OTTO", "true", "ttcf", "wOFF", "wOF2"}) {
    std::string s = std::string(sig) + "rest";
    EXPECT_TRUE(fc::has_font_signature({reinterpret_cast<const uint8_t*>(s.data()), s.size()})) << sig;
  }
  std::string html = "<html>";
  EXPECT_FALSE(fc::has_font_signature({reinterpret_cast<const uint8_t*>(html.data()), html.size()}));
}

TEST_F(FontCache, MissStoreHitAndRefresh) {
  FontCacheLogs logs;
  media.write("a.ttf", kTtf);
  auto first = one(url("/media/a.ttf?token=1"), dir);
  ASSERT_TRUE(first.ok()) << first.error().full();
  EXPECT_EQ((*first)->size(), kTtf.size());
  // Worked out from the URL without its token, yet it must name the file stored for the URL with
  // one.
  fs::path file = fc::disk::path_for(dir, url("/media/a.ttf"));
  EXPECT_EQ(slurp(file), kTtf);
  // No temporary file is left behind.
  size_t files = 0;
  for (auto& e : fs::directory_iterator(dir)) ++files, (void)e;
  EXPECT_EQ(files, 1u);

  // Age the file, then a hit with another query: no request, mtime refreshed.
  auto old = fs::file_time_type::clock::now() - 48h;
  // 48 hours back leaves wide room: a refreshed time is about old + 48h, well past the old + 47h
  // asked for below.
  fs::last_write_time(file, old);
  auto second = one(url("/media/a.ttf?token=2"), dir);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(hits("/media/a.ttf"), 1u);
  EXPECT_GT(fs::last_write_time(file), old + 47h);
  // 2004 bytes are logged as 1 kB, as the size is divided by 1024 and cut; the URL is logged
  // without its query.
  EXPECT_FALSE(logs.starting_with("[subs] font " + url("/media/a.ttf") + " from cache (1 kB)").empty());
}

TEST_F(FontCache, BrokenCacheFileIsFetchedAgain) {
  FontCacheLogs logs;
  media.write("b.ttf", kTtf);
  fs::create_directories(dir);
  fs::path file = fc::disk::path_for(dir, url("/media/b.ttf"));
  // Three bytes, one short of a signature. The temporary stream is closed at the end of the
  // statement, so the file is complete before the fetch.
  std::ofstream(file, std::ios::binary) << "OTT";
  auto r = one(url("/media/b.ttf"), dir);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(hits("/media/b.ttf"), 1u);
  EXPECT_EQ(slurp(file), kTtf);
  EXPECT_FALSE(logs.starting_with("[subs] cached font " + file.string() + " is not a font, fetching again").empty());
}

// A body that is no font is still handed to the caller, but it is not stored, so the second call
// asks the server again.
TEST_F(FontCache, NonFontBodyAndErrors) {
  FontCacheLogs logs;
  ASSERT_TRUE(svc->set_fault("/page", {.status = 200, .body = "<html>not a font</html>"}).ok());
  auto page = one(url("/page"), dir);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(std::string((*page)->begin(), (*page)->end()), "<html>not a font</html>");
  EXPECT_FALSE(fs::exists(fc::disk::path_for(dir, url("/page"))));
  EXPECT_FALSE(logs.starting_with("[subs] font " + url("/page") + " is not a known font format, not caching it").empty());
  (void)one(url("/page"), dir);
  EXPECT_EQ(hits("/page"), 2u);

  auto missing = one(url("/media/none.ttf"), dir);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().full().find("http 404"), std::string::npos) << missing.error().full();
}

TEST_F(FontCache, NoDirectoryTouchesNothing) {
  media.write("c.ttf", kTtf);
  ASSERT_TRUE(one(url("/media/c.ttf"), std::nullopt).ok());
  ASSERT_TRUE(one(url("/media/c.ttf"), std::nullopt).ok());
  EXPECT_EQ(hits("/media/c.ttf"), 2u);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(FontCache, UnwritableFolderStillGivesTheFont) {
  // A regular file in the way: the folder cannot be made, even as root.
  FontCacheLogs logs;
  media.write("d.ttf", kTtf);
  fs::path blocker = fs::path(media.path()) / "blocker";
  std::ofstream(blocker) << "file";
  // The folder would lie below a regular file. The failed write is only logged, and the font still
  // reaches the caller.
  auto r = one(url("/media/d.ttf"), blocker / "fonts");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->size(), kTtf.size());
  EXPECT_FALSE(logs.starting_with("[subs] font cache write failed: ").empty());
}

TEST_F(FontCache, AtMostFourInFlightInListOrder) {
  // The first answers late; the fifth may start only after it is collected.
  for (int i = 0; i < 5; ++i) media.write("f" + std::to_string(i) + ".ttf", kTtf + std::to_string(i));
  // The delay holds the first place in the list; f1 to f3 finish early but are collected after it,
  // so they free no place for f4.
  ASSERT_TRUE(svc->set_fault("/media/f0.ttf", {.delay_ms = 800}).ok());
  std::vector<std::string> urls;
  for (int i = 0; i < 5; ++i) urls.push_back(url("/media/f" + std::to_string(i) + ".ttf"));
  // No folder is passed, so each font must make its own request.
  auto results = fetch(urls, std::nullopt);
  ASSERT_EQ(results.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(results[i].ok());
    // The last byte of each body is its index, which ties every result to its place in the list.
    EXPECT_EQ(std::string((*results[i])->end() - 1, (*results[i])->end()), std::to_string(i));
  }
  auto log = qmtest::requests_for(*svc, "/media/f");
  ASSERT_EQ(log.size(), 5u);
  int64_t f0 = 0, f4 = 0, others_max = 0;
  // Requests may reach the service in another order than the list, so they are told apart by
  // target.
  for (const auto& r : log) {
    if (r.target == "/media/f0.ttf") f0 = r.time_ms;
    else if (r.target == "/media/f4.ttf") f4 = r.time_ms;
    else others_max = std::max(others_max, r.time_ms);
  }
  // f1..f3 go out at once; f4 only after f0's delayed answer.
  EXPECT_LT(others_max - f0, 500);
  // The 800 ms delay less 100 ms of slack.
  EXPECT_GE(f4 - f0, 700);
}

TEST(FontCacheDisk, OverlappingStoresOfOneKey) {
  qmtest::MediaDir d;
  fs::path dir = fs::path(d.path()) / "fonts";
  fs::path file = fc::disk::path_for(dir, "https://x/font.ttf");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // All bodies have the same size and differ only in the letter, so a mixed file would show up
      // in the content and not in the length.
      std::string body = kTtf + std::string(1000, static_cast<char>('a' + i));
      auto r = fc::disk::store(dir, file, {reinterpret_cast<const uint8_t*>(body.data()), body.size()});
      if (r.ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  std::string got = slurp(file);
  // Must hold before the tail is taken, as substr and back need these bytes to be there.
  ASSERT_EQ(got.size(), kTtf.size() + 1000);
  // One whole store won; never a mix of two.
  EXPECT_EQ(got.substr(kTtf.size()), std::string(1000, got.back()));
  size_t files = 0;
  for (auto& e : fs::directory_iterator(dir)) ++files, (void)e;
  EXPECT_EQ(files, 1u);
}

TEST(FontCacheDisk, OversizedFileIsNotAFont) {
  qmtest::MediaDir d;
  fs::path file = fs::path(d.path()) / "big.font";
  {
    // The inner scope closes the stream, so the signature is on disk before the file is resized.
    std::ofstream out(file, std::ios::binary);
    out << "OTTO";
  }
  // Growing the file keeps the valid signature in front, so only the size can make load refuse it.
  // The refused file is also deleted.
  fs::resize_file(file, fc::kMaxFontBytes + 1);
  EXPECT_FALSE(fc::disk::load(file).has_value());
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
