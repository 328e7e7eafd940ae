// The session task of one room: owns its Session for the whole membership,
// connects, reconnects with backoff (1, 2, 4, 8, 15 s; a rate-limit answer
// lengthens the next wait), and at its end, only while its handle is still
// the party's, takes the handle, restores the rate, empties the view and
// tells the user why.
//
// Cancelled at exit with every other task: every wait here is a
// cancellable await, nothing waits on the socket.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "party/connection.h"
#include "party/player_adapter.h"
#include "party/watch_party.h"
#include "player/player.h"
#include "rt/join_handle.h"
#include "rt/sleep.h"
#include "rt/timeout.h"
#include "shell/build_config.h"
#include "utils/log.h"

namespace party {

namespace asio = boost::asio;
using player::rt::Task;
using namespace std::chrono_literals;

namespace {

enum class WaitEnd : std::uint8_t { Elapsed, Leave, Cut };

Task<std::optional<SessionCtl>> next_ctl(player::rt::UnboundedReceiver<SessionCtl>& rx) {
  auto r = rx.recv();
  std::optional<SessionCtl> c = co_await std::move(r);
  co_return c;
}

// The backoff wait, listening to Ctl. A command or reaction is dropped and
// ends the wait at once, a rate-limit wait too: the user asked for the room
// now.
Task<WaitEnd> backoff_wait(player::rt::UnboundedReceiver<SessionCtl>& rx, const net_guard::Clock& clock,
                           std::chrono::milliseconds delay) {
  using namespace asio::experimental::awaitable_operators;
  if (std::optional<SessionCtl> c = rx.try_recv())
    co_return std::holds_alternative<Leave>(*c) ? WaitEnd::Leave : WaitEnd::Cut;
  auto either = (next_ctl(rx) || clock.sleep(delay));
  std::variant<std::optional<SessionCtl>, std::monostate> got = co_await std::move(either);
  if (got.index() == 1) co_return WaitEnd::Elapsed;
  std::optional<SessionCtl>& c = std::get<0>(got);
  if (!c || std::holds_alternative<Leave>(*c)) co_return WaitEnd::Leave;
  co_return WaitEnd::Cut;
}

Task<void> run_session(std::shared_ptr<WatchParty> party, Room room, std::optional<InitialCmd> initial,
                       std::shared_ptr<SharedCell<bool>> is_host,
                       std::shared_ptr<SharedCell<std::optional<control::Timeline>>> timeline,
                       player::rt::UnboundedReceiver<SessionCtl> ctl, std::uint64_t generation) {
  const std::string room_id = room.room_id;
  const auto executor = co_await asio::this_coro::executor;
  std::weak_ptr<WatchParty> weak = party;
  std::function<bool()> current = [weak, generation] {
    auto p = weak.lock();
    return p && p->is_current(generation);
  };
  std::unique_ptr<PlayerAdapter> port;
  if (party->player()) port = std::make_unique<PlayerAdapter>(*party->player());
  SessionParts sp;
  sp.host = party->host().get();
  sp.player = port.get();
  sp.next_episode = [weak, executor](std::int32_t from) {
    if (auto p = weak.lock()) player::rt::spawn(executor, p->next_episode(from), kLogTarget);
  };
  sp.current = current;
  sp.now = [] { return std::chrono::steady_clock::now(); };
  const std::shared_ptr<SharedCell<bool>> host_cell = is_host;  // read at the end
  auto session = std::make_unique<Session>(std::move(sp), std::move(room), initial, std::move(is_host), std::move(timeline));
  session->push_view();

  ConnectionParts cp;
  cp.room_id = room_id;
  cp.api = party->api();
  cp.balancer = party->host_balancer().get();
  cp.host = party->host().get();
  cp.current = current;
  if (auto player = party->player())
    cp.subscribe = [player]() -> std::optional<player::rt::BroadcastReceiver<player::player::PlayerEvent>> {
      return player->bus()->subscribe();
    };
  cp.extra_ca_file = build_config::kExtraCaFile;

  LiveState live;
  const net_guard::Clock waits = party->waits();
  std::chrono::milliseconds backoff = 1s;
  std::chrono::milliseconds delay = 1s;
  std::optional<std::string> end_text;
  bool leave_at_end = false;
  for (;;) {
    auto connecting = connect_once(*session, ctl, live, cp);
    player::Result<ConnectOutcome> r = co_await std::move(connecting);
    if (!r.ok()) {
      QM_WARN(kLogTarget, "watch party connection: {}", r.error().what());
    } else if (std::holds_alternative<ConnectOutcome::Reconnect>(r->value)) {
      backoff = 1s;
    } else if (const auto* ra = std::get_if<ConnectOutcome::RetryAfter>(&r->value)) {
      delay = std::max(delay, ra->wait);
    } else {
      end_text = std::get<ConnectOutcome::End>(r->value).notice;
      leave_at_end = std::get<ConnectOutcome::End>(r->value).leave;
      break;
    }
    session->disconnected();
    auto waiting = backoff_wait(ctl, waits, delay);
    const WaitEnd w = co_await std::move(waiting);
    if (w == WaitEnd::Leave) break;
    backoff = std::min<std::chrono::milliseconds>(2 * backoff, 15s);
    delay = backoff;
  }

  // The end, in order.
  const bool gone = session->room_gone;
  const std::string media_type = session->media.media_type;
  const std::int32_t media_id = session->media.media_id;
  { auto dropped = std::move(ctl); }
  session.reset();
  const bool was_host = host_cell->get();
  if (!party->clear_session_of(generation)) co_return;  // left, or replaced by a newer start
  PartyHost& host = *party->host();
  if (leave_at_end) {
    // Refused a ticket, the member is still in the room on the hub: left
    // with the session's own (renewed) token, before the notice.
    auto leaving = player::rt::timeout(kLeaveLimit, party->leave_taken(WatchParty::handle_of(room_id, was_host), false,
                                                                       std::nullopt));
    const bool left = co_await std::move(leaving);
    if (!left) QM_WARN(kLogTarget, "watch party leave: no answer within {} s", kLeaveLimit.count());
  } else {
    party->reset_rate();
    host.view(empty_view());
  }
  if (end_text) host.notice(*end_text);
  if (gone) host.room_ended(media_type, media_id);
}

}  // namespace

void WatchParty::spawn_session(Room room, std::optional<InitialCmd> initial, std::shared_ptr<SharedCell<bool>> is_host,
                               std::shared_ptr<SharedCell<std::optional<control::Timeline>>> timeline,
                               player::rt::UnboundedReceiver<SessionCtl> ctl, std::uint64_t generation) {
  player::rt::spawn(parts_.executor,
                    run_session(shared_from_this(), std::move(room), initial, std::move(is_host), std::move(timeline),
                                std::move(ctl), generation),
                    kLogTarget);
}

}  // namespace party
