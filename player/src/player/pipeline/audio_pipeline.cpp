/*
 * Runs one audio pipeline from a representation to decoded frames. audio_play fetches the init
 * segment first, because audio_decoder_params needs its bytes and the decoder must be configured
 * before it moves into its task. It then spawns a download task and a decoder task that share the
 * stop signal and the statistics and are linked by a channel. Failures before the spawn return at
 * once; after it, both tasks are joined before a result is chosen.
 */
#include "player/pipeline/audio_pipeline.h"

#include "decoders/audio_task.h"
#include "decoders/prepare.h"
#include "parsers/codec_config.h"
#include "player/pipeline/download.h"
#include "player/pipeline/net_io.h"
#include "tracks/net_fetch.h"
#include "utils/log.h"

namespace player::pipeline {

namespace {
constexpr std::string_view kTarget = "player::player::pipeline";
}

uint32_t aac_sampling_rate(uint8_t index) {
  // Indexed by the frequency index: 3 gives 48000 and 4 gives 44100.
  static constexpr uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
  return index < std::size(kRates) ? kRates[index] : 44100;
}

Result<decoders::AudioDecoderParams> audio_decoder_params(const tracks::audio::AudioRepresentation& rep,
                                                          std::span<const uint8_t> init, uint32_t output_rate,
                                                          uint16_t output_channels) {
  decoders::AudioDecoderParams p;
  p.output_rate = output_rate;
  p.output_channels = output_channels;
  // A prefix test, so "mp4a.40.2" matches; the Dolby codecs below must match exactly.
  if (rep.codecs.rfind("mp4a", 0) == 0) {
    auto aac = parsers::codec_config::parse_aac_config(init);
    if (!aac) return Err(Error("Audio codec not supported (no AAC config in init segment)"));
    p.codec = decoders::AudioCodec::Aac;
    p.source_rate = aac_sampling_rate(aac->sampling_frequency_index);
    p.source_channels = aac->channel_configuration;
    // The whole DecoderSpecificInfo: a two-byte rebuild loses explicit
    // HE-AAC, program config elements and explicit frequencies.
    if (auto dsi = parsers::codec_config::parse_aac_dsi(init)) {
      p.extradata = std::move(*dsi);
    } else {
      // Packs five bits of object type, four of frequency index and four of channel configuration.
      // Type 2, index 3 and 2 channels give 0x11 0x90: (2 << 3) | 1, then (1 << 7) | (2 << 3).
      p.extradata = {static_cast<uint8_t>((aac->object_type << 3) | (aac->sampling_frequency_index >> 1)),
                     static_cast<uint8_t>(((aac->sampling_frequency_index & 1) << 7) | (aac->channel_configuration << 3))};
    }
    QM_INFO(kTarget, "audio: AAC profile={} freq_index={} (={}Hz) chan_conf={}", aac->object_type,
            aac->sampling_frequency_index, p.source_rate, aac->channel_configuration);
    return p;
  }
  if (rep.codecs == "ec-3" || rep.codecs == "ac-3") {
    p.codec = rep.codecs == "ec-3" ? decoders::AudioCodec::Eac3 : decoders::AudioCodec::Ac3;
    // For these codecs the init bytes are not read: rate and channels come from the
    // representation, with 2 channels when it names none.
    p.source_rate = rep.audio_sampling_rate;
    p.source_channels = static_cast<uint16_t>(rep.channels.value_or(2));
    QM_INFO(kTarget, "audio: {} {}Hz {}ch", decoders::debug_name(p.codec), p.source_rate, p.source_channels);
    return p;
  }
  return Err(Error(fmt::format("Unsupported audio codec: {}", rep.codecs)));
}

std::function<void(int64_t)> audio_buffer_gauge(std::shared_ptr<player::StatsState> stats) {
  return [stats = std::move(stats)](int64_t ms) {
    if (stats) player::atomic_max(stats->audio_buffered_to_ms, ms);
  };
}

rt::Task<Status> audio_play(AudioPlayInputs in) {
  auto [seg_tx, seg_rx] = rt::channel<DataSegment>(std::max<size_t>(1, in.capacity));
  const auto& init_seg = in.representation.initialization;
  // The order of the tests matters: the first keeps the subtraction from wrapping. Both ends are
  // inclusive, so >= rejects every length above kMaxSegmentBytes.
  if (init_seg.range_end < init_seg.range_start || init_seg.range_end - init_seg.range_start >= net_io::kMaxSegmentBytes)
    co_return Err(Error(fmt::format("audio init download: range {}-{} unusable", init_seg.range_start,
                                    init_seg.range_end)));
  auto fetch = net_io::init_segment(init_seg, *in.client, in.cache.get());
  auto init = co_await std::move(fetch);
  if (!init.ok()) co_return Err(Error(fmt::format("audio init download: {}", init.error().full())));
  // Refers into init, which lives in this coroutine's frame until both tasks have been joined.
  const std::vector<uint8_t>& init_bytes = *init->body;
  QM_CO_TRY(auto params, audio_decoder_params(in.representation, init_bytes, in.output_rate, in.output_channels));
  QM_CO_TRY_STATUS(in.decoder->configure(std::move(params)));

  net_io::DownloadInputs dl;
  dl.segments = in.representation.segments;
  dl.start_index = in.start_index;
  // Each end of the channel moves into its task, so this frame keeps neither open.
  dl.sender.emplace(std::move(seg_tx));
  dl.stop = in.stop;
  dl.client = in.client;
  dl.stats = in.stats;
  dl.buffer_gauge = audio_buffer_gauge(in.stats);
  // SIZE_MAX sets no soft end, and nothing here lowers it: the download runs to the end of the
  // list unless it is stopped, fails or loses its receiver.
  dl.download_stop_index = std::make_shared<std::atomic<size_t>>(SIZE_MAX);
  dl.track = player::debug::Track::Audio;
  dl.cache = in.cache;
  auto download = in.runtime->spawn(net_io::download_task(std::move(dl)), kTarget);

  decode::AudioTaskInputs dec;
  dec.runtime = in.runtime;
  dec.segments.emplace(std::move(seg_rx));
  dec.frames = std::move(in.frames);
  dec.decoder = std::move(in.decoder);
  dec.init = init_bytes;
  dec.audio_ready = in.audio_ready;
  dec.stats = in.stats;
  dec.stop = in.stop;
  dec.prepare = decode::prepare_shared;
  auto decoder = in.runtime->spawn(decode::audio_decoder_task(std::move(dec)), kTarget);

  // Both tasks are already running, so joining one after the other delays neither; it only makes
  // sure that both have ended before the inputs go away.
  auto dl_joined = co_await download.join();
  auto dec_joined = co_await decoder.join();
  Status dl_result = flatten_task_result("audio download_task", std::move(dl_joined));
  Status dec_result = flatten_task_result("audio decoder_task", std::move(dec_joined));
  if (!dl_result.ok()) co_return dl_result;
  co_return dec_result;
}

}  // namespace player::pipeline
