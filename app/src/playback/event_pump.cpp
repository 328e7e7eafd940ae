/*
 * Turns player events into backend state and closures for the window, one event at a time.
 * player_event_pump keeps a single Pump for its whole run, and Pump::handle picks the reaction by
 * event type. Work that has to wait, such as the stall notice or the search for a next episode, is
 * spawned, so the loop goes straight on to the next event. Such work may finish late, so it
 * carries a generation number and compares it again before it changes the page.
 */
#include "utils/log.h"

#include "playback/event_pump.h"

#include <boost/asio/this_coro.hpp>

#include "api/api_facade.h"
#include "party/party.h"
#include "playback/handlers.h"
#include "playback/keep_awake.h"
#include "playback/progress.h"
#include "playback/track_menus.h"
#include "rt/join_handle.h"
#include "rt/sleep.h"
#include "shell/cause_text.h"
#include "shell/text_format.h"

namespace playback {

namespace {

namespace ev = player::player::events;
using player::player::BufferingReason;
using player::player::PlayerEvent;

constexpr const char* kTarget = "quellmont_desktop";

// Lives in the pump's coroutine frame, and `prepared_for` is touched only from its loop, so it
// needs no lock. Posted closures and spawned tasks get copies instead of `this`, as they can
// outlive the pump.
struct Pump {
  backend::BackendPtr b;
  ui::WeakWindow w;
  PumpOptions options;
  boost::asio::any_io_executor ex;
  // The open generation whose Prepared was seen last.
  std::optional<std::uint64_t> prepared_for;

  // Example: a Prepared accepted at open_gen 4 sets `prepared_for` to 4. A new open moves open_gen
  // to 5, and events are refused until a Prepared is accepted for 5 and `opening` is false again.
  bool takes_title_events() const {
    return !b->opening.load() && prepared_for && *prepared_for == b->open_gen.load();
  }

  void post(std::function<void(ui::AppWindow&)> fn) const { (void)w.post(std::move(fn)); }

  // Progress changed: the home rows and loaded grids reload on their next
  // visit (as catalog::mark_stale).
  void mark_stale() const {
    b->home_stale.store(true);
    (void)b->loaded_grids.take();
  }

  // The title no longer plays: the play state, the button and the inhibitor.
  void stopped_playing() const {
    b->is_playing.store(false);
    // The callback is copied into the closure because it has to run on the UI thread, possibly
    // after this call has returned.
    post([awake = options.keep_awake](ui::AppWindow& win) {
      win.set_playing(false);
      if (awake)
        awake(false);
      else
        keep_awake::set_keep_awake(false);
    });
  }

  void on(const ev::Buffering& e) {
    // fetch_add returns the old value, so a counter at 7 becomes 8 and `g` is 8. It advances
    // before the reason is tested, so a Buffering of another kind also ends an earlier stall's
    // wait.
    const std::uint64_t g = b->stall_gen.fetch_add(1) + 1;
    post([](ui::AppWindow& win) {
      win.set_player_buffering(true);
      win.set_player_net_wait(false);
    });
    if (e.reason != BufferingReason::Stall) return;
    // The lambda captures nothing on purpose: parameters are copied into the coroutine frame,
    // while captures would stay in the lambda object, which is gone once this method returns.
    auto watcher = [](backend::BackendPtr b, ui::WeakWindow w, std::chrono::milliseconds wait,
                      std::uint64_t g) -> player::rt::Task<void> {
      auto sleeping = player::rt::sleep(wait);
      co_await std::move(sleeping);
      if (b->stall_gen.load() != g) co_return;
      // Checked again on the UI thread: a Ready handled meanwhile posts its
      // own change first, which this one must not undo.
      (void)w.post([b, g](ui::AppWindow& win) {
        if (b->stall_gen.load() == g) win.set_player_net_wait(true);
      });
    };
    player::rt::spawn(ex, watcher(b, w, options.stall_notice, g), kTarget);
  }

  void ready() {
    // The counter must advance before the post. The other way round, a watcher could still find
    // its number current after the flags were cleared and bring the notice back.
    b->stall_gen.fetch_add(1);
    post([](ui::AppWindow& win) {
      win.set_player_buffering(false);
      win.set_player_net_wait(false);
    });
  }

