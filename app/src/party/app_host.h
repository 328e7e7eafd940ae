// AppPartyHost: the application's PartyHost. The party calls it from its
// tasks; each operation reads or writes the back end on the calling thread
// (one copy or one store under a Guarded lock) and posts the window's part
// to the UI thread, where it runs only while the window exists.
//
// Posting is bounded: views, notices' status and events wait in one slot
// under `mu_` and one drain closure is queued while any wait. The slot keeps
// the newest view only, the newest 3 feed events and the newest 12
// reactions (the models would push older ones out at once anyway), so a
// flood from the session never queues more than one closure.
//
// `requests` counts the interface's party requests still running (UI
// thread only, shared with the request handlers): PartyUi.busy is true
// while it is above 0, and a view out of a room clears busy only then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "party/records.h"
#include "window/app_window.h"

namespace backend {
struct Backend;
}

namespace party {

// The interface's party requests in flight. UI thread only.
struct RequestCount {
  int running = 0;
};

class AppPartyHost final : public PartyHost, public std::enable_shared_from_this<AppPartyHost> {
 public:
  struct Parts {
    std::weak_ptr<backend::Backend> backend;
    ui::WeakWindow window;
    // Playback's sleep inhibitor (UI thread); the party may not reach it.
    std::function<void(bool)> keep_awake;
  };

  static std::shared_ptr<AppPartyHost> create(Parts parts);

  bool cs() override;
  void view(PartyView view) override;
  void event(PartyEvent event) override;
  void room_ended(std::string media_type, std::int32_t media_id) override;
  void open_title(std::string media_type, std::int32_t media_id, std::uint64_t start_ms) override;
  std::optional<std::pair<std::string, std::int32_t>> open_title_now() override;
  void playing_changed(bool playing) override;
  void notice_in(std::string en, std::string cs) override;

  // The interface language changed: a status line still showing a notice
  // known in both languages shows it in the new one. UI thread.
  void relabel(ui::AppWindow& w);

  // The account whose party it was has signed out or lost its session: what
  // waits to be shown for it is dropped, and the panel, its status line, the
  // feed and the reactions are emptied. UI thread.
  void forget_account(ui::AppWindow& w);

  const std::shared_ptr<RequestCount>& requests() const { return requests_; }
  // Drain closures queued and not yet run (0 or 1).
  std::size_t posts_pending() const;

 private:
  explicit AppPartyHost(Parts parts) : parts_(std::move(parts)) {}

  struct Waiting {
    std::optional<std::pair<PartyView, bool>> view;  // with cs
    std::optional<std::string> status;               // the newest notice's text
    std::deque<std::pair<PartyEvent, bool>> events;  // arrival order, with cs
    std::size_t lines = 0;              // feed events among them
    std::size_t reactions = 0;
  };
  // Queues the drain unless one is queued; mu_ held.
  void schedule_locked();
  void drain(ui::AppWindow& w);

  const Parts parts_;
  const std::shared_ptr<RequestCount> requests_ = std::make_shared<RequestCount>();
  mutable std::mutex mu_;
  Waiting waiting_;      // mu_
  bool queued_ = false;  // mu_: a drain closure is on its way
  std::optional<std::pair<std::string, std::string>> both_;  // mu_: the newest notice_in (en, cs)
};

// The view onto PartyUi: flags, member and lobby rows, the sync line; busy
// cleared out of a room while no request runs. UI thread.
void apply_party_view(ui::PartyUi& ui, const PartyView& view, bool cs, const RequestCount& requests);

// The sync line's three texts: state, label, time.
struct SyncLine {
  std::string state;
  std::string label;
  std::string time;
  friend bool operator==(const SyncLine&, const SyncLine&) = default;
};
SyncLine sync_line(const std::optional<PartySync>& sync, bool cs);

}  // namespace party
