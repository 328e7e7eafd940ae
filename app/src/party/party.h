// The watch party as playback control drives it. WatchParty (watch_party.h)
// implements Party; playback holds it through the back end's once-set cell.
//
// Thread-safe: every operation may be called from the UI thread or a task.
// timeline() takes the session slot's lock, then the session's timeline lock,
// releases them in the reverse order, and holds them only to copy the state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "rt/task.h"

namespace party {

enum class CmdOp : std::uint8_t { Play, Pause, Seek };
// "play", "pause", "seek".
std::string_view op_name(CmdOp op);

enum class TimelineState : std::uint8_t { Playing, Paused, Preparing };

struct Ctl {
  // A playback command for the room.
  struct Cmd {
    CmdOp op = CmdOp::Play;
    std::optional<uint64_t> position_ms;
    friend bool operator==(const Cmd&, const Cmd&) = default;
  };
  // A reaction by name ("fire", "love", ...).
  struct React {
    std::string name;
    friend bool operator==(const React&, const React&) = default;
  };
  std::variant<Cmd, React> value;
  friend bool operator==(const Ctl&, const Ctl&) = default;
};

class Party {
 public:
  virtual ~Party() = default;
  // A party session exists.
  virtual bool active() const = 0;
  // Hands the command to the running session; nothing without one.
  virtual void send(Ctl ctl) = 0;
  // Leaves the room, restores the normal rate, clears the session; logs its
  // own failures ("watch party leave: {}").
  virtual player::rt::Task<void> leave() = 0;
  // Asks the room to move on from `current_media_id`; the result is unused.
  virtual player::rt::Task<void> next_episode(int32_t current_media_id) = 0;
  // The room's last timeline state: nothing without a session or before its
  // first state message.
  virtual std::optional<TimelineState> timeline() const = 0;
};

}  // namespace party
