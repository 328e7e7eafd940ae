/*
 * Connects the window's callbacks, the watch party and the long-running tasks to the subsystems
 * that serve them, and holds a constant table describing the same rows. The two are separate:
 * register_handlers does not read the table, so a new callback needs both a row there and a
 * registration here. The catalogue, the party host and the session dependencies are built first,
 * and the closures registered later share them. Parts that need the blocking pool are skipped when
 * there is none. The started tasks go back to the caller, which ends them at shutdown.
 */
#include "app/registration.h"

#include <array>

#include "catalog/catalogue.h"
#include "catalog/detail.h"
#include "catalog/navigation.h"
#include "party/app_host.h"
#include "party/requests.h"
#include "party/watch_party.h"
#include "rt/join_handle.h"
#include "playback/back.h"
#include "playback/keep_awake.h"
#include "prefs/pref_handlers.h"
#include "session/device_tasks.h"
#include "session/session_handlers.h"
#include "update/handlers.h"
#include "utils/log.h"

namespace startup {
namespace {

using K = Registration::Kind;

// Each label is a view of a string literal, which lives as long as the process, so table rows can
// copy the view freely. Rows of one subsystem share one constant and so cannot differ in spelling.
constexpr std::string_view kHud = "heads-up display";
constexpr std::string_view kSession = "sign-in and session";
constexpr std::string_view kCatalog = "catalogue and title pages";
constexpr std::string_view kDevices = "registered devices";
constexpr std::string_view kPrefs = "preferences";
constexpr std::string_view kFonts = "subtitle-font cache";
constexpr std::string_view kUpdate = "self-update";
constexpr std::string_view kPlayback = "playback control";
constexpr std::string_view kParty = "watch party";

// The array's length is deduced from the initialisers, so adding a row needs no count. The first
// field is an identifier, not an index: the ten party rows sit between "36" and "37", which puts
// "37" at index 46. The last field is set by hand and is false for the two heads-up-display rows
// alone.
constexpr std::array kTable{
    Registration{"1", "debug_hud_changed", K::Window, kHud, false},
    Registration{"2", "debug_save_json", K::Window, kHud, false},
    Registration{"3", "forgot_password", K::Window, kSession, true},
    Registration{"4", "login", K::Window, kSession, true},
    Registration{"5", "tab_changed", K::Window, kCatalog, true},
    Registration{"6", "load_grid", K::Window, kCatalog, true},
    Registration{"7", "load_more", K::Window, kCatalog, true},
    Registration{"8", "do_search", K::Window, kCatalog, true},
    Registration{"9", "card_clicked", K::Window, kCatalog, true},
    Registration{"10", "open_detail", K::Window, kCatalog, true},
    Registration{"11", "open_person", K::Window, kCatalog, true},
    Registration{"12", "nav_home", K::Window, kCatalog, true},
    Registration{"13", "detail_back", K::Window, kCatalog, true},
    Registration{"14", "episodes_in_view", K::Window, kCatalog, true},
    Registration{"15", "select_season", K::Window, kCatalog, true},
    Registration{"16", "toggle_watchlist", K::Window, kCatalog, true},
    Registration{"17", "remove_device", K::Window, kDevices, true},
    Registration{"18", "device-limit watcher", K::Task, kDevices, true},
    Registration{"19", "remove_settings_device", K::Window, kDevices, true},
    Registration{"20", "card_hovered", K::Window, kCatalog, true},
    Registration{"21", "toggle_watch_history", K::Window, kCatalog, true},
    Registration{"22", "episode_watched_info", K::Window, kCatalog, true},
    Registration{"23", "mark_watched", K::Window, kCatalog, true},
    Registration{"24", "remove_progress", K::Window, kCatalog, true},
    Registration{"25", "prefs_changed", K::Window, kPrefs, true},
    Registration{"26", "graphics_changed", K::Window, kPrefs, true},
    Registration{"27", "sub_color_changed", K::Window, kPrefs, true},
    Registration{"28", "font_cache_limit_changed", K::Window, kFonts, true},
    Registration{"29", "font_cache_clear", K::Window, kFonts, true},
    Registration{"30", "update check 20 s after start", K::Task, kUpdate, true},
    Registration{"31", "hourly update checks", K::Task, kUpdate, true},
    Registration{"32", "check_updates", K::Window, kUpdate, true},
    Registration{"33", "apply_update", K::Window, kUpdate, true},
    Registration{"34", "lang_changed", K::Window, kPrefs, true},
    Registration{"35", "logout", K::Window, kSession, true},
    Registration{"36", "open", K::Window, kPlayback, true},
    Registration{"P1", "react", K::Party, kParty, true},
    Registration{"P2", "create", K::Party, kParty, true},
    Registration{"P3", "join", K::Party, kParty, true},
    Registration{"P4", "leave", K::Party, kParty, true},
    Registration{"P5", "approve", K::Party, kParty, true},
    Registration{"P6", "deny", K::Party, kParty, true},
    Registration{"P7", "kick", K::Party, kParty, true},
    Registration{"P8", "set_locked", K::Party, kParty, true},
    Registration{"P9", "set_auto", K::Party, kParty, true},
    Registration{"P10", "rotate", K::Party, kParty, true},
    Registration{"37", "toggle_play", K::Window, kPlayback, true},
    Registration{"38", "seek_to", K::Window, kPlayback, true},
    Registration{"39", "skip_marker", K::Window, kPlayback, true},
    Registration{"40", "retry_playback", K::Window, kPlayback, true},
    Registration{"41", "controls_visible_changed", K::Window, kPlayback, true},
    Registration{"42", "video_size_changed", K::Window, kPlayback, true},
    Registration{"43", "back", K::Window, kPlayback, true},
    Registration{"44", "select_video", K::Window, kPlayback, true},
    Registration{"45", "select_audio", K::Window, kPlayback, true},
    Registration{"46", "select_subtitle", K::Window, kPlayback, true},
    Registration{"47", "pick_subtitle_file", K::Window, kPlayback, true},
    Registration{"48", "set_volume", K::Window, kPlayback, true},
    Registration{"49", "toggle_mute", K::Window, kPlayback, true},
    Registration{"50", "seek_rel", K::Window, kPlayback, true},
    Registration{"51", "toggle_fullscreen", K::Window, kPlayback, true},
    Registration{"52", "grid_hover_gone", K::Window, kCatalog, true},
};

// Turns the optional pool into an optional function: no pool gives an empty std::function. Calling
// an empty one throws std::bad_function_call, so whoever holds the result must test it first.
std::function<player::rt::Task<void>(ui::WeakWindow)> profile_push(
    const backend::BackendPtr& b, const std::optional<boost::asio::thread_pool::executor_type>& blocking) {
  if (!blocking) return {};
  // Both captures are copies, because b and blocking refer to the caller's objects and the
  // function may run long after those are gone.
  return [b, pool = *blocking](ui::WeakWindow win) { return prefs::push_profile_and_prefs(std::move(win), b, pool); };
}

// Both parameters are taken by value so that they live in the coroutine's frame across the
// suspension; references could dangle by the time the task runs. A caller gets nullopt both when
// the client is gone and when the client itself gives no token, and cannot tell the two apart.
player::rt::Task<std::optional<std::string>> token_for(std::weak_ptr<auth::AuthClient> weak, std::uint64_t gen) {
  // The strong pointer stays in the frame until the coroutine ends, so the client cannot be
  // destroyed while its own task is being awaited.
  std::shared_ptr<auth::AuthClient> auth = weak.lock();
  if (!auth) co_return std::nullopt;
  auto asking = auth->token_for(gen);
  std::optional<std::string> token = co_await std::move(asking);
  co_return token;
}

}  // namespace

// The table has static storage, so the span stays valid for the whole process.
std::span<const Registration> registration_table() { return kTable; }

StartedTasks register_handlers(ui::AppWindow& window, const Wiring& w) {
  StartedTasks started;
  // This is a reference into the caller's wiring, but a closure that captures b copies the
  // pointer. Each such handler therefore holds a share of the back end until it is dropped.
  const backend::BackendPtr& b = w.backend;

  // Rows 5-9, 12, 20 and 52: tabs, grids, search, card clicks, the home
  // button and the grid backdrop; the home catalogue is loaded and pushed by the
  // sign-in (open_catalog below).
  const auto catalogue = std::make_shared<catalog::Catalogue>(b, w.executor);
  // The same catalogue goes to the title-page handlers and the back handler further down, so they
  // all work on one page state. Its settings-tab hook is filled in later, once the session
  // dependencies exist.
  catalog::register_catalog_handlers(window, catalogue);

  // The party's host first: the end of an account's session empties its panel.
  auto host = party::AppPartyHost::create(
      {.backend = b, .window = window.as_weak(), .keep_awake = [](bool on) { keep_awake::set_keep_awake(on); }});

  // Rows 3, 4, 17, 19 and 35: sign-in, sign-out, forgotten password and both
  // device removals.
  const auto session_deps = session::register_session_handlers(
      window, {.auth = b->auth_client,
               .api = b->rest_api,
               .state = b->app_state,
               .executor = w.executor,
               .is_cs = [b] { return is_cs(*b); },
               .open_catalog = [b, ex = w.executor](ui::AppWindow& win) { catalog::open_home(b, ex, win.as_weak()); },
               .profile_and_prefs = profile_push(b, w.blocking),
               .clear_history = [b] { b->nav_history.take(); },
               // The party belongs to the account: it must not outlive its
               // session, nor ask for tickets for ever on a lost one.
               .end_account = session::account_end(b, host)});
  // Choosing the settings tab reloads its device list.
  catalogue->on_settings_tab = [session_deps](ui::WeakWindow win) {
    session::refresh_settings_devices(session_deps, std::move(win));
  };

  // Rows 10, 11, 13-16 and 21-24: the title and person pages, episodes and
  // the title actions.
  catalog::register_detail_handlers(window, catalogue);
  // Row 18: the device-limit watcher, for the life of the process.
  started.tasks.push_back(session::start_device_limit_watcher(session_deps, window.as_weak()));
  // Rows 25-29 and 34: preferences and the subtitle-font cache.
  if (w.blocking) {
    (void)prefs::register_pref_handlers(
        window, {.backend = b,
                 .executor = w.executor,
                 .blocking = *w.blocking,
                 .writer = w.prefs,
                 .relabel = [session_deps, host](ui::AppWindow& win) {
                   // One hook serves two owners, the settings page's device list and the party
                   // host, so the preference code needs to know neither.
                   session::relabel_settings_devices(*session_deps, win);
                   host->relabel(win);
                 }});
  }
  // Rows 30-33: the update checks and their callbacks.
  if (w.blocking && b->host_balancer) {
    // Needs the host balancer as well as the pool; without either, these rows get no handler and
    // no task. Shutdown aborts the returned tasks one after another and waits up to one second for
    // each, so every task added here can lengthen the exit by that much.
    for (auto& t : update::register_update_handlers(window, update::make_updater(b, w.executor, *w.blocking)))
      started.tasks.push_back(std::move(t));
  }
  // Row 36: open.
  // Party (rows P1-P10): the party is made and stored in the back end's cell,
  // then PartyUi's callbacks (PartyUi owns its feed and reaction models).
  {
    // Held weakly, so the party, which is stored in the back end, does not keep the sign-in client
    // alive. Once the client is gone, token requests yield nullopt.
    std::weak_ptr<auth::AuthClient> auth = b->auth_client;
    (void)b->party_cell.set(party::WatchParty::create(
        {.api = b->api_client,
         .balancer = b->host_balancer,
         .player = b->player_handle,
         .host = host,
         .executor = w.executor,
         .token_for = [auth](std::uint64_t generation) { return token_for(auth, generation); }}));
    // Comes after the party is stored, so no party callback is registered ahead of the object it
    // works on. The request count comes from the same host that the party was given.
    party::register_party_handlers(
        window, {.backend = b, .window = window.as_weak(), .executor = w.executor, .count = host->requests()});
  }
  // Rows 37-51: playback control.
  // Row 43: back (leaving the player); it needs no player of its own.
  // The title page under the player reloads through the catalogue's loader.
  playback::TitlePages pages{
      .begin = [catalogue](ui::AppWindow& win, std::int32_t id, const std::string& kind) {
        // Works directly on the window it is given, while run below takes a weak window because
        // its task may outlive the call.
        catalog::begin_detail(*catalogue, win, id, kind);
      },
      .run = [catalogue](backend::BackendPtr, ui::WeakWindow win, std::string kind, std::int32_t id,
                         std::optional<std::int32_t> season) {
        // The page generation is read when the task is made, not when it first runs: if it moves
        // from 7 to 8 afterwards, detail_task has still been given 7. The back end argument is
        // ignored since the catalogue is captured, and id comes before kind here, the reverse of
        // the hook's own parameters.
        return catalog::detail_task(catalogue, std::move(win), id, std::move(kind), season,
                                    catalogue->pages->page_gen.load());
      }};
  // Stands outside the pool checks because it takes just the runtime's executor, so leaving the
  // player works without a blocking pool too.
  playback::register_back_handler(
      window, {.b = b,
               .ex = w.executor,
               .pages = std::move(pages),
               .refresh_home = catalog::refresh_home,
               .reload_tab = [catalogue](ui::AppWindow& win) { catalog::reload_current_tab(catalogue, win); }});
  // The local shared pointers end here; the catalogue and the party host live on through the
  // closures that copied them.
  return started;
}

}  // namespace startup
