// A/V sync of whole playbacks, measured by the lip-sync probe on the
// beep/flash title: the local service over TLS, the software HEVC decoder,
// the audio output on PulseAudio's null sink and the offscreen renderer on
// lavapipe. The probe is process-wide, hence this binary of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "local_service.h"
#include "player/player.h"
#include "player/sync/lipsync_probe.h"
#include "renderers/audio/audio_renderer.h"
#include "rt/timeout.h"
#include "support/generated_media.h"
#include "support/software_hevc_decoder.h"
#include "test_gpu.h"

namespace player::player {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path media() { return test::generated_media("--lipsync"); }

// The software decoder, holding up the one sample in [from, to) it is given
// first for `hold` (a decoder falling behind): no frames reach the loop then.
class StallingDecoder final : public decoders::HwVideoDecoder {
 public:
  StallingDecoder(std::shared_ptr<std::atomic<bool>> stalled, int64_t from_us, int64_t to_us,
                  std::chrono::milliseconds hold)
      : stalled_(std::move(stalled)), from_us_(from_us), to_us_(to_us), hold_(hold) {}
  std::string_view name() const override { return inner_.name(); }
  std::string error_context() const override { return inner_.error_context(); }
  Status configure(decoders::VideoDecoderParams p) override { return inner_.configure(std::move(p)); }
  bool try_reconfigure(const decoders::VideoDecoderParams& p) override { return inner_.try_reconfigure(p); }
  Status submit(std::span<const uint8_t> sample, int64_t pts_us) override {
    if (pts_us >= from_us_ && pts_us < to_us_ && !stalled_->exchange(true)) std::this_thread::sleep_for(hold_);
    return inner_.submit(sample, pts_us);
  }
  Result<std::optional<decoders::DecodedVideoFrame>> try_recv() override { return inner_.try_recv(); }
  Status flush() override { return inner_.flush(); }
  bool wants_event_loop() const override { return inner_.wants_event_loop(); }
  void signal_end_of_stream() override { inner_.signal_end_of_stream(); }
  bool outputs_in_order() const override { return inner_.outputs_in_order(); }
  void set_stop_signal(decoders::StopFlag stop) override { inner_.set_stop_signal(std::move(stop)); }
  std::shared_ptr<rt::Notify> output_ready() const override { return inner_.output_ready(); }

 private:
  testing::SoftwareHevcDecoder inner_;
  std::shared_ptr<std::atomic<bool>> stalled_;
  int64_t from_us_, to_us_;
  std::chrono::milliseconds hold_;
};

std::string joined_texts(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + " ";
  return s;
}

int64_t median_of(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string joined(const std::vector<int64_t>& v) {
  std::string s;
  for (int64_t x : v) s += std::to_string(x) + " ";
  return s;
}

class LipSync : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("PLAYER_LIPSYNC", "1", 1); }
  void SetUp() override {
    gpu = renderers::testing::TestGpu::create();
    ASSERT_TRUE(gpu);
    ASSERT_TRUE(svc.ok()) << svc.error().full();
    probe = sync::lipsync_probe::probe();
    ASSERT_TRUE(probe);
  }
  void TearDown() override {
    if (player) {
      rt.block_on(player->stop());
      if (handle) (void)rt.block_on(rt::timeout(5s, handle->join()));
    }
    player.reset();
    rt.shutdown();
  }

