// A whole playback over a link that stops in the middle of a segment: the
// bitrate title from the local service over TLS through its link control,
// the software HEVC decoder, the audio output on the null sink and the
// offscreen renderer on lavapipe.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "local_service.h"
#include "player/player.h"
#include "renderers/audio/audio_renderer.h"
#include "rt/timeout.h"
#include "support/generated_media.h"
#include "support/software_hevc_decoder.h"
#include "test_gpu.h"

namespace player::player {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path media() { return test::generated_media("--ladder"); }

using test::eventually;

std::vector<localsvc::LoggedRequest> requests(localsvc::LocalService& svc) {
  auto r = svc.requests();
  return r.ok() ? std::move(*r) : std::vector<localsvc::LoggedRequest>{};
}

// first and last of "bytes=first-last".
std::optional<std::pair<uint64_t, uint64_t>> bounds(const localsvc::LoggedRequest& r) {
  const auto range = r.header("Range");
  unsigned long long first = 0, last = 0;
  if (!range || std::sscanf(range->c_str(), "bytes=%llu-%llu", &first, &last) != 2) return std::nullopt;
  return std::pair<uint64_t, uint64_t>{first, last};
}

class ResumeJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gpu);
    ASSERT_TRUE(svc.ok()) << svc.error().full();
  }
  void TearDown() override {
    if (player) {
      rt.block_on(player->stop());
      if (handle) (void)rt.block_on(rt::timeout(5s, handle->join()));
    }
    player.reset();
    rt.shutdown();
  }

  fs::path m = media();
  Result<localsvc::LocalService> svc = localsvc::LocalService::start({.media_dir = m.string()});
  std::unique_ptr<renderers::testing::TestGpu> gpu = renderers::testing::TestGpu::create();
  rt::Runtime rt{3, 2};
  net::NetScope net{rt.executor()};
  std::optional<Player> player;
  std::optional<rt::JoinHandle<void>> handle;
};

// The link stops while a 720p segment is half in and comes back once the
// player has given up waiting: the segment is completed with a request for
// the bytes it lacks, no byte of any file is sent twice, and the title plays
// on, decoded without an error.
TEST_F(ResumeJourney, ASegmentCutByAnOutageIsCompletedWithTheRest) {
  auto made = Player::new_offscreen(net.context(), gpu->device(), 640, 360, renderers::audio::AudioRenderer::create());
  ASSERT_TRUE(made.ok()) << made.error().full();
  player.emplace(std::move(*made));
  player->slots().http = net::HttpClient::create(net.context(), {.ca_file = localsvc::LocalService::ca_file()});
  player->set_runtime(&rt);
  player->set_decoder_factory_override([] { return std::make_unique<testing::SoftwareHevcDecoder>(); });
  auto rx = player->bus()->subscribe();
  std::vector<std::string> errors;
  auto drain = [&] {
    while (auto e = rx.try_recv())
      if (auto* ev = std::get_if<PlayerEvent>(&*e); ev && std::holds_alternative<events::Error>(*ev))
        errors.push_back(std::get<events::Error>(*ev).message);
  };
  ASSERT_TRUE(rt.block_on(player->open_url(svc->url("127.0.0.1", "/media/abr/manifest.mpd"))).ok());
  ASSERT_TRUE(rt.block_on(player->prepare()).ok());
  const auto model = player->get_tracks();
  ASSERT_TRUE(model.ok());
  const auto& set = model->video_adaptations[0];
  const auto& top = set.representations.back();
  player->set_video_track(set, top);
  player->set_audio_track(model->audio_adaptations[0], model->audio_adaptations[0].representations[0]);
  ASSERT_GE(top.segments.size(), 3u);
  const auto& first = top.segments[0];
  const std::string file = "/" + first.media_url();
  const uint64_t size = first.range_end - first.range_start + 1;
  ASSERT_GT(size, 600'000u) << "the top rung's segments are smaller than the test needs";

  // 2 Mbit/s: the first 720p segment takes seconds, long enough to stop
  // the link in its middle.
  ASSERT_TRUE(svc->set_link({.address = "", .down_bps = 250'000}).ok());
  ASSERT_TRUE(svc->clear_requests().ok());
  auto h = player->play();
  ASSERT_TRUE(h.ok()) << h.error().full();
  handle = std::move(*h);
  uint64_t cut_seq = 0;
  ASSERT_TRUE(eventually(
      [&] {
        drain();
        for (const auto& r : requests(*svc))
          if (r.target.ends_with(file) && bounds(r) == std::pair{first.range_start, first.range_end} &&
              r.body_sent >= 200'000) {
            cut_seq = r.seq;
            return true;
          }
        return false;
      },
      120s));
  ASSERT_TRUE(svc->set_link({.address = "", .down_bps = 0}).ok());
  // The player gives up on the stalled answer and asks again; then the link
  // comes back.
  ASSERT_TRUE(eventually(
      [&] {
        drain();
        for (const auto& r : requests(*svc))
          if (r.seq > cut_seq && r.target.ends_with(file) && bounds(r) && bounds(r)->second == first.range_end)
            return true;
        return false;
      },
      120s));
  ASSERT_TRUE(svc->clear_links().ok());
  const auto& position = *player->slots().position_ms;
  const auto played_to = static_cast<uint64_t>(top.segments[2].end / 1ms);
  ASSERT_TRUE(eventually(
      [&] {
        drain();
        return position.load() >= played_to;
      },
      120s));
  rt.block_on(player->stop());
  ASSERT_TRUE(rt.block_on(rt::timeout(300s, handle->join())).has_value());
  handle.reset();

  const auto log = requests(*svc);
  // The cut request and the one after it: the rest, from the byte after
  // what was sent.
  const localsvc::LoggedRequest* cut = nullptr;
  const localsvc::LoggedRequest* rest = nullptr;
  for (const auto& r : log) {
    if (r.seq == cut_seq) cut = &r;
    else if (cut && !rest && r.target.ends_with(file) && bounds(r) && bounds(r)->second == first.range_end) rest = &r;
  }
  ASSERT_TRUE(cut && rest);
  EXPECT_LT(cut->body_sent, size);
  EXPECT_EQ(rest->header("Range"), fmt::format("bytes={}-{}", first.range_start + cut->body_sent, first.range_end));
  EXPECT_EQ(cut->body_sent + rest->body_sent, size);
  // No byte of any media file went out twice.
  std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> sent;  // file -> [from, to)
  for (const auto& r : log)
    if (auto b = bounds(r); b && r.body_sent > 0) sent[r.target].push_back({b->first, b->first + r.body_sent});
  for (auto& [target, spans] : sent) {
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i)
      EXPECT_LE(spans[i - 1].second, spans[i].first) << target << ": bytes from " << spans[i].first << " sent twice";
  }
  // Played and decoded on past the cut without an error.
  drain();
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_GT(player->stats()->video_samples_decoded.load(), 0u);
}

}  // namespace
}  // namespace player::player
