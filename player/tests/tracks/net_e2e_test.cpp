// Track building over the real media HTTP client and the local service: the
// manifest download, ranged index requests (one per representation) and the
// resulting model, which must equal the one built from the same files on disk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "fetchers.h"
#include "local_service.h"
#include "rt/runtime.h"
#include "tracks/net_fetch.h"

namespace player::tracks {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// The multi-threaded runtime with its network context, as the program runs them.
struct NetRuntime {
  rt::Runtime rt{4, 1};
  net::NetScope net{rt.executor()};
  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
};

// Stands in for the application's link lookup: "{id}:{ref}" as the last path
// segment becomes the file links.json names; everything else passes.
class LinkInterceptor : public net::RequestInterceptor {
 public:
  LinkInterceptor(std::string media_root_url, std::map<std::string, std::string> links)
      : root_(std::move(media_root_url)), links_(std::move(links)) {}
  asio::awaitable<Result<net::PreparedRequest>> intercept(std::string url, net::RequestKind) override {
    std::string last = url.substr(url.rfind('/') + 1);
    if (auto it = links_.find(last); it != links_.end()) url = root_ + it->second;
    co_return net::PreparedRequest{std::move(url), {}, std::nullopt, nullptr};
  }

 private:
  std::string root_;
  std::map<std::string, std::string> links_;
};

fs::path media_dir() {
  fs::path media = QM_TEST_MEDIA_DIR;
  std::string cmd = std::string(QM_SOURCE_DIR) + "/scripts/gen-media '" + media.string() + "' >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return media;
}

TEST(TracksOverLocalService, MatchesTheModelBuiltFromDisk) {
  fs::path media = media_dir();
  auto svc = localsvc::LocalService::start({.media_dir = media.string()});
  ASSERT_TRUE(svc) << svc.error().full();
  const std::string root = svc->url("localhost", "/media/");
  const std::string base = root + "title/";

  NetRuntime nrt;
  auto client = net::HttpClient::create(nrt.net.context(), {.ca_file = localsvc::LocalService::ca_file()});
  client->set_interceptor(std::make_shared<LinkInterceptor>(
      root, std::map<std::string, std::string>{{"41:title-a-cs-aac", "title/a_cs_aac.mp4"}}));

  auto manifest = nrt.run(download_manifest(*client, base + "manifest.mpd"));
  ASSERT_TRUE(manifest) << manifest.error().full();
  ASSERT_TRUE(svc->clear_requests());
  HttpIndexFetcher fetcher(client);
  auto built = nrt.run(build_tracks(*manifest, base, fetcher));
  ASSERT_TRUE(built) << built.error().full();

  player::testing::DiskFetcher disk(base, (media / "title").string(), {{"41:title-a-cs-aac", "title/a_cs_aac.mp4"}});
  disk.links_root_ = media.string();
  auto expected = player::testing::run_build(*manifest, base, disk);
  ASSERT_TRUE(expected) << expected.error().full();

  const Tracks& t = *built;
  ASSERT_EQ(t.video_adaptations.size(), expected->video_adaptations.size());
  for (size_t i = 0; i < t.video_adaptations[0].representations.size(); ++i) {
    const auto& a = t.video_adaptations[0].representations[i];
    const auto& b = expected->video_adaptations[0].representations[i];
    EXPECT_EQ(a.media_url, b.media_url);
    EXPECT_EQ(a.segments, b.segments) << a.media_url;
    EXPECT_EQ(a.hdr, b.hdr);
  }
  ASSERT_EQ(t.audio_adaptations.size(), 2u);
  for (size_t s = 0; s < 2; ++s)
    for (size_t i = 0; i < t.audio_adaptations[s].representations.size(); ++i)
      EXPECT_EQ(t.audio_adaptations[s].representations[i].segments,
                expected->audio_adaptations[s].representations[i].segments);
  EXPECT_EQ(t.text_adaptations.size(), 2u);

  // One ranged request per video and audio representation, for its index box.
  auto log = svc->requests();
  ASSERT_TRUE(log) << log.error().full();
  size_t ranged = 0;
  for (const auto& r : *log)
    if (auto range = r.header("Range")) {
      ++ranged;
      EXPECT_TRUE(range->starts_with("bytes=")) << *range;
    }
  EXPECT_EQ(ranged, 7u);
}

TEST(TracksOverLocalService, CatalogueManifestLeadsToTheMedia) {
  fs::path media = media_dir();
  auto svc = localsvc::LocalService::start({.media_dir = media.string(),
                                            .extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE}});
  ASSERT_TRUE(svc) << svc.error().full();
  const std::string root = svc->url("localhost", "/media/");
  const std::string base = svc->url("localhost", "/api/manifest/movie/");
  NetRuntime nrt;
  auto client = net::HttpClient::create(nrt.net.context(), {.ca_file = localsvc::LocalService::ca_file()});
  client->set_interceptor(std::make_shared<LinkInterceptor>(
      root, std::map<std::string, std::string>{{"41:title-a-cs-aac", "title/a_cs_aac.mp4"}}));

