// The text-track task against the local service over TLS.
#include "player/text/text_play.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "../net/net_test_support.h"
#include "net/http_client.h"
#include "parsers/sidx.h"
#include "parsers/vtt/cue.h"
#include "player/event_bus.h"
#include "player/events.h"
#include "player/stats.h"
#include "rt/runtime.h"
#include "support/log_capture.h"
#include "utils/log.h"

namespace player::text {
namespace {

using namespace std::chrono_literals;
using parsers::vtt::VttCue;

// The video output as the task sees it: what it was handed, in order.
class RecordingSink : public player::VideoSink {
 public:
  rt::Task<void> change_frame_size(uint32_t, uint32_t) override { co_return; }
  std::string debug_output() override { return {}; }
  // Each call is kept as a batch of its own, so tests can see which segment a cue came with. The
  // lock is needed because the task runs on runtime threads.
  void queue_subtitle_cues(std::vector<VttCue>&& cues) override {
    std::lock_guard l(m);
    queued.push_back(std::move(cues));
  }
  void set_subtitle_pts(int64_t) override {}
  void clear_subtitles() override {}
  // The return value is the number of faces, which the task logs as "1 faces" in AssWithFonts.
  size_t add_subtitle_font(std::vector<uint8_t>&& font) override {
    std::lock_guard l(m);
    fonts.push_back(std::move(font));
    return 1;
  }
  void set_subtitle_style(const renderers::SubtitleStyle&) override {}
  std::shared_ptr<player::OffscreenTarget> offscreen() override { return nullptr; }

  std::mutex m;
  std::vector<std::vector<VttCue>> queued;
  std::vector<std::vector<uint8_t>> fonts;
  // Takes the lock, as it is also called while the task is still running.
  size_t cue_count() {
    std::lock_guard l(m);
    size_t n = 0;
    for (auto& q : queued) n += q.size();
    return n;
  }
};

// What the player's parts log.
struct Logs : testing::LogCapture {
  // The prefix takes in all modules below player::player, so tests must search for the start of a
  // line and not count all of them.
  Logs() : LogCapture([](log::Level, std::string_view t) { return t.starts_with("player::player"); }) {}
};

const std::string kTtf = std::string("\x00\x01\x00\x00", 4) + std::string(500, 'f');
// Two events, no style section and a 640x360 canvas: AssWithFonts expects just these numbers in
// the log.
const std::string kAss =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n[Events]\n"
    "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,one\n"
    "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,two\n";

class TextPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = localsvc::LocalService::start({.media_dir = media.path()});
    ASSERT_TRUE(s.ok()) << s.error().full();
    svc.emplace(std::move(*s));
    net::HttpClientOptions o;
    o.ca_file = localsvc::LocalService::ca_file();
    client = net::HttpClient::create(netscope.context(), o);
    net::RetryPolicy none;
    none.max_retries = 1;
    client->set_retry_policy(none);
    // Receivers must subscribe before the task runs, since the tests read its failure event from
    // them afterwards.
    bus = std::make_shared<player::EventBus>(16, std::make_shared<player::StatsState>());
  }
  std::string url(std::string_view path) const { return svc->url("127.0.0.1", path); }
  size_t hits(std::string_view prefix) { return qmtest::requests_for(*svc, prefix).size(); }

