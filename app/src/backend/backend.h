// Backend: the one shared record of the run's state, made once by
// build_backend (build_backend.h) before any window handler exists and held
// through a shared handle by every handler, start-up task, the player event
// pump, the progress worker and the party host. Never replaced during a run;
// its last reference goes when the runtime drops its tasks at shutdown.
//
// Locks (see guarded.h for the order and its check):
// - shared: an immutable handle whose object locks for itself;
// - `app_state`: the async mutex of the live AppState; may be held across
//   waits and across the save every writer does before unlocking; taken
//   before any plain lock, never while one is held (lock_state() checks);
// - Guarded<T>: a plain mutex held only to copy or swap, never across a
//   wait, ranked by LockRank in the order of the fields below;
// - atomics: independent cells; none guards another field.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "backend/guarded.h"
#include "shell/text_format.h"
#include "tracks/tracks.h"

struct AppState;
class Api;
class ApiClient;
namespace auth {
class AuthClient;
}
namespace balancer {
class Balancer;
}
namespace party {
class Party;
}
namespace player::player {
class Player;
}
namespace player::rt {
template <class T>
class AsyncLocked;
template <class T>
class JoinHandle;
template <class T>
class UnboundedSender;
class Notify;
class AsyncMutex;
}  // namespace player::rt

namespace backend {

struct ProgressMsg;
using SharedState = std::shared_ptr<player::rt::AsyncLocked<AppState>>;

// The title being played: media kind text ("movie", "episode") and id.
struct PlayingItem {
  std::string kind;
  std::int32_t id = 0;
  friend bool operator==(const PlayingItem&, const PlayingItem&) = default;
};

// The last progress report queued, so that the same one is not queued twice.
struct LastProgress {
  std::string kind;
  std::int32_t id = 0;
  float percent = 0;
  bool finished = false;
  friend bool operator==(const LastProgress&, const LastProgress&) = default;
};

// Paging state of one catalogue grid key (and of search).
struct GridPage {
  std::int32_t page = 0;  // last page loaded; 1 after a first page
  bool done = false;      // the last page came back empty
  bool busy = false;      // a further page is being fetched
  std::uint64_t generation = 0;  // of the first page this follows (the catalogue's per key)
  friend bool operator==(const GridPage&, const GridPage&) = default;
};

// One entry of the back stack of title and person pages.
struct NavDetail {
  std::string kind;  // as the open_detail callback received it
  std::int32_t id = 0;
  friend bool operator==(const NavDetail&, const NavDetail&) = default;
};
struct NavPerson {
  std::int32_t id = 0;
  friend bool operator==(const NavPerson&, const NavPerson&) = default;
};
using NavEntry = std::variant<NavDetail, NavPerson>;

struct SkipMarker {
  std::string kind;  // lower case: "intro", "recap", "preview", "credits"
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};

// What the state keeps of the prompt computed at the last position report.
struct SkipPromptState {
  enum class Kind : std::uint8_t { None, Skip, Next };
  Kind kind = Kind::None;
  std::int32_t episode_id = 0;   // Next only
  std::uint64_t target_ms = 0;   // the skip's target (the marker's end)
};

// The skip-marker state of the title playing.
struct SkipState {
  std::optional<std::uint64_t> skipped_to;  // no prompt until reached
  std::vector<SkipMarker> markers;          // sorted by start_ms
  std::optional<PlayingItem> item;          // the title the markers belong to
  std::optional<std::int32_t> next_episode;
  SkipPromptState prompt;
};

// The update found by the last check, waiting to be applied.
struct PendingUpdate {
  std::string version;
  std::string package_path;  // the downloaded release file
  // The signed entry it was checked against, checked again at apply.
  std::string file;
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<std::uint8_t> sig;
};

// A cell that takes one value and then only gives it out. Thread-safe.
template <class T>
class SetOnce {
 public:
  // false (and `v` dropped) when a value is already there.
  bool set(T v) {
    lock_order::acquire(LockRank::PartyCell);
    bool stored = false;
    {
      std::lock_guard lock(m_);
      if (!ready_.load(std::memory_order_relaxed)) {
        value_.emplace(std::move(v));
        ready_.store(true, std::memory_order_release);
        stored = true;
      }
    }
    lock_order::release(LockRank::PartyCell);
    return stored;
  }
  // nullptr until set; then the same value for the rest of the run.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::mutex m_;
  std::optional<T> value_;  // written once under m_, then read-only
  std::atomic<bool> ready_{false};
};

// The running play task of the open path.
using PlayTask = player::rt::JoinHandle<void>;

struct Backend {
  Backend();
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Services (shared).
  std::shared_ptr<balancer::Balancer> host_balancer;  // also the catalogue loader's
  std::shared_ptr<auth::AuthClient> auth_client;
  std::shared_ptr<Api> rest_api;
  std::shared_ptr<ApiClient> api_client;  // its Guard goes to the image cache
  // The API client's own device-limit signal (raised on a refusal for the
  // device limit; the start-up device task waits on it).
  std::shared_ptr<player::rt::Notify> device_limit;
  // The live persisted state; every writer saves before unlocking.
  SharedState app_state;
  // The run's player; null only where a test builds a back end without one.
  std::shared_ptr<player::player::Player> player_handle;
  // Progress reports and drain requests for the progress worker.
  std::shared_ptr<player::rt::UnboundedSender<ProgressMsg>> progress_tx;

