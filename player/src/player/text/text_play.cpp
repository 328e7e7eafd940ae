/*
 * Runs one subtitle selection from download to the video output. run_text_selection wraps
 * text_play, turning its failure or exception into a log line and an event and then releasing a
 * playback hold; text_play picks one route from the representation. Each route fetches, parses and
 * passes its cues through Currency::hand_over, which compares the shared stop and selection
 * counters and the selected slot with this task's own values. A task that is no longer current
 * returns success, so only real load failures travel back as errors.
 */
#include "player/text/text_play.h"

#include <algorithm>
#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/http_client.h"
#include "parsers/sidecar/sidecar.h"
#include "parsers/vtt/vtt.h"
#include "player/event_bus.h"
#include "player/events.h"
#include "player/font_cache/font_cache.h"
#include "rt/runtime.h"
#include "rt/timeout.h"
#include "tracks/net_fetch.h"
#include "utils/log.h"

namespace player::text {

namespace asio = boost::asio;
using parsers::vtt::VttCue;

namespace {

constexpr const char* kTarget = "player::player::text";

// Log lines and error texts name URLs through this, without their query; the requests themselves
// use the full URL.
std::string_view cut_url(std::string_view url) { return font_cache::strip_query(url); }

// What the task tests at its fixed points.
class Currency {
 public:
  // The stop counter is sampled here, so text_play builds this object before its first download: a
  // later stop then shows up as a changed value. `in` is kept by reference and must outlive the
  // object.
  explicit Currency(const TextPlayInputs& in) : in_(in), stop_at_start_(in.stop_counter ? in.stop_counter->load() : 0) {}

  // The counter is compared first, so the slot's lock is taken only while the counter still
  // matches. A missing slot counts as not selected.
  bool selection_holds() const {
    if (!selection_counter_holds()) return false;
    return in_.selected && in_.selected->with([&](const std::optional<TextRepresenation>& s) { return slot_holds(s); });
  }
  bool full_holds() const { return stop_holds() && selection_holds(); }

  // Runs `give` only while the full test holds, under the selected slot's
  // lock: a newer selection replaces the slot before it clears the output,
  // so whatever passes here lands before that clear.
  template <class F>
  bool hand_over(F&& give) const {
    if (!in_.selected) return false;
    // The tests are repeated one by one because full_holds would take the slot's lock again from
    // inside it. A false result means `give` did not run, which the segmented route uses as its
    // signal to end.
    return in_.selected->with([&](const std::optional<TextRepresenation>& s) {
      if (!stop_holds() || !selection_counter_holds() || !slot_holds(s)) return false;
      give();
      return true;
    });
  }

 private:
  // The two counters treat null differently: without a selection counter the test fails and
  // nothing is handed over, while without a stop counter the stop test passes.
  bool selection_counter_holds() const { return in_.selection_counter && in_.selection_counter->load() == in_.selection; }
  bool stop_holds() const { return !in_.stop_counter || in_.stop_counter->load() == stop_at_start_; }
  bool slot_holds(const std::optional<TextRepresenation>& s) const { return s && s->id == in_.track_id; }

  const TextPlayInputs& in_;
  uint64_t stop_at_start_;
};

// Bytes 01 and ff give "01 ff", or "01 ff " with a trailing space. Either form fits the reserved
// three characters per byte.
std::string hex_bytes(std::span<const uint8_t> b, bool trailing_space) {
  std::string out;
  out.reserve(b.size() * 3);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0 && !trailing_space) out += ' ';
    out += fmt::format("{:02x}", b[i]);
    if (trailing_space) out += ' ';
  }
  return out;
}

// Each byte yields one visible character, so a multi-byte UTF-8 character shows as one dot per
// byte and line ends stay on one line.
std::string preview_text(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) {
    if (c == 0x0A)
      out += "\u21B5";
    else if (c == 0x0D)
      out += "\u23CE";
    else if (c >= 0x20 && c <= 0x7E)
      out += static_cast<char>(c);
    else
      out += '.';
  }
  return out;
}