  void on(const ev::Position& e) {
    if (!takes_title_events()) return;
    // The backend and the skip logic work in whole milliseconds, the window in float seconds: 61.5
    // s becomes 61500 and 61.5.
    const std::uint64_t p = whole_ms(e.position);
    const std::uint64_t d = whole_ms(e.duration);
    b->position_ms.store(p);
    b->duration_ms.store(d);
    const float ps = std::chrono::duration<float>(e.position).count();
    const float ds = std::chrono::duration<float>(e.duration).count();
    const skip::SkipPrompt prompt = skip_position_update(*b, p, d);
    post([prompt, ps, ds, pt = text::fmt_time(ps), dt = text::fmt_time(ds)](ui::AppWindow& win) {
      show_skip_prompt(win, prompt);
      win.set_position(ps);
      win.set_duration(ds);
      win.set_position_text(pt);
      win.set_duration_text(dt);
    });
    (void)progress::periodic_tick(*b, d, options.periodic);
  }

  void on(const ev::SubtitleTrackFailed& e) {
    QM_WARN(kTarget, "subtitle track {} failed: {}", e.track_id, e.message);
    const std::int32_t row = tracks::subtitle_menu_id(e.track_id);
    const bool cs = is_cs(*b);
    post([row, cs](ui::AppWindow& win) {
      // The user may have picked another track before this runs, so only a selection still on the
      // failed row is reset. The toast appears either way.
      if (win.selected_subtitle() == row) win.set_selected_subtitle(-1);
      win.set_player_toast(cs ? "Titulky se nepodařilo načíst" : "Subtitles could not be loaded");
    });
  }

  void on(const ev::Stats& e) {
    // A report without a size keeps the label shown so far; a size of (1920, 1080) gives "1080p".
    if (!e.stats.video_size) return;
    post([h = e.stats.video_size->second](ui::AppWindow& win) { win.set_active_quality(std::to_string(h) + "p"); });
  }

  // Not filtered by takes_title_events, so a failure before the title was ever prepared also
  // reaches the page.
  void on(const ev::Error& e) {
    QM_WARN(kTarget, "playback failed: {}", e.message);
    progress::save_progress(*b, false);
    // The give-up text with its counters and every failure stays in the
    // log; the page shows the cause.
    post([message = text::cause_text(e.message, is_cs(*b))](ui::AppWindow& win) {
      win.set_player_status(message);
      win.set_player_error(true);
      win.set_player_loading(true);
    });
    stopped_playing();
  }

  void end_of_stream() {
    if (!takes_title_events()) return;
    // An EndOfStream is judged by the last accepted Position, whose values on(Position) stored.
    const std::uint64_t p = b->position_ms.load();
    const std::uint64_t d = b->duration_ms.load();
    if (ended_early(p, d)) {
      progress::save_progress(*b, false);
      const bool cs = is_cs(*b);
      post([cs](ui::AppWindow& win) {
        // The user may have left the player before this runs; the error must not be written to
        // another page then.
        if (win.screen() != "player") return;
        win.set_player_status(cs ? "Přehrávání bylo přerušeno — zkontrolujte připojení"
                                 : "Playback was interrupted — check your connection");
        win.set_player_error(true);
        win.set_player_loading(true);
      });
      stopped_playing();
      return;
    }
    // Copied once, so the progress steps below and the spawned task speak of one title even if the
    // backend's item changes.
    const std::optional<backend::PlayingItem> item = b->playing_item.get();
    // In an active party this client does not move on by itself, so next_step is not started.
    // After a title that is not an episode, the player page simply stays.
    if (auto room = b->party(); room && room->active()) {
      progress::save_progress(*b, true);
      mark_stale();
      if (item && item->kind == "episode") {
        // The room decides what plays next; its answer is not needed here.
        auto ask = [](std::shared_ptr<party::Party> room, std::int32_t id) -> player::rt::Task<void> {
          auto asking = room->next_episode(id);
          co_await std::move(asking);
        };
        player::rt::spawn(ex, ask(room, item->id), kTarget);
      }
      return;
    }
    if (!item) return;
    progress::save_progress(*b, true);
    mark_stale();
    player::rt::spawn(ex, next_step(b, w, *item, b->open_gen.load()), kTarget);
  }

