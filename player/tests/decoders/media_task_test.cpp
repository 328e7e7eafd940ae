// The decoder tasks on generated media: the ladder's HEVC through the
// software decoder, its AAC and E-AC-3 through the FFmpeg audio decoder.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include "decoders/audio_task.h"
#include "decoders/ffmpeg_audio.h"
#include "decoders/ffmpeg_hw.h"
#include "decoders/video_task.h"
#include "parsers/codec_config.h"
#include "rt/timeout.h"
#include "support/demux.h"
#include "support/hostile_fragments.h"
#include "support/software_hevc_decoder.h"

namespace player::decode {
namespace {

namespace fs = std::filesystem;
using decoders::DecodedAudioFrame;
using decoders::DecodedVideoFrame;

// Media for all tests is prepared once, here with the ladder files added, while each test gets a
// runtime of its own.
class MediaTasks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* env = std::getenv("QM_MEDIA_DIR");
    media_ = env ? fs::path(env) : fs::path(QM_TEST_MEDIA_DIR);
    std::string cmd = std::string(QM_SOURCE_DIR) + "/scripts/gen-media '" + media_.string() + "' --ladder >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static fs::path media_;
  rt::Runtime rt_{2, 2};
};
fs::path MediaTasks::media_;

struct VideoOut {
  Status status = ok_status();
  std::vector<int64_t> pts;
  std::vector<uint64_t> pictures;  // FNV-1a of each frame's visible planes
  uint32_t kind = 0;
};

// Hashes what a viewer would see. Rows are reached through linesize but read only up to the
// visible width, because the padding behind it may differ between two equal pictures.
uint64_t picture_digest(const AVFrame& f) {
  uint64_t h = 1469598103934665603ull;
  for (int plane = 0; plane < 3 && f.data[plane]; ++plane) {
    // Chroma planes of 4:2:0 have half the size, rounded up so an odd last row is kept: 45 rows of
    // luma have 23 of chroma.
    const int rows = plane == 0 ? f.height : (f.height + 1) / 2;
    // One byte per sample, which covers the full row of an 8-bit picture.
    const int bytes = plane == 0 ? f.width : (f.width + 1) / 2;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < bytes; ++x) h = (h ^ f.data[plane][y * f.linesize[plane] + x]) * 1099511628211ull;
  }
  return h;
}

// Runs the video task over the segments from index first and collects its output. The whole input
// is queued beforehand and its sender dropped, so the task sees the end of input; this thread then
// reads frames until the task closes its side. A first above zero plays the part of a seek, and
// stop_after_frames raises the stop signal from the reader.
VideoOut run_video(rt::Runtime& rt, testing::SegmentedFile& file, std::unique_ptr<decoders::HwVideoDecoder> dec,
                   std::shared_ptr<player::StatsState> stats, std::shared_ptr<player::StopSignal> stop,
                   size_t first = 0, size_t stop_after_frames = SIZE_MAX) {
  // One place more than there are segments, so none of the sends below can find it full and an
  // empty list still gives a capacity of one.
  auto [seg_tx, seg_rx] = rt::channel<DataSegment>(file.segments.size() + 1);
  for (size_t i = first; i < file.segments.size(); ++i) EXPECT_TRUE(seg_tx.try_send(file.segments[i]));
  { auto drop = std::move(seg_tx); }
  // Much smaller than the number of frames, so the task has to wait for the reader and is tested
  // under back-pressure.
  auto [tx, rx] = rt::channel<DecodedVideoFrame>(8);
  VideoTaskInputs in;
  in.runtime = &rt;
  in.decoder = std::move(dec);
  in.segments.emplace(std::move(seg_rx));
  in.frames.emplace(std::move(tx));
  in.video_ready = std::make_shared<rt::Notify>();
  in.stats = stats;
  in.stop = stop;
  in.feed_end_index = std::make_shared<std::atomic<size_t>>(kNoFeedEnd);
  in.init = file.init;
  in.prepare = prepare_shared;
  auto task = rt.spawn(video_decoder_task(std::move(in)));
  VideoOut out;
  // Everything comes in as parameters because a coroutine keeps those in its own frame; captures
  // would stay in the lambda object and dangle if that went first.
  auto body = [](rt::JoinHandle<Status> task, rt::Receiver<DecodedVideoFrame> rx, VideoOut* out,
                 std::shared_ptr<player::StopSignal> stop, size_t stop_after) -> rt::Task<void> {
    while (auto f = co_await rx.recv()) {
      out->pts.push_back(f->pts_us);
      if (f->frame) out->pictures.push_back(picture_digest(*f->frame));
      out->kind = f->kind;
      // Equality raises the signal once. Reading goes on afterwards, so a task waiting on a full
      // channel can still get free and end; SIZE_MAX is never reached.
      if (out->pts.size() == stop_after) stop->signal();
    }
    // Joined only after the channel has closed: waiting first would deadlock, as the task cannot
    // finish while eight unread frames fill its channel.
    auto joined = co_await task.join();
    out->status = joined.ok() ? std::move(joined).value() : Status(Err(Error(joined.error().message)));
  };
  rt.block_on(body(std::move(task), std::move(rx), &out, stop, stop_after_frames));
  return out;
}