  // A selection of `rep` as the engine makes it: slot set, then the counter.
  TextPlayInputs select(TextRepresenation rep) {
    // The slot is filled before the counter moves, so a task that sees the new number also finds
    // the new track.
    selected->set(rep);
    // The new value is this selection's number. An earlier task compares its own, lower number
    // with the counter and so learns that it was replaced.
    uint64_t n = ++*selection;
    TextPlayInputs in;
    // Read before rep is moved from on the next line.
    in.track_id = rep.id;
    in.representation = std::move(rep);
    in.stop_counter = stop;
    in.selection_counter = selection;
    in.selection = n;
    in.selected = selected;
    in.position_ms = position;
    in.http = client;
    in.video = sink;
    in.runtime = &rt;
    in.bus = bus;
    // Playback is held for an ASS script that has yet to be fetched, and not for cues already
    // there. It reads the copy in the inputs, because rep is empty after the move.
    in.hold = in.representation.is_ass() && !in.representation.sideloaded_cues;
    // Called from the task on a runtime thread and uses the fixture, so a test must wait for its
    // task before it ends.
    in.hold_end = [this](uint64_t sel, std::string_view reason) {
      std::lock_guard l(m);
      releases.emplace_back(sel, std::string(reason));
    };
    return in;
  }
  TextRepresenation ass_rep(uint32_t id, std::string path) {
    TextRepresenation r;
    r.id = id;
    r.codecs = "ass";
    r.mime_type = "text/x-ssa";
    r.single_file_url = url(path);
    return r;
  }
  // Takes events off the receiver up to and including the first track failure, and drops others on
  // the way. Later events stay queued, so a test can call it again for the next failure.
  std::optional<player::events::SubtitleTrackFailed> failure(rt::BroadcastReceiver<player::PlayerEvent>& rx) {
    while (auto e = rx.try_recv())
      if (auto* ev = std::get_if<player::PlayerEvent>(&*e))
        if (auto* f = std::get_if<player::events::SubtitleTrackFailed>(ev)) return *f;
    return std::nullopt;
  }

  qmtest::MediaDir media;
  std::optional<localsvc::LocalService> svc;
  // Built before netscope, which takes its executor, and so destroyed after it and the client.
  rt::Runtime rt{2, 2};
  net::NetScope netscope{rt.executor()};
  std::shared_ptr<net::HttpClient> client;
  std::shared_ptr<player::EventBus> bus;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<std::atomic<uint64_t>> stop = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> selection = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<SelectedSubtitle> selected = std::make_shared<SelectedSubtitle>();
  std::shared_ptr<std::atomic<uint64_t>> position = std::make_shared<std::atomic<uint64_t>>(0);
  std::mutex m;
  std::vector<std::pair<uint64_t, std::string>> releases;
};

TEST_F(TextPlay, SideLoadedQueuesAllWithoutRequests) {
  TextRepresenation r;
  r.id = 7;
  r.codecs = "wvtt";
  // Three default cues are enough, as only their number is checked.
  auto cues = std::make_shared<std::vector<VttCue>>(3);
  r.sideloaded_cues = cues;
  rt.block_on(run_text_selection(select(r)));
  EXPECT_EQ(sink->cue_count(), 3u);
  EXPECT_EQ(qmtest::requests(*svc).size(), 0u);
  EXPECT_TRUE(releases.empty());  // a side-loaded track holds nothing
}

TEST_F(TextPlay, AssScriptNotFound) {
  Logs logs;
  auto rx = bus->subscribe();
  // The query stands for a signature, which must not appear in the failure message.
  auto in = select(ass_rep(3, "/media/missing.ass?sig=secret"));
  rt.block_on(run_text_selection(in));
  auto f = failure(rx);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, player::PlayerErrorKind::http(404));
  EXPECT_EQ(f->message, "script " + url("/media/missing.ass") + ": http 404");  // query cut
  EXPECT_EQ(logs.starting_with("[subs] track 3 failed (Http 404): script ").size(), 1u);
  // The hold must end on failure too, or playback would wait for subtitles that cannot come.
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].first, in.selection);
  EXPECT_EQ(releases[0].second, "subtitles failed, playing on without them");
}