  // The chain has no final else: an event type without a branch is silently ignored, so a new one
  // has to be added here.
  void handle(const PlayerEvent& event) {
    std::visit(
        [this](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ev::Buffering> || std::is_same_v<E, ev::Position> ||
                        std::is_same_v<E, ev::SubtitleTrackFailed> || std::is_same_v<E, ev::Stats> ||
                        std::is_same_v<E, ev::Error>) {
            on(e);
          } else if constexpr (std::is_same_v<E, ev::Ready> || std::is_same_v<E, ev::Playing>) {
            ready();
          } else if constexpr (std::is_same_v<E, ev::EndOfStream>) {
            end_of_stream();
          } else if constexpr (std::is_same_v<E, ev::Prepared>) {
            // A Prepared of an older open (its task marked it before a newer
            // open began) does not count.
            const std::uint64_t current = b->open_gen.load();
            // Storing the generation instead of a flag lets a later open invalidate it without
            // telling the pump.
            if (b->prepared_gen.load() == current) prepared_for = current;
          }
        },
        event);
  }
};

// The posted steps of next_step: only where the task started.
bool still_there(const backend::Backend& b, ui::AppWindow& win, const backend::PlayingItem& item, std::uint64_t gen) {
  // The item alone is not enough: if the same title was left and opened again during the REST
  // calls, it compares equal, and only the generation tells the two apart.
  return win.screen() == "player" && b.playing_item.get() == item && b.open_gen.load() == gen;
}

}  // namespace

// A negative count would wrap to a huge number in the unsigned cast, so it becomes 0. Fractions
// are cut off: 1,999,999 ns gives 1.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

// With a duration of 100000 ms, a position of 90000 is early and 96000 is not. An unknown duration
// counts as early, so such a title is never taken as finished.
bool ended_early(std::uint64_t p_ms, std::uint64_t d_ms) {
  return d_ms == 0 || static_cast<double>(p_ms) <= 0.95 * static_cast<double>(d_ms);
}

player::rt::Task<void> player_event_pump(player::rt::BroadcastReceiver<PlayerEvent> rx, backend::BackendPtr b,
                                         ui::WeakWindow w, PumpOptions options) {
  // Bound to a named local first: g++ 12 mishandles co_await inside an
  // aggregate's initialiser.
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  // `b` and `w` are moved from here on; only the pump's members may be used below.
  Pump pump{std::move(b), std::move(w), options, std::move(ex), std::nullopt};
  for (;;) {
    auto receiving = rx.recv();
    auto got = co_await std::move(receiving);
    if (std::holds_alternative<player::rt::Closed>(got)) co_return;
    if (auto* event = std::get_if<PlayerEvent>(&got)) pump.handle(*event);
  }
}

// Finding the successor takes two calls: the first gives the episode's parent, the second asks for
// what follows within it. A failure of either, or an id not above 0, leaves `next` empty and so
// ends in leaving the player.
player::rt::Task<void> next_step(backend::BackendPtr b, ui::WeakWindow w, backend::PlayingItem item, std::uint64_t gen) {
  std::optional<std::int32_t> next;
  if (item.kind == "episode" && b->rest_api) {
    auto asking = b->rest_api->episode(item.id);
    auto episode = co_await std::move(asking);
    if (episode && episode->parent_id.value_or(0) > 0) {
      auto following = b->rest_api->next_episode(*episode->parent_id, item.id);
      auto answer = co_await std::move(following);
      if (answer && answer->id > 0) next = answer->id;
    }
  }
  (void)w.post([b, item, gen, next](ui::AppWindow& win) {
    if (!still_there(*b, win, item, gen)) return;
    if (next) {
      // Set before invoke_open so that the open it triggers can already see the mark.
      b->next_episode_pending.store(true);
      win.invoke_open(*next, "episode");
    } else {
      // Goes through the window's back handler, so the same tidying up runs as when the user
      // leaves.
      win.invoke_back();
    }
  });
}

}  // namespace playback
