// Opening a title on the handle: reset, manifest load and prepare.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "decoders/support.h"
#include "manifest/iso8601.h"
#include "player/player.h"
#include "rt/runtime.h"
#include "tracks/build.h"
#include "tracks/net_fetch.h"
#include "utils/log.h"

namespace player::player {

namespace {

constexpr std::string_view kTarget = "player::player";

// Text that does not parse or convert yields zero, so callers cannot tell an unknown duration from
// a real zero.
std::chrono::nanoseconds presentation_duration(std::string_view text) {
  auto parsed = manifest::parse_iso8601_duration(text);
  if (!parsed.ok()) return std::chrono::nanoseconds{0};
  return manifest::iso_to_std_duration(*parsed).value_or(std::chrono::nanoseconds{0});
}

// Owns one libcurl URL handle for its scope. u is null when the allocation failed, so test it
// before use; the cleanup accepts null.
struct CurlUrl {
  CURLU* u = curl_url();
  ~CurlUrl() { curl_url_cleanup(u); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    // libcurl allocates the returned text, which is why it is copied and then released with
    // curl_free.
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

}  // namespace

// Cuts the path after its last slash and drops query and fragment: the path "/a/b/main.mpd"
// becomes "/a/b/". A path that already ends in a slash stays as it is.
Result<std::string> Player::parse_base_url(std::string_view url) {
  // A URL with a scheme other than http or https has no path we may cut
  // (mailto:, data:, file: ...).
  const size_t colon = url.find(':');
  // colon > 0 also proves that url is not empty, so url[0] may be read. Text such as
  // "localhost:8080/x" counts as having the scheme "localhost" and is refused.
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    const auto scheme = url.substr(0, colon);
    // A slash or other foreign character before the colon means it does not end a scheme; such
    // text is left for libcurl to judge.
    const bool is_scheme = std::all_of(scheme.begin(), scheme.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    auto lower = [](std::string_view s) {
      std::string out(s);
      for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return out;
    };
    if (is_scheme && lower(scheme) != "http" && lower(scheme) != "https")
      return Err(Error("Cannot modify path segments"));
  }
  CurlUrl u;
  if (!u.u) return Err(Error("out of memory"));
  // libcurl needs a terminated string, which a string_view does not promise.
  const std::string text(url);
  // The flag lets libcurl parse schemes it has no support for, so they reach the scheme test below
  // and get its error message.
  const CURLUcode rc = curl_url_set(u.u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Err(Error(curl_url_strerror(rc)));
  // Only hierarchical (http/https) URLs have a path to cut.
  const auto scheme = u.get(CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return Err(Error("Cannot modify path segments"));
  std::string path = u.get(CURLUPART_PATH).value_or("/");
  const size_t slash = path.rfind('/');
  path = slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1);
  // Setting a part to null removes it. With query and fragment gone, the rebuilt URL ends with the
  // path.
  if (curl_url_set(u.u, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.u, CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_set(u.u, CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK)
    return Err(Error("Cannot modify path segments"));
  auto out = u.get(CURLUPART_URL);
  if (!out) return Err(Error("Cannot modify path segments"));
  if (out->empty() || out->back() != '/') out->push_back('/');
  return *out;
}

rt::Task<void> Player::reset_session() {
  {
    // The new epoch, the emptied target and title_ended change under one lock, so a task holding
    // it sees either the old seek state or the new one. The slots below are reset one by one after
    // its release.
    auto guard = co_await s_->pending_seek.lock();
    s_->seek_epoch.fetch_add(1);
    *guard = std::nullopt;
    s_->title_ended = false;
  }
  s_->start_position.set(std::nullopt);
  s_->video_ready_flag.store(false);
  // Writes into the existing counter instead of replacing it, because the statistics were handed
  // this same object in from_renderers.
  s_->position_ms->store(0);
  s_->video_adaptation.set(nullptr);
  s_->video_representation.set(std::nullopt);
  s_->audio_adaptation.set(std::nullopt);
  s_->audio_representation.set(std::nullopt);
  // Also ends the old selection's task (a new text generation) and its hold,
  // and forgets the side-loaded tracks of the previous title.
  clear_subtitle_track();
  clear_external_subtitle_tracks();
}

rt::Task<Status> Player::open_url(std::string url) {
  // Runs before the download, so an unusable URL fails without network traffic; this failure is
  // returned without an error event.
  QM_CO_TRY(auto base, parse_base_url(url));
  auto download = tracks::download_manifest(*s_->http, url);
  auto downloaded = co_await std::move(download);
  if (!downloaded.ok()) {
    std::string message = fmt::format("manifest: {}", downloaded.error().full());
    emit_error(PlayerErrorKind::Kind::ManifestParse, message);
    co_return Err(Error(std::move(message)));
  }
  manifest::Manifest loaded = std::move(downloaded).value();
  // A reference into loaded, so it may be used only until loaded is moved into the handle below.
  const auto& periods = loaded.mpd.periods;
  // A manifest without periods passes this test and is reported with all track counts at zero.
  if (periods.size() >= 2) {
    std::string message = fmt::format("multi-period MPD not supported (got {} periods)", periods.size());
    emit_error(PlayerErrorKind::Kind::ManifestParse, message);
    co_return Err(Error(std::move(message)));
  }
  const auto duration = presentation_duration(loaded.mpd.media_presentation_duration);
  events::ManifestLoaded counts{.duration = duration};
  if (periods.size() == 1) {
    for (const auto& set : periods[0].adaptation_sets) {
      if (set.content_type == "video") ++counts.video;
      if (set.content_type == "audio") ++counts.audio;
      if (set.content_type == "text") ++counts.text;
    }
  }
  s_->bus->send(counts);
  // Both together: a failed open leaves the previous pair intact.
  base_url = std::move(base);
  manifest = std::move(loaded);
  // A hold left from earlier playback ends here, which also wakes the tasks waiting on it. When
  // nothing is held, the audio output is left alone.
  if (s_->hold.is_held()) {
    s_->hold.clear();
    if (s_->audio) s_->audio->set_paused(false);
  }
  co_return ok_status();
}

rt::Task<Status> Player::prepare() {
  // The cap and the overload counters are cleared before the checks, so even a prepare that then
  // fails resets them.
  s_->pixel_cap.store(std::numeric_limits<size_t>::max());
  s_->overload.set(DecodeOverloadDetector{});
  if (!manifest) co_return Err(Error("Manifest not loaded!"));
  if (!base_url) co_return Err(Error("BaseUrl not loaded!"));
  tracks::HttpIndexFetcher fetcher(s_->http);
  auto build = tracks::build_tracks(*manifest, *base_url, fetcher);
  auto built = co_await std::move(build);
  if (!built.ok()) {
    std::string message = fmt::format("tracks: {}", built.error().full());
    emit_error(PlayerErrorKind::Kind::ManifestParse, message);
    co_return Err(Error(std::move(message)));
  }
  tracks::Tracks model = std::move(built).value();
  QM_DEBUG(kTarget, "prepare: track model built; probing the decoder");
  // The capability probe blocks on the driver.
  if (s_->runtime) {
    // The list is moved into the job and handed back as its result, so the blocking thread and
    // this coroutine never share it. Until the await returns, the model's own list must not be
    // read.
    auto prune = [videos = std::move(model.video_adaptations)]() mutable {
      support::native::prune_video(videos);
      return std::move(videos);
    };
    auto pruning = s_->runtime->spawn_blocking(std::move(prune));
    auto pruned = co_await std::move(pruning);
    model.video_adaptations = std::move(pruned);
  } else {
    // Without a runtime the probe runs right here and holds up the executor's thread until it is
    // done.
    support::native::prune_video(model.video_adaptations);
  }
  QM_DEBUG(kTarget, "prepare: decoder probe done");
  // Returning before the store below leaves the tracks slot with whatever model it held.
  if (model.video_adaptations.empty()) {
    std::string message = "no video representation this platform can decode";
    emit_error(PlayerErrorKind::Kind::ManifestParse, message);
    co_return Err(Error(std::move(message)));
  }
  // Stored before Prepared is sent, so a listener that answers the event with get_tracks finds the
  // new model.
  s_->tracks.set(std::move(model));
  s_->bus->send(events::Prepared{});
  co_return ok_status();
}

// Side-loaded subtitles are appended to the returned copy only. The stored model stays as prepare
// left it, so repeated calls do not pile up duplicates.
Result<tracks::Tracks> Player::get_tracks() const {
  auto copy = s_->tracks.get();
  if (!copy) return Err(Error("No parsed tracks - player not prepared"));
  for (auto& side : s_->external_subtitles.get()) copy->text_adaptations.push_back(std::move(side));
  return std::move(*copy);
}

}  // namespace player::player
