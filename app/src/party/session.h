// Session: one watch-party room on this member's side, from create or join
// until the member leaves: the room-state fields, the effect of every server
// message and player event, the per-tick upkeep, carrying out the sync
// controller's actions, and the view and feed events handed to PartyHost.
//
// Seams (all called from the session task only):
// - Link: the live socket; sends one ClientMsg, fails with
//   "websocket send: {}".
// - PlayerPort: the few player operations the party uses; the shipped one
//   wraps the real Player.
// - PartyHost: the application; every call returns at once.
//
// A session that a newer one replaced must not act: SessionParts::current
// is asked before every action and every PartyHost call.
//
// Outside texts (names, devices, `by`, reaction names) reach views and
// events cleaned (clean_text); comparisons use the received text. Server
// texts in logs go through log_quote.
//
// Plain value owned by the session task: no lock. host_flag and
// timeline_cell are the handle's cells, each locked for one store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "party/clock.h"
#include "party/control.h"
#include "party/log_window.h"
#include "party/proto.h"
#include "party/records.h"
#include "party/rest_answers.h"
#include "player/events.h"
#include "rt/task.h"
#include "utils/result.h"

namespace party {

// The live socket of the connection. send fails with "websocket send: {}".
class Link {
 public:
  virtual ~Link() = default;
  virtual player::rt::Task<player::Status> send(proto::ClientMsg msg) = 0;
};

// The player as the party drives it. Thread-safe player calls.
class PlayerPort {
 public:
  struct Clock {
    std::int64_t position_ms = 0;
    bool running = false;  // extrapolated from wall time: the media clock advances
  };
  virtual ~PlayerPort() = default;
  virtual Clock clock_position() = 0;
  // The paused flag.
  virtual bool paused() = 0;
  // Exactly the application's own pause: cancels a pending resume_after,
  // clears the subtitle hold, sets the paused flag; when newly set, pauses
  // the audio output and posts PlayerEvent::Paused.
  virtual void pause_by_user() = 0;
  virtual void seek(std::int64_t position_ms) = 0;
  virtual void resume_after(std::int64_t delay_ms) = 0;
  virtual bool is_passthrough() = 0;
  virtual void set_rate(double rate) = 0;
};

struct SessionParts {
  PartyHost* host = nullptr;
  PlayerPort* player = nullptr;
  // Starts Party::next_episode from this title in a task of its own.
  std::function<void(std::int32_t from_media_id)> next_episode;
  // False once a newer session replaced this one.
  std::function<bool()> current;
  // Monotonic clock; steady_clock unless a test sets it.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Initial command: play (true) or seek, at the position, sent at the first
// "state" message.
using InitialCmd = std::pair<bool, std::uint64_t>;

class Session {
 public:
  static constexpr std::size_t kNameScalars = 64;
  static constexpr std::size_t kLogScalars = 240;
  // Planned actions logged per window; the rest are counted.
  static constexpr std::uint32_t kPlanLines = 30;
  static constexpr std::chrono::seconds kPlanWindow{10};
  // Unreadable frames warned per window (kPlanWindow); the rest are counted.
  static constexpr std::uint32_t kBadFrameLines = 5;

  Session(SessionParts parts, Room room, std::optional<InitialCmd> initial_cmd,
          std::shared_ptr<SharedCell<bool>> host_flag,
          std::shared_ptr<SharedCell<std::optional<control::Timeline>>> timeline_cell);

  // One decoded server message. A failed send ends the connection.
  player::rt::Task<player::Status> on_server(const proto::ServerMsg& msg, Link& link);
  player::rt::Task<player::Status> on_player(const player::player::PlayerEvent& ev, Link& link);
  // The connection loop's 250 ms tick.
  player::rt::Task<player::Status> tick(Link& link);
  // A new connection's loop starts: the periodic report's measure restarts.
  void begin_connection();
  // A text frame the reader refused (it is dropped): warned within the
  // window's bound, on the session clock.
  void bad_frame(const player::Error& e);
  // Between connections: the status line falls back to "Connecting…".
  void disconnected();