// Every generated file's sample tables, segment by segment, against
// libavformat's packets (file position, size, presentation time).
TEST_F(MediaTasks, SampleTablesMatchDemuxer) {
  size_t files = 0;
  for (const char* dir : {"title", "ladder"}) {
    for (const auto& entry : fs::directory_iterator(media_ / dir)) {
      if (entry.path().extension() != ".mp4") continue;
      SCOPED_TRACE(entry.path().string());
      auto file = testing::segment_file(entry.path().string());
      ASSERT_TRUE(file.ok()) << file.error().full();
      // Runs on across segments, since the demuxer's packets form one list for the whole file.
      size_t next = 0;
      // libavformat applies the edit list (encoder delay); the raw times
      // differ from its by one constant shift, give or take µs rounding.
      std::optional<int64_t> shift;
      for (const auto& seg : file->segments) {
        auto p = prepare_blocking(file->init, seg);
        ASSERT_TRUE(p.ok()) << p.error().full();
        for (const auto& s : p->samples) {
          ASSERT_LT(next, file->demuxed.packets.size());
          const auto& pkt = file->demuxed.packets[next++];
          ASSERT_TRUE(sample_inside(s, p->data.size()));
          EXPECT_EQ(s.size, pkt.data.size());
          // The first sample fixes the shift and later ones must agree to 1 µs, so a time error
          // growing over the file is caught.
          if (!shift) shift = sample_time_us(s) - pkt.pts_us;
          EXPECT_NEAR(static_cast<double>(sample_time_us(s) - pkt.pts_us), static_cast<double>(*shift), 1.0);
          EXPECT_TRUE(std::equal(pkt.data.begin(), pkt.data.end(), p->data.begin() + static_cast<long>(s.offset)));
        }
      }
      // Catches samples missing at the end, which the loop alone would not notice.
      EXPECT_EQ(next, file->demuxed.packets.size());
      ASSERT_TRUE(shift);
      // An AAC encoder delay of one 1024-sample frame at 48 kHz, for example, is a shift of about
      // 21,333 µs.
      EXPECT_GE(*shift, 0);
      EXPECT_LT(*shift, 100'000);
      ++files;
    }
  }
  // Without a lower bound, empty directories would let the test pass without checking a file.
  EXPECT_GE(files, 13u);
}

// Parameter sets come from the init segment; on a parse failure the list stays empty. The colour
// keeps its default.
decoders::VideoDecoderParams params_of(const testing::SegmentedFile& f) {
  decoders::VideoDecoderParams p;
  p.parameter_sets = parsers::codec_config::parse_hvcc_nalus(f.init).value_or(std::vector<std::vector<uint8_t>>{});
  return p;
}

TEST_F(MediaTasks, LadderVideoEveryFrameOnceInOrder) {
  for (const char* name : {"v8_180.mp4", "v10_360.mp4"}) {
    SCOPED_TRACE(name);
    auto file = testing::segment_file((media_ / "ladder" / name).string());
    ASSERT_TRUE(file.ok()) << file.error().full();
    ASSERT_EQ(file->segments.size(), 20u);  // 40 s in 2 s GOPs
    auto dec = std::make_unique<testing::SoftwareHevcDecoder>();
    ASSERT_TRUE(dec->configure(params_of(*file)).ok());
    auto stats = std::make_shared<player::StatsState>();
    auto out = run_video(rt_, *file, std::move(dec), stats, std::make_shared<player::StopSignal>());
    ASSERT_TRUE(out.status.ok()) << out.status.error().full();
    ASSERT_EQ(out.pts.size(), file->demuxed.packets.size());
    EXPECT_TRUE(std::is_sorted(out.pts.begin(), out.pts.end()));
    // Sorted with no equal neighbours means strictly rising times; together with the matching
    // count, no picture is missing or doubled.
    EXPECT_EQ(std::adjacent_find(out.pts.begin(), out.pts.end()), out.pts.end());
    EXPECT_EQ(out.kind, decoders::kFrameKindCpu);
    EXPECT_EQ(stats->video_segments_consumed.load(), 20u);
    EXPECT_EQ(stats->video_buffered_to_ms.load(), out.pts.back() / 1000);
  }
}

TEST_F(MediaTasks, SeekIntoSegmentDropsEarlierFrames) {
  auto file = testing::segment_file((media_ / "ladder" / "v8_180.mp4").string());
  ASSERT_TRUE(file.ok());
  auto dec = std::make_unique<testing::SoftwareHevcDecoder>();
  ASSERT_TRUE(dec->configure(params_of(*file)).ok());
  auto stats = std::make_shared<player::StatsState>();
  stats->discard_below_us.store(11'000'000);  // 1 s into segment 5
  // Segments are 2 s long, so 5 and 6 cover 10 s to 14 s. With the target at 11 s, 3 s remain,
  // which at 25 fps is 75 frames.
  file->segments.resize(7);
  size_t want = 0;
  for (size_t i = 5; i < 7; ++i) {
    auto p = prepare_blocking(file->init, file->segments[i]);
    ASSERT_TRUE(p.ok());
    // The comparison adds 0 or 1. A frame exactly at the target counts, so the bound is inclusive.
    for (const auto& smp : p->samples) want += sample_time_us(smp) >= 11'000'000;
  }
  auto out = run_video(rt_, *file, std::move(dec), stats, std::make_shared<player::StopSignal>(), 5);
  ASSERT_TRUE(out.status.ok());
  ASSERT_FALSE(out.pts.empty());
  EXPECT_EQ(out.pts.front(), 11'000'000);
  EXPECT_EQ(out.pts.size(), want);  // about 3 s of 25 fps
  EXPECT_GE(want, 75u);
  for (auto t : out.pts) EXPECT_GE(t, 11'000'000);
  // At 25 fps neighbours are 40,000 µs apart; a larger step would mean a frame lost after the
  // target.
  for (size_t i = 1; i < out.pts.size(); ++i) EXPECT_EQ(out.pts[i] - out.pts[i - 1], 40'000) << out.pts[i];
}

// The software decoder, counting the samples it is given.
class CountingDecoder final : public decoders::HwVideoDecoder {
 public:
  // The count lives outside because the task takes ownership of the decoder; the variable must
  // outlive the run.
  explicit CountingDecoder(size_t* submitted) : submitted_(submitted) {}
  std::string_view name() const override { return inner_.name(); }
  std::string error_context() const override { return {}; }
  Status configure(decoders::VideoDecoderParams p) override { return inner_.configure(std::move(p)); }
  bool try_reconfigure(const decoders::VideoDecoderParams&) override { return false; }
  Status submit(std::span<const uint8_t> sample, int64_t pts_us) override {
    ++*submitted_;
    return inner_.submit(sample, pts_us);
  }
  Result<std::optional<DecodedVideoFrame>> try_recv() override { return inner_.try_recv(); }
  Status flush() override { return inner_.flush(); }
  bool wants_event_loop() const override { return false; }
  void signal_end_of_stream() override { inner_.signal_end_of_stream(); }
  bool outputs_in_order() const override { return false; }
  void set_stop_signal(decoders::StopFlag) override {}
  std::shared_ptr<rt::Notify> output_ready() const override { return nullptr; }

 private:
  testing::SoftwareHevcDecoder inner_;
  size_t* submitted_;
};

// Pictures before a seek target that no other picture refers to are never
// decoded, and what is shown from the target on is the same, picture for
// picture, as when every sample is decoded.
TEST_F(MediaTasks, SeekSkipsUnreferencedPicturesShowingTheSame) {
  auto file = testing::segment_file((media_ / "ladder" / "v8_360.mp4").string());
  ASSERT_TRUE(file.ok()) << file.error().full();
  file->segments.resize(7);
  // The reference run has no target, so every sample is submitted and each one gives a picture.
  // Its output is what all the cases below are cut from.
  size_t all_submitted = 0;
  auto full_dec = std::make_unique<CountingDecoder>(&all_submitted);
  ASSERT_TRUE(full_dec->configure(params_of(*file)).ok());
  auto full = run_video(rt_, *file, std::move(full_dec), std::make_shared<player::StatsState>(),
                        std::make_shared<player::StopSignal>(), 5);
  ASSERT_TRUE(full.status.ok()) << full.status.error().full();
  // Digests are added only for frames that carry a picture; equal sizes make index i mean the same
  // frame in both lists.
  ASSERT_EQ(full.pts.size(), full.pictures.size());
  EXPECT_EQ(all_submitted, full.pts.size());
  // Each segment's first and last presentation time.
  std::vector<std::pair<int64_t, int64_t>> span;
  for (const auto& seg : file->segments) {
    auto p = prepare_blocking(file->init, seg);
    ASSERT_TRUE(p.ok());
    // Samples are listed in decode order, so the first and last in the list need not be the
    // earliest and latest shown; both ends have to be searched for.
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (const auto& smp : p->samples) {
      lo = std::min(lo, sample_time_us(smp));
      hi = std::max(hi, sample_time_us(smp));
    }
    span.emplace_back(lo, hi);
  }
  struct Case {
    const char* name;
    size_t segment;
    int64_t target_us;
    bool skips;  // some sample before the target is unreferenced
  };
  // With frames 40,000 µs apart, 1,000,000 puts 25 frames before the target. 1,020,000 falls
  // between two frames, so the first one shown is at 1,040,000. One frame in, the only earlier
  // picture is the one the segment starts with, which others refer to, so nothing can be skipped.
  const Case cases[] = {
      {"segment start", 5, span[5].first, false},
      {"one frame in", 5, span[5].first + 40'000, false},
      {"mid segment", 5, span[5].first + 1'000'000, true},
      {"between two frames", 5, span[5].first + 1'020'000, true},
      {"last frame of the segment", 5, span[5].second, true},
      {"next segment", 6, span[6].first + 480'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = std::make_shared<player::StatsState>();
    stats->discard_below_us.store(static_cast<uint64_t>(c.target_us));
    size_t submitted = 0;
    auto dec = std::make_unique<CountingDecoder>(&submitted);
    ASSERT_TRUE(dec->configure(params_of(*file)).ok());
    auto out = run_video(rt_, *file, std::move(dec), stats, std::make_shared<player::StopSignal>(), c.segment);
    ASSERT_TRUE(out.status.ok()) << out.status.error().full();
    std::vector<int64_t> want_pts;
    std::vector<uint64_t> want_pictures;
    size_t before = 0;
    for (size_t i = 0; i < full.pts.size(); ++i) {
      // The reference starts at segment 5; for a case in segment 6 the earlier pictures were never
      // in the input and count neither way.
      if (full.pts[i] < span[c.segment].first) continue;
      if (full.pts[i] < c.target_us) {
        ++before;
        continue;
      }
      want_pts.push_back(full.pts[i]);
      want_pictures.push_back(full.pictures[i]);
    }
    EXPECT_EQ(out.pts, want_pts);
    // Equal digests show that no skipped sample was needed by a picture that is shown.
    EXPECT_EQ(out.pictures, want_pictures);
    // Every shown frame was submitted, so the rest came before the target. With 25 frames before
    // it, 75 shown and 80 submitted, 5 were decoded early and 20 left out.
    const size_t decoded_before = submitted - want_pts.size();
    // What the task reports of it: every sample given to the decoder, those
    // before the target, and those it left out.
    EXPECT_EQ(stats->video_samples_decoded.load(), submitted);
    EXPECT_EQ(stats->video_samples_decoded_before_target.load(), decoded_before);
    EXPECT_EQ(stats->video_samples_skipped.load(), before - decoded_before);
    if (c.skips) {
      EXPECT_LT(decoded_before, before);
    } else {
      EXPECT_EQ(decoded_before, before);
    }
  }
}

TEST_F(MediaTasks, StopMidRunEndsQuickly) {
  auto file = testing::segment_file((media_ / "ladder" / "v8_180.mp4").string());
  ASSERT_TRUE(file.ok());
  auto dec = std::make_unique<testing::SoftwareHevcDecoder>();
  ASSERT_TRUE(dec->configure(params_of(*file)).ok());
  auto out = run_video(rt_, *file, std::move(dec), std::make_shared<player::StatsState>(),
                       std::make_shared<player::StopSignal>(), 0, 30);
  ASSERT_TRUE(out.status.ok());
  // Stopped at frame 30, with room for the eight frames in the channel and those on their way; the
  // full file would give about 1,000.
  EXPECT_LT(out.pts.size(), 60u);
}

// No VA-API device: the production decoder fails at configure with its text.
TEST_F(MediaTasks, HardwareDecoderFailsHeadless) {
  auto file = testing::segment_file((media_ / "ladder" / "v8_180.mp4").string());
  ASSERT_TRUE(file.ok());
  decoders::FfmpegHwDecoder dec;
  auto st = dec.configure(params_of(*file));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(decoder_error(dec, "decoder configure", st.error()).full().rfind(
                "decoder configure (VAAPI (FFmpeg)): av_hwdevice_ctx_create failed: ", 0),
            0u);
}

struct AudioOut {
  Status status = ok_status();
  size_t floats = 0;
  bool whole = true;  // every frame a non-empty whole number of stereo frames
  bool ready_raised = false;
};

// The audio counterpart of run_video: queue all segments, close the input, read until the task
// closes its output, then join. The stop signal is never raised, so the run ends by itself.
AudioOut run_audio(rt::Runtime& rt, const std::vector<uint8_t>& init, const std::vector<DataSegment>& segments,
                   std::unique_ptr<decoders::AudioDecoder> dec, std::shared_ptr<player::StatsState> stats) {
  auto [seg_tx, seg_rx] = rt::channel<DataSegment>(segments.size() + 1);
  for (const auto& s : segments) EXPECT_TRUE(seg_tx.try_send(s));
  { auto drop = std::move(seg_tx); }
  auto [tx, rx] = rt::channel<DecodedAudioFrame>(256);
  auto ready = std::make_shared<rt::Notify>();
  AudioTaskInputs in;
  in.runtime = &rt;
  in.segments.emplace(std::move(seg_rx));
  in.frames.emplace(std::move(tx));
  in.decoder = std::move(dec);
  in.init = init;
  in.audio_ready = ready;
  in.stats = stats;
  in.stop = std::make_shared<player::StopSignal>();
  in.prepare = prepare_shared;
  auto task = rt.spawn(audio_decoder_task(std::move(in)));
  AudioOut out;
  auto body = [](rt::JoinHandle<Status> task, rt::Receiver<DecodedAudioFrame> rx, AudioOut* out) -> rt::Task<void> {
    while (auto f = co_await rx.recv()) {
      out->floats += f->samples.size();
      // The empty check is needed on its own, since 0 % 2 is 0 and an empty frame would pass as
      // whole.
      out->whole &= f->samples.size() % 2 == 0 && !f->samples.empty();
    }
    auto joined = co_await task.join();
    out->status = joined.ok() ? std::move(joined).value() : Status(Err(Error(joined.error().message)));
  };
  rt.block_on(body(std::move(task), std::move(rx), &out));
  auto raised = ready->notified();
  // The task is over, so a notification it raised has to have been kept for this late wait. The 1
  // ms limit turns one never raised into false, where a plain wait would hang.
  out.ready_raised = rt.block_on(rt::timeout(std::chrono::milliseconds(1), std::move(raised)));
  return out;
}

std::unique_ptr<decoders::AudioDecoder> audio_decoder(const testing::SegmentedFile& file, decoders::AudioCodec codec,
                                                      uint32_t channels) {
  auto dec = std::make_unique<decoders::FfmpegAudioDecoder>();
  decoders::AudioDecoderParams p;
  if (auto dsi = parsers::codec_config::parse_aac_dsi(file.init)) p.extradata = *dsi;
  p.source_rate = 48000;
  p.output_rate = 48000;
  p.source_channels = static_cast<uint16_t>(channels);
  p.output_channels = 2;
  p.codec = codec;
  EXPECT_TRUE(dec->configure(p).ok());
  return dec;
}

TEST_F(MediaTasks, LadderAudioToStereo48k) {
  struct Case {
    const char* name;
    decoders::AudioCodec codec;
    uint32_t channels;
  } cases[] = {{"a_aac.mp4", decoders::AudioCodec::Aac, 2}, {"a_eac3.mp4", decoders::AudioCodec::Eac3, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = testing::segment_file((media_ / "ladder" / c.name).string());
    ASSERT_TRUE(file.ok()) << file.error().full();
    auto stats = std::make_shared<player::StatsState>();
    auto out = run_audio(rt_, file->init, file->segments, audio_decoder(*file, c.codec, c.channels), stats);
    ASSERT_TRUE(out.status.ok()) << out.status.error().full();
    EXPECT_TRUE(out.whole);
    EXPECT_TRUE(out.ready_raised);
    // 40 s at 48,000 Hz are 1,920,000 stereo frames; the margin of 3,072 is two E-AC-3 frames, or
    // 64 ms.
    EXPECT_NEAR(static_cast<double>(out.floats) / 2, 40.0 * 48000, 2 * 1536);
    EXPECT_EQ(decoders::DECODER_OUT_CHANNELS.load(), c.channels);
    EXPECT_EQ(stats->audio_segments_consumed.load(), file->segments.size());
    EXPECT_GT(stats->audio_frames_sent.load(), 0u);
  }
}

// The ladder's audio with fragments whose trun holds no sample: a run that
// takes segments and decodes nothing fails, at the end of its input or once
// the bound is reached (the rest of the index is never taken); audio that
// decoded before empty fragments is no failure.
TEST_F(MediaTasks, AudioSegmentsWithoutSamplesFailTheRun) {
  auto file = testing::segment_file((media_ / "ladder" / "a_aac.mp4").string());
  ASSERT_TRUE(file.ok()) << file.error().full();
  ASSERT_EQ(file->segments.size(), 20u);
  std::vector<DataSegment> empty;
  for (const auto& seg : file->segments) {
    std::vector<uint8_t> bytes = *seg.data;
    ASSERT_EQ(testing::zero_trun_sample_counts(bytes), 1u);
    empty.push_back(DataSegment{std::make_shared<const std::vector<uint8_t>>(std::move(bytes)), seg.index});
  }
  // Makes sure the changed fragment still parses and just yields nothing, so the failures below
  // come from the missing samples, not from a parse error.
  auto p = prepare_blocking(file->init, empty[0]);
  ASSERT_TRUE(p.ok()) << p.error().full();
  ASSERT_TRUE(p->samples.empty());

  std::vector<DataSegment> real_then_empty(empty);
  real_then_empty[0] = file->segments[0];
  struct Case {
    const char* name;
    std::vector<DataSegment> segments;
    std::string error;  // empty: the run succeeds
    uint64_t consumed;
  };
  // The bound is 8 segments: of 20 empty ones 8 are taken and 12 left, while 3 run out first and
  // the message names 3.
  const Case cases[] = {
      {"20 empty fragments", empty, "no audio samples were decoded from 8 segment(s)", 8},
      {"3 empty fragments", std::vector<DataSegment>(empty.begin(), empty.begin() + 3),
       "no audio samples were decoded from 3 segment(s)", 3},
      {"audio, then 19 empty fragments", real_then_empty, "", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = std::make_shared<player::StatsState>();
    auto out = run_audio(rt_, file->init, c.segments, audio_decoder(*file, decoders::AudioCodec::Aac, 2), stats);
    EXPECT_EQ(stats->audio_segments_consumed.load(), c.consumed);
    if (c.error.empty()) {
      EXPECT_TRUE(out.status.ok()) << out.status.error().full();
      EXPECT_GT(out.floats, 0u);
      EXPECT_TRUE(out.ready_raised);
    } else {
      ASSERT_FALSE(out.status.ok());
      EXPECT_EQ(out.status.error().full(), c.error);
      EXPECT_EQ(out.floats, 0u);
      EXPECT_FALSE(out.ready_raised);
    }
  }
}

}  // namespace
}  // namespace player::decode
