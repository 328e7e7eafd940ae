// Whole playbacks through the handle: the generated title over the local
// service with TLS, the software HEVC decoder through the factory override,
// the real audio output on PulseAudio's null sink and the offscreen video
// renderer on lavapipe.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "local_service.h"
#include "parsers/sidx.h"
#include "player/player.h"
#include "renderers/audio/audio_renderer.h"
#include "rt/sleep.h"
#include "utils/log.h"
#include "rt/timeout.h"
#include "support/hostile_fragments.h"
#include "support/log_capture.h"
#include "support/generated_media.h"
#include "support/software_hevc_decoder.h"
#include "test_gpu.h"
#include "tracks/sidx_bytes.h"

namespace player::player {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path media() { return test::generated_media("--ladder"); }

std::string read_text(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every event of the bus, kept in order from a task of its own (which owns
// the shared state, so dropping this object mid-wait is safe).
class Events {
 public:
  Events(rt::Runtime& rt, EventBus& bus) : st_(std::make_shared<State>(bus.subscribe())), probe_(bus.subscribe()) {
    rt::spawn(rt.executor(), pump(st_));
  }
  // Waits (wall clock) until the log's task has taken every event sent so
  // far: an event sent just before a task ends may still be on the bus.
  bool caught_up(std::chrono::milliseconds limit) {
    for (;;) {
      auto r = probe_.try_recv();
      if (!r || std::holds_alternative<rt::Closed>(*r)) break;
      if (auto* lag = std::get_if<rt::Lagged>(&*r)) sent_ += lag->skipped;
      else ++sent_;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(st_->m);
        if (st_->seen >= sent_) return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  std::vector<PlayerEvent> all() const {
    std::lock_guard lock(st_->m);
    return st_->got;
  }
  template <class E>
  std::vector<E> of() const {
    std::vector<E> out;
    for (const auto& e : all())
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }
  // Waits (wall clock) until an event of type E has arrived.
  template <class E>
  bool wait_for(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!of<E>().empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  struct State {
    explicit State(rt::BroadcastReceiver<PlayerEvent> r) : rx(std::move(r)) {}
    rt::BroadcastReceiver<PlayerEvent> rx;
    std::mutex m;
    std::vector<PlayerEvent> got;
    uint64_t seen = 0;  // events taken or lagged past
  };
  static rt::Task<void> pump(std::shared_ptr<State> st) {
    for (;;) {
      auto r = co_await st->rx.recv();
      if (auto* e = std::get_if<PlayerEvent>(&r)) {
        std::lock_guard lock(st->m);
        st->got.push_back(std::move(*e));
        ++st->seen;
      } else if (auto* lag = std::get_if<rt::Lagged>(&r)) {
        std::lock_guard lock(st->m);
        st->seen += lag->skipped;
      } else if (std::holds_alternative<rt::Closed>(r)) {
        co_return;
      }
    }
  }
  std::shared_ptr<State> st_;
  rt::BroadcastReceiver<PlayerEvent> probe_;  // the test thread's own count of what was sent
  uint64_t sent_ = 0;
};

class PlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gpu = renderers::testing::TestGpu::create();
    ASSERT_TRUE(gpu);
    ASSERT_TRUE(svc.ok()) << svc.error().full();
  }
  void TearDown() override {
    if (player) {
      rt.block_on(player->stop());
      if (handle) (void)rt.block_on(rt::timeout(5s, handle->join()));
    }
    events.reset();
    player.reset();
    rt.shutdown();
  }

  // A player over the title with the HEVC video and the AAC audio chosen.
  void open(std::string manifest_path = "", bool software = true) {
    if (manifest_path.empty()) manifest_path = manifest_with_duration("PT6S");
    auto made = Player::new_offscreen(net.context(), gpu->device(), 640, 360, renderers::audio::AudioRenderer::create());
    ASSERT_TRUE(made.ok()) << made.error().full();
    player.emplace(std::move(*made));
    // The player's client must trust the local CA: rebuild it with the option.
    player->slots().http = net::HttpClient::create(net.context(), {.ca_file = localsvc::LocalService::ca_file()});
    player->set_runtime(&rt);
    if (software) player->set_decoder_factory_override([] { return std::make_unique<testing::SoftwareHevcDecoder>(); });
    events.emplace(rt, *player->bus());
    auto opened = rt.block_on(player->open_url(svc->url("127.0.0.1", manifest_path)));
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    auto prepared = rt.block_on(player->prepare());
    ASSERT_TRUE(prepared.ok()) << prepared.error().full();
    auto model = player->get_tracks();
    ASSERT_TRUE(model.ok());
    bool video = false, audio = false;
    for (const auto& set : model->video_adaptations)
      for (const auto& r : set.representations)
        if (!video && (r.codecs.rfind("hvc1", 0) == 0 || r.codecs.rfind("hev1", 0) == 0)) {
          player->set_video_track(set, r);
          video = true;
        }
    for (const auto& set : model->audio_adaptations)
      for (const auto& r : set.representations)
        if (!audio && r.codecs.rfind("mp4a", 0) == 0) {
          player->set_audio_track(set, r);
          audio = true;
        }
    ASSERT_TRUE(video && audio);
  }

  void play() {
    auto h = player->play();
    ASSERT_TRUE(h.ok()) << h.error().full();
    handle = std::move(*h);
  }

  // The play task ended, and the event log holds everything it sent. The
  // bound is only against a hang: a loaded machine may take long.
  bool joined() {
    return rt.block_on(rt::timeout(300s, handle->join())).has_value() && events->caught_up(300s);
  }

  // A copy of the title's manifest with another duration, served beside it.
  // The linked Czech track points at its file (no link service here).
  std::string manifest_with_duration(const std::string& iso) {
    std::string text = read_text(media() / "title" / "manifest.mpd");
    const std::string link = "41:title-a-cs-aac";
    if (auto at = text.find(link); at != std::string::npos) text.replace(at, link.size(), "a_cs_aac.mp4");
    return write_with_duration("title", std::move(text), iso);
  }
  // `text`, a manifest of the folder `dir`, with the duration `iso`, written
  // beside it; its path on the service.
  std::string write_with_duration(const std::string& dir, std::string text, const std::string& iso) {
    const auto at = text.find("mediaPresentationDuration=\"");
    EXPECT_NE(at, std::string::npos);
    const auto start = at + std::string("mediaPresentationDuration=\"").size();
    text.replace(start, text.find('"', start) - start, iso);
    const std::string name = "manifest-" + iso + "-" + std::to_string(::getpid()) + ".mpd";
    std::ofstream(media() / dir / name) << text;
    written.push_back(media() / dir / name);
    return "/media/" + dir + "/" + name;
  }
  // The title with its HEVC video replaced by `name`: the original's
  // initialization, then an index of `refs` one-byte references over 6 s,
  // each reference one junk byte.
  std::string one_byte_video(const std::string& name, uint32_t refs) {
    const std::string original = read_text(media() / "title" / "vhevc_360.mp4");
    std::string text = read_text(media() / "title" / "manifest.mpd");
    const std::string range = R"(<SegmentBase indexRange="3372-3447"><Initialization range="0-3371"/>)";
    const auto at = text.find(range);
    EXPECT_NE(at, std::string::npos) << "the title's HEVC index moved";
    std::vector<testing::SidxRef> list(refs, testing::SidxRef{1, 600'000 / refs});
    const auto sidx = testing::sidx_box(0, 100'000, 0, 0, list);
    std::ofstream out(media() / "title" / name, std::ios::binary);
    out.write(original.data(), 3372);
    out.write(reinterpret_cast<const char*>(sidx.data()), static_cast<std::streamsize>(sidx.size()));
    out << std::string(refs, 'x');
    out.close();
    written.push_back(media() / "title" / name);
    text.replace(at, range.size(),
                 fmt::format(R"(<SegmentBase indexRange="3372-{}"><Initialization range="0-3371"/>)",
                             3372 + sidx.size() - 1));
    const std::string file = "vhevc_360.mp4</BaseURL>";
    text.replace(text.find(file), file.size(), name + "</BaseURL>");
    const std::string link = "41:title-a-cs-aac";
    if (auto l = text.find(link); l != std::string::npos) text.replace(l, link.size(), "a_cs_aac.mp4");
    const std::string mpd = name + ".mpd";
    std::ofstream(media() / "title" / mpd) << text;
    written.push_back(media() / "title" / mpd);
    return "/media/title/" + mpd;
  }

  // The title with its HEVC video replaced by a copy whose first media
  // segment is a flood of zero-sized samples (flood_fragment), or with
  // `repeat` 64 moofs over the same sample (repeat_sample); `track` is set to
  // the track it names.
  std::string flooded_video(const std::string& name, uint32_t& track, bool repeat = false) {
    const std::string original = read_text(media() / "title" / "vhevc_360.mp4");
    std::vector<uint8_t> bytes(original.begin(), original.end());
    auto sidx = parsers::mp4::parse_sidx(parsers::mp4::ByteCursor(bytes.data() + 3372, 3448 - 3372));
    EXPECT_TRUE(sidx.ok() && !sidx->references.empty()) << "the title's HEVC index moved";
    if (!sidx.ok() || sidx->references.empty()) return {};
    const size_t from = 3448 + sidx->first_offset, size = sidx->references[0].referenced_size;
    track = repeat ? testing::repeat_sample(bytes, from, size, 64) : testing::flood_fragment(bytes, from, size, 64);
    EXPECT_NE(track, 0u);
    std::ofstream(media() / "title" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    written.push_back(media() / "title" / name);
    std::string text = read_text(media() / "title" / "manifest.mpd");
    const std::string file = "vhevc_360.mp4</BaseURL>";
    text.replace(text.find(file), file.size(), name + "</BaseURL>");
    const std::string link = "41:title-a-cs-aac";
    if (auto l = text.find(link); l != std::string::npos) text.replace(l, link.size(), "a_cs_aac.mp4");
    const std::string mpd = name + ".mpd";
    std::ofstream(media() / "title" / mpd) << text;
    written.push_back(media() / "title" / mpd);
    return "/media/title/" + mpd;
  }

  // The ladder with its AAC file replaced by a copy whose fragments hold no
  // sample (every trun's sample_count 0): the index still names all 20.
  std::string silent_ladder() {
    const std::string tag = std::to_string(::getpid());
    const std::string original = read_text(media() / "ladder" / "a_aac.mp4");
    std::vector<uint8_t> bytes(original.begin(), original.end());
    EXPECT_EQ(testing::zero_trun_sample_counts(bytes), 20u);
    const std::string name = "a_aac-no-samples-" + tag + ".mp4";
    std::ofstream(media() / "ladder" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    written.push_back(media() / "ladder" / name);
    std::string text = read_text(media() / "ladder" / "manifest.mpd");
    const std::string file = "a_aac.mp4</BaseURL>";
    const auto at = text.find(file);
    EXPECT_NE(at, std::string::npos);
    text.replace(at, file.size(), name + "</BaseURL>");
    const std::string mpd = "no-samples-" + tag + ".mpd";
    std::ofstream(media() / "ladder" / mpd) << text;
    written.push_back(media() / "ladder" / mpd);
    return "/media/ladder/" + mpd;
  }

  // The bitrate title's manifest with another duration, beside it.
  std::string abr_manifest(const std::string& iso) {
    return write_with_duration("abr", read_text(media() / "abr" / "manifest.mpd"), iso);
  }

  ~PlayTest() override {
    for (const auto& p : written) fs::remove(p);
  }

  fs::path m = media();
  Result<localsvc::LocalService> svc = localsvc::LocalService::start({.media_dir = m.string()});
  std::unique_ptr<renderers::testing::TestGpu> gpu;  // outlives the runtime's tasks
  rt::Runtime rt{3, 2};
  net::NetScope net{rt.executor()};
  std::optional<Player> player;
  std::optional<Events> events;
  std::optional<rt::JoinHandle<void>> handle;
  std::vector<fs::path> written;
};

using test::eventually;

template <class E>
size_t index_of(const std::vector<PlayerEvent>& all, size_t from = 0) {
  for (size_t i = from; i < all.size(); ++i)
    if (std::holds_alternative<E>(all[i])) return i;
  return SIZE_MAX;
}

TEST_F(PlayTest, TitlePlaysToTheEndWithItsEvents) {
  open();
  std::atomic<int> frames{0};
  player->set_frame_ready_callback([&] { ++frames; });
  play();
  ASSERT_TRUE(joined());
  const auto all = events->all();
  const auto loaded = events->of<events::ManifestLoaded>();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], (events::ManifestLoaded{2, 2, 2, 6s}));
  const size_t prepared = index_of<events::Prepared>(all);
  const size_t buffering = index_of<events::Buffering>(all);
  const size_t ready = index_of<events::Ready>(all);
  const size_t playing = index_of<events::Playing>(all, ready);
  const size_t position = index_of<events::Position>(all, ready);
  const size_t end = index_of<events::EndOfStream>(all);
  ASSERT_NE(end, SIZE_MAX);
  EXPECT_LT(index_of<events::ManifestLoaded>(all), prepared);
  EXPECT_LT(prepared, buffering);
  EXPECT_LT(buffering, ready);
  EXPECT_LT(ready, playing);
  EXPECT_LT(playing, end);
  EXPECT_LT(position, end);
  EXPECT_EQ(std::get<events::Buffering>(all[buffering]).reason, BufferingReason::Initial);
  EXPECT_TRUE(events->of<events::Error>().empty());
  // 6 s at 25 fps: each frame shown, or dropped as late on a loaded machine.
  EXPECT_GT(frames.load(), 0);
  EXPECT_GT(frames.load() + static_cast<int>(player->stats()->frames_dropped.load()), 100)
      << frames.load() << " shown";
  EXPECT_GE(player->slots().position_ms->load(), 5000u);
  // The ring keeps the event texts.
  bool ring_end = false;
  for (const auto& e : player->stats()->debug.recent(80)) ring_end |= e.text == "end of stream";
  EXPECT_TRUE(ring_end);
}

TEST_F(PlayTest, InflatedDurationIsAPrematureEnd) {
  struct Case {
    const char* duration;
    bool premature;
  };
  for (const Case& c : {Case{"PT60S", true}, Case{"PT15S", false}}) {
    SCOPED_TRACE(c.duration);
    open(manifest_with_duration(c.duration));
    play();
    ASSERT_TRUE(joined());
    const auto errors = events->of<events::Error>();
    if (c.premature) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].kind, PlayerErrorKind(PlayerErrorKind::Kind::Network));
      EXPECT_EQ(errors[0].message.rfind("stream ended prematurely at ", 0), 0u) << errors[0].message;
      EXPECT_NE(errors[0].message.find("s of 60s (network outage?)"), std::string::npos) << errors[0].message;
      EXPECT_TRUE(events->of<events::EndOfStream>().empty());
    } else {
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(events->of<events::EndOfStream>().size(), 1u);
    }
    events.reset();
    player.reset();
    handle.reset();
  }
}

TEST_F(PlayTest, StopAtAnyPointEndsThePlayTaskQuietly) {
  for (int delay_ms : {0, 20, 80, 150, 300, 1500}) {
    SCOPED_TRACE(delay_ms);
    open();
    play();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    rt.block_on(player->stop());
    ASSERT_TRUE(joined());
    ASSERT_TRUE(svc->clear_requests().ok());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(events->of<events::EndOfStream>().empty());
    EXPECT_TRUE(events->of<events::Error>().empty());
    auto requests = svc->requests();
    ASSERT_TRUE(requests.ok());
    EXPECT_TRUE(requests->empty()) << requests->size() << " requests after the stop";
    events.reset();
    player.reset();
    handle.reset();
  }
}

// A stop right after play() returned, racing the play task's first
// generation, is never undone by it.
TEST_F(PlayTest, StopRightAfterPlayIsKeptInEveryRound) {
  open();
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    play();
    rt.block_on(player->stop());
    ASSERT_TRUE(joined());
  }
  EXPECT_TRUE(events->of<events::EndOfStream>().empty());
  EXPECT_TRUE(events->of<events::Ready>().empty());
}

TEST_F(PlayTest, SeekRebuildsAtTheLaterPositionAndASecondPlayEndsTheFirst) {
  open();
  play();
  ASSERT_TRUE(events->wait_for<events::Ready>(120s));
  // Many back-to-back seeks: only the last position counts.
  for (int i = 0; i < 50; ++i) {
    player->seek(1s);
    player->seek(3s);
  }
  ASSERT_TRUE(joined());
  // Seeks the play task finds together are one rebuild; a loaded machine may
  // let it take up the first ones before the rest arrive, or add a rebuild of
  // the audio output (its own buffering and ready), never a ready at 1 s.
  const auto buffering = events->of<events::Buffering>();
  ASSERT_GE(buffering.size(), 2u);
  EXPECT_EQ(buffering[0].reason, BufferingReason::Initial);
  const auto seeks = std::count_if(buffering.begin(), buffering.end(),
                                   [](const events::Buffering& b) { return b.reason == BufferingReason::Seek; });
  EXPECT_GE(seeks, 1);
  EXPECT_LT(seeks, 50) << "the seeks were not taken together";
  const auto ready = events->of<events::Ready>();
  ASSERT_GE(ready.size(), 2u);
  EXPECT_EQ(ready[1].at, 3s);
  for (size_t i = 2; i < ready.size(); ++i) EXPECT_GE(ready[i].at, 3s);
  EXPECT_EQ(events->of<events::EndOfStream>().size(), 1u);
  bool logged = false;
  for (const auto& e : player->stats()->debug.recent(80)) logged |= e.text == "seek to 3.0 s";
  EXPECT_TRUE(logged);

  // A second play while one runs: the first ends, the second plays on.
  events.reset();
  player.reset();
  handle.reset();
  open();
  play();
  auto first = *handle;
  ASSERT_TRUE(events->wait_for<events::Ready>(120s));
  play();
  EXPECT_TRUE(rt.block_on(rt::timeout(60s, first.join())).has_value());
  ASSERT_TRUE(joined());
  EXPECT_EQ(events->of<events::EndOfStream>().size(), 1u);
}

// Requests for media files (initialisation and media segments) in the log.
size_t media_requests(localsvc::LocalService& svc) {
  auto log = svc.requests();
  EXPECT_TRUE(log.ok());
  size_t n = 0;
  for (const auto& r : log.ok() ? *log : std::vector<localsvc::LoggedRequest>{})
    n += r.target.find(".mp4") != std::string::npos;
  return n;
}

// A seek after the whole title is in rebuilds from what the playback holds,
// without one request; the next play fetches again.
TEST_F(PlayTest, SeekIntoWhatWasDownloadedFetchesNothingAndTheNextPlayFetchesAgain) {
  open();
  play();
  ASSERT_TRUE(events->wait_for<events::Ready>(120s));
  const size_t video_segments = player->slots().video_representation.get()->segments.size();
  const size_t audio_segments = player->slots().audio_representation.get()->segments.size();
  auto& rec = player->stats()->debug;
  const auto all_in = [&] {
    return rec.video.segments_downloaded.load() >= video_segments &&
           rec.audio.segments_downloaded.load() >= audio_segments;
  };
  for (auto end = std::chrono::steady_clock::now() + 120s; !all_in() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(all_in());
  const uint64_t bytes_before = player->stats()->bytes_total.load();
  ASSERT_TRUE(svc->clear_requests().ok());

  player->seek(1s);
  for (auto end = std::chrono::steady_clock::now() + 120s;
       events->of<events::Ready>().size() < 2 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(events->of<events::Ready>().size(), 2u);
  EXPECT_EQ(media_requests(*svc), 0u);
  // Held bodies are not counted as downloaded bytes.
  EXPECT_EQ(player->stats()->bytes_total.load(), bytes_before);

  rt.block_on(player->stop());
  ASSERT_TRUE(joined());
  ASSERT_TRUE(svc->clear_requests().ok());
  play();
  for (auto end = std::chrono::steady_clock::now() + 120s;
       events->of<events::Ready>().size() < 3 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(events->of<events::Ready>().size(), 3u);
  EXPECT_GE(media_requests(*svc), 4u);  // both initialisation segments and a segment of each track
}

// A seek goes on with the decoder of the generation it ends: no decoder is
// made and no codec opened again, and playback goes on from the target to
// the end; the next play task makes its own.
TEST_F(PlayTest, SeekKeepsTheDecoderAndTheNextPlayMakesItsOwn) {
  open();
  auto made = std::make_shared<std::atomic<int>>(0);
  auto opens = std::make_shared<std::atomic<int>>(0);
  player->set_decoder_factory_override([made, opens] {
    made->fetch_add(1);
    return std::make_unique<testing::SoftwareHevcDecoder>(1, opens);
  });
  const auto readies = [&](size_t n) {
    for (auto end = std::chrono::steady_clock::now() + 120s;
         events->of<events::Ready>().size() < n && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(20ms);
    return events->of<events::Ready>().size() >= n;
  };
  // The seek's own Ready, whatever rebuilds came before it.
  const auto ready_at = [&](std::chrono::nanoseconds at) {
    const auto seen = [&] {
      const auto all = events->of<events::Ready>();
      return std::any_of(all.begin(), all.end(), [&](const events::Ready& r) { return r.at == at; });
    };
    for (auto end = std::chrono::steady_clock::now() + 120s; !seen() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(20ms);
    return seen();
  };
  play();
  ASSERT_TRUE(readies(1));
  const int made_before = made->load();  // play() asks for one too, for its name
  EXPECT_EQ(opens->load(), 1);
  player->seek(3s);
  ASSERT_TRUE(ready_at(3s));
  EXPECT_EQ(made->load(), made_before);
  EXPECT_EQ(opens->load(), 1);
  // Pictures after the target come out of the kept codec, to the end.
  ASSERT_TRUE(joined());
  EXPECT_EQ(events->of<events::EndOfStream>().size(), 1u);
  EXPECT_GE(player->slots().position_ms->load(), 5500u);
  EXPECT_EQ(opens->load(), 1);

  // (A rebuild of the first task, which a slow audio output may ask for,
  // adds a Ready of its own and keeps the codec too.)
  const size_t before = events->of<events::Ready>().size();
  play();
  ASSERT_TRUE(readies(before + 1));
  EXPECT_EQ(opens->load(), 2);
}

// A forced soft switch on the ladder (one switchable set of three sizes),
// near the end of the title: NEW takes over at a segment boundary; a NEW
// whose file is missing leaves OLD playing.
TEST_F(PlayTest, SoftSwitchTakesOverAtABoundaryOrStaysOnOld) {
  for (bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "NEW missing" : "NEW there");
    open("/media/ladder/manifest.mpd");
    player->set_start_position(24s);
    // A short buffer: OLD has not fetched to the end when the switch comes.
    player->set_buffer_config({.max_secs = 4, .min_secs = 4});
    if (missing) {
      ASSERT_TRUE(svc->set_fault("/media/ladder/v8_540.mp4", {.status = 404}).ok());
    }
    play();
    ASSERT_TRUE(events->wait_for<events::Ready>(120s));
    const auto model = player->get_tracks();
    ASSERT_TRUE(model.ok());
    const auto& set = model->video_adaptations[0];
    ASSERT_EQ(set.representations.size(), 3u);
    player->apply_video_representation_soft(set.representations[2]);
    ASSERT_TRUE(joined());
    size_t to_540 = 0;
    for (const auto& t : events->of<events::TrackSwitched>())
      if (t.kind == TrackKind::Video && t.info.height == 540) ++to_540;
    EXPECT_EQ(to_540, missing ? 0u : 1u);
    EXPECT_TRUE(events->of<events::Error>().empty());
    EXPECT_EQ(events->of<events::EndOfStream>().size(), 1u);
    bool announced = false;
    for (const auto& e : player->stats()->debug.recent(80)) announced |= e.text.rfind("switch repr ", 0) == 0;
    EXPECT_TRUE(announced);
    ASSERT_TRUE(svc->clear_faults().ok());
    events.reset();
    player.reset();
    handle.reset();
  }
}

// Which representation each media segment of the bitrate title was served
// from, by its byte range: segment index -> the files that answered it (a
// request a fault held unanswered served nothing).
std::map<size_t, std::set<std::string>> segments_by_file(const std::vector<localsvc::LoggedRequest>& log,
                                                         const tracks::VideoAdaptation& set) {
  std::map<size_t, std::set<std::string>> out;
  for (const auto& r : log) {
    const auto range = r.header("Range");
    if (!range || r.faulted) continue;
    for (const auto& rep : set.representations) {
      const auto& segs = rep.segments;
      for (size_t i = 0; i < segs.size(); ++i) {
        if (!r.target.ends_with("/" + segs[i].media_url()) ||
            *range != fmt::format("bytes={}-{}", segs[i].range_start, segs[i].range_end))
          continue;
        out[i].insert(segs[i].media_url());
      }
    }
  }
  return out;
}

// A down-switch while OLD holds a buffer and its next request crawls: NEW
// starts after what OLD fetched (nothing is asked for twice), OLD's request
// in flight is ended at the decision, and OLD's decoder drains what it holds
// instead of waiting for a segment nobody will play: no stall, no capped
// boundary wait.
TEST_F(PlayTest, DownSwitchKeepsOldsBufferAndEndsItsRequestInFlight) {
  testing::LogCapture logs([](log::Level, std::string_view t) { return t.starts_with("player::player"); });
  open(abr_manifest("PT40S"));
  const auto model = player->get_tracks();
  ASSERT_TRUE(model.ok());
  const auto& set = model->video_adaptations[0];
  ASSERT_EQ(set.representations.size(), 4u);
  const auto& old_rep = set.representations[1];  // 360p
  const auto& new_rep = set.representations[0];  // 240p
  player->set_video_track(set, old_rep);
  player->set_buffer_config({.max_secs = 10, .min_secs = 10});
  ASSERT_TRUE(svc->clear_requests().ok());
  play();
  ASSERT_TRUE(events->wait_for<events::Ready>(120s));
  auto& st = *player->stats();
  auto& s = player->slots();
  // The buffer holds several segments ahead of the position.
  ASSERT_TRUE(eventually([&] { return st.video_buffered_to_ms.load() >= static_cast<int64_t>(s.position_ms->load()) + 6000; },
                         120s));
  // OLD's next request crawls: minutes for its segment, never a timeout.
  const std::string old_file = "/media/abr/" + old_rep.segments[0].media_url();
  ASSERT_TRUE(svc->set_fault(old_file, {.trickle_bps = 2000}).ok());
  ASSERT_TRUE(eventually(
      [&] {
        auto log = svc->requests();
        return log.ok() && std::any_of(log->begin(), log->end(), [](const auto& r) { return r.faulted; });
      },
      120s));
  const size_t stalls_before = events->of<events::Buffering>().size();
  player->apply_video_representation_soft(new_rep);
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& t : events->of<events::TrackSwitched>())
          if (t.kind == TrackKind::Video && t.info.height == 240) return true;
        return false;
      },
      120s));
  // NEW plays a little past the boundary.
  const uint64_t at_switch = s.position_ms->load();
  ASSERT_TRUE(eventually([&] { return s.position_ms->load() >= at_switch + 3000; }, 120s));
  rt.block_on(player->stop());
  ASSERT_TRUE(joined());

  auto log = svc->requests();
  ASSERT_TRUE(log.ok());
  size_t from_new = 0;
  for (const auto& [index, files] : segments_by_file(*log, set)) {
    EXPECT_EQ(files.size(), 1u) << "segment " << index << " fetched from " << files.size() << " representations";
    from_new += files.count(new_rep.segments[0].media_url());
  }
  EXPECT_GT(from_new, 0u);
  EXPECT_FALSE(logs.has(log::Level::Warn, "player::player::supervisor", "[abr] boundary wait hit cap; switching mid-segment"));
  size_t stalls = 0;
  const auto buffering = events->of<events::Buffering>();
  for (size_t i = stalls_before; i < buffering.size(); ++i) stalls += buffering[i].reason == BufferingReason::Stall;
  EXPECT_EQ(stalls, 0u) << "the picture stalled at the switch";
  EXPECT_TRUE(events->of<events::Error>().empty());
}

// A link that falls from no limit to 800 kbit/s while the top rung plays
// over a held buffer (the fall comes while the download waits for room, so
// the next body is the fallen link's alone): the first segment in at that
// rate is believed at once, and the player goes straight to the rung the
// link carries (the lowest; 360p's 900 kbit/s is more than the link)
// instead of a step a segment, without a stall, with at most the request
// cut at the switch fetched twice.
TEST_F(PlayTest, ALinkThatFallsFarGoesStraightToTheRungItCarries) {
  open(abr_manifest("PT60S"));
  const auto model = player->get_tracks();
  ASSERT_TRUE(model.ok());
  const auto& set = model->video_adaptations[0];
  ASSERT_EQ(set.representations.size(), 4u);
  const auto& top = set.representations.back();
  player->set_video_track(set, top);
  player->set_abr_strategy(abr::AbrStrategy::bandwidth_ewma(1.25f));
  player->set_buffer_config({.max_secs = 30, .min_secs = 20});
  ASSERT_TRUE(svc->clear_links().ok());
  ASSERT_TRUE(svc->clear_requests().ok());
  play();
  ASSERT_TRUE(events->wait_for<events::Ready>(120s));
  auto& st = *player->stats();
  auto& s = player->slots();
  ASSERT_TRUE(eventually(
      [&] { return st.video_buffered_to_ms.load() >= static_cast<int64_t>(s.position_ms->load()) + 26'000; }, 120s));
  // The download waits for room: nothing came in for two seconds.
  int64_t seen = st.video_buffered_to_ms.load();
  auto still_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
      [&] {
        if (const int64_t now = st.video_buffered_to_ms.load(); now != seen) {
          seen = now;
          still_since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - still_since >= 2s;
      },
      120s));
  const size_t switches_before = events->of<events::TrackSwitched>().size();
  const size_t buffering_before = events->of<events::Buffering>().size();
  ASSERT_TRUE(svc->set_link({.address = "", .down_bps = 100'000}).ok());
  std::optional<uint32_t> first_down;
  ASSERT_TRUE(eventually(
      [&] {
        const auto all = events->of<events::TrackSwitched>();
        for (size_t i = switches_before; i < all.size(); ++i)
          if (all[i].kind == TrackKind::Video) {
            first_down = all[i].info.height.value_or(0);
            return true;
          }
        return false;
      },
      180s));
  EXPECT_EQ(first_down, 240u);
  const uint64_t at_switch = s.position_ms->load();
  ASSERT_TRUE(eventually([&] { return s.position_ms->load() >= at_switch + 3000; }, 120s));
  rt.block_on(player->stop());
  ASSERT_TRUE(joined());
  ASSERT_TRUE(svc->clear_links().ok());
  const auto buffering = events->of<events::Buffering>();
  size_t stalls = 0;
  for (size_t i = buffering_before; i < buffering.size(); ++i) stalls += buffering[i].reason == BufferingReason::Stall;
  EXPECT_EQ(stalls, 0u) << "the picture stalled after the fall";
  auto log = svc->requests();
  ASSERT_TRUE(log.ok());
  size_t twice = 0;
  for (const auto& [index, files] : segments_by_file(*log, set)) twice += files.size() > 1;
  EXPECT_LE(twice, 1u);
  EXPECT_TRUE(events->of<events::Error>().empty());
}

// A start on the top rung over a link that carries a sixth of it: the
// first request is judged while it runs and ended, the start goes on at the
// rung the measured rate carries, and the first frame is that rung's. (A
// fast link keeping the top start is the rule's table and the bench: what
// "fast" is here depends on the machine's load.)
TEST_F(PlayTest, StartOnASlowLinkFallsToTheRungItCarries) {
  testing::LogCapture logs([](log::Level, std::string_view t) { return t.starts_with("player::player"); });
  struct Case {
    const char* what;
    std::optional<uint64_t> down_bps;
    uint32_t first_height;
    bool carried;  // the link carries that rung and the audio beside it
  };
  // 800 kbit/s: the top rung's 5 Mbit/s is six times more, the next but one
  // (900 kbit/s) more than the link; the lowest (300 kbit/s) fits. 400
  // kbit/s: the lowest's first segment takes longer than it plays, which
  // before the first frame is no reason to pass it by.
  const Case cases[] = {{"800 kbit/s", 100'000, 240, true}, {"400 kbit/s", 50'000, 240, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (player) {
      rt.block_on(player->stop());
      ASSERT_TRUE(joined());
    }
    open(abr_manifest("PT20S"));
    const auto model = player->get_tracks();
    ASSERT_TRUE(model.ok());
    const auto& set = model->video_adaptations[0];
    ASSERT_EQ(set.representations.size(), 4u);
    const auto& top = set.representations.back();
    player->set_video_track(set, top);
    player->set_abr_strategy(abr::AbrStrategy::bandwidth_ewma(1.25f));
    ASSERT_TRUE(svc->clear_requests().ok());
    if (c.down_bps) {
      ASSERT_TRUE(svc->set_link({.address = "", .down_bps = c.down_bps}).ok());
    } else {
      ASSERT_TRUE(svc->clear_links().ok());
    }
    play();
    ASSERT_TRUE(events->wait_for<events::Ready>(120s));
    // What was chosen by the first frame.
    const auto all = events->all();
    const size_t ready = index_of<events::Ready>(all);
    uint32_t shown = top.height;
    for (size_t i = 0; i < ready; ++i)
      if (const auto* t = std::get_if<events::TrackSwitched>(&all[i]); t && t->kind == TrackKind::Video)
        shown = t->info.height.value_or(0);
    EXPECT_EQ(shown, c.first_height);
    // Some seconds of play on that rung, without a stall where the link
    // carries it.
    auto& s = player->slots();
    const uint64_t at_ready = s.position_ms->load();
    ASSERT_TRUE(eventually([&] { return s.position_ms->load() >= at_ready + 4000; }, 120s));
    rt.block_on(player->stop());
    ASSERT_TRUE(joined());
    const auto buffering = events->of<events::Buffering>();
    if (c.carried)
      EXPECT_EQ(std::count_if(buffering.begin(), buffering.end(),
                              [](const events::Buffering& b) { return b.reason == BufferingReason::Stall; }),
                0)
          << logs.text();
    // The request log: the top rung's segments past the first were never
    // asked for on the slow link; the first came from the rung shown.
    auto log = svc->requests();
    ASSERT_TRUE(log.ok());
    const auto by_file = segments_by_file(*log, set);
    ASSERT_TRUE(by_file.count(0));
    std::string shown_file;
    for (const auto& r : set.representations)
      if (r.height == c.first_height) shown_file = r.segments[0].media_url();
    EXPECT_TRUE(by_file.at(0).count(shown_file));
    if (c.first_height != top.height) {
      for (const auto& [index, files] : by_file)
        if (index > 0) EXPECT_FALSE(files.count(top.segments[0].media_url())) << "segment " << index;
      EXPECT_FALSE(logs.starting_with("[dl] first segment 0 would take").empty());
    }
  }
  ASSERT_TRUE(svc->clear_links().ok());
}

// An audio pipeline that fails is reported once, as the generation's one
// Error, and stops the generation (no EndOfStream after it).
TEST_F(PlayTest, AudioPipelineFailureIsTheOneError) {
  open();
  ASSERT_TRUE(svc->set_fault("/media/title/a_en_aac.mp4", {.status = 404}).ok());
  play();
  ASSERT_TRUE(joined());
  const auto errors = events->of<events::Error>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].message.find("audio init download"), std::string::npos) << errors[0].message;
  EXPECT_TRUE(events->of<events::EndOfStream>().empty());
}

TEST_F(PlayTest, HeadlessVaapiRestartsThreeTimesThenGivesUp) {
  open("", /*software=*/false);
  const auto started = std::chrono::steady_clock::now();
  play();
  ASSERT_TRUE(joined());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 6s);  // back-offs of 1, 2 and 3 s
  const auto errors = events->of<events::Error>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, PlayerErrorKind(PlayerErrorKind::Kind::Decoder));
  EXPECT_EQ(errors[0].message.rfind("decoder configure (VAAPI (FFmpeg)): av_hwdevice_ctx_create failed:", 0), 0u)
      << errors[0].message;
  EXPECT_NE(errors[0].message.find(" | gave up after 4 failure(s); decoded 0 dropped 0 frames; decoder \"VAAPI (FFmpeg)\""),
            std::string::npos)
      << errors[0].message;
  EXPECT_TRUE(events->of<events::EndOfStream>().empty());
  EXPECT_EQ(player->stats()->pipeline_retries.load(), 4u);
}



// A long pause, resume and stop at once (as a user leaving the page), then
// the title again in the same player: from its first frames the picture
// moves with the audio output's own played clock, which never stood still
// long enough for the clock to fall back to the wall.
TEST_F(PlayTest, ReplayAfterPauseResumeAndStopPlaysOnTheAudioClock) {
  open("/media/ladder/manifest.mpd");
  auto& s = player->slots();
  auto& st = *player->stats();
  play();
  ASSERT_TRUE(events->wait_for<events::Ready>(120s));
  ASSERT_TRUE(eventually([&] { return s.audio->played_since_flush_ms().value_or(0) > 300; }, 120s));
  s.hold.set();
  s.audio->set_paused(true);
  std::this_thread::sleep_for(5500ms);  // the pause itself is the fault's condition
  s.hold.clear();
  s.audio->set_paused(false);
  rt.block_on(player->stop());
  ASSERT_TRUE(joined());
  const uint64_t fallbacks = st.clock_wall_fallbacks.load();

  play();
  ASSERT_TRUE(eventually([&] { return events->of<events::Ready>().size() == 2; }, 120s));
  ASSERT_TRUE(eventually([&] { return s.position_ms->load() >= 1000; }, 120s));
  const uint64_t p0 = s.position_ms->load(), a0 = s.audio->played_since_flush_ms().value_or(0);
  ASSERT_TRUE(eventually([&] { return s.position_ms->load() >= p0 + 2000; }, 120s));
  const uint64_t p1 = s.position_ms->load(), a1 = s.audio->played_since_flush_ms().value_or(0);
  const double media = static_cast<double>(p1 - p0), heard = static_cast<double>(a1 - a0);
  EXPECT_NEAR(heard, media, media * 0.05 + 150) << "audio output stood still while the picture moved";
  EXPECT_EQ(st.clock_wall_fallbacks.load(), fallbacks);
  // Whether both runs kept up with real time depends on the machine's load
  // (software decoding), so it is reported, not asserted; the output standing
  // still is what the check above catches.
  RecordProperty("runs_behind_real_time", std::to_string(st.runs_behind_real_time.load()));
  RecordProperty("behind_real_time_max_ms", std::to_string(st.behind_real_time_max_ms.load()));
  EXPECT_TRUE(events->of<events::Error>().empty());
}

// A pause long enough for the output to close its stream, then play: the
// picture waits until the output plays again instead of running ahead of it,
// nothing enters buffering, and what is shown and reported only moves
// forward.
TEST_F(PlayTest, AResumeAfterAnIdlePauseIsContinuous) {
  open("/media/ladder/manifest.mpd");
  auto& s = player->slots();
  auto& st = *player->stats();
  auto output = std::dynamic_pointer_cast<renderers::audio::AudioRenderer>(s.audio);
  ASSERT_TRUE(output);
  play();
  ASSERT_TRUE(events->wait_for<events::Ready>(120s));
  ASSERT_TRUE(eventually([&] { return s.position_ms->load() >= 1500 && output->stream_open(); }, 120s));
  ASSERT_TRUE(player->pause_by_user());
  ASSERT_TRUE(eventually([&] { return !output->stream_open(); }, 30s)) << "the output kept its stream while paused";
  ASSERT_TRUE(events->caught_up(30s));
  const size_t before = events->all().size();
  const uint64_t stalls = st.stall_events.load();
  const uint64_t paused_at = s.position_ms->load();
  const uint64_t heard_at = output->played_since_flush_ms().value_or(0);
  const auto reported_at = player->clock_position().position;

  ASSERT_TRUE(player->resume_by_user());
  std::vector<uint64_t> shown;
  std::vector<std::chrono::nanoseconds> reported;
  bool ran_ahead = false;
  const auto limit = std::chrono::steady_clock::now() + 120s;
  while (s.position_ms->load() < paused_at + 2500 && std::chrono::steady_clock::now() < limit) {
    // The picture first, then the output: a new picture seen before the
    // output has played anything ran ahead of it.
    const uint64_t at = s.position_ms->load();
    const uint64_t heard = output->played_since_flush_ms().value_or(0);
    if (at != paused_at && heard == heard_at) ran_ahead = true;
    shown.push_back(at);
    reported.push_back(player->clock_position().position);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(s.position_ms->load(), paused_at + 2500) << "the picture did not move on";
  EXPECT_FALSE(ran_ahead) << "a picture shown while the output was still silent";
  ASSERT_TRUE(events->caught_up(30s));
  const auto after = events->all();
  for (size_t i = before; i < after.size(); ++i)
    EXPECT_FALSE(std::holds_alternative<events::Buffering>(after[i])) << "buffering entered at event " << i;
  EXPECT_EQ(st.stall_events.load(), stalls);
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
  EXPECT_GE(reported.front(), reported_at);
  EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
  // Whether the run kept up with real time depends on the machine's load
  // (software decoding): reported, not asserted.
  RecordProperty("runs_behind_real_time", std::to_string(st.runs_behind_real_time.load()));
}

// A start whose output has closed its stream by the time the first frame is
// there (the link out until then): the stream opens with the picture, and
// from that frame on the picture moves with the sound the output has played,
// never running ahead of it while the output stands still. Several starts:
// where an output's first samples wait is up to its device.
TEST_F(PlayTest, FromTheFirstFrameThePictureMovesWithTheSound) {
  open("/media/ladder/manifest.mpd");
  auto& s = player->slots();
  auto output = std::dynamic_pointer_cast<renderers::audio::AudioRenderer>(s.audio);
  ASSERT_TRUE(output);
  struct Shown {
    uint64_t position_ms;
    uint64_t heard_ms;  // played by the output less its latency
  };
  std::mutex m;
  std::vector<Shown> shown;
  player->set_frame_ready_callback([&] {
    const uint64_t played = output->played_since_flush_ms().value_or(0);
    const uint64_t latency = output->output_latency_ms();
    std::lock_guard lock(m);
    shown.push_back({s.position_ms->load(), played > latency ? played - latency : 0});
  });
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("start {}", round + 1));
    if (round > 0) {
      rt.block_on(player->stop());
      ASSERT_TRUE(joined());
    }
    {
      std::lock_guard lock(m);
      shown.clear();
    }
    ASSERT_TRUE(svc->set_link({.address = "", .down_bps = 0}).ok());
    const size_t readies = events->of<events::Ready>().size();
    play();
    // The play's flush brings the stream up; paused with nothing to play, it goes.
    ASSERT_TRUE(eventually([&] { return output->stream_open(); }, 30s));
    ASSERT_TRUE(eventually([&] { return !output->stream_open(); }, 30s)) << "the output kept its idle stream";
    ASSERT_TRUE(svc->clear_links().ok());
    ASSERT_TRUE(eventually([&] { return events->of<events::Ready>().size() > readies; }, 120s));
    uint64_t first = 0;
    ASSERT_TRUE(eventually(
        [&] {
          std::lock_guard lock(m);
          if (shown.empty()) return false;
          first = shown.front().position_ms;
          return shown.back().position_ms >= first + 1500;
        },
        120s));
    std::lock_guard lock(m);
    for (size_t i = 0; i < shown.size(); ++i) {
      // A frame is shown up to a few tens of ms before its time and the
      // played count moves a period at a time; beyond that the picture ran
      // ahead of a sound that did not play.
      EXPECT_LE(shown[i].position_ms, shown[i].heard_ms + 200)
          << "frame " << i << " at " << shown[i].position_ms << " ms shown with " << shown[i].heard_ms
          << " ms heard (first frame " << first << " ms)";
    }
  }
  EXPECT_TRUE(events->of<events::Error>().empty());
}

// A video index of one-byte references: every run fetches segments that
// give the decoder nothing. That is a failed run, restarted as any other,
// until the retries run out in one Decoder error; the 60 000 references are
// never all fetched, and the audio alone never plays on to a network error.
TEST_F(PlayTest, VideoThatDecodesNoFrameFailsWithOneDecoderError) {
  for (uint32_t refs : {20u, 60000u}) {
    SCOPED_TRACE(refs);
    const std::string name = fmt::format("one-byte-{}-{}.mp4", refs, ::getpid());
    open(one_byte_video(name, refs));
    ASSERT_TRUE(svc->clear_requests().ok());
    play();
    ASSERT_TRUE(joined());
    const auto errors = events->of<events::Error>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].kind, PlayerErrorKind(PlayerErrorKind::Kind::Decoder));
    EXPECT_EQ(errors[0].message.rfind("no video frames were decoded from ", 0), 0u) << errors[0].message;
    EXPECT_TRUE(events->of<events::EndOfStream>().empty());
    EXPECT_TRUE(events->of<events::Ready>().empty());
    EXPECT_EQ(player->stats()->pipeline_retries.load(), 4u);
    auto requests = svc->requests();
    ASSERT_TRUE(requests.ok());
    size_t junk = 0;
    for (const auto& r : *requests) junk += r.target.find(name) != std::string::npos;
    EXPECT_GE(junk, 4u);
    EXPECT_LE(junk, 4u * 40u) << "one-byte segments fetched";
    events.reset();
    player.reset();
    handle.reset();
  }
}

// The ladder's video over audio fragments without a sample: one Decoder
// error naming the segments taken, not 40 s of silent video to an
// EndOfStream.
TEST_F(PlayTest, AudioThatDecodesNoSampleFailsWithOneDecoderError) {
  const std::string manifest = silent_ladder();
  open(manifest);
  play();
  ASSERT_TRUE(joined());
  const auto errors = events->of<events::Error>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, PlayerErrorKind(PlayerErrorKind::Kind::Decoder));
  EXPECT_EQ(errors[0].message, "no audio samples were decoded from 8 segment(s)");
  EXPECT_TRUE(events->of<events::EndOfStream>().empty());
  EXPECT_LT(player->slots().position_ms->load(), 30'000u) << "the silent video played on";
}

// A video segment whose runs of zero-sized samples would each claim the
// whole segment again, or whose moofs all point at the same data: the reader
// refuses it, every retry meets it again, and the play ends in one error
// naming it, with no abort and no memory spent on the samples it claims.
TEST_F(PlayTest, SegmentOfMoreSamplesThanItCanHoldEndsThePlayWithItsError) {
  for (bool repeat : {false, true}) {
    SCOPED_TRACE(repeat ? "moofs over one sample" : "runs of zero-sized samples");
    uint32_t track = 0;
    open(flooded_video(fmt::format("flooded-{}-{}.mp4", repeat, ::getpid()), track, repeat));
    play();
    ASSERT_TRUE(joined());
    const auto errors = events->of<events::Error>();
    ASSERT_EQ(errors.size(), 1u);
    const std::string want = fmt::format("mp4: track {}: more samples than the segment can hold", track);
    EXPECT_EQ(errors[0].message.rfind(want, 0), 0u) << errors[0].message;
    EXPECT_TRUE(events->of<events::EndOfStream>().empty());
    events.reset();
    player.reset();
    handle.reset();
  }
}

// Seeks to the top of the range (directly, or as the milliseconds the
// application turns a saturated relative seek into) land on the end of the
// title: an EndOfStream, and a position never past the duration.
TEST_F(PlayTest, HugeSeekEndsTheTitleAtItsDuration) {
  for (auto target : {std::chrono::nanoseconds::max(), std::chrono::nanoseconds(9'223'372'036'854'000'000)}) {
    SCOPED_TRACE(target.count());
    open();
    play();
    ASSERT_TRUE(events->wait_for<events::Ready>(120s));
    player->seek(target);
    ASSERT_TRUE(joined());
    EXPECT_TRUE(events->of<events::Error>().empty());
    EXPECT_EQ(events->of<events::EndOfStream>().size(), 1u);
    for (const auto& r : events->of<events::Ready>()) EXPECT_LE(r.at, 6s);
    EXPECT_LE(player->slots().position_ms->load(), 6000u);
    for (const auto& p : events->of<events::Position>()) EXPECT_LE(p.position, 6s);
    EXPECT_LE(player->clock_position().position, 6s);
    events.reset();
    player.reset();
    handle.reset();
  }
}

// Without an override the handle runs its own text-track task: the generated
// ASS script with its fonts loads while playback waits, then the hold ends.
TEST_F(PlayTest, ShippedTextTaskLoadsTheScriptAndEndsTheHold) {
  testing::LogCapture logs([](log::Level, std::string_view t) { return t.starts_with("player::player"); });
  open();
  tracks::TextRepresenation rep;
  rep.id = 30;
  rep.codecs = "ass";
  rep.mime_type = "text/x-ssa";
  rep.single_file_url = svc->url("127.0.0.1", "/media/subs/script.ass");
  rep.font_downloads = {{.url = svc->url("127.0.0.1", "/media/subs/f_dejavu.ttf"), .font_family = "DejaVu Sans",
                         .essential = true}};
  player->set_subtitle_track(rep);
  EXPECT_TRUE(player->slots().hold.is_held());
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (!logs.has("[subs] releasing playback: subtitles in") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  logs.stop();
  EXPECT_TRUE(logs.has("[subs] releasing playback: subtitles in"));
  EXPECT_FALSE(player->slots().hold.is_held());
  EXPECT_TRUE(events->of<events::SubtitleTrackFailed>().empty());
}
}  // namespace
}  // namespace player::player