  player::rt::Task<player::Status> ready(const Attached& at, std::int64_t position_ms, Link& link);
  player::rt::Task<player::Status> status(proto::StatusState state, std::int64_t position_ms, Link& link);
  player::rt::Task<player::Status> exec(const control::Actions& actions, Link& link);

  void push_view();
  std::optional<PartySync> compute_sync() const;
  void refresh_sync();
  void ensure_title();
  std::optional<Attached> attached() const;
  void change_media(const RoomMedia& media);
  bool is_end_of_episode(TimelineState state, std::int64_t position_ms, bool author_present) const;
  ConnectOutcome on_close(std::optional<std::uint16_t> code);

  // Server time now: the session clock plus the best clock offset.
  std::int64_t server_now() const;
  std::int64_t session_now_ms() const;

  // ---- state (read by the connection loop and tests) ----
  Room room;
  RoomMedia media;
  PartyView view;
  std::string self_id;
  std::string self_name;
  std::optional<std::string> paused_by;  // as received
  std::optional<InitialCmd> initial_cmd;
  std::optional<std::int64_t> deferred_ready;
  std::optional<std::uint64_t> deferred_plan;
  bool title_ensured = false;
  bool room_gone = false;
  std::optional<std::pair<proto::StatusState, std::int64_t>> last_report;  // state, session ms
  std::optional<std::set<std::string>> connected_ids;
  std::shared_ptr<SharedCell<bool>> host_flag;
  std::shared_ptr<SharedCell<std::optional<control::Timeline>>> timeline_cell;
  std::chrono::steady_clock::time_point epoch;
  clock::ClockSync clock;
  control::Controller ctl;

 private:
  // The host, or null once this session was replaced.
  PartyHost* host() const;
  bool live() const;
  void notice(std::string_view en, std::string_view cs);
  void on_members(const proto::ServerMsg::Members& m, bool cs);
  void on_lobby(const proto::ServerMsg::Lobby& m, bool cs);
  player::rt::Task<player::Status> on_state(const proto::ServerMsg::State& m, Link& link);
  player::rt::Task<player::Status> send_status(proto::StatusState state, std::int64_t position_ms, Link& link);
  bool newer(std::uint64_t seq) const { return !ctl.timeline || seq > ctl.timeline->seq; }

  void log_action(const control::Action& a);

  SessionParts parts_;
  std::int64_t period_from_ms_ = 0;  // the periodic report's measure
  LogWindow plan_log_{kPlanLines, std::chrono::milliseconds(kPlanWindow).count()};
  LogWindow bad_frame_log_{kBadFrameLines, std::chrono::milliseconds(kPlanWindow).count()};
};

// The member's line in the room list.
std::string member_status(bool connected, std::optional<proto::StatusState> state, bool cs);
// "{name} · {device}" when two or more of `names` are this name (or begin
// with "{name} · "); else the name. Received texts, not cleaned.
std::string with_device(std::string_view name, const std::optional<std::string>& device,
                        const std::vector<std::string>& names);

// with_device for every name of one list at once: sorts the list once, so a
// frame of n names costs O(n log n), not O(n^2).
class NameCounts {
 public:
  explicit NameCounts(const std::vector<std::string>& names);
  std::string with_device(std::string_view name, const std::optional<std::string>& device) const;

 private:
  std::vector<std::string_view> sorted_;
};

// An outside text for the interface: invalid UTF-8 replaced, C0/C1 controls
// and bidi overrides and isolates removed, longer than 64 scalars cut to 63
// and "…".
std::string clean_text(std::string_view text);
// An outside text for a log line: cut to 240 scalars, quoted and escaped so
// it cannot end the line.
std::string log_quote(std::string_view text);
// A server word (a media type) as is when it is plain letters, digits, '_'
// and '-'; else log_quote.
std::string log_word(std::string_view text);

}  // namespace party
