/*
 * Opens a title in the player, from the click on the page to running playback. The open handler
 * resets the page, takes a new generation number and spawns run_open(), which awaits do_open() and
 * reports its failure. do_open() resolves a show to an episode, takes the open lock, stops the
 * previous playback, prepares the new title, applies start position and tracks, and plays. Opens
 * are not cancelled from outside: after its waits, do_open() compares its number with open_gen and
 * gives up when a newer one exists. Changes to the page go through post_current(), which makes the
 * same comparison.
 */
#include "playback/open.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <fmt/format.h>

#include "api/models/api_models.h"
#include "auth/auth_client.h"
#include "net/http_client.h"
#include "shell/cause_text.h"
#include "net/retry.h"
#include "playback/keep_awake.h"
#include "playback/link_urls.h"
#include "playback/player_seams.h"
#include "playback/progress.h"
#include "playback/skip.h"
#include "playback/track_choice.h"
#include "player/player.h"
#include "rt/join_handle.h"
#include "rt/mutex.h"
#include "rt/timeout.h"
#include "shell/text_format.h"
#include "storage/app_state.h"
#include "utils/log.h"

namespace playback::open {

namespace pp = player::player;
using player::Err;
using player::Error;
using player::Result;
using player::rt::Task;

namespace {

// The start tracks through the player's own switches.
class PlayerTrackSink final : public start::StartTrackSink {
 public:
  // The sink borrows the player, so it must not outlive it; do_open() keeps both in its own frame.
  explicit PlayerTrackSink(pp::Player& p) : p_(p) {}
  void set_video_track(const player::tracks::VideoAdaptation& a, const player::tracks::VideoRepresenation& r) override {
    p_.set_video_track(a, r);
  }
  void set_abr_strategy(player::abr::AbrStrategy s) override { p_.set_abr_strategy(s); }
  void set_audio_track(const player::tracks::AudioAdaptation& a, const player::tracks::AudioRepresentation& r) override {
    p_.set_audio_track(a, r);
  }
  void set_subtitle_track(const player::tracks::TextRepresenation& r) override { p_.set_subtitle_track(r); }

