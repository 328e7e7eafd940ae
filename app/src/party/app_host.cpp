/*
 * Carries the party's output to the window. Calls made on the party's tasks merge under a lock
 * into one waiting slot, and the first of them queues a closure for the UI thread, which swaps the
 * slot out and applies the view, then the status, then the events. The language is read when a
 * call arrives and travels with the data. Opening a title, leaving a finished room and play state
 * bypass the slot and are posted on their own.
 */
#include "party/app_host.h"

#include <chrono>
#include <variant>

#include <QCoreApplication>
#include <QQuickWindow>
#include <QTimer>
#include <fmt/format.h>

#include "backend/backend.h"
#include "party/feed.h"
#include "shell/text_format.h"
#include "window/ui_post.h"

namespace party {

namespace {

using namespace std::chrono_literals;

constexpr auto kRoomEndedWait = 3000ms;

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

bool is_line(const PartyEvent& e) { return !std::holds_alternative<PartyEvent::Reaction>(e.value); }

}  // namespace

// No sync gives three empty texts, and a value that is neither Paused nor Waiting is shown as
// catching up. Only Paused carries a time.
SyncLine sync_line(const std::optional<PartySync>& sync, bool cs) {
  if (!sync) return {};
  if (const auto* p = std::get_if<PartySync::Paused>(&sync->value)) {
    // The pattern is chosen at run time, so fmt cannot check it while compiling; both languages
    // must keep exactly one placeholder.
    std::string label = p->by ? fmt::format(fmt::runtime(cs ? "Pozastaveno · {}" : "Paused by {}"), *p->by)
                              : std::string(cs ? "Pozastaveno" : "Paused");
    return {"paused", std::move(label), clock_text(p->position_ms)};
  }
  if (const auto* w = std::get_if<PartySync::Waiting>(&sync->value))
    return {"waiting", fmt::format(fmt::runtime(cs ? "Čeká se na: {}" : "Waiting for {}"), join_names(w->names)), ""};
  return {"catching", cs ? "Synchronizace s místností…" : "Syncing with the room…", ""};
}

void apply_party_view(ui::PartyUi& ui, const PartyView& v, bool cs, const RequestCount& requests) {
  ui.set_in_room(v.in_room);
  ui.set_pending(v.pending);
  ui.set_is_host(v.is_host);
  ui.set_code(v.code);
  ui.set_locked(v.locked);
  ui.set_auto_approve(v.auto_approve);
  ui.set_room_status(v.room_status);

  std::vector<ui::PartyMember> members;
  members.reserve(v.members.size());
  for (const MemberView& m : v.members)
    members.push_back(ui::PartyMember{
        .connected = m.connected, .is_host = m.is_host, .is_you = m.is_you, .id = m.id, .name = m.name, .status = m.status});
  ui.set_members(std::move(members));
  std::vector<ui::PartyLobbyEntry> lobby;
  lobby.reserve(v.lobby.size());
  for (const LobbyView& l : v.lobby) lobby.push_back(ui::PartyLobbyEntry{.id = l.id, .name = l.name});
  ui.set_lobby(std::move(lobby));

  const SyncLine line = sync_line(v.sync, cs);
  ui.set_sync_state(line.state);
  ui.set_sync_label(line.label);
  ui.set_sync_time(line.time);

  // Leaving releases busy, unless a request (a join leaving first) still runs.
  if (!v.in_room && requests.running == 0) ui.set_busy(false);
}

std::shared_ptr<AppPartyHost> AppPartyHost::create(Parts parts) {
  return std::shared_ptr<AppPartyHost>(new AppPartyHost(std::move(parts)));
}

// Answers false, meaning English, once the back end is gone.
bool AppPartyHost::cs() {
  auto b = parts_.backend.lock();
  return b && is_cs(*b);
}

void AppPartyHost::view(PartyView view) {
  // Read before mu_ is taken, so the back end is never consulted under the lock.
  const bool czech = cs();
  std::lock_guard lock(mu_);
  waiting_.view.emplace(std::move(view), czech);
  schedule_locked();
}

void AppPartyHost::event(PartyEvent event) {
  const bool czech = cs();
  std::lock_guard lock(mu_);
  // Copied out before the event is moved below, so the text still reaches the status line if the
  // notice's own row is pushed out or skipped off the player page.
  if (const auto* n = std::get_if<PartyEvent::Notice>(&event.value)) waiting_.status = n->text;
  // The oldest of its kind makes room: the model would drop it on arrival.
  const bool line = is_line(event);
  // A reference, so the removal and the insertion below adjust the same counter. With 3 lines and
  // 2 reactions waiting, a fourth line removes the oldest line (3 to 2, then back to 3) and leaves
  // the reactions alone.
  std::size_t& count = line ? waiting_.lines : waiting_.reactions;
  if (count == (line ? kFeedLines : kReactionRows)) {
    for (auto it = waiting_.events.begin(); it != waiting_.events.end(); ++it) {
      if (is_line(it->first) == line) {
        waiting_.events.erase(it);
        --count;
        break;
      }
    }
  }
  waiting_.events.emplace_back(std::move(event), czech);
  ++count;
  schedule_locked();
}

std::size_t AppPartyHost::posts_pending() const {
  std::lock_guard lock(mu_);
  return queued_ ? 1 : 0;
}

void AppPartyHost::schedule_locked() {
  if (queued_) return;
  queued_ = true;
  std::weak_ptr<AppPartyHost> weak = weak_from_this();
  // The closure locks mu_, which the caller still holds here, so it must run later on the UI
  // thread and not inside this call.
  const bool posted = ui::post_to_ui([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (ui::AppWindow* w = self->parts_.window.upgrade()) {
      self->drain(*w);
    } else {
      // With no window there is nothing to show; clearing the flag lets later calls queue again.
      std::lock_guard lock(self->mu_);
      self->waiting_ = {};
      self->queued_ = false;
    }
  });
  // No drain will come, and a flag left set would stop every later call from queuing one.
  if (!posted) {
    waiting_ = {};
    queued_ = false;
  }
}

void AppPartyHost::drain(ui::AppWindow& w) {
  Waiting now;
  {
    std::lock_guard lock(mu_);
    // Taking the whole slot resets its counters together with its events. The window is then
    // updated without the lock, and a call arriving meanwhile queues a fresh drain because the
    // flag is already down.
    now = std::exchange(waiting_, {});
    queued_ = false;
  }
  if (now.view) apply_party_view(w.party(), now.view->first, now.view->second, *requests_);
  if (now.status) w.party().set_status(*now.status);
  for (auto& [e, czech] : now.events) {
    // Off the player page only a notice's status line shows.
    if (w.screen() != "player") continue;
    party_show_event(w, std::move(e), czech);
  }
}

void AppPartyHost::notice_in(std::string en, std::string cs) {
  const bool czech = this->cs();
  // Copied before both texts are moved into both_ below.
  std::string text = czech ? cs : en;
  {
    std::lock_guard lock(mu_);
    both_.emplace(std::move(en), std::move(cs));
  }
  // mu_ is released by now; event() takes it, and one thread cannot lock a std::mutex twice.
  notice(std::move(text));
}

void AppPartyHost::relabel(ui::AppWindow& w) {
  std::optional<std::pair<std::string, std::string>> both;
  {
    std::lock_guard lock(mu_);
    both = both_;
  }
  if (!both) return;
  ui::PartyUi& ui = w.party();
  const std::string shown = ui.status();
  // A status matching neither language is some other text and stays as it is.
  if (shown.empty() || (shown != both->first && shown != both->second)) return;
  ui.set_status(cs() ? both->second : both->first);
}

void AppPartyHost::forget_account(ui::AppWindow& w) {
  {
    std::lock_guard lock(mu_);
    waiting_ = {};  // a drain still queued finds nothing
    both_.reset();
  }
  ui::PartyUi& ui = w.party();
  apply_party_view(ui, empty_view(), cs(), *requests_);
  ui.set_status("");
  party_forget_rows(w);
  ui.set_panel_open(false);
}

void AppPartyHost::room_ended(std::string media_type, std::int32_t media_id) {
  if (parts_.backend.expired()) return;
  // Held weakly, so the delay does not keep the back end alive.
  std::weak_ptr<backend::Backend> weak_b = parts_.backend;
  parts_.window.post([weak_b, type = std::move(media_type), media_id](ui::AppWindow& w) {
    // The window as context cancels the timer when it is destroyed; the application object stands
    // in when there is none.
    QObject* ctx = w.window() ? static_cast<QObject*>(w.window()) : QCoreApplication::instance();
    QTimer::singleShot(kRoomEndedWait, Qt::PreciseTimer, ctx, [weak_w = w.as_weak(), weak_b, type, media_id] {
      ui::AppWindow* win = weak_w.upgrade();
      auto b = weak_b.lock();
      if (win == nullptr || !b) return;
      // Compared when the timer fires, so a different title opened within the 3000 ms is left
      // playing.
      const bool same = b->playing_item.get() == backend::PlayingItem{type, media_id};
      // Only a player still on the ended room's title leaves it.
      if (same && win->screen() == "player") win->invoke_back();
    });
  });
}

void AppPartyHost::open_title(std::string media_type, std::int32_t media_id, std::uint64_t start_ms) {
  // Stored before the post, so the start position is in place when the window opens the title.
  if (auto b = parts_.backend.lock()) b->pending_start_ms.set(start_ms);
  parts_.window.post([type = std::move(media_type), media_id](ui::AppWindow& w) {
    w.party().set_panel_open(false);
    w.invoke_open(media_id, type);
  });
}

std::optional<std::pair<std::string, std::int32_t>> AppPartyHost::open_title_now() {
  auto b = parts_.backend.lock();
  if (!b || !b->in_player.load() || b->opening.load()) return std::nullopt;
  std::optional<backend::PlayingItem> item = b->playing_item.get();
  if (!item) return std::nullopt;
  return std::pair{std::move(item->kind), item->id};
}

void AppPartyHost::playing_changed(bool playing) {
  // The back end's flag follows on every page; the window and the sleep inhibitor change only on
  // the player page.
  if (auto b = parts_.backend.lock()) b->is_playing.store(playing);
  parts_.window.post([playing, keep_awake = parts_.keep_awake](ui::AppWindow& w) {
    if (w.screen() != "player") return;
    w.set_playing(playing);
    if (keep_awake) keep_awake(playing);
  });
}

}  // namespace party
