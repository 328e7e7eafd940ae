/*
 * Takes one video track from its initialisation segment to the end of decoding. video_prefetch
 * fetches and parses that segment, fills a VideoPrefetch and spawns the download task; run_decode
 * then readies a decoder, spawns the decoder task on the other end of the same channel and waits
 * for both. video_play runs the two back to back. With a prefetch held ahead of a swap,
 * start_first_prepare has to come before run_decode, which moves the channel and the prepared
 * segment into the decoder task. The download's callback and the VideoPrefetch share the
 * high-water mark and the gauge flag as atomics.
 */
#include "player/pipeline/video_pipeline.h"

#include "parsers/codec_config.h"
#include "player/pipeline/download.h"
#include "player/pipeline/net_io.h"
#include "tracks/net_fetch.h"
#include "utils/log.h"

namespace player::pipeline {

namespace {
constexpr std::string_view kTarget = "player::player::pipeline";
namespace cc = parsers::codec_config;
}  // namespace

// Without SPS data only the bit depth is set, 8 if hvcC gave none, and the other fields keep their
// defaults. Either the primaries or the matrix being 9 is enough for bt2020. For example, a 10-bit
// SPS with transfer 16 and primaries 9 gives Pq with bt2020 set.
decoders::ColourDesc video_colour(const std::optional<parsers::hevc::SpsColorInfo>& sps,
                                  std::optional<uint8_t> hvcc_bit_depth) {
  decoders::ColourDesc c;
  if (sps) {
    c.bit_depth = sps->bit_depth;
    c.transfer = sps->transfer_characteristics == 16   ? decoders::TransferFunction::Pq
                 : sps->transfer_characteristics == 18 ? decoders::TransferFunction::Hlg
                                                       : decoders::TransferFunction::Sdr;
    c.bt2020 = sps->colour_primaries == 9 || sps->matrix_coefficients == 9;
    c.full_range = sps->full_range;
  } else {
    c.bit_depth = hvcc_bit_depth.value_or(8);
  }
  return c;
}

void VideoPrefetch::start_first_prepare() {
  // Returns quietly when a segment is already prepared or none has arrived yet, so it can be
  // called again until one is there. Only one segment is taken; the rest stay in the channel for
  // the decoder task.
  if (first_prepared || !segments || !runtime) return;
  auto seg = segments->try_recv();
  if (!seg) return;
  QM_DEBUG(kTarget, "[abr] preparing NEW segment {} ahead of the swap ({} KiB)", seg->index,
           seg->data ? seg->data->size() / 1024 : 0);
  // A copy, because run_decode still reads init for the decoder parameters and then moves it into
  // the decoder task.
  auto shared_init = std::make_shared<const std::vector<uint8_t>>(init);
  first_prepared.emplace(decode::prepare_segment(*runtime, prepare, std::move(shared_init), std::move(*seg)));
}

void VideoPrefetch::take_over_buffer_gauge(player::StatsState& stats) {
  // Store first, flag after: a segment between the two raises only the
  // high-water, the next one the statistics.
  const int64_t hw = high_water->load();
  // A plain store, not a maximum: the statistic takes this run's mark even if it stood higher
  // before. A mark of 0 means no segment has been handed over, and the statistic is left alone.
  if (hw > 0) stats.video_buffered_to_ms.store(hw);
  gauge_taken_over->store(true);
}

rt::Task<Result<VideoPrefetch>> video_prefetch(VideoPrefetchInputs in) {
  const auto& rep = *in.representation;
  auto [seg_tx, seg_rx] = rt::channel<DataSegment>(std::max<size_t>(1, in.capacity));
  const auto& init_seg = rep.initialization;
  // Checking the order first keeps the unsigned subtraction from wrapping. As the range is
  // inclusive, >= still admits exactly kMaxSegmentBytes: 0-268435455 passes, 0-268435456 is
  // refused.
  if (init_seg.range_end < init_seg.range_start || init_seg.range_end - init_seg.range_start >= net_io::kMaxSegmentBytes)
    co_return Err(Error(fmt::format("init download: range {}-{} unusable", init_seg.range_start, init_seg.range_end)));
  auto fetch = net_io::init_segment(init_seg, *in.client, in.cache.get());
  auto fetched = co_await std::move(fetch);
  if (!fetched.ok()) co_return Err(Error(fmt::format("init download: {}", fetched.error().full())));

  VideoPrefetch p;
  p.runtime = in.runtime;
  p.init = *fetched->body;
  auto nalus = cc::parse_hvcc_nalus(p.init);
  if (!nalus) co_return Err(Error("no hvcC in init segment"));
  p.parameter_sets = std::move(*nalus);
  p.hvcc_record = cc::parse_hvcc_record(p.init).value_or(std::vector<uint8_t>{});

  if (auto dv = cc::parse_dovi_config(p.init)) {
    QM_INFO(kTarget, "video: Dolby Vision profile {}.{} (rpu={} el={} bl={} compat_id={})", dv->profile, dv->level,
            dv->rpu_present, dv->el_present, dv->bl_present, dv->bl_signal_compatibility_id);
    if (dv->el_present)
      QM_WARN(kTarget, "video: DV enhancement layer present — ignored unless the platform DV decoder picks it up");
    p.dolby_vision = true;
    p.dolby_vision_profile = dv->profile;
    // Profiles 7 and 8 carry a base layer that an ordinary HEVC decoder can show, so they go on.
    // The others end here, before a download task has been spawned.
    if (dv->profile != 7 && dv->profile != 8)
      co_return Err(Error(fmt::format("Dolby Vision profile {} has no backward-compatible base layer (needs a "
                                      "platform DV decoder) — unsupported on this target",
                                      dv->profile)));
  }

  const auto sps = parsers::hevc::parse_sps_color_info(p.parameter_sets);
  p.colour = video_colour(sps, sps ? std::nullopt : cc::parse_hvcc_bit_depth(p.init));
  if (p.colour.transfer != decoders::TransferFunction::Sdr || p.colour.bit_depth != 8)
    QM_INFO(kTarget, "video: {}-bit, transfer={}, bt2020={}, full_range={} (SPS VUI {})", p.colour.bit_depth,
            decoders::debug_name(p.colour.transfer), p.colour.bt2020, p.colour.full_range,
            sps ? "parsed" : "missing — hvcC fallback");
  p.width = rep.width;
  p.height = rep.height;

  p.high_water = std::make_shared<std::atomic<int64_t>>(0);
  // SIZE_MAX means there is no priming to wait for, so the gauge writes to the statistics from the
  // first segment. With a real target the flag stays false until take_over_buffer_gauge, which
  // keeps this run's buffer out of the statistics until then.
  p.gauge_taken_over = std::make_shared<std::atomic<bool>>(in.prime_target == SIZE_MAX);
  p.primed = std::make_shared<rt::Notify>();
  p.feed_end_index = in.feed_end_index ? in.feed_end_index : std::make_shared<std::atomic<size_t>>(SIZE_MAX);
  auto produced = std::make_shared<std::atomic<size_t>>(0);

  net_io::DownloadInputs dl;
  dl.segments = rep.segments;
  dl.start_index = in.start_index;
  dl.sender.emplace(std::move(seg_tx));
  dl.stop = in.stop;
  dl.client = in.client;
  dl.stats = in.stats;
  // The shared pointers are captured by value because the callback moves into the download task
  // and must not depend on the VideoPrefetch staying alive.
  dl.buffer_gauge = [stats = in.stats, high_water = p.high_water, taken = p.gauge_taken_over, produced,
                     primed = p.primed, target = in.prime_target](int64_t ms) {
    player::atomic_max(*high_water, ms);
    if (stats && taken->load()) player::atomic_max(stats->video_buffered_to_ms, ms);
    // fetch_add returns the count before this hand-over: with a target of 3, the third call sees 2
    // and notifies. Testing for equality keeps later segments from notifying again.
    if (produced->fetch_add(1) + 1 == target) primed->notify_one();
  };
  dl.download_stop_index =
      in.download_stop_index ? in.download_stop_index : std::make_shared<std::atomic<size_t>>(SIZE_MAX);
  dl.track = player::debug::Track::Video;
  dl.cache = in.cache;
  dl.progress = in.progress;
  dl.behind = std::move(in.behind);
  p.download.emplace(in.runtime->spawn(net_io::download_task(std::move(dl)), kTarget));
  p.segments.emplace(std::move(seg_rx));
  co_return p;
}

decoders::VideoDecoderParams video_decoder_params(const VideoPrefetch& prefetch, const decoders::SharedHwDevice* device,
                                                  bool force_8bit, uint32_t max_width, uint32_t max_height) {
  decoders::VideoDecoderParams v;
  v.parameter_sets = prefetch.parameter_sets;
  v.hvcc_record = prefetch.hvcc_record;
  // Parsed again from init, so this has to run before run_decode moves init into the decoder task.
  if (prefetch.dolby_vision) v.dovi_record = cc::parse_dovi_config(prefetch.init);
  v.device = device;
  v.colour = prefetch.colour;
  v.width = prefetch.width;
  v.height = prefetch.height;
  // The maximum is never below the track's own size: a width of 1920 with max_width 3840 gives
  // 3840, and with max_width 0 gives 1920.
  v.max_width = std::max(prefetch.width, max_width);
  v.max_height = std::max(prefetch.height, max_height);
  v.dolby_vision = prefetch.dolby_vision;
  v.dolby_vision_profile = prefetch.dolby_vision_profile;
  v.h264 = false;
  v.force_8bit = force_8bit;
  return v;
}

// The download's error goes first so that its prefix stays at the front of the text.
// pipeline_error_kind looks there, and would otherwise class a failed request as a decoder failure
// whenever the decoder failed too.
Status combine_run_results(Status download, Status decoder) {
  if (!download.ok() && !decoder.ok())
    return Err(Error(fmt::format("{} (decoder also failed: {})", download.error().full(), decoder.error().full())));
  if (!download.ok()) return download;
  return decoder;
}

rt::Task<Status> run_decode(RunDecodeInputs in) {
  std::unique_ptr<decoders::HwVideoDecoder> decoder;
  // Only a fresh decoder is configured here. One handed over is used in the state it arrives in,
  // so the size and 8-bit settings of this run are not applied to it.
  if (auto* fresh = std::get_if<FreshDecoder>(&in.source)) {
    decoder = std::move(fresh->decoder);
    Status st = decoder->configure(
        video_decoder_params(in.prefetch, in.device, in.force_8bit, in.max_width, in.max_height));
    if (!st.ok()) {
      // Built before the reset below, because decoder_error takes the decoder itself as well as
      // the status.
      Error e = decode::decoder_error(*decoder, "decoder configure", st.error());
      // Dropping the receiver stops the download at its next check.
      decoder.reset();
      in.prefetch.segments.reset();
      in.frames.reset();
      co_return Err(std::move(e));
    }
  } else {
    decoder = std::move(std::get<HandedOverDecoder>(in.source).decoder);
  }
  // The decoder is given a flag even when the caller passed none; nothing here raises the
  // substitute.
  decoder->set_stop_signal(in.stop_flag ? in.stop_flag : std::make_shared<std::atomic<bool>>(false));

  rt::Runtime* runtime = in.prefetch.runtime;
  decode::VideoTaskInputs dec;
  dec.runtime = runtime;
  dec.decoder = std::move(decoder);
  dec.handoff = in.handoff;
  dec.shelf = in.shelf;
  dec.first_prepared = std::move(in.prefetch.first_prepared);
  dec.segments = std::move(in.prefetch.segments);
  dec.frames = std::move(in.frames);
  dec.video_ready = in.video_ready;
  dec.stats = in.stats;
  dec.stop = in.stop;
  dec.gate = in.gate;
  dec.feed_end_index = in.prefetch.feed_end_index;
  dec.init = std::move(in.prefetch.init);
  dec.prepare = in.prefetch.prepare;
  auto decoder_task = runtime->spawn(decode::video_decoder_task(std::move(dec)), kTarget);

  // The decoder task has to be running before this wait. The channel is bounded, so with nobody
  // receiving, the download would block on a full channel and the join would not return. Both
  // tasks are joined even if the download failed, so that neither outcome is lost.
  auto dl_joined = co_await in.prefetch.download->join();
  auto dec_joined = co_await decoder_task.join();
  Status dl_result = flatten_task_result("video download_task", std::move(dl_joined));
  Status dec_result = flatten_task_result("video decoder_task", std::move(dec_joined));
  co_return combine_run_results(std::move(dl_result), std::move(dec_result));
}

rt::Task<Status> video_play(VideoPlayInputs in) {
  // No swap is being prepared, so the gauge reports from the start and nothing here waits on
  // primed.
  in.prefetch.prime_target = SIZE_MAX;
  // Copied out now, since in.prefetch is moved into video_prefetch and the decode run needs the
  // same stop signal and statistics.
  auto stop = in.prefetch.stop;
  auto stats = in.prefetch.stats;
  auto pre = co_await video_prefetch(std::move(in.prefetch));
  if (!pre.ok()) {
    // Never configured for this run: as good as it was.
    if (in.shelf && in.decoder) (void)in.shelf->store(std::move(in.decoder));
    co_return Err(std::move(pre).error());
  }
  RunDecodeInputs run;
  run.source = FreshDecoder{std::move(in.decoder)};
  run.prefetch = std::move(*pre);
  run.frames = std::move(in.frames);
  run.video_ready = in.video_ready;
  run.stats = stats;
  run.stop = stop;
  run.force_8bit = in.force_8bit;
  run.device = in.device;
  run.max_width = in.max_width;
  run.max_height = in.max_height;
  run.handoff = in.handoff;
  run.shelf = in.shelf;
  auto result = co_await run_decode(std::move(run));
  co_return result;
}

}  // namespace player::pipeline
