// The records the party's parts pass among themselves, and PartyHost, the
// one interface through which the party core reaches the application.
//
// Shared cells (SessionHandle::is_host, ::timeline) are held by the handle
// and by the session task at once; each is locked only for one copy or one
// store. Lock order: the party's session lock before a handle's timeline
// cell (WatchParty::timeline).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "party/party.h"
#include "party/proto.h"
#include "rt/channel.h"

namespace party {

// A small mutex-guarded value shared by reference counting.
template <class T>
class SharedCell {
 public:
  explicit SharedCell(T v = T{}) : v_(std::move(v)) {}
  T get() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void set(T v) {
    std::lock_guard lock(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  T v_;  // mu_
};

namespace control {

// The room's shared timeline as the last "state" message announced it: from
// at_server_ms on, the position advances in real time while Playing.
struct Timeline {
  std::uint64_t seq = 0;
  std::int64_t position_ms = 0;   // room position at at_server_ms (saturated from the wire's u64)
  std::int64_t at_server_ms = 0;  // server clock; may lie in the future
  TimelineState state = TimelineState::Paused;
  friend bool operator==(const Timeline&, const Timeline&) = default;
};

}  // namespace control

// The user leaves; the session ends. Only Party::leave sends it.
struct Leave {
  friend bool operator==(const Leave&, const Leave&) = default;
};
// What the session task receives: the application's Ctl, or Leave.
using SessionCtl = std::variant<Ctl, Leave>;

struct SessionHandle {
  std::string room_id;
  std::shared_ptr<SharedCell<bool>> is_host;
  player::rt::UnboundedSender<SessionCtl> ctl;  // dropping the last sender closes the channel
  std::shared_ptr<SharedCell<std::optional<control::Timeline>>> timeline;
  // Which start made it: a rejoin of the same room is a new generation, so
  // the older session's end cannot take the newer handle.
  std::uint64_t generation = 0;
};

// How one connection of the session ended, when it did not fail.
struct ConnectOutcome {
  struct Reconnect {};                        // reconnect; backoff back to 1 s
  struct RetryAfter {
    std::chrono::milliseconds wait{0};        // the ticket request was rate limited
  };
  struct End {
    std::optional<std::string> notice;        // the membership is over; shown when set
    bool leave = false;                       // the hub still counts the member: leave the room
  };
  std::variant<Reconnect, RetryAfter, End> value;
};

// The room's title.
struct RoomMedia {
  std::optional<std::uint64_t> duration_ms;
  std::string media_type;
  std::int32_t media_id = 0;
  bool same_title(const RoomMedia& o) const { return media_type == o.media_type && media_id == o.media_id; }
  friend bool operator==(const RoomMedia&, const RoomMedia&) = default;
};

// The player's reading while it shows the room's title.
struct Attached {
  std::int64_t position_ms = 0;
  bool running = false;  // the player's clock is advancing
  bool paused = false;
  friend bool operator==(const Attached&, const Attached&) = default;
};

struct MemberView {
  std::string id;
  std::string name;
  std::string status;
  bool is_host = false;
  bool is_you = false;
  bool connected = false;
  std::optional<proto::StatusState> state;
  friend bool operator==(const MemberView&, const MemberView&) = default;
};

struct LobbyView {
  std::string id;
  std::string name;
  friend bool operator==(const LobbyView&, const LobbyView&) = default;
};

// The sync line: exactly one of these.
struct PartySync {
  struct Waiting {
    std::vector<std::string> names;  // never empty
    friend bool operator==(const Waiting&, const Waiting&) = default;
  };
  struct Catching {
    friend bool operator==(const Catching&, const Catching&) = default;
  };
  struct Paused {
    std::optional<std::string> by;
    std::uint64_t position_ms = 0;
    friend bool operator==(const Paused&, const Paused&) = default;
  };
  std::variant<Waiting, Catching, Paused> value;
  friend bool operator==(const PartySync&, const PartySync&) = default;
};

// The panel state. Value-initialised it is the empty view: in no room.
struct PartyView {
  std::string code;
  std::vector<MemberView> members;
  std::vector<LobbyView> lobby;
  std::string room_status;
  std::optional<PartySync> sync;
  bool in_room = false;
  bool pending = false;
  bool connected = false;
  bool is_host = false;
  bool locked = false;
  bool auto_approve = false;
  friend bool operator==(const PartyView&, const PartyView&) = default;
};

inline PartyView empty_view() { return PartyView{}; }

enum class MemberAction : std::uint8_t { Paused, Played, Seeked, Next, Joined, Left };

// A feed event: exactly one of these.
struct PartyEvent {
  struct Member {
    MemberAction action = MemberAction::Joined;
    std::string name;
    std::optional<std::uint64_t> position_ms;
    friend bool operator==(const Member&, const Member&) = default;
  };
  struct Reaction {
    std::string name;
    std::string reaction;  // the reaction's name ("fire")
    friend bool operator==(const Reaction&, const Reaction&) = default;
  };
  struct Notice {
    std::string text;
    friend bool operator==(const Notice&, const Notice&) = default;
  };
  std::variant<Member, Reaction, Notice> value;
  friend bool operator==(const PartyEvent&, const PartyEvent&) = default;
};

// The application side of the party. One object for the process; called
// from the party's tasks on the runtime. Every operation returns at once and
// never fails towards the party: the implementation does its work on the
// interface's thread and nothing once the application side is gone.
class PartyHost {
 public:
  virtual ~PartyHost() = default;
  // The interface language is Czech; asked each time a text is built.
  virtual bool cs() = 0;
  virtual void view(PartyView view) = 0;
  virtual void event(PartyEvent event) = 0;
  virtual void notice(std::string text) { event(PartyEvent{PartyEvent::Notice{std::move(text)}}); }
  // A notice known in both languages: the one shown can follow a switch.
  virtual void notice_in(std::string en, std::string cs) { notice(this->cs() ? std::move(cs) : std::move(en)); }
  // The room is over for this member, who was watching this title.
  virtual void room_ended(std::string media_type, std::int32_t media_id) = 0;
  virtual void open_title(std::string media_type, std::int32_t media_id, std::uint64_t start_ms) = 0;
  // The title open in the player now; none while none is, or one is opening.
  virtual std::optional<std::pair<std::string, std::int32_t>> open_title_now() = 0;
  virtual void playing_changed(bool playing) = 0;
};

}  // namespace party