TEST_F(TextPlay, AssWithFonts) {
  media.write("s.ass", kAss);
  media.write("f1.ttf", kTtf + "1");
  media.write("f3.ttf", kTtf + "3");
  struct Case {
    // f2.ttf is never written, so it answers 404 in both rows. When it is optional, the other two
    // fonts and both cues arrive. When it is essential, f1 has already been handed over, but f3
    // and the cues are not.
    bool second_essential;
    size_t fonts, cues;
    bool failed;
  } cases[] = {{false, 2, 2, false}, {true, 1, 0, true}};
  for (const auto& c : cases) {
    Logs logs;
    // The fixture lives on across the rows, so the sink and the releases are reset; select passes
    // on whatever sink is set at that moment.
    sink = std::make_shared<RecordingSink>();
    releases.clear();
    auto rx = bus->subscribe();
    auto rep = ass_rep(5, "/media/s.ass");
    rep.font_downloads = {{.url = url("/media/f1.ttf"), .font_family = "One"},
                          {.url = url("/media/f2.ttf"), .essential = c.second_essential},
                          {.url = url("/media/f3.ttf")}};
    auto in = select(rep);
    rt.block_on(run_text_selection(in));
    EXPECT_EQ(sink->fonts.size(), c.fonts) << c.second_essential;
    EXPECT_EQ(sink->cue_count(), c.cues);
    auto f = failure(rx);
    EXPECT_EQ(f.has_value(), c.failed);
    if (f) {
      EXPECT_EQ(f->message, "essential font " + url("/media/f2.ttf") + ": http 404");
    }
    if (!c.failed) {
      EXPECT_EQ(logs.starting_with("[subs] font " + url("/media/f2.ttf") + " not loaded: ").size(), 1u);
      EXPECT_EQ(logs.starting_with("[subs] font " + url("/media/f1.ttf") + " (\"One\"): 1 faces").size(), 1u);
      EXPECT_EQ(logs.starting_with("[subs] ASS script: 2 events, 0 styles, 640x360, 0 embedded fonts (UTF-8)").size(), 1u);
      ASSERT_EQ(releases.size(), 1u);
      EXPECT_EQ(releases[0].second, "subtitles in");
    }
  }
}

// A switch while the script is on its way: the old task hands nothing over,
// sends nothing, and releases only its own (older) selection.
TEST_F(TextPlay, SwitchDuringDelayedScript) {
  media.write("slow.ass", kAss);
  ASSERT_TRUE(svc->set_fault("/media/slow.ass", {.delay_ms = 600}).ok());
  auto rx = bus->subscribe();
  auto first = select(ass_rep(1, "/media/slow.ass"));
  auto task = rt.spawn(run_text_selection(first));
  // Long enough for the request to go out, and well short of its 600 ms delay.
  std::this_thread::sleep_for(200ms);
  // Only moves the slot and the counter; the second track is never run, so every effect seen below
  // comes from the first task.
  auto second = select(ass_rep(2, "/media/other.ass"));
  ASSERT_TRUE(rt.block_on(task.join()).ok());
  EXPECT_EQ(sink->cue_count(), 0u);
  EXPECT_FALSE(failure(rx));
  ASSERT_EQ(releases.size(), 1u);
  // The release carries the older number, by which the receiver can tell that it does not belong
  // to the current selection.
  EXPECT_EQ(releases[0].first, first.selection);
  EXPECT_EQ(releases[0].second, "subtitles in");
  EXPECT_NE(first.selection, second.selection);
}

// The client has only an idle limit: a trickling server used to hold
// playback for ever. Each ASS-route request has a total limit (60 s; 1 s here).
TEST_F(TextPlay, AssRequestsTimeOut) {
  media.write("trickle.ass", kAss + std::string(20000, ';'));
  media.write("font.ttf", kTtf);
  // At 2000 a second the padding of 20000 bytes alone needs at least 10 s, far past both the 1 s
  // limit and the 5 s bound below. Data keeps coming, so an idle limit would not trip.
  ASSERT_TRUE(svc->set_fault("/media/trickle.ass", {.trickle_bps = 2000}).ok());
  auto rx = bus->subscribe();
  auto in = select(ass_rep(9, "/media/trickle.ass"));
  in.request_timeout = 1s;
  auto t0 = std::chrono::steady_clock::now();
  rt.block_on(run_text_selection(in));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto f = failure(rx);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message, "script " + url("/media/trickle.ass") + ": timeout (1s)");
  EXPECT_EQ(f->kind, player::PlayerErrorKind(player::PlayerErrorKind::Kind::Network));
  ASSERT_EQ(releases.size(), 1u);
  // A trickling essential font likewise.
  ASSERT_TRUE(svc->set_fault("/media/slowfont.ttf", {.trickle_bps = 100}).ok());
  media.write("slowfont.ttf", kTtf + std::string(5000, 'x'));
  media.write("ok.ass", kAss);
  auto rep = ass_rep(10, "/media/ok.ass");
  rep.font_downloads = {{.url = url("/media/slowfont.ttf"), .essential = true}};
  auto in2 = select(rep);
  in2.request_timeout = 1s;
  rt.block_on(run_text_selection(in2));
  // The same receiver is used again; the first failure was already taken off, so this one belongs
  // to the font.
  auto f2 = failure(rx);
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->message, "essential font " + url("/media/slowfont.ttf") + ": timeout (1s)");
}

