// A recording PartyHost, a scripted PlayerPort, a recording Link and a
// runner for the session's tasks, for the session tables.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "party/session.h"

namespace party::testing {

// Calls are kept in the order they arrive, so a test can compare a whole sequence or look at the
// last entry. The language flag is read again on each cs() call, which lets a test switch to Czech
// in the middle of a session.
class RecordingHost : public PartyHost {
 public:
  bool czech = false;
  // The title the host claims to have open. While it is empty or names another title, the session
  // counts as not attached.
  std::optional<std::pair<std::string, std::int32_t>> open_now;
  std::vector<PartyView> views;
  std::vector<PartyEvent> events;
  std::vector<std::string> notices;
  struct Open {
    std::string media_type;
    std::int32_t media_id;
    std::uint64_t start_ms;
  };
  std::vector<Open> opens;
  std::vector<bool> playing;

  bool cs() override { return czech; }
  void view(PartyView v) override { views.push_back(std::move(v)); }
  void event(PartyEvent e) override { events.push_back(std::move(e)); }
  void notice(std::string text) override { notices.push_back(std::move(text)); }
  // Nothing is kept here, so a test on this host cannot tell whether the call came.
  void room_ended(std::string, std::int32_t) override {}
  void open_title(std::string type, std::int32_t id, std::uint64_t start) override {
    opens.push_back({std::move(type), id, start});
  }
  std::optional<std::pair<std::string, std::int32_t>> open_title_now() override { return open_now; }
  void playing_changed(bool p) override { playing.push_back(p); }
};

class ScriptedPort : public PlayerPort {
 public:
  // Nothing in the port moves this clock. A seek is only written down, so a test that needs a new
  // position sets it by hand.
  Clock clock{};
  bool is_paused = false;
  bool passthrough = false;
  std::vector<std::string> calls;

  Clock clock_position() override { return clock; }
  bool paused() override { return is_paused; }
  // The pause takes effect at once, but resume_after() does not undo it. The port stays paused
  // until a test clears the flag.
  void pause_by_user() override {
    is_paused = true;
    calls.push_back("pause");
  }
  void seek(std::int64_t ms) override { calls.push_back("seek " + std::to_string(ms)); }
  void resume_after(std::int64_t ms) override { calls.push_back("resume " + std::to_string(ms)); }
  bool is_passthrough() override { return passthrough; }
  // std::to_string gives six decimals and the cut keeps five characters, so 0.975 is recorded as
  // "rate 0.975" and 1.0 as "rate 1.000".
  void set_rate(double r) override { calls.push_back("rate " + std::to_string(r).substr(0, 5)); }
};

class RecordingLink : public Link {
 public:
  std::vector<proto::ClientMsg> sent;
  bool fail = false;
  player::rt::Task<player::Status> send(proto::ClientMsg msg) override {
    // A refused message is not recorded, so sent holds just the messages that went out.
    if (fail) co_return player::Err(player::Error("websocket send: broken pipe"));
    sent.push_back(std::move(msg));
    co_return player::Unit{};
  }
};

// Runs one task of the session to its end on a private context.
inline player::Status run(player::rt::Task<player::Status> task) {
  boost::asio::io_context io;
  std::optional<player::Status> out;
  // The lambda refers to task and out by reference. That holds because io.run() finishes the work
  // before this function returns.
  boost::asio::co_spawn(
      io,
      [&]() -> player::rt::Task<void> {
        auto r = co_await std::move(task);
        out = std::move(r);
      },
      boost::asio::detached);
  io.run();
  // An exception leaving the task is dropped by detached and out stays empty. The caller then gets
  // a failed Status.
  return out.value_or(player::Err(player::Error("task did not finish")));
}

// One session with its parts and a hand-moved monotonic clock.
struct Rig {
  RecordingHost host;
  ScriptedPort port;
  RecordingLink link;
  // Session time is t0 + elapsed and the real clock is never read, so gaps such as 499 and 500 ms
  // are exact.
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::chrono::milliseconds elapsed{0};
  // Setting this to false makes the session believe that another one has taken its place.
  bool current = true;
  std::vector<std::int32_t> next_episodes;
  // Both cells are shared with the session, so tests can read what it publishes through them.
  std::shared_ptr<SharedCell<bool>> host_cell = std::make_shared<SharedCell<bool>>(false);
  std::shared_ptr<SharedCell<std::optional<control::Timeline>>> timeline_cell =
      std::make_shared<SharedCell<std::optional<control::Timeline>>>();
  // Declared last so that it is destroyed first: the session holds raw pointers to host and port,
  // and its callbacks capture this Rig. For the same reason a Rig must stay where it was built.
  std::unique_ptr<Session> s;

  explicit Rig(Room room = default_room(), std::optional<InitialCmd> initial = std::nullopt) {
    SessionParts parts;
    parts.host = &host;
    parts.player = &port;
    parts.next_episode = [this](std::int32_t id) { next_episodes.push_back(id); };
    parts.current = [this] { return current; };
    parts.now = [this] { return t0 + elapsed; };
    s = std::make_unique<Session>(std::move(parts), std::move(room), initial, host_cell, timeline_cell);
  }

  // An active episode of 45 minutes (2,700,000 ms). The member id "me" matches the one welcome()
  // sends.
  static Room default_room() {
    Room r;
    r.room_id = "r1";
    r.media_type = "episode";
    r.media_id = 7;
    r.duration_ms = 2'700'000;
    r.status = "active";
    r.member_id = "me";
    return r;
  }

  void advance(std::int64_t ms) { elapsed += std::chrono::milliseconds(ms); }
  // Copies the media the session holds now. After a Media message the host still shows the old
  // title until this is called again.
  void attach() { host.open_now = std::pair(s->media.media_type, s->media.media_id); }
  player::Status server(proto::ServerMsg m) { return run(s->on_server(m, link)); }
  player::Status player(player::player::PlayerEvent e) { return run(s->on_player(e, link)); }
  player::Status tick() { return run(s->tick(link)); }
  // Repeats the session's own media, so the title does not change. A failed assertion leaves only
  // this helper, and the calling test runs on.
  void welcome(std::int64_t server_ms = 0) {
    proto::ServerMsg::Welcome w;
    w.member_id = "me";
    w.server_ms = server_ms;
    w.media_type = s->media.media_type;
    w.media_id = s->media.media_id;
    w.duration_ms = s->media.duration_ms;
    ASSERT_TRUE(server({w}));
  }
  // Without an author the state counts as the server's own, which matters for feed events and for
  // the end of an episode.
  player::Status state(std::uint64_t seq, TimelineState st, std::uint64_t pos, std::int64_t at = 0,
                       std::optional<std::string> by = std::nullopt) {
    return server({proto::ServerMsg::State{seq, st, pos, at, std::move(by)}});
  }
};

inline proto::MemberStatus member(std::string id, std::string name, bool connected = true,
                                  std::optional<std::string> device = std::nullopt,
                                  std::optional<proto::StatusState> st = std::nullopt, bool is_host = false) {
  proto::MemberStatus m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.device = std::move(device);
  m.connected = connected;
  m.status = st;
  m.is_host = is_host;
  return m;
}

}  // namespace party::testing