  // Playback (open path, player event pump, transport and track handlers).
  std::shared_ptr<Guarded<SkipState>> skip_state =
      std::make_shared<Guarded<SkipState>>(LockRank::SkipState);
  Guarded<std::optional<player::tracks::Tracks>> current_tracks{LockRank::CurrentTracks};
  Guarded<std::optional<PlayingItem>> playing_item{LockRank::PlayingItem};
  std::atomic<std::uint64_t> position_ms{0};
  std::atomic<std::uint64_t> duration_ms{0};
  Guarded<std::chrono::steady_clock::time_point> open_started{LockRank::OpenStarted,
                                                              std::chrono::steady_clock::now()};
  Guarded<std::optional<LastProgress>> last_progress{LockRank::LastProgress};
  Guarded<std::shared_ptr<PlayTask>> open_task{LockRank::OpenTask};  // null: none
  // A start position handed over by the watch party for the next open.
  Guarded<std::optional<std::uint64_t>> pending_start_ms{LockRank::PendingStart};
  // Open generations. The open handler bumps `open_gen` (leaving the player
  // bumps it too); an open task whose generation is no longer the latest
  // stops touching anything. An open task stores its generation in
  // `prepared_gen` just before the player prepares the new title (the old
  // play task has ended by then): the event pump takes positions and the end
  // of stream only after a Prepared event seen while `prepared_gen` equals
  // `open_gen`, so queued events of the previous title are dropped.
  std::atomic<std::uint64_t> open_gen{0};
  std::atomic<std::uint64_t> prepared_gen{0};
  // The stall generation: advanced by every buffering state change of the
  // event pump and by the open handler; a stall watcher fires only while it
  // still holds the value it started with.
  std::atomic<std::uint64_t> stall_gen{0};
  // Held by an open task from installing the interceptor to telling the
  // player to play, so two opens never drive the player at once.
  std::shared_ptr<player::rt::AsyncMutex> open_lock;

  // Catalogue.
  Guarded<std::string> search_text{LockRank::SearchText};
  std::atomic<std::uint64_t> search_seq{0};  // counts searches; the latest owns the results
  Guarded<std::optional<std::string>> audio_lang{LockRank::AudioLang};
  Guarded<std::set<std::string>> loaded_grids{LockRank::LoadedGrids};
  UiLang ui_lang;  // "en" once built; read by is_cs
  Guarded<std::optional<PendingUpdate>> pending_update{LockRank::PendingUpdate};
  Guarded<std::vector<NavEntry>> nav_history{LockRank::NavHistory};  // oldest first
  Guarded<std::map<std::string, GridPage>> grid_pages{LockRank::GridPages};

  SetOnce<std::shared_ptr<party::Party>> party_cell;

  // Output and page state.
  Guarded<float> audio_volume{LockRank::AudioVolume, 1.0f};
  std::atomic<bool> is_playing{false};
  std::atomic<bool> audio_muted{false};
  std::atomic<bool> fullscreen{false};
  std::atomic<bool> in_player{false};
  std::atomic<bool> progress_finished{false};  // a finished report was queued
  std::atomic<bool> opening{false};
  std::atomic<bool> next_episode_pending{false};  // the next open starts from the beginning
  std::atomic<bool> open_flag{false};             // the open path's own (request interceptor installed)
  std::atomic<bool> update_checking{false};
  std::atomic<bool> home_stale{false};

  // The party, once start-up has stored it.
  std::shared_ptr<party::Party> party() const {
    const auto* p = party_cell.get();
    return p ? *p : nullptr;
  }
};

using BackendPtr = std::shared_ptr<Backend>;

// The state lock for a task: checks (when checking is on) that this thread
// holds no plain lock of the back end, then hands out the async mutex.
player::rt::AsyncLocked<AppState>& lock_state(const Backend& b);

}  // namespace backend

// is_cs(backend) (shell/text_format.h) reads `ui_lang`.