TEST_F(TextPlay, SingleFileCapsItsBody) {
  // The header makes the body 18 bytes longer than the limit of 16 MiB, so it is the size and not
  // the content that fails it.
  media.write("big.vtt", "WEBVTT\n\n" + std::string(kMaxVttBytes + 10, 'x'));
  auto rx = bus->subscribe();
  TextRepresenation r;
  r.id = 4;
  r.codecs = "wvtt";
  r.single_file_url = url("/media/big.vtt");
  rt.block_on(run_text_selection(select(r)));
  auto f = failure(rx);
  ASSERT_TRUE(f);
  EXPECT_NE(f->message.find("exceeds the limit of 16777216 bytes"), std::string::npos) << f->message;
  EXPECT_EQ(sink->cue_count(), 0u);
}

class Segmented : public TextPlay {
 protected:
  // Three WebVTT text segments of 10 s after a "WEBVTT" header as init.
  TextRepresenation rep(bool with_init = true) {
    media.write("init.vtt", "WEBVTT\n\n");
    TextRepresenation r;
    r.id = 11;
    r.codecs = "wvtt";
    std::string base = url("/media/");
    // Byte ranges include their last byte: the header is 8 bytes long, hence 0 to 7.
    if (with_init) r.init_segment = tracks::Segment::make(base, "init.vtt", 0, 7);
    std::vector<tracks::Segment> segs;
    for (int i = 0; i < 3; ++i) {
      // Each cue starts one second into its segment: for i = 2 it runs from 21.000 to 21.500.
      std::string body = fmt::format("00:00:{:02}.000 --> 00:00:{:02}.500\ncue {}\n\n", i * 10 + 1, i * 10 + 1, i);
      std::string name = fmt::format("s{}.vtt", i);
      media.write(name, body);
      // Times are in units of 1/1000 s, so segment 2 covers 20000 to 30000, that is 20 s to 30 s.
      segs.push_back(tracks::Segment::make(base, name, 0, body.size() - 1, uint64_t(i) * 10000, uint64_t(i + 1) * 10000,
                                           1000));
    }
    r.segments = tracks::SegmentList(std::move(segs));
    return r;
  }
};

TEST_F(Segmented, AllFromTheStartThenDone) {
  // From position 0 all three segments start within the 60 s look-ahead, so they are fetched
  // without the position moving, and the task ends once none is left.
  rt.block_on(run_text_selection(select(rep())));
  EXPECT_EQ(sink->cue_count(), 3u);
  // The prefix matches s0 to s2 but not init.vtt.
  EXPECT_EQ(hits("/media/s"), 3u);
  EXPECT_EQ(sink->queued[2][0].text, "cue 2");
}

TEST_F(Segmented, LateStartFetchesOnlyTheThirdAndKeepsWaiting) {
  // 25 s lies in the third segment, 20 s to 30 s; the first two have ended by then.
  position->store(25000);
  auto in = select(rep());
  auto task = rt.spawn(run_text_selection(in));
  // The task has to be still running here. The two skipped segments were never fetched, so it
  // stays to serve them if the position goes back.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(sink->cue_count(), 1u);
  EXPECT_EQ(hits("/media/s2.vtt"), 1u);
  EXPECT_EQ(hits("/media/s0.vtt") + hits("/media/s1.vtt"), 0u);
  stop->fetch_add(1);  // Player::stop ends it at the next test
  ASSERT_TRUE(rt.block_on(task.join()).ok());
}