  // Waits (wall clock) until the shown position reaches `ms`.
  bool reached(uint64_t ms, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (player->slots().position_ms->load() < ms) {
      if (std::chrono::steady_clock::now() > end || handle->is_finished()) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  fs::path m = media();
  Result<localsvc::LocalService> svc = localsvc::LocalService::start({.media_dir = m.string()});
  std::unique_ptr<renderers::testing::TestGpu> gpu;  // outlives the runtime's tasks
  rt::Runtime rt{3, 2};
  net::NetScope net{rt.executor()};
  std::shared_ptr<sync::lipsync_probe::Probe> probe;
  std::optional<Player> player;
  std::optional<rt::JoinHandle<void>> handle;
};

// Flashes and beeps meet within ±45 ms (median) from the start, across a
// decoder stall of a second, and again after a seek; every stall is one
// Buffering(Stall) followed by one Playing.
TEST_F(LipSync, PictureAndSoundMeetAcrossAStallAndASeek) {
  auto made = Player::new_offscreen(net.context(), gpu->device(), 640, 360, renderers::audio::AudioRenderer::create());
  ASSERT_TRUE(made.ok()) << made.error().full();
  player.emplace(std::move(*made));
  player->slots().http = net::HttpClient::create(net.context(), {.ca_file = localsvc::LocalService::ca_file()});
  player->set_runtime(&rt);
  auto stalled = std::make_shared<std::atomic<bool>>(false);
  player->set_decoder_factory_override(
      [stalled] { return std::make_unique<StallingDecoder>(stalled, 4'500'000, 5'000'000, 1000ms); });
  std::vector<std::string> seen;  // Buffering(Stall) and Playing, in order
  auto rx = player->bus()->subscribe();
  auto opened = rt.block_on(player->open_url(svc->url("127.0.0.1", "/media/lipsync/manifest.mpd")));
  ASSERT_TRUE(opened.ok()) << opened.error().full();
  auto prepared = rt.block_on(player->prepare());
  ASSERT_TRUE(prepared.ok()) << prepared.error().full();
  auto model = player->get_tracks();
  ASSERT_TRUE(model.ok());
  ASSERT_FALSE(model->video_adaptations.empty());
  ASSERT_FALSE(model->audio_adaptations.empty());
  player->set_video_track(model->video_adaptations[0], model->video_adaptations[0].representations[0]);
  player->set_audio_track(model->audio_adaptations[0], model->audio_adaptations[0].representations[0]);
  auto h = player->play();
  ASSERT_TRUE(h.ok()) << h.error().full();
  handle = std::move(*h);
  auto collect = [&] {
    while (auto e = rx.try_recv()) {
      const auto* ev = std::get_if<PlayerEvent>(&*e);
      if (!ev) continue;
      if (auto* b = std::get_if<events::Buffering>(ev); b && b->reason == BufferingReason::Stall)
        seen.push_back("stall");
      if (std::holds_alternative<events::Playing>(*ev)) seen.push_back("playing");
      if (auto* err = std::get_if<events::Error>(ev)) seen.push_back("error " + err->message);
    }
  };

  // Flashes at 2 … 8 s, each paired a second after it was shown.
  ASSERT_TRUE(reached(9'100, 90s));
  collect();
  // A stall of the loaded machine's own may just have begun: its Playing follows.
  const auto answer_end = std::chrono::steady_clock::now() + 30s;
  while (!seen.empty() && seen.back() == "stall" && std::chrono::steady_clock::now() < answer_end) {
    std::this_thread::sleep_for(10ms);
    collect();
  }
  EXPECT_TRUE(stalled->load());
  const std::vector<int64_t> before = probe->offsets();
  // The made stall is counted; a loaded machine may add stalls of its own,
  // so the count and the pairs are checked, not their number.
  EXPECT_GE(player->stats()->stall_events.load(), 1u);
  const auto stalls = std::count(seen.begin(), seen.end(), "stall");
  EXPECT_GE(stalls, 1) << joined_texts(seen);
  // The first Playing, then each stall answered by a Playing; no error.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "playing") << joined_texts(seen);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i] == "playing" || seen[i] == "stall") << joined_texts(seen);
    if (seen[i] == "stall") EXPECT_TRUE(i + 1 < seen.size() && seen[i + 1] == "playing") << joined_texts(seen);
  }

  player->seek(40s);
  const auto seek_end = std::chrono::steady_clock::now() + 60s;
  while (player->slots().position_ms->load() < 40'000 && std::chrono::steady_clock::now() < seek_end)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(reached(45'100, 60s));
  const std::vector<int64_t> all = probe->offsets();
  const std::vector<int64_t> after(all.begin() + static_cast<ptrdiff_t>(before.size()), all.end());

  ASSERT_GE(before.size(), 3u) << joined(before);
  ASSERT_GE(after.size(), 2u) << "before the seek: " << joined(before) << "| after: " << joined(after);
  EXPECT_LE(std::llabs(median_of(before)), 45) << joined(before);
  EXPECT_LE(std::llabs(median_of(after)), 45) << joined(after);
  EXPECT_LE(std::llabs(median_of(all)), 45) << joined(all);
  std::printf("lip-sync offsets (ms, + = picture late): %s| after the seek: %s\n", joined(before).c_str(),
              joined(after).c_str());
}

}  // namespace
}  // namespace player::player