  auto manifest = nrt.run(download_manifest(*client, base + "1001"));
  ASSERT_TRUE(manifest) << manifest.error().full();
  ASSERT_TRUE(svc->clear_requests());
  HttpIndexFetcher fetcher(client);
  auto built = nrt.run(build_tracks(*manifest, base, fetcher));
  ASSERT_TRUE(built) << built.error().full();
  EXPECT_FALSE(built->video_adaptations.empty());
  EXPECT_EQ(built->audio_adaptations.size(), 2u);
  auto log = svc->requests();
  ASSERT_TRUE(log) << log.error().full();
  ASSERT_FALSE(log->empty());
  for (const auto& r : *log) EXPECT_TRUE(r.target.starts_with("/media/title/")) << r.target;
}

TEST(TracksOverLocalService, ManifestErrorsCarryTheirTexts) {
  fs::path media = media_dir();
  auto svc = localsvc::LocalService::start({.media_dir = media.string()});
  ASSERT_TRUE(svc) << svc.error().full();
  NetRuntime nrt;
  auto client = net::HttpClient::create(nrt.net.context(), {.ca_file = localsvc::LocalService::ca_file()});
  net::RetryPolicy once;
  once.max_retries = 1;
  client->set_retry_policy(once);
  auto missing = nrt.run(download_manifest(*client, svc->url("localhost", "/media/title/none.mpd")));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().full().starts_with("manifest download: ")) << missing.error().full();
  auto not_xml = nrt.run(download_manifest(*client, svc->url("localhost", "/media/title/s_en.vtt")));
  ASSERT_FALSE(not_xml);
  EXPECT_EQ(not_xml.error().full(), "Failed to parse MPD");
}

}  // namespace
}  // namespace player::tracks

namespace player::tracks {
namespace {

TEST(TracksOverLocalService, FirstErrorEndsTheBuildAndCancelsTheHangingIndex) {
  using namespace std::chrono_literals;
  auto svc = localsvc::LocalService::start({});
  ASSERT_TRUE(svc) << svc.error().full();
  ASSERT_TRUE(svc->set_fault("/t/bad.mp4", {.status = 404}).ok());
  ASSERT_TRUE(svc->set_fault("/t/hang.mp4", {.hang = true}).ok());
  const std::string base = svc->url("localhost", "/t/");
  auto rep = [](int id, const char* file) {
    return fmt::format(R"(<Representation id="{}" bandwidth="{}" codecs="avc1"><BaseURL>{}</BaseURL>)"
                       R"(<SegmentBase indexRange="100-163"><Initialization range="0-99"/></SegmentBase></Representation>)",
                       id, id, file);
  };
  auto m = manifest::Manifest::from_content(fmt::format(
      R"(<MPD mediaPresentationDuration="PT6S"><Period><AdaptationSet id="1" contentType="video" mimeType="video/mp4">{}{}</AdaptationSet></Period></MPD>)",
      rep(1, "bad.mp4"), rep(2, "hang.mp4")));
  ASSERT_TRUE(m) << m.error().full();

  NetRuntime nrt;
  auto client = net::HttpClient::create(nrt.net.context(), {.ca_file = localsvc::LocalService::ca_file()});
  HttpIndexFetcher fetcher(client);
  auto t0 = std::chrono::steady_clock::now();
  auto built = nrt.run(build_tracks(*m, base, fetcher));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().full(), "video sidx download: http 404");
  // Waiting for the hanging index would last at least the media client's
  // read limit (8 s, three times over with the retries); the 404 alone takes
  // a small part of that even on a loaded machine.
  EXPECT_LT(took, 8s);

  // Each index was asked for at most once: the hanging one was dropped, not
  // retried. The 404 may end the build before the hanging request has even
  // reached the service, so it may not be in the log at all.
  auto asked = [&] {
    std::map<std::string, int> n;
    auto log = svc->requests();
    EXPECT_TRUE(log) << log.error().full();
    if (log)
      for (const auto& r : *log) ++n[r.target];
    return n;
  };
  EXPECT_EQ(asked()["/t/bad.mp4"], 1);
  std::this_thread::sleep_for(300ms);
  auto later = asked();
  EXPECT_EQ(later["/t/bad.mp4"], 1);
  EXPECT_LE(later["/t/hang.mp4"], 1);
  EXPECT_EQ(later.size(), later.count("/t/hang.mp4") + 1u);
}

}  // namespace
}  // namespace player::tracks