// The first `n` characters (code points) of UTF-8 text, and the count of all.
std::pair<std::string_view, size_t> head_chars(std::string_view s, size_t n) {
  size_t chars = 0, cut = s.size();
  for (size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted, so the cut falls on the first byte of a
    // character. For "aéb" and n = 2 the third character starts at byte 3, giving "aé" and a count
    // of 3; text of n characters or fewer is returned whole.
    if ((static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == n) cut = std::min(cut, i);
    ++chars;
  }
  return {s.substr(0, cut), chars};
}

// Zero, the field's default, or a negative value selects kTextRequestTimeout.
std::chrono::milliseconds request_limit(const TextPlayInputs& in) {
  return in.request_timeout.count() > 0 ? in.request_timeout : std::chrono::milliseconds(kTextRequestTimeout);
}

Error timeout_error(std::chrono::milliseconds limit) {
  // Whole seconds print as seconds: 60000 ms gives "timeout (60s)", 1500 ms gives "timeout
  // (1500ms)".
  if (limit.count() % 1000 == 0) return Error(fmt::format("timeout ({}s)", limit.count() / 1000));
  return Error(fmt::format("timeout ({}ms)", limit.count()));
}

// A whole-body GET under the body cap and, with a limit, under rt::timeout.
rt::Task<Result<net::Bytes>> fetch_whole(net::HttpClient& http, std::string url, uint64_t cap,
                                         std::optional<std::chrono::milliseconds> limit) {
  auto op = http.get(net::RequestKind::InitSegment, std::move(url), cap);
  if (!limit) {
    Result<net::Bytes> r = co_await std::move(op);
    co_return r;
  }
  // The start time lets an error that arrives at or after the limit be reported as the timeout. A
  // body that did arrive is returned even if it came late.
  const auto start = std::chrono::steady_clock::now();
  auto timed = rt::timeout(*limit, std::move(op));
  std::optional<Result<net::Bytes>> got = co_await std::move(timed);
  // A cancelled transfer may still answer (with its own error text).
  if (!got || (!got->ok() && std::chrono::steady_clock::now() - start >= *limit)) co_return Err(timeout_error(*limit));
  co_return std::move(*got);
}

rt::Task<void> wait_for(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The order matters: script and fonts are both downloaded before the output is touched, and the
// fonts are added before the cues are queued. Currency is tested again after each download, since
// the selection may have changed while the coroutine was suspended.
rt::Task<TextPlayResult> ass_route(const TextPlayInputs& in, const Currency& cur) {
  const TextRepresenation& rep = in.representation;
  if (!rep.single_file_url)
    co_return Err(SubtitleLoadError::other("ASS track is not a single file (only BaseURL delivery is supported)"));
  const std::string& url = *rep.single_file_url;
  std::string_view shown = cut_url(url);
  QM_INFO(kTarget, "[subs] downloading ASS script: {}", shown);
  // The limit covers the script alone and then, counted anew, the whole batch of fonts, so with
  // the 60 s default the two waits can add up to about 120 s.
  const auto limit = request_limit(in);
  auto fetch = fetch_whole(*in.http, url, kMaxScriptBytes, limit);
  Result<net::Bytes> script = co_await std::move(fetch);
  if (!script) co_return Err(SubtitleLoadError::fetch(fmt::format("script {}", shown), script.error()));
  if (!cur.full_holds()) co_return Unit{};

  std::vector<font_cache::FontResult> fonts;
  if (!rep.font_downloads.empty()) {
    // Without the runtime's pool the cache's disk work gets a thread of its own.
    std::optional<asio::thread_pool> own_pool;
    if (!in.runtime) own_pool.emplace(1);
    auto blocking = in.runtime ? in.runtime->blocking_executor() : own_pool->get_executor();
    auto op = font_cache::fetch_fonts(rep.font_downloads, in.http, in.font_cache_dir, blocking);
    const auto start = std::chrono::steady_clock::now();
    auto timed = rt::timeout(limit, std::move(op));
    std::optional<std::vector<font_cache::FontResult>> got = co_await std::move(timed);
    if (got) fonts = std::move(*got);
    // From here on `fonts` must match font_downloads index by index. After a timeout without an
    // answer it is empty, and three requested fonts become three timeout errors, which keeps
    // fonts[i] in range below. Fonts that did load are kept even when the batch was late.
    const bool late = std::chrono::steady_clock::now() - start >= limit;
    for (auto& f : fonts)
      if (!f && late) f = Err(timeout_error(limit));
    while (fonts.size() < rep.font_downloads.size()) fonts.emplace_back(Err(timeout_error(limit)));
  }
  if (!cur.full_holds()) co_return Unit{};

  for (size_t i = 0; i < rep.font_downloads.size(); ++i) {
    const auto& fd = rep.font_downloads[i];
    std::string_view furl = cut_url(fd.url);
    if (fonts[i]) {
      const net::Bytes& bytes = fonts[i].value();
      // The output takes a vector of its own, so the downloaded body is copied rather than moved;
      // a null body becomes an empty font.
      std::vector<uint8_t> copy = bytes ? *bytes : std::vector<uint8_t>{};
      size_t faces = in.video->add_subtitle_font(std::move(copy));
      std::string family = fd.font_family ? fmt::format("\"{}\"", *fd.font_family) : std::string("(no family)");
      QM_INFO(kTarget, "[subs] font {} ({}): {} faces", furl, family, faces);
    } else if (fd.essential) {
      // A missing essential font ends the route before the script is parsed, so none of its cues
      // are queued. Other fonts are only logged when missing.
      co_return Err(SubtitleLoadError::fetch(fmt::format("essential font {}", furl), fonts[i].error()));
    } else {
      QM_INFO(kTarget, "[subs] font {} not loaded: {}", furl, fonts[i].error().full());
    }
  }

  const auto& body = script.value();
  std::span<const uint8_t> bytes = body ? std::span<const uint8_t>(*body) : std::span<const uint8_t>{};
  auto parsed = parsers::sidecar::parse(bytes, parsers::sidecar::SubtitleFormat::Ass, std::nullopt, 0);
  if (!parsed)
    co_return Err(SubtitleLoadError::other(fmt::format("script {} not usable: {}", shown, parsed.error().message())));
  auto& p = parsed.value();
  if (p.script) {
    const auto& s = *p.script;
    // One style entry is left out of the count, and the test for an empty list keeps the unsigned
    // subtraction from wrapping.
    QM_INFO(kTarget, "[subs] ASS script: {} events, {} styles, {}x{}, {} embedded fonts ({})", s.events.size(),
            s.styles.empty() ? 0 : s.styles.size() - 1, s.play_res_x, s.play_res_y, s.fonts.size(), p.encoding);
  }
  // The result is ignored on purpose of the quiet end: if the task was superseded, the cues are
  // dropped and the route still reports success.
  cur.hand_over([&] { in.video->queue_subtitle_cues(std::move(p.cues)); });
  co_return Unit{};
}

rt::Task<TextPlayResult> single_file_route(const TextPlayInputs& in, const Currency& cur) {
  const std::string& url = *in.representation.single_file_url;
  std::string_view shown = cut_url(url);
  QM_INFO(kTarget, "[subs] downloading single-file VTT: {}", shown);
  // No total limit is set, unlike the ASS route: the hold is meant for ASS tracks, so playback
  // does not wait for this file.
  auto fetch = fetch_whole(*in.http, url, kMaxVttBytes, std::nullopt);
  Result<net::Bytes> got = co_await std::move(fetch);
  if (!got) co_return Err(SubtitleLoadError::fetch(fmt::format("subtitle file {}", shown), got.error()));
  if (!cur.full_holds()) co_return Unit{};
  const auto& body = got.value();
  std::span<const uint8_t> bytes = body ? std::span<const uint8_t>(*body) : std::span<const uint8_t>{};
  std::vector<VttCue> cues = parsers::vtt::parse_segment(bytes, 0);
  QM_INFO(kTarget, "[subs] parsed {} cues from {} bytes (single VTT file); {}", cues.size(), bytes.size(),
          settings_summary(cues));
  // A file without cues is not a failure. It is logged with a preview of its first bytes, and the
  // empty list is still handed over.
  if (!cues.empty()) {
    auto [head, chars] = head_chars(cues.front().text, 80);
    QM_DEBUG(kTarget, "[subs] first cue text {:?} (chars={}); raw bytes head: {}", head, chars,
             hex_bytes(bytes.first(std::min<size_t>(160, bytes.size())), false));
  } else {
    // The length is clamped because span::first requires a count no larger than the span.
    auto n = std::min<size_t>(256, bytes.size());
    QM_WARN(kTarget, "[subs] no cues parsed \u2014 preview ({} bytes):\n  hex: {}\n  txt: {}", n,
            hex_bytes(bytes.first(n), true), preview_text(bytes.first(n)));
  }
  cur.hand_over([&] { in.video->queue_subtitle_cues(std::move(cues)); });
  co_return Unit{};
}

// A failed init segment ends the whole route with an error, while a failed media segment costs
// only its own cues and the loop goes on.
rt::Task<TextPlayResult> segmented_route(const TextPlayInputs& in, const Currency& cur) {
  const TextRepresenation& rep = in.representation;
  if (!rep.init_segment) {
    QM_INFO(kTarget, "[subs] representation {} has no segments and no single-file URL", in.track_id);
    co_return Unit{};
  }
  auto init_fetch = tracks::download_segment(*rep.init_segment, *in.http, net::RequestKind::InitSegment);
  Result<tracks::TimedBytes> init = co_await std::move(init_fetch);
  if (!init)
    co_return Err(SubtitleLoadError::fetch(fmt::format("init segment {}", cut_url(rep.init_segment->url())),
                                           init.error()));
  // Kept for the whole loop, because it is put in front of each segment's body before parsing.
  const tracks::SharedBytes init_bytes = init.value().body;

  const std::vector<tracks::Segment>& segs = rep.segments.vec();
  // A plain bool array, since std::vector<bool> packs its bits and cannot be viewed as a span of
  // bool. The trailing () sets the flags to false.
  std::unique_ptr<bool[]> loaded(new bool[segs.size() + 1]());
  size_t remaining = segs.size();
  // Segment times are compared with the position relative to the first segment: if that one starts
  // at 100 s, a segment at 110 s counts as starting at 10 s.
  const std::chrono::microseconds origin = segs.empty() ? std::chrono::microseconds{0} : segs.front().start;

  while (remaining > 0 && cur.full_holds()) {
    // Read anew on each pass, so the choice follows playback. Without a position source, playback
    // counts as being at zero.
    auto pos = std::chrono::milliseconds(static_cast<int64_t>(
        std::min<uint64_t>(in.position_ms ? in.position_ms->load() : 0, uint64_t{1} << 62)));
    auto i = next_text_segment(segs, std::span<const bool>(loaded.get(), segs.size()), origin, pos, kTextLookAhead);
    // Nothing is due yet, so the task polls. Segments that playback passed without loading keep
    // `remaining` above zero; the loop then ends through the currency test, noticed after at most
    // about one idle wait.
    if (!i) {
      auto idle = wait_for(kTextIdleWait);
      co_await std::move(idle);
      continue;
    }
    // Marked before the download, so a segment that fails or is too large is not retried.
    // Otherwise the loop would pick the same one again at once.
    loaded[*i] = true;
    --remaining;
    const tracks::Segment& seg = segs[*i];
    // The range end is inclusive, so this is one less than the size: bytes 0 to 99 give 99.
    // Comparing with >= therefore lets a segment of exactly kMaxVttBytes through and refuses one
    // byte more.
    uint64_t len = seg.range_end >= seg.range_start ? seg.range_end - seg.range_start : 0;
    if (len >= kMaxVttBytes) {
      QM_WARN(kTarget, "[subs] segment {} download failed: {}", *i,
              fmt::format("segment of {} bytes is over the limit of {} bytes", len + 1, kMaxVttBytes));
      continue;
    }
    auto fetch = tracks::download_segment(seg, *in.http, net::RequestKind::Segment);
    Result<tracks::TimedBytes> got = co_await std::move(fetch);
    if (!got) {
      QM_WARN(kTarget, "[subs] segment {} download failed: {}", *i, got.error().full());
      continue;
    }
    // A switch during the download: nothing of this segment reaches the output.
    if (!cur.full_holds()) break;
    // The parser takes one contiguous span, so the init bytes and the body are joined in that
    // order; a null body adds nothing.
    std::vector<uint8_t> joined;
    const auto& body = got.value().body;
    joined.reserve((init_bytes ? init_bytes->size() : 0) + (body ? body->size() : 0));
    if (init_bytes) joined.insert(joined.end(), init_bytes->begin(), init_bytes->end());
    if (body) joined.insert(joined.end(), body->begin(), body->end());
    int64_t start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(seg.start).count();
    std::vector<VttCue> cues = parsers::vtt::parse_segment(joined, start_ms);
    // A segment without cues is normal and needs no hand-over; it stays marked as loaded.
    if (cues.empty()) continue;
    QM_DEBUG(kTarget, "[subs] segment {} produced {} cues", *i, cues.size());
    if (!cur.hand_over([&] { in.video->queue_subtitle_cues(std::move(cues)); })) break;
  }
  co_return Unit{};
}

std::string kind_name(const LoadErrorKind& k) {
  switch (k.kind) {
    case LoadErrorKind::Kind::Network:
      return "Network";
    case LoadErrorKind::Kind::Http:
      return fmt::format("Http {}", k.status);
    case LoadErrorKind::Kind::Interceptor:
      return "Interceptor";
    case LoadErrorKind::Kind::Other:
      break;
  }
  return "Other";
}

// Translates the subtitle code's kinds into the player's for the failure event. Only Http carries
// a value along; whatever has no counterpart ends as Other.
player::PlayerErrorKind engine_kind(const LoadErrorKind& k) {
  using K = player::PlayerErrorKind::Kind;
  switch (k.kind) {
    case LoadErrorKind::Kind::Network:
      return K::Network;
    case LoadErrorKind::Kind::Http:
      return player::PlayerErrorKind::http(k.status);
    case LoadErrorKind::Kind::Interceptor:
      return K::Interceptor;
    case LoadErrorKind::Kind::Other:
      break;
  }
  return K::Other;
}

}  // namespace

// Returns the first match in list order. With origin 100 s, position 20 s and window 60 s, a
// segment of 110–120 s ends at 20 s and is passed over, 120–130 s is chosen, and one starting at
// 180 s still fits because the far edge is inclusive.
std::optional<size_t> next_text_segment(std::span<const tracks::Segment> segments, std::span<const bool> loaded,
                                        std::chrono::microseconds origin, std::chrono::microseconds position,
                                        std::chrono::microseconds window) {
  using us = std::chrono::microseconds;
  auto sat_sub = [](us a, us b) { return a > b ? a - b : us{0}; };
  // Adding a large window to a large position stops at the maximum instead of overflowing, which
  // would be undefined for the signed count.
  auto sat_add = [](us a, us b) {
    return b > us{0} && a > us::max() - b ? us::max() : a + b;
  };
  const us window_end = sat_add(position, window);
  for (size_t i = 0; i < segments.size() && i < loaded.size(); ++i) {
    if (loaded[i]) continue;
    if (sat_sub(segments[i].end, origin) > position && sat_sub(segments[i].start, origin) <= window_end) return i;
  }
  return std::nullopt;
}

rt::Task<TextPlayResult> text_play(const TextPlayInputs& in) {
  Currency cur(in);
  const TextRepresenation& rep = in.representation;
  // This test comes first because external_track may set the codec to "ass" but sets no file URL:
  // on the ASS route such a track would fail although its cues are already here.
  if (rep.sideloaded_cues) {
    cur.hand_over([&] {
      QM_INFO(kTarget, "[subs] external track {} selected: {} cues", in.track_id, rep.sideloaded_cues->size());
      // The shared list is const and belongs to the track, which may be selected again, so the
      // output gets a copy.
      std::vector<VttCue> copy = *rep.sideloaded_cues;
      in.video->queue_subtitle_cues(std::move(copy));
    });
    co_return Unit{};
  }
  if (rep.is_ass()) {
    auto route = ass_route(in, cur);
    TextPlayResult r = co_await std::move(route);
    co_return r;
  }
  if (!rep.is_webvtt()) {
    QM_INFO(kTarget, "[subs] representation {} is not WebVTT ({}/{}) \u2014 skipping", in.track_id, rep.codecs,
            rep.mime_type);
    co_return Unit{};
  }
  if (rep.single_file_url) {
    auto route = single_file_route(in, cur);
    TextPlayResult r = co_await std::move(route);
    co_return r;
  }
  auto route = segmented_route(in, cur);
  TextPlayResult r = co_await std::move(route);
  co_return r;
}

// The inputs are taken by value, so the coroutine frame owns them and the references held by
// text_play and Currency stay valid while the task runs detached.
rt::Task<void> run_text_selection(TextPlayInputs in) {
  std::string_view reason = "subtitles in";
  std::unique_ptr<SubtitleLoadError> failure;
  // Exceptions become an ordinary failure of kind Other so that the code below still runs;
  // escaping from here would skip hold_end and leave playback held.
  try {
    auto play = text_play(in);
    TextPlayResult r = co_await std::move(play);
    if (!r) failure = std::move(r).error();
  } catch (const std::exception& e) {
    failure = SubtitleLoadError::other(e.what());
  } catch (...) {
    failure = SubtitleLoadError::other("unknown failure");
  }
  // Only the selection counter matters for reporting. A superseded task's failure is neither
  // logged nor sent, and its reason stays "subtitles in".
  bool current = in.selection_counter && in.selection_counter->load() == in.selection;
  if (failure && current) {
    QM_WARN("player::player", "[subs] track {} failed ({}): {}", in.track_id, kind_name(failure->kind),
            failure->detail);
    if (in.bus) {
      player::events::SubtitleTrackFailed ev{in.track_id, engine_kind(failure->kind), failure->detail};
      in.bus->send(player::PlayerEvent(std::move(ev)));
    }
    reason = "subtitles failed, playing on without them";
  }
  // Called for success, failure and superseded tasks alike. The selection number goes along so the
  // receiver can tell whose hold is ending.
  if (in.hold && in.hold_end) in.hold_end(in.selection, reason);
}

}  // namespace player::text