TEST_F(Segmented, FailedSegmentNeverRetried) {
  auto r = rep();
  ASSERT_TRUE(svc->set_fault("/media/s1.vtt", {.status = 500}).ok());
  Logs logs;
  // That this returns at all shows that the failed segment counts as dealt with; the task would
  // otherwise wait for it.
  rt.block_on(run_text_selection(select(r)));
  EXPECT_EQ(hits("/media/s1.vtt"), 1u);
  EXPECT_EQ(sink->cue_count(), 2u);
  EXPECT_EQ(logs.starting_with("[subs] segment 1 download failed: http 500").size(), 1u);
}

// A failed init segment used to be skipped silently, every wvtt segment then
// parsing to nothing.
TEST_F(Segmented, InitSegmentFailureIsReported) {
  auto r = rep();
  ASSERT_TRUE(svc->set_fault("/media/init.vtt", {.status = 404}).ok());
  auto rx = bus->subscribe();
  rt.block_on(run_text_selection(select(r)));
  auto f = failure(rx);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message, "init segment " + url("/media/init.vtt") + ": http 404");
  // The failure ends the task before any media segment is asked for.
  EXPECT_EQ(hits("/media/s"), 0u);
}

// A segment on its way across a switch used to be queued after the new
// selection's clear.
TEST_F(Segmented, SwitchDuringDelayedSegmentHandsNothingOver) {
  auto r = rep();
  ASSERT_TRUE(svc->set_fault("/media/s0.vtt", {.delay_ms = 600}).ok());
  auto task = rt.spawn(run_text_selection(select(r)));
  // The request for s0 is out by now and its answer is still about 350 ms away.
  std::this_thread::sleep_for(250ms);
  TextRepresenation other;
  other.id = 12;
  other.codecs = "stpp";
  // The returned inputs are dropped on purpose: the switch itself is what the running task must
  // notice.
  select(other);
  ASSERT_TRUE(rt.block_on(task.join()).ok());
  EXPECT_EQ(sink->cue_count(), 0u);
}

// The generated subtitle tracks (scripts/gen-media subs/): the ASS script
// with its three real fonts, the wvtt track by its sidx.
class GeneratedTracks : public TextPlay {
 protected:
  // The files are copied into the media folder before the base class starts the service on it.
  void SetUp() override {
    std::string cmd = std::string(QM_SOURCE_DIR) + "/scripts/gen-media '" + QM_TEST_MEDIA_DIR + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Copied flat, without the folder name, so a file in subs is served directly under /media/.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(QM_TEST_MEDIA_DIR) / "subs")) {
      std::ifstream in(e.path(), std::ios::binary);
      media.write(e.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {}));
    }
    TextPlay::SetUp();
  }
  std::string file(const std::string& name) {
    std::ifstream in(std::filesystem::path(media.path()) / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(GeneratedTracks, AssWithThreeFonts) {
  Logs logs;
  auto rep = ass_rep(30, "/media/script.ass");
  rep.font_downloads = {{.url = url("/media/f_dejavu.ttf"), .font_family = "DejaVu Sans", .essential = true},
                        {.url = url("/media/f_dejavu_bold.ttf"), .font_family = "DejaVu Sans Bold"},
                        {.url = url("/media/f_roboto.ttf"), .font_family = "Roboto"}};
  auto in = select(rep);
  rt.block_on(run_text_selection(in));
  EXPECT_EQ(sink->fonts.size(), 3u);
  EXPECT_EQ(sink->cue_count(), 10u);
  ASSERT_FALSE(sink->queued.empty());
  // Cues made from an ASS script carry a link back to it.
  EXPECT_TRUE(sink->queued[0][0].ass_source);
  EXPECT_EQ(logs.starting_with("[subs] ASS script: 10 events, 1 styles, 640x360, 0 embedded fonts (UTF-8)").size(), 1u);
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].second, "subtitles in");
}

