// The asynchronous shell of track building: bounded, ordered concurrency over
// the pure steps of build.cpp.
//
// Each kind (video, audio, text) runs its sets as an ordered stream with at
// most 3 in progress, each set its representations with at most 4: results
// keep manifest order and the first error in that order ends the stream at
// once, cancelling the jobs behind it. The three kinds run in one parallel
// group: the first kind to fail cancels the others and their fetches.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <stdexcept>

#include "manifest/scanners.h"
#include "tracks/build.h"
#include "utils/log.h"

namespace player::tracks {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
template <typename T>
using R = Result<T, std::string>;

constexpr size_t kSetsPerKind = 3;
constexpr size_t kRepsPerSet = 4;

// Carries a kind's error through the parallel group so that it cancels the rest.
struct KindFailed : std::exception {
  std::string text;
  explicit KindFailed(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
};

// co_spawn needs a default-constructible result.
template <typename T, typename E>
awaitable<std::optional<Result<T, E>>> as_optional(awaitable<Result<T, E>> job) {
  co_return co_await std::move(job);
}

// make_job(i) -> awaitable<R<T>>: an ordered stream over jobs 0..n-1 with at
// most `width` started and not yet taken in order. Results come in index
// order; the first error in that order ends the run at once and cancels the
// jobs still running. Every job has ended (cancelled ones too) when this
// returns, so jobs may refer to the caller's frame.
template <typename T, typename MakeJob>
awaitable<R<std::vector<T>>> run_ordered(size_t n, size_t width, MakeJob make_job) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the completion handlers, which run on `ex` as this does.
  struct Slot {
    bool done = false;
    std::exception_ptr thrown;
    std::optional<R<T>> result;
    asio::cancellation_signal cancel;
  };
  struct State {
    explicit State(asio::any_io_executor e, size_t n) : slots(n), wake(e, asio::steady_timer::time_point::max()) {}
    std::vector<Slot> slots;
    asio::steady_timer wake;  // cancelled when a job ends
    size_t running = 0;
  };
  auto st = std::make_shared<State>(ex, n);
  auto start = [&](size_t i) {
    ++st->running;
    auto done = [st, i](std::exception_ptr e, std::optional<R<T>> r) {
      Slot& s = st->slots[i];
      s.done = true;
      s.thrown = e;
      if (!e && r) s.result = std::move(*r);
      --st->running;
      st->wake.cancel();
    };
    asio::co_spawn(ex, as_optional<T, std::string>(make_job(i)), asio::bind_cancellation_slot(st->slots[i].cancel.slot(), done));
  };
  auto wait_wake = [&]() -> awaitable<void> {
    boost::system::error_code ec;
    co_await st->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };

