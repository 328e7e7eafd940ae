// The VA-API decoder without a device (none here): creation fails with its
// text, calls before configure fail, and the format choice never falls back
// to software. Also the decoder error texts.
#include "decoders/ffmpeg_hw.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace player::decoders {
namespace {

// Searching backwards from offset 0 can match only there, so this never scans the string. Tests
// compare prefixes because the rest of the text is FFmpeg's own and varies.
bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

TEST(FfmpegHw, NoDeviceFailsCleanly) {
  auto shared = SharedHwDevice::create();
  ASSERT_FALSE(shared.ok());
  EXPECT_TRUE(starts_with(shared.error().full(), "av_hwdevice_ctx_create failed: ")) << shared.error().full();

  FfmpegHwDecoder dec;
  EXPECT_EQ(dec.name(), "VAAPI (FFmpeg)");
  EXPECT_EQ(dec.error_context(), "");
  EXPECT_FALSE(dec.wants_event_loop());
  EXPECT_FALSE(dec.outputs_in_order());
  EXPECT_EQ(dec.output_ready(), nullptr);
  // A well-formed sample, a big-endian length of 4 and the four bytes it counts, so the missing
  // configure is the only reason to refuse it.
  uint8_t sample[8] = {0, 0, 0, 4, 1, 2, 3, 4};
  EXPECT_EQ(dec.submit(sample, 0).error().full(), "submit before configure");
  EXPECT_EQ(dec.try_recv().error().full(), "try_recv before configure");
  // The params are left at their defaults, and the device error still has to be the one reported.
  auto st = dec.configure(VideoDecoderParams{});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(starts_with(st.error().full(), "av_hwdevice_ctx_create failed: ")) << st.error().full();
  auto wrapped = decode::decoder_error(dec, "decoder configure", st.error());
  EXPECT_TRUE(starts_with(wrapped.full(), "decoder configure (VAAPI (FFmpeg)): av_hwdevice_ctx_create failed: "))
      << wrapped.full();
  // Flushing is fine in a decoder whose configure failed.
  EXPECT_TRUE(dec.flush().ok());
}

TEST(FfmpegHw, FormatChoice) {
  testing::LogCapture logs;
  // FFmpeg passes get_format no count, so AV_PIX_FMT_NONE has to end the list. Returning it from
  // the choice makes decoding fail instead of going on in software.
  const AVPixelFormat software[] = {AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
  EXPECT_EQ(select_hw_format(nullptr, software), AV_PIX_FMT_NONE);
  EXPECT_TRUE(logs.has(log::Level::Info, "player::decoders::ffmpeg_hw",
                       "[ffmpeg_hw] get_format offered: yuv420p10le, yuv420p; want vaapi"));
  const AVPixelFormat with_hw[] = {AV_PIX_FMT_VAAPI, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
  EXPECT_EQ(select_hw_format(nullptr, with_hw), AV_PIX_FMT_VAAPI);
}

// decoder_error is tested through name and error_context alone; the remaining overrides exist to
// make the type instantiable.
struct NamedDecoder final : HwVideoDecoder {
  std::string context;
  std::string_view name() const override { return "Test"; }
  std::string error_context() const override { return context; }
  Status configure(VideoDecoderParams) override { return ok_status(); }
  bool try_reconfigure(const VideoDecoderParams&) override { return false; }
  Status submit(std::span<const uint8_t>, int64_t) override { return ok_status(); }
  Result<std::optional<DecodedVideoFrame>> try_recv() override { return std::optional<DecodedVideoFrame>(); }
  Status flush() override { return ok_status(); }
  bool wants_event_loop() const override { return false; }
  void signal_end_of_stream() override {}
  bool outputs_in_order() const override { return true; }
  void set_stop_signal(StopFlag) override {}
  std::shared_ptr<rt::Notify> output_ready() const override { return nullptr; }
};

TEST(DecoderError, Forms) {
  NamedDecoder d;
  EXPECT_EQ(decode::decoder_error(d, "decoder submit", Error("boom")).full(), "decoder submit (Test): boom");
  // With a context set it follows the name after a comma; the empty one above leaves no comma
  // behind.
  d.context = "gpu 1";
  EXPECT_EQ(decode::decoder_error(d, "decoder output", Error("boom")).full(), "decoder output (Test, gpu 1): boom");
}

TEST(DecoderNames, DebugTexts) {
  EXPECT_EQ(debug_name(AudioCodec::Eac3), "Eac3");
  EXPECT_EQ(debug_name(TransferFunction::Pq), "Pq");
}

}  // namespace
}  // namespace player::decoders