TEST_F(GeneratedTracks, SegmentedWvttBySidx) {
  std::string mp4 = file("segmented.mp4");
  std::string ranges = file("ranges.json");
  unsigned long long init_end = 0, index_start = 0, index_end = 0;
  // sscanf gives the number of values it stored; anything but 3 means that the file is laid out
  // differently.
  ASSERT_EQ(std::sscanf(ranges.c_str(), "{\"init\": [0, %llu], \"index\": [%llu, %llu]", &init_end, &index_start,
                        &index_end),
            3)
      << ranges;
  // The cursor covers the index box alone, and the range includes its last byte, hence the + 1. It
  // points into mp4, which must stay alive while it is read.
  parsers::mp4::ByteCursor cursor(reinterpret_cast<const uint8_t*>(mp4.data()) + index_start,
                                  index_end - index_start + 1);
  auto sidx = parsers::mp4::parse_sidx(cursor);
  ASSERT_TRUE(sidx.ok());
  TextRepresenation r;
  r.id = 31;
  r.codecs = "wvtt";
  r.init_segment = tracks::Segment::make(url("/media/"), "segmented.mp4", 0, init_end);
  // The offsets in a sidx count from the first byte after the box, which is index_end + 1 here.
  r.segments = tracks::SegmentList(tracks::generate_segments_from_sidx(url("/media/"), "segmented.mp4",
                                                                        std::move(*sidx), index_end + 1));
  ASSERT_EQ(r.segments.size(), 3u);
  rt.block_on(run_text_selection(select(r)));
  ASSERT_EQ(sink->cue_count(), 3u);
  EXPECT_EQ(sink->queued[2][0].text, "Segment 2 cue");
  // The times are on the track's timeline and not relative to the segment, as the third segment's
  // cue starts at 20 s.
  EXPECT_EQ(sink->queued[2][0].start_ms, 20000);
  EXPECT_EQ(sink->queued[2][0].end_ms, 24000);
}

TEST(NextTextSegment, WindowTable) {
  using us = std::chrono::microseconds;
  // Three segments of 10 s each, in microseconds: 0 to 10 s, 10 to 20 s and 20 to 30 s.
  std::vector<tracks::Segment> segs;
  for (int i = 0; i < 3; ++i) {
    tracks::Segment s;
    s.start = us(int64_t(i) * 10'000'000);
    s.end = us(int64_t(i + 1) * 10'000'000);
    segs.push_back(s);
  }
  // A flag marks a segment that was already dealt with, so it is not chosen again.
  bool none[3] = {false, false, false}, first[3] = {true, false, false}, all[3] = {true, true, true};
  struct Case {
    const bool* flags;
    int64_t pos_s, origin_s;
    std::optional<size_t> want;
  } cases[] = {
      {none, 0, 0, 0},     {first, 0, 0, 1}, {all, 0, 0, std::nullopt}, {none, 25, 0, 2},
      {none, 30, 0, std::nullopt},  // past every end
      {none, 0, 10, 1},  // origin 10 s: segment 0 ends at the origin, so never
  };
  for (const auto& c : cases) {
    // The origin comes before the position. With an origin of 10 s, position 0 means 10 s in
    // segment time, which is where segment 0 ends, so segment 1 is the answer.
    auto got = next_text_segment(segs, std::span<const bool>(c.flags, 3), us(c.origin_s * 1'000'000),
                                 us(c.pos_s * 1'000'000), kTextLookAhead);
    EXPECT_EQ(got, c.want) << c.pos_s << "/" << c.origin_s;
  }
  // A segment more than 60 s ahead is not due yet.
  tracks::Segment far;
  far.start = us(100'000'000);
  far.end = us(110'000'000);
  bool f[1] = {false};
  // The segment starts at 100 s. From 39.999 s it is 60.001 s away and not yet due; from 40 s it
  // is exactly 60 s away, and the limit itself still counts.
  EXPECT_FALSE(next_text_segment(std::span(&far, 1), f, us(0), us(39'999'000), kTextLookAhead));
  EXPECT_EQ(next_text_segment(std::span(&far, 1), f, us(0), us(40'000'000), kTextLookAhead), 0u);
}

}  // namespace
}  // namespace player::text