 private:
  pp::Player& p_;
};

std::vector<ui::TrackOpt> rows_of(const tracks::Opts& opts) {
  std::vector<ui::TrackOpt> rows;
  rows.reserve(opts.size());
  for (const auto& [id, label] : opts) rows.push_back({id, label});
  return rows;
}

// open_gen grows with each open and each supersede_open(), so a differing number means the work
// holding gen is out of date and must leave the shared state and the page alone.
bool is_current(const backend::Backend& b, uint64_t gen) { return b.open_gen.load() == gen; }

// Posts `fn` to the window only while generation `gen` is the latest, checked
// again when it runs on the UI thread.
void post_current(const backend::BackendPtr& b, const ui::WeakWindow& window, uint64_t gen,
                  std::function<void(ui::AppWindow&)> fn) {
  // The first check saves a pointless post; the one inside the posted function catches an open
  // that began while the function was queued. The function holds b by shared pointer, so the
  // backend is still there when it runs.
  if (!is_current(*b, gen)) return;
  (void)window.post([b, gen, fn = std::move(fn)](ui::AppWindow& w) {
    if (is_current(*b, gen)) fn(w);
  });
}

// The text of `now_playing` for (kind, id); nothing for other kinds and failures.
Task<std::optional<std::string>> fetch_title_line(std::shared_ptr<Api> api, std::string kind, int32_t id) {
  if (kind == "movie") {
    auto fetching = api->movie_detail(id);
    auto item = co_await std::move(fetching);
    if (item.ok() && item->title) co_return *item->title;
  } else if (kind == "episode") {
    auto fetching = api->episode(id);
    auto item = co_await std::move(fetching);
    if (item.ok()) co_return episode_line(item->number, item->title);
  }
  co_return std::nullopt;
}

Task<void> show_title_line(backend::BackendPtr b, ui::WeakWindow window, std::string kind, int32_t id, uint64_t gen) {
  auto fetching = fetch_title_line(b->rest_api, kind, id);
  std::optional<std::string> line = co_await std::move(fetching);
  // Without a line the page keeps the empty title that reset_page() gave it; the failure does not
  // disturb the open, which does not wait for this task.
  if (!line) co_return;
  post_current(b, window, gen, [line = std::move(*line)](ui::AppWindow& w) { w.set_now_playing(line); });
}

// Stored progress of a movie or episode as a start position (rules 2-4).
Task<std::optional<std::chrono::nanoseconds>> stored_start(std::shared_ptr<Api> api, std::string kind, int32_t id,
                                                           bool from_start, std::chrono::nanoseconds duration) {
  // from_start is not looked at for movies: a movie resumes from its stored progress whatever the
  // flag says.
  if (kind == "movie") {
    auto fetching = api->movie_progress(id);
    auto p = co_await std::move(fetching);
    if (!p.ok()) co_return std::nullopt;
    auto at = resume_position(p->value, p->finished, duration);
    if (at) QM_INFO(kTarget, "resume movie at {:.1f}% ({})", p->value, duration_text(*at));
    co_return at;
  }
  if (kind == "episode" && !from_start) {
    auto fetching = api->episode_detail(id);
    auto item = co_await std::move(fetching);
    // Missing progress and a failed request are treated alike: no start position is set and the
    // open goes on.
    if (!item.ok() || !item->progress) co_return std::nullopt;
    auto at = resume_position(*item->progress, item->is_finished.value_or(false), duration);
    if (at) QM_INFO(kTarget, "resume episode at {:.1f}% ({})", *item->progress, duration_text(*at));
    co_return at;
  }
  co_return std::nullopt;
}

// Stops the previous playback and waits for its play task, at most 5 s; a
// task still running then is aborted, so that two pipelines never run.
Task<void> stop_previous(backend::Backend& b, pp::Player& p) {
  // The player is asked to stop before its task is awaited, since the task is expected to end as a
  // result of that request.
  auto stopping = p.stop();
  co_await std::move(stopping);
  std::shared_ptr<backend::PlayTask> old = b.open_task.take();
  // A seek after the end of the title started a play task of the player's
  // own: that one is the playback to wait for (it joined the first).
  if (std::optional<backend::PlayTask> latest = p.slots().play_task.get(); latest && !latest->is_finished())
    old = std::make_shared<backend::PlayTask>(std::move(*latest));
  if (!old) co_return;
  auto joining = old->join();
  auto ended = co_await player::rt::timeout(kStopWait, std::move(joining));
  if (ended) co_return;
  QM_WARN(kTarget, "open: the previous playback did not stop within 5 s");
  // The task did not end by itself within kStopWait. After the abort it gets one more second to
  // wind down, and the open then continues whether or not it has ended.
  old->abort();
  auto again = old->join();
  (void)co_await player::rt::timeout(std::chrono::seconds(1), std::move(again));
}

// Copies the fields under the state lock and gives the lock back on return, so the track choice
// works on a snapshot and the lock is not held across the open's network waits.
Task<start::StartPrefs> copy_prefs(backend::BackendPtr b) {
  auto locking = backend::lock_state(*b).lock();
  auto st = co_await std::move(locking);
  start::StartPrefs p;
  p.prefer_abr = st->prefer_abr;
  p.preferred_video_height = st->preferred_video_height;
  p.preferred_audio_lang = st->preferred_audio_lang;
  p.prefer_subtitles_off = st->prefer_subtitles_off;
  p.preferred_subtitle_lang = st->preferred_subtitle_lang;
  co_return p;
}

Task<std::optional<std::string>> copy_subtitle_colour(backend::BackendPtr b) {
  auto locking = backend::lock_state(*b).lock();
  auto st = co_await std::move(locking);
  co_return st->preferred_subtitle_color;
}

// Installs the interceptor and the retry policy on the first call of the run.
void install_interceptor_once(backend::Backend& b, pp::Player& p, const OpenOptions& o) {
  // exchange() returns the old value, so the first caller sees false and goes on while later ones
  // return here. The options of the first open therefore decide the token source and the
  // interceptor for the whole run.
  if (b.open_flag.exchange(true)) return;
  std::shared_ptr<TokenSource> token = o.token ? o.token : std::shared_ptr<TokenSource>(b.auth_client);
  p.http_client()->set_interceptor(PlaybackInterceptor::create(token, b.rest_api, b.app_state, o.interceptor));
  player::net::RetryPolicy retry;
  retry.base_delay = std::chrono::seconds(1);
  retry.max_delay = std::chrono::seconds(15);
  retry.max_retries = 5;
  retry.multiplier = 2.0f;
  retry.jitter = 0.25f;
  p.http_client()->set_retry_policy(retry);
}

// The parameters are taken by value because the coroutine runs on after the handler that spawned
// it has returned; references to the handler's locals would dangle.
Task<void> run_open(backend::BackendPtr b, ui::WeakWindow window, int32_t id, std::string kind, uint64_t gen,
                    std::shared_ptr<OpenOptions> options) {
  auto opening = do_open(b, window, id, kind, gen, options);
  Result<Opened> r = co_await std::move(opening);
  if (!is_current(*b, gen)) co_return;  // the newer open owns `opening` and the page
  b->opening = false;
  if (r.ok()) co_return;
  // The log gets the full error, while the page gets a text made from what() in the interface
  // language.
  QM_ERROR(kTarget, "open: {}", r.error().full());
  post_current(b, window, gen, [text = text::cause_text(r.error().what(), is_cs(*b))](ui::AppWindow& w) {
    w.set_player_status(text);
    w.set_player_error(true);
    w.set_player_loading(true);
  });
}

// The player page as an open starts it.
void reset_page(ui::AppWindow& w, bool cs) {
  w.set_now_playing("");
  w.set_position(0);
  w.set_duration(0);
  w.set_video_frame({});
  w.set_player_loading(true);
  w.set_player_error(false);
  w.set_player_buffering(false);
  w.set_player_net_wait(false);
  w.set_active_quality("");
  w.set_skip_label("");
  // The previous title's menus and notice would otherwise show until step 14.
  w.set_audio_tracks({});
  w.set_subtitle_tracks({});
  w.set_video_tracks({});
  w.set_selected_audio(-1);
  w.set_selected_subtitle(-1);
  w.set_selected_video(-1);
  w.set_subtitle_label("");
  w.set_player_toast("");
  w.set_player_status(cs ? "Spouštění…" : "Starting…");
  w.set_screen("player");
}

}  // namespace

// Turns a stored percentage into a position, or nothing when the title should start without one.
// With 25 percent of a 40 minute title, the fraction is 0.25, secs is 600 and the result is 10
// minutes.
std::optional<std::chrono::nanoseconds> resume_position(float percent, bool finished, std::chrono::nanoseconds duration) {
  // The comparisons are written in negated form so that NaN, which fails both, is refused as well.
  // Exactly 0 and exactly 100 give no position either.
  if (finished || !(percent > 0.0f) || !(percent < 100.0f)) return std::nullopt;
  const double fraction = std::min(static_cast<double>(percent) / 100.0, 1.0);
  const double secs = std::chrono::duration<double>(duration).count() * fraction;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
}

// Picks the largest unit that gives at least 1 and drops trailing zeros. 1500000000 ns is printed
// as "1.500000000" and trimmed to "1.5s"; 2000000 ns goes through "2." to "2ms".
std::string duration_text(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  auto trimmed = [](double v, const char* unit) {
    std::string s = fmt::format("{:.9f}", v);
    // The decimal point stops the trimming, so zeros of the whole part survive (10 s stays "10s")
    // and the string cannot become empty before back() is read.
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s + unit;
  };
  if (ns >= 1'000'000'000) return trimmed(static_cast<double>(ns) / 1e9, "s");
  if (ns >= 1'000'000) return trimmed(static_cast<double>(ns) / 1e6, "ms");
  if (ns >= 1'000) return trimmed(static_cast<double>(ns) / 1e3, "µs");
  return fmt::format("{}ns", ns);
}

// Number 3 with the title "Pilot" gives "3. Pilot". A missing number, zero or a negative one
// leaves the title alone, and a missing title counts as empty.
std::string episode_line(std::optional<int32_t> number, const std::optional<std::string>& title) {
  const std::string t = title.value_or("");
  if (number && *number > 0) return fmt::format("{}. {}", *number, t);
  return t;
}

Task<Result<int32_t>> episode_for_show(std::shared_ptr<Api> api, int32_t show_id, bool cs) {
  auto asking = api->show_progress(show_id);
  auto progress = co_await std::move(asking);
  // A failed request or an id of 0 or less is not an error here; the search falls back to the
  // first episode found in the seasons.
  if (progress.ok() && progress->episode_id > 0) co_return progress->episode_id;

  auto listing = api->show_seasons(show_id);
  auto seasons = co_await std::move(listing);
  if (!seasons.ok()) co_return Err(Error::format("seasons: {}", seasons.error().full()));
  std::vector<api::models::MediaItem> ordered = std::move(*seasons);
  // Seasons without a number are sorted last. The stable sort keeps the service's order among
  // those and among equal numbers, so the choice does not vary between calls.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return a.number.value_or(INT32_MAX) < b.number.value_or(INT32_MAX);
  });
  for (const auto& season : ordered) {
    auto fetching = api->season_episodes(season.id);
    auto episodes = co_await std::move(fetching);
    // A season that is empty or whose request fails is passed over and the next one tried. The
    // first entry is taken in the order the service lists the episodes.
    if (episodes.ok() && !episodes->empty()) co_return episodes->front().id;
  }
  co_return Err(Error(cs ? "Seriál nemá žádné epizody k přehrání" : "This series has no episodes to play"));
}

// Returns Playing once the play task has started, Superseded when a newer open or supersede_open()
// took over, or the error that stopped it. After each wait that can let another open in, the
// generation is checked before the result is used.
Task<Result<Opened>> do_open(backend::BackendPtr b, ui::WeakWindow window, int32_t id, std::string kind, uint64_t gen,
                             std::shared_ptr<OpenOptions> options) {
  const bool cs = is_cs(*b);
  // 1. A show plays one of its episodes; the previous title plays meanwhile.
  if (kind == "show") {
    auto resolving = episode_for_show(b->rest_api, id, cs);
    auto episode = co_await std::move(resolving);
    // The generation is checked before the error, so the failure of an outdated open is not
    // reported.
    if (!is_current(*b, gen)) co_return Opened::Superseded;
    if (!episode.ok()) co_return Err(std::move(episode).error());
    kind = "episode";
    id = *episode;
  }
  // Built before the lock is taken and the old playback stopped, so a kind that is refused leaves
  // the previous title running.
  QM_CO_TRY(std::string manifest, urls::manifest_url(b->api_client->base_url(), kind, id));

  // Steps 2-17: one open at a time drives the player.
  auto locking = b->open_lock->lock();
  // The guard lives until the coroutine ends, which covers the steps down to play(). A second open
  // waits here and finds the first one's play task in open_task when its turn comes.
  player::rt::AsyncMutex::Guard held = co_await std::move(locking);
  // The wait for the lock can be long. When several opens have queued up, the outdated ones leave
  // here without touching the player.
  if (!is_current(*b, gen)) co_return Opened::Superseded;
  pp::Player p = b->player_handle->clone();

  // 2. Interceptor and retry policy, once per process.
  install_interceptor_once(*b, p, *options);

  // 3. The previous playback.
  auto stopping = stop_previous(*b, p);
  co_await std::move(stopping);
  if (!is_current(*b, gen)) co_return Opened::Superseded;
  // Nothing plays now: a failure below leaves the display free to sleep.
  b->is_playing = false;
  post_current(b, window, gen, [](ui::AppWindow& w) {
    if (!w.playing()) return;
    w.set_playing(false);
    keep_awake::set_keep_awake(false);
  });

  // 4. Per-title bookkeeping.
  const bool from_start = b->next_episode_pending.exchange(false);
  const std::optional<uint64_t> party_start = b->pending_start_ms.take();
  b->playing_item.set(backend::PlayingItem{kind, id});
  b->in_player = true;
  // The reset has to come before load_skip() is spawned, otherwise it could wipe what the loader
  // has already stored for this title.
  b->skip_state->with([&](skip::SkipState& s) { skip::reset(s, kind, id); });
  (void)player::rt::spawn(p.executor(), skip::load_skip(b->rest_api, b->skip_state, kind, id), kTarget);
  b->open_started.set(std::chrono::steady_clock::now());
  b->last_progress.set(std::nullopt);
  b->progress_finished = false;
  b->position_ms = 0;
  b->duration_ms = 0;
  b->current_tracks.set(std::nullopt);  // the previous title's until step 14

  // 5. Title line, in its own task.
  (void)player::rt::spawn(p.executor(), show_title_line(b, window, kind, id, gen), kTarget);

  // 6. Preferences.
  auto copying = copy_prefs(b);
  start::StartPrefs prefs = co_await std::move(copying);
  if (!is_current(*b, gen)) co_return Opened::Superseded;

  // 7. Manifest URL.
  QM_INFO(kTarget, "open {}", manifest);

  // 9. Player session.
  p.clear_external_subtitle_tracks();
  auto resetting = p.reset_session();
  co_await std::move(resetting);
  auto loading = p.open_url(manifest);
  player::Status opened = co_await std::move(loading);
  if (!is_current(*b, gen)) co_return Opened::Superseded;
  if (!opened.ok()) co_return Err(Error::format("open_url: {}", opened.error().full()));

  // 10.
  post_current(b, window, gen, [cs](ui::AppWindow& w) {
    w.set_player_status(cs ? "Načítání videa…" : "Loading video…");
  });

  QM_DEBUG(kTarget, "open: step 11");
  // 11. Track model; the event pump takes positions from here on.
  b->prepared_gen = gen;
  auto preparing = p.prepare();
  player::Status prepared = co_await std::move(preparing);
  if (!is_current(*b, gen)) co_return Opened::Superseded;
  if (!prepared.ok()) co_return Err(Error::format("prepare: {}", prepared.error().full()));
  Result<player::tracks::Tracks> model = p.get_tracks();
  if (!model.ok()) co_return Err(Error::format("get_tracks: {}", model.error().full()));

  QM_DEBUG(kTarget, "open: step 12");
  // 12. Reports still queued reach the service before its progress is read.
  auto draining = player::rt::timeout(kDrainWait, progress::drain_progress(*b));
  (void)co_await std::move(draining);
  if (!is_current(*b, gen)) co_return Opened::Superseded;

  QM_DEBUG(kTarget, "open: step 13");
  // 13. Start position.
  if (party_start) {
    // A party position takes precedence over stored progress, which is then not even requested.
    p.set_start_position(std::chrono::milliseconds(*party_start));
  } else {
    // Progress is stored as a percentage, so the duration from the prepared track model is needed
    // and this step cannot move ahead of prepare().
    auto asking = stored_start(b->rest_api, kind, id, from_start, model->duration);
    std::optional<std::chrono::nanoseconds> at = co_await std::move(asking);
    if (!is_current(*b, gen)) co_return Opened::Superseded;
    if (at) p.set_start_position(*at);
  }

  QM_DEBUG(kTarget, "open: step 14");
  // 14. Tracks, subtitle look, volume, menus.
  PlayerTrackSink sink(p);
  const start::StartChoice choice = start::choose_start_tracks(*model, prefs, sink);
  b->audio_lang.set(choice.audio_lang);
  auto colouring = copy_subtitle_colour(b);
  std::optional<std::string> colour = co_await std::move(colouring);
  if (!is_current(*b, gen)) co_return Opened::Superseded;
  // Either output may be missing from the slots, so each is tested before use.
  if (p.slots().video) p.slots().video->set_subtitle_style(start::start_subtitle_style(colour));
  const float volume = b->audio_volume.get();
  const bool muted = b->audio_muted.load();
  // Muting is applied as volume 0 while the page receives the real volume and the muted flag
  // separately, so the slider keeps its value.
  if (p.slots().audio) p.slots().audio->set_volume(muted ? 0.0f : volume);
  // The menus and the track choice are made from the model before the next statement moves it into
  // current_tracks; model must not be read after that.
  start::StartMenus menus = start::start_menus(*model, cs);
  b->current_tracks.set(std::move(*model));
  // The function runs later on the UI thread, when this frame may be gone, so it holds its own
  // copies of the menus, the choice and the volume.
  post_current(b, window, gen, [menus = std::move(menus), choice, volume, muted](ui::AppWindow& w) {
    w.set_audio_tracks(rows_of(menus.audio));
    w.set_subtitle_tracks(rows_of(menus.subtitles));
    w.set_video_tracks(rows_of(menus.video));
    w.set_selected_audio(choice.selected_audio);
    w.set_selected_subtitle(choice.selected_subtitle);
    w.set_selected_video(choice.selected_video);
    w.set_subtitle_label(choice.subtitle_label);
    w.set_volume(volume);
    w.set_muted(muted);
  });

  // 15. A party start waits paused for the room.
  if (party_start) PlayerSeams(b->player_handle).pause_by_user();

  QM_DEBUG(kTarget, "open: step 16");
  // 16.
  Result<player::rt::JoinHandle<void>> playing = p.play();
  if (!playing.ok()) co_return Err(Error::format("play: {}", playing.error().full()));
  // Storing the task is what allows the next open to wait for it in stop_previous(). No wait
  // follows step 14, so an open superseded from there on still starts playback, and the next open
  // then stops it.
  b->open_task.set(std::make_shared<backend::PlayTask>(std::move(*playing)));

  QM_DEBUG(kTarget, "open: step 17");
  // 17.
  const bool now_playing = !party_start;
  // A party start has been paused before play(), so the state and the page show it as not playing
  // and the display may sleep until playback resumes.
  b->is_playing = now_playing;
  post_current(b, window, gen, [now_playing](ui::AppWindow& w) {
    w.set_playing(now_playing);
    keep_awake::set_keep_awake(now_playing);
  });
  co_return Opened::Playing;
}

// Makes a running open give up at its next generation check. That open then no longer counts as
// current and leaves the opening flag alone, so the flag is cleared here.
void supersede_open(backend::Backend& b) {
  b.open_gen.fetch_add(1);
  b.opening = false;
}

void register_open_handlers(ui::AppWindow& w, backend::BackendPtr b, boost::asio::any_io_executor ex,
                            OpenOptions options) {
  // Shared by the handler and each run it spawns, so the options outlive this function and are not
  // copied per open.
  auto opts = std::make_shared<OpenOptions>(std::move(options));
  auto weak = w.as_weak();
  w.on_open([b, ex, weak, opts](std::int32_t id, const std::string& kind) {
    // The page is reset at once, before any network work. Updates of the previous open that are
    // still queued are dropped when they run, because the generation is raised in this same
    // handler.
    if (auto* win = weak.upgrade()) reset_page(*win, is_cs(*b));
    // fetch_add() returns the value before the addition, so 1 is added to get this open's own
    // number: with 7 stored, both open_gen and gen become 8.
    const uint64_t gen = b->open_gen.fetch_add(1) + 1;
    b->stall_gen.fetch_add(1);  // a stall watcher of the previous title stays quiet
    b->opening = true;
    // A task of its own (a strand): the open's steps and the player calls it
    // makes never run on two threads at once.
    (void)player::rt::spawn(ex, run_open(b, weak, id, kind, gen, opts), kTarget);
  });
  w.on_retry_playback([b, weak] {
    auto* win = weak.upgrade();
    if (!win) return;
    // Saving comes first because the new open sets position_ms to 0 and clears last_progress in
    // its step 4.
    progress::save_progress(*b, false);
    // The stored item holds the kind and id after a show was resolved, so retrying a show that got
    // that far reopens the same episode without another search. With no item there is nothing to
    // retry, and the page goes back.
    if (const auto item = b->playing_item.get())
      win->invoke_open(item->id, item->kind);
    else
      win->invoke_back();
  });
}

}  // namespace playback::open