  std::vector<T> out;
  out.reserve(n);
  std::optional<std::string> failed;
  std::exception_ptr thrown;
  size_t started = 0, next = 0;
  try {
    while (next < n) {
      while (started < n && started - next < width) start(started++);
      Slot& s = st->slots[next];
      if (!s.done) {
        co_await wait_wake();
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
        continue;
      }
      if (s.thrown) std::rethrow_exception(s.thrown);
      if (!s.result) throw std::logic_error("track job ended without a result");
      R<T>& r = *s.result;
      if (!r) {
        failed = std::move(r).error();
        break;
      }
      out.push_back(std::move(r).value());
      s.result.reset();
      ++next;
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  // Cancel what is still running and wait until it has ended.
  for (size_t i = next; i < started; ++i)
    if (!st->slots[i].done) st->slots[i].cancel.emit(asio::cancellation_type::terminal);
  co_await asio::this_coro::reset_cancellation_state();
  while (st->running > 0) co_await wait_wake();
  if (thrown) std::rethrow_exception(thrown);
  if (failed) co_return Err(std::move(*failed));
  co_return out;
}

struct Context {
  std::string_view text;
  const std::string& base_url;
  IndexFetcher& fetcher;
  SegmentBudget budget;  // shared by every representation of the build
};

// The index's bytes, or the refusal of its range in their place. Nothing
// (and no download) when the budget has no room for the references the
// range can hold.
awaitable<std::optional<FetchResult>> fetch_index(Context& cx, PendingIndex& p) {
  if (auto refused = index_range_refusal(p.index)) co_return FetchResult(Err(std::move(*refused)));
  if (!charge_index(p, cx.budget)) co_return std::nullopt;
  FetchResult bytes = co_await cx.fetcher.fetch_range(p.index.url(), p.index.range_start, p.index.range_end);
  co_return std::optional<FetchResult>(std::move(bytes));
}

awaitable<R<VideoRepresenation>> video_rep(Context& cx, const manifest::Representation& rep,
                                           const SetText& set_text) {
  auto pending = prepare_video_representation(rep, cx.base_url);
  if (!pending) co_return Err(std::move(pending).error());
  auto bytes = co_await fetch_index(cx, *pending);
  if (!bytes) co_return Err(cx.budget.refusal());
  co_return finish_video_representation(rep, cx.base_url, std::move(pending).value(), *bytes, set_text, cx.budget);
}

awaitable<R<AudioRepresentation>> audio_rep(Context& cx, const manifest::Representation& rep,
                                            const SetText& set_text) {
  auto pending = prepare_audio_representation(rep, cx.base_url);
  if (!pending) co_return Err(std::move(pending).error());
  auto bytes = co_await fetch_index(cx, *pending);
  if (!bytes) co_return Err(cx.budget.refusal());
  co_return finish_audio_representation(rep, cx.base_url, std::move(pending).value(), *bytes, set_text, cx.budget);
}

awaitable<R<TextRepresenation>> text_rep(Context& cx, const manifest::Representation& rep,
                                         const std::vector<FontDownload>& fonts) {
  auto pending = prepare_text_representation(rep, cx.base_url);
  if (!pending) co_return Err(std::move(pending).error());
  if (!*pending) co_return finish_text_representation(rep, cx.base_url, std::nullopt, nullptr, fonts, cx.budget);
  auto bytes = co_await fetch_index(cx, **pending);
  if (!bytes) co_return Err(cx.budget.refusal());
  co_return finish_text_representation(rep, cx.base_url, std::move(pending).value(), &*bytes, fonts, cx.budget);
}

awaitable<R<SwitchableSet>> video_set(Context& cx, const manifest::AdaptationSet& set) {
  if (auto refused = oversized_set(set)) co_return Err(std::move(*refused));
  VideoAdaptation a = video_set_fields(set);
  const SetText set_text(manifest::slice_adaptation_set(cx.text, set.id));
  auto reps = co_await run_ordered<VideoRepresenation>(set.representations.size(), kRepsPerSet, [&](size_t i) {
    return video_rep(cx, set.representations[i], set_text);
  });
  if (!reps) co_return Err(std::move(reps).error());
  a.representations = std::move(reps).value();
  std::vector<uint32_t> ids;
  if (set_text.text()) ids = manifest::find_switchable_ids(*set_text.text());
  co_return SwitchableSet{std::move(a), std::move(ids)};
}

awaitable<R<AudioAdaptation>> audio_set(Context& cx, const manifest::AdaptationSet& set) {
  if (auto refused = oversized_set(set)) co_return Err(std::move(*refused));
  AudioAdaptation a = audio_set_fields(set);
  const SetText set_text(manifest::slice_adaptation_set(cx.text, set.id));
  auto reps = co_await run_ordered<AudioRepresentation>(set.representations.size(), kRepsPerSet, [&](size_t i) {
    return audio_rep(cx, set.representations[i], set_text);
  });
  if (!reps) co_return Err(std::move(reps).error());
  a.representations = std::move(reps).value();
  co_return a;
}

awaitable<R<TextAdaptation>> text_set(Context& cx, const manifest::AdaptationSet& set) {
  if (auto refused = oversized_set(set)) co_return Err(std::move(*refused));
  TextAdaptation a = text_set_fields(set);
  auto set_text = manifest::slice_adaptation_set(cx.text, set.id);
  auto fonts = resolve_font_downloads(set_text, cx.base_url);
  auto reps = co_await run_ordered<TextRepresenation>(set.representations.size(), kRepsPerSet, [&](size_t i) {
    return text_rep(cx, set.representations[i], fonts);
  });
  if (!reps) co_return Err(std::move(reps).error());
  a.representations = std::move(reps).value();
  co_return a;
}

template <typename T, typename SetJob>
awaitable<std::vector<T>> run_kind(Context& cx, std::vector<const manifest::AdaptationSet*> sets, SetJob job) {
  auto r = co_await run_ordered<T>(sets.size(), kSetsPerKind, [&](size_t i) { return job(cx, *sets[i]); });
  if (!r) throw KindFailed(std::move(r).error());
  co_return std::move(r).value();
}

awaitable<Result<Tracks>> build_on_strand(const manifest::Manifest& manifest, std::string base_url,
                                          IndexFetcher& fetcher);

// A strand over the caller's io_context or pool executor itself. A strand
// over the type-erased executor does not fit any_io_executor's inline
// storage: every copy would share one heap block behind a fence-ordered
// count, which ThreadSanitizer cannot follow (it reported its delete at a
// job's end as a race).
asio::any_io_executor build_strand(const asio::any_io_executor& ex) {
  using Io = asio::io_context::executor_type;
  using Pool = asio::thread_pool::executor_type;
  if (const auto* io = ex.target<Io>()) return asio::make_strand(*io);
  if (const auto* s = ex.target<asio::strand<Io>>()) return asio::make_strand(s->get_inner_executor());
  if (const auto* pool = ex.target<Pool>()) return asio::make_strand(*pool);
  if (const auto* s = ex.target<asio::strand<Pool>>()) return asio::make_strand(s->get_inner_executor());
  return asio::make_strand(ex);
}

}  // namespace

// The streams' bookkeeping is shared with their jobs' completions without a
// lock: everything runs on one strand, whatever the caller's executor is (a
// task of the runtime may run on its bare thread pool).
awaitable<Result<Tracks>> build_tracks(const manifest::Manifest& manifest, std::string base_url,
                                       IndexFetcher& fetcher) {
  auto strand = build_strand(co_await asio::this_coro::executor);
  auto build = asio::co_spawn(strand, as_optional<Tracks, Error>(build_on_strand(manifest, std::move(base_url), fetcher)),
                              asio::use_awaitable);
  std::optional<Result<Tracks>> built = co_await std::move(build);
  co_return std::move(*built);
}

namespace {

awaitable<Result<Tracks>> build_on_strand(const manifest::Manifest& manifest, std::string base_url,
                                          IndexFetcher& fetcher) {
  auto duration = parse_duration(manifest.mpd.media_presentation_duration);
  if (!duration) co_return Err(std::move(duration).error());
  if (manifest.mpd.periods.empty()) {
    QM_ERROR("player::tracks", "Failed to parse Period");
    co_return Err(Error("Failed to parse Period"));
  }

  const manifest::Period& period = manifest.mpd.periods.front();
  // Before any set starts its downloads.
  if (auto refused = oversized_presentation(period)) co_return Err(Error(std::move(*refused)));
  std::vector<const manifest::AdaptationSet*> video, audio, text;
  for (const auto& set : period.adaptation_sets) {
    if (set.content_type == "video") video.push_back(&set);
    else if (set.content_type == "audio") audio.push_back(&set);
    else if (set.content_type == "text") text.push_back(&set);
    else QM_WARN("player::tracks", "AdaptationSet content_type {} ignored", set.content_type);
  }

  Context cx{manifest.content, base_url, fetcher, SegmentBudget()};
  auto ex = co_await asio::this_coro::executor;
  auto [order, e_video, r_video, e_audio, r_audio, e_text, r_text] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, run_kind<SwitchableSet>(cx, std::move(video), video_set), asio::deferred),
          asio::co_spawn(ex, run_kind<AudioAdaptation>(cx, std::move(audio), audio_set), asio::deferred),
          asio::co_spawn(ex, run_kind<TextAdaptation>(cx, std::move(text), text_set), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);

  // The kind that failed first in time is the one reported.
  std::exception_ptr errors[] = {e_video, e_audio, e_text};
  for (size_t idx : order) {
    if (!errors[idx]) continue;
    try {
      std::rethrow_exception(errors[idx]);
    } catch (const KindFailed& f) {
      co_return Err(Error(f.text));
    } catch (const boost::system::system_error& cancelled) {
      if (cancelled.code() == asio::error::operation_aborted) continue;  // cancelled by the failing kind
      throw;
    }
  }

  Tracks t;
  t.video_adaptations = merge_switchable_adaptations(std::move(r_video));
  t.audio_adaptations = std::move(r_audio);
  t.text_adaptations = std::move(r_text);
  t.duration = *duration;
  co_return t;
}

}  // namespace
}  // namespace player::tracks
