// libFuzzer target for the party session: the input is split at NUL bytes
// into frames; a frame is either a socket message for proto::read (first
// byte even) or, by its first bytes, a player event, a session tick or a
// clock step. Each is fed to one Session with a recording host and port.
// Properties: no UB; at most three actions per message or event (six per
// tick: a deferred ready and the drift watch); no seek below 0; every name
// shown is at most 64 scalars; the session's state stays bounded.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "party/session.h"
#include "party_session_run.h"
#include "utils/utf8.h"

namespace {

using namespace party;

void check_name(std::string_view s) {
  if (player::utf8::char_count(s) > Session::kNameScalars) std::abort();
}

class Host final : public PartyHost {
 public:
  std::optional<std::pair<std::string, std::int32_t>> open_now;
  bool cs() override { return flip = !flip; }
  void view(PartyView v) override {
    for (const MemberView& m : v.members) check_name(m.name);
    for (const LobbyView& l : v.lobby) check_name(l.name);
    if (v.sync)
      if (const auto* w = std::get_if<PartySync::Waiting>(&v.sync->value))
        for (const auto& n : w->names) check_name(n);
  }
  void event(PartyEvent e) override {
    if (const auto* m = std::get_if<PartyEvent::Member>(&e.value)) check_name(m->name);
    if (const auto* r = std::get_if<PartyEvent::Reaction>(&e.value)) check_name(r->name);
  }
  void notice(std::string) override {}
  void room_ended(std::string, std::int32_t) override {}
  void open_title(std::string type, std::int32_t id, std::uint64_t) override { open_now = std::pair(type, id); }
  std::optional<std::pair<std::string, std::int32_t>> open_title_now() override { return open_now; }
  void playing_changed(bool) override {}
  bool flip = false;
};

class Port final : public PlayerPort {
 public:
  Clock clock{};
  bool is_paused = false;
  bool passthrough = false;
  int actions = 0;
  Clock clock_position() override { return clock; }
  bool paused() override { return is_paused; }
  void pause_by_user() override {
    is_paused = true;
    ++actions;
  }
  void seek(std::int64_t ms) override {
    if (ms < 0) std::abort();
    ++actions;
  }
  void resume_after(std::int64_t ms) override {
    if (ms < 0) std::abort();
    ++actions;
  }
  bool is_passthrough() override { return passthrough; }
  void set_rate(double r) override {
    if (!(r >= 0.95 && r <= 1.05)) std::abort();
    ++actions;
  }
};

class Wire final : public Link {
 public:
  int reports = 0;
  player::rt::Task<player::Status> send(proto::ClientMsg msg) override {
    if (std::holds_alternative<proto::ClientMsg::Status>(msg.value)) ++reports;
    co_return player::Unit{};
  }
};

std::int64_t read_i64(std::string_view s) {
  std::int64_t v = 0;
  std::memcpy(&v, s.data(), std::min(s.size(), sizeof v));
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Host host;
  Port port;
  Wire wire;
  std::chrono::steady_clock::time_point now{};
  SessionParts parts;
  parts.host = &host;
  parts.player = &port;
  parts.next_episode = [](std::int32_t) {};
  parts.now = [&now] { return now; };
  Room room;
  room.media_type = "episode";
  room.media_id = 1;
  room.duration_ms = 600'000;
  room.member_id = "me";
  Session s(parts, room, std::pair(true, std::uint64_t{0}), std::make_shared<SharedCell<bool>>(false),
            std::make_shared<SharedCell<std::optional<control::Timeline>>>());
  s.begin_connection();

  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const std::size_t cut = std::min(in.find('\0'), in.size());
    const std::string_view frame = in.substr(0, cut);
    in.remove_prefix(std::min(cut + 1, in.size()));
    if (frame.empty()) continue;
    port.actions = 0;
    wire.reports = 0;
    int limit = 3;
    const auto op = static_cast<std::uint8_t>(frame[0]);
    const std::string_view rest = frame.substr(1);
    if (op % 2 == 0) {
      auto msg = proto::read(rest);
      if (!msg) continue;
      fuzz_run(s.on_server(*msg, wire));
    } else {
      namespace ev = player::player::events;
      switch ((op >> 1) % 8) {
        case 0: fuzz_run(s.on_player(ev::Ready{std::chrono::milliseconds(read_i64(rest) & 0xffffffffff)}, wire)); break;
        case 1:
          fuzz_run(s.on_player(ev::Buffering{static_cast<player::player::BufferingReason>((op >> 4) % 4)}, wire));
          break;
        case 2: fuzz_run(s.on_player(ev::Playing{}, wire)); break;
        case 3:
          limit = 7;  // a deferred ready, the drift watch and the periodic report
          fuzz_run(s.tick(wire));
          break;
        case 4: now += std::chrono::milliseconds(read_i64(rest) & 0xffffff); break;
        case 5:
          port.clock = {read_i64(rest), (op & 0x40) != 0};
          port.is_paused = (op & 0x80) != 0;
          break;
        case 6:
          host.open_now = (op & 0x40) ? std::optional(std::pair(s.media.media_type, s.media.media_id)) : std::nullopt;
          port.passthrough = (op & 0x80) != 0;
          break;
        case 7: (void)s.on_close(static_cast<std::uint16_t>(read_i64(rest))); break;
      }
    }
    if (port.actions + wire.reports > limit) std::abort();
    if (s.ctl.lead_ms < control::kLeadMinMs || s.ctl.lead_ms > control::kLeadMaxMs) std::abort();
  }
  return 0;
}
