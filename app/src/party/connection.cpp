/*
 * Runs one connection to a room, from opening the socket to the outcome that ends it. One
 * coroutine reads frames into a channel while another, the loop, takes frames, control messages,
 * renewal answers, player events and ticks one at a time and passes them to the session. A handler
 * returns nothing to go on, or an outcome that ends both coroutines. Ticket renewal runs as a task
 * of its own and answers through a separate channel, so a slow request does not hold up the loop.
 */
#include "party/connection.h"

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api/api_client.h"
#include "party/proto.h"
#include "party/rest_answers.h"
#include "party/socket.h"
#include "party/watch_party.h"
#include "rt/join_handle.h"
#include "rt/sleep.h"
#include "rt/timeout.h"
#include "utils/log.h"

namespace party {

namespace asio = boost::asio;
using player::Err;
using player::Error;
using player::Result;
using player::Status;
using player::player::PlayerEvent;
using player::rt::Task;
using proto::ClientMsg;
using proto::ServerMsg;
using Frame = Socket::Frame;
using Clk = std::chrono::steady_clock;
using EventRecv = player::rt::BroadcastRecv<PlayerEvent>;

// How long a failed send waits for the socket's last frame.
constexpr auto kLastFrameWait = std::chrono::seconds(2);

// Without a request the current period stays; otherwise it is held between 2 and 30 seconds, so
// 500 becomes 2000 and 60000 becomes 30000.
std::chrono::milliseconds ping_period(std::optional<std::uint64_t> asked, std::chrono::milliseconds current) {
  if (!asked) return current;
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*asked, 2000, 30000));
}

namespace {

// The expiry is that of the access token and is present even when only the ticket failed; both are
// empty when the token itself could not be refreshed.
struct RenewPair {
  std::optional<std::string> ticket;  // none: the renewal failed
  std::optional<std::int64_t> expiry;
};

// Gives the session a way to send without seeing the socket. It holds a plain reference, so the
// socket must outlive it.
class SocketLink final : public Link {
 public:
  explicit SocketLink(Socket& s) : s_(s) {}
  Task<Status> send(ClientMsg msg) override {
    auto writing = s_.write(proto::write(msg));
    Status r = co_await std::move(writing);
    co_return r;
  }

 private:
  Socket& s_;
};

// Wall-clock seconds, because a token's expiry is an absolute time that the steady clock cannot be
// compared with.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Due {};
struct FrameW {
  std::optional<Frame> frame;  // none: the reader is gone
};
struct CtlW {
  std::optional<SessionCtl> ctl;  // none: the channel closed
};
struct RenewW {
  std::optional<RenewPair> pair;
};
struct EventW {
  std::optional<EventRecv> ev;
};
using Wake = std::variant<std::monostate, FrameW, CtlW, RenewW, EventW, Due>;

// This and the next four waits wrap their results in one type, so that wait_all can hold them in a
// single vector and race them.
Task<Wake> wait_frame(player::rt::Receiver<Frame>& rx) {
  auto r = rx.recv();
  std::optional<Frame> f = co_await std::move(r);
  co_return Wake{FrameW{std::move(f)}};
}
Task<Wake> wait_ctl(player::rt::UnboundedReceiver<SessionCtl>& rx) {
  auto r = rx.recv();
  std::optional<SessionCtl> c = co_await std::move(r);
  co_return Wake{CtlW{std::move(c)}};
}
Task<Wake> wait_renew(player::rt::UnboundedReceiver<RenewPair>& rx) {
  auto r = rx.recv();
  std::optional<RenewPair> p = co_await std::move(r);
  co_return Wake{RenewW{std::move(p)}};
}
Task<Wake> wait_event(player::rt::BroadcastReceiver<PlayerEvent>& rx) {
  auto r = rx.recv();
  EventRecv e = co_await std::move(r);
  co_return Wake{EventW{std::move(e)}};
}
Task<Wake> wait_until(Clk::time_point t) {
  auto s = player::rt::sleep_until(t);
  co_await std::move(s);
  co_return Wake{Due{}};
}

// Feeds the loop; after the last frame it stays parked, so that only the
// loop's end ends the pair.
Task<void> reader(Socket& s, player::rt::Sender<Frame> tx) {
  for (;;) {
    auto reading = s.read();
    Frame f = co_await std::move(reading);
    // Read before the frame is moved into the channel.
    const bool last = f.kind != Frame::Kind::Text;
    // Awaited before the next read, so the socket is read no faster than the channel accepts
    // frames.
    auto sending = tx.send(std::move(f));
    const bool sent = co_await std::move(sending);
    if (!sent || last) break;
  }
  // Returning would finish the pair in connect_once and cancel the loop, perhaps before it had
  // taken the close frame that decides the outcome.
  asio::steady_timer forever(co_await asio::this_coro::executor, Clk::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

// The renewal: exactly one pair into the channel (dropped once it closed).
Task<void> renew_ticket(std::shared_ptr<ApiClient> api, std::string path, player::rt::UnboundedSender<RenewPair> tx,
                        std::optional<std::int64_t> old) {
  // This task can outlast the loop that started it, so it owns its api pointer and path and
  // touches no loop state.
  auto refreshing = api->fresh_token_expiry(150);
  Result<std::int64_t> e = co_await std::move(refreshing);
  if (!e.ok()) {
    tx.send(RenewPair{});
    co_return;
  }
  // With an unchanged expiry no ticket is requested; the empty ticket makes the loop pause before
  // it tries again.
  if (old && *e <= *old) {
    tx.send(RenewPair{std::nullopt, *e});  // the token has not moved on
    co_return;
  }
  auto asking = api->call("POST", std::move(path), std::nullopt);
  Result<CallAnswer> a = co_await std::move(asking);
  if (!a.ok()) {
    QM_WARN(kLogTarget, "watch party: renew ticket: {}", a.error().what());
    tx.send(RenewPair{std::nullopt, *e});
    co_return;
  }
  if (a->status < 200 || a->status > 299) {
    QM_WARN(kLogTarget, "watch party: renew ticket: HTTP {}", a->status);
    tx.send(RenewPair{std::nullopt, *e});
    co_return;
  }
  Result<Ticket> t = read_ticket(a->body);
  if (!t.ok()) {
    tx.send(RenewPair{std::nullopt, *e});
    co_return;
  }
  tx.send(RenewPair{std::move(t->ticket), *e});
}

// The state of one connection. Everything in it runs in one coroutine, so its members need no
// lock. The referenced channels, socket and session belong to the caller and must outlive it.
class Loop {
 public:
  Loop(Session& s, player::rt::UnboundedReceiver<SessionCtl>& ctl, LiveState& live, ConnectionParts& parts,
       LoopTiming timing, Socket& sock, player::rt::Receiver<Frame>& frames,
       std::optional<player::rt::BroadcastReceiver<PlayerEvent>>& events)
      : s_(s), ctl_(ctl), live_(live), parts_(parts), t_(timing), sock_(sock), link_(sock), frames_(frames),
        events_(events), burst_(timing.quick_pings), every_(timing.ping_every) {
    // The loop owns the receiving end, so a renewal that finishes after the connection has ended
    // finds the channel closed and changes nothing in the next one.
    auto [tx, rx] = player::rt::unbounded_channel<RenewPair>();
    renew_tx_.emplace(std::move(tx));
    renew_rx_.emplace(std::move(rx));
  }

  Task<Result<ConnectOutcome>> run() {
    const Clk::time_point start = Clk::now();
    // Ping and tick are both due at once, while the idle limit counts from the start of the
    // connection.
    next_ping_ = start;
    next_tick_ = start;
    last_frame_ = start;
    s_.begin_connection();
    for (;;) {
      Clk::time_point now = Clk::now();
      // Checked on every pass before a source is taken, so a steady stream of frames cannot put
      // off the pings.
      if (now >= next_ping_) {
        auto pinging = ping(now);
        Status st = co_await std::move(pinging);
        if (!st.ok()) {
          auto ending = send_failed(std::move(st).error());
          Result<ConnectOutcome> r = co_await std::move(ending);
          co_return r;
        }
      }
      // Worked out anew on each pass because a Welcome may change the period. With pings every 20
      // seconds the limit is 60 seconds, unless the floor is higher.
      const Clk::duration idle_after = std::max<Clk::duration>(3 * every_, t_.idle_floor);
      if (now - last_frame_ >= idle_after) co_return Err(Error("websocket: idle timeout"));
      Wake w;
      // These wakes have already left their channels, so they go first; polling ahead of them
      // could handle a newer frame before an older one.
      if (!ready_.empty()) {
        w = std::move(ready_.front());
        ready_.pop_front();
      } else {
        w = poll(now);
      }
      // Nothing is ready: sleep until a source completes or the nearest of the three deadlines
      // passes, then go round again so that each deadline is tested at the top.
      if (std::holds_alternative<std::monostate>(w)) {
        auto waiting = wait_all(std::min({next_ping_, next_tick_, last_frame_ + idle_after}));
        co_await std::move(waiting);
        continue;
      }
      auto handling = handle(std::move(w));
      std::optional<Result<ConnectOutcome>> end = co_await std::move(handling);
      if (end) co_return std::move(*end);
    }
  }

 private:
  // A send fails once the server's close has torn the socket down, often
  // before the loop has taken that close: the close, read already or about
  // to be, says how the session ends; only without one is the send's error
  // the outcome.
  Task<Result<ConnectOutcome>> send_failed(Error e) {
    // Frames kept here left the channel earlier than those still in it, so they are searched
    // first. Text frames are passed over, since the connection is finished anyway.
    for (Wake& w : ready_) {
      auto* f = std::get_if<FrameW>(&w);
      if (!f || !f->frame) continue;
      if (f->frame->kind == Frame::Kind::Close) co_return Result<ConnectOutcome>(s_.on_close(f->frame->code));
      // End and Error are also last frames: the reader stops after them, so no close can follow.
      if (f->frame->kind != Frame::Kind::Text) co_return Err(std::move(e));
    }
    // One fixed end for the whole wait, so text frames arriving in between do not extend it.
    const Clk::time_point until = Clk::now() + kLastFrameWait;
    for (;;) {
      const Clk::duration left = until - Clk::now();
      if (left <= Clk::duration::zero()) break;
      auto receiving = player::rt::timeout(left, frames_.recv());
      std::optional<std::optional<Frame>> got = co_await std::move(receiving);
      // The outer optional is empty on a timeout, the inner one when the channel has closed.
      if (!got || !*got) break;
      if ((*got)->kind == Frame::Kind::Close) co_return Result<ConnectOutcome>(s_.on_close((*got)->code));
      if ((*got)->kind != Frame::Kind::Text) break;
    }
    co_return Err(std::move(e));
  }

  Task<Status> ping(Clk::time_point now) {
    ++ping_id_;
    const std::int64_t t = s_.session_now_ms();
    // Kept under the ping's id, so that on_pong can measure from our own reading and not from an
    // echoed one.
    pending_[ping_id_] = t;
    // Ids only grow and the map is ordered, so the first entry is the oldest. Unanswered pings
    // thus never hold more than 16 entries.
    if (pending_.size() > 16) pending_.erase(pending_.begin());
    // A new connection starts with a burst of quick pings, giving the clock several samples early;
    // after that the regular period applies.
    if (burst_ > 0) {
      --burst_;
      next_ping_ = now + t_.quick_ping;
    } else {
      next_ping_ = now + every_;
    }
    // The message field is unsigned, so a negative session time goes out as 0, while the map keeps
    // the real value.
    auto sending = link_.send(ClientMsg{ClientMsg::Ping{ping_id_, t < 0 ? 0 : static_cast<std::uint64_t>(t)}});
    Status st = co_await std::move(sending);
    co_return st;
  }

  // The first ready source, starting at a random one.
  Wake poll(Clk::time_point now) {
    // The random start keeps a busy source from starving the others. Starting at 3, the order is
    // events, tick, frames, control, renewal.
    const unsigned start = std::uniform_int_distribution<unsigned>(0, 4)(rng_);
    for (unsigned i = 0; i < 5; ++i) {
      switch ((start + i) % 5) {
        case 0:
          if (auto f = frames_.try_recv()) return FrameW{std::move(f)};
          break;
        case 1:
          if (auto c = ctl_.try_recv()) return CtlW{std::move(c)};
          break;
        case 2:
          if (auto p = renew_rx_->try_recv()) return RenewW{std::move(p)};
          break;
        case 3:
          if (events_)
            if (auto e = events_->try_recv()) return EventW{std::move(e)};
          break;
        case 4:
          // Reported as long as the tick is overdue; handle() moves next_tick_ past the present,
          // which stops it from being reported again.
          if (now >= next_tick_) return Due{};
          break;
      }
    }
    return std::monostate{};
  }

  // Waits on every source; whatever completed is kept, in completion order.
  Task<void> wait_all(Clk::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::declval<Task<Wake>>(), asio::deferred));
    // A vector, because the number of waits varies: without a player subscription there is no
    // event wait.
    std::vector<Op> ops;
    ops.push_back(asio::co_spawn(ex, wait_frame(frames_), asio::deferred));
    ops.push_back(asio::co_spawn(ex, wait_ctl(ctl_), asio::deferred));
    ops.push_back(asio::co_spawn(ex, wait_renew(*renew_rx_), asio::deferred));
    if (events_) ops.push_back(asio::co_spawn(ex, wait_event(*events_), asio::deferred));
    ops.push_back(asio::co_spawn(ex, wait_until(deadline), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    // The first completion cancels the others, but the group resumes only when all of them have
    // finished, so none still uses a channel afterwards. Several can complete together, and each
    // may have taken a value, so all results are looked at.
    auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, errors, values] = co_await std::move(waiting);
    for (std::size_t i : order) {
      if (errors[i]) continue;  // cancelled before it took anything
      // The deadline needs no entry, since run() and poll() compare the clock themselves.
      if (!std::holds_alternative<Due>(values[i])) ready_.push_back(std::move(values[i]));
    }
  }

  // Commands and reactions name the title open in the player, falling back to the session's own.
  // The host is asked only while the party is still the current one.
  std::int32_t media_id() {
    const bool live = !parts_.current || parts_.current();
    if (live && parts_.host)
      if (auto open = parts_.host->open_title_now()) return open->second;
    return s_.media.media_id;
  }

  Task<std::optional<Result<ConnectOutcome>>> handle(Wake w) {
    using Out = std::optional<Result<ConnectOutcome>>;
    if (auto* f = std::get_if<FrameW>(&w)) {
      auto on = on_frame(std::move(f->frame));
      Out r = co_await std::move(on);
      co_return r;
    }
    if (auto* c = std::get_if<CtlW>(&w)) {
      // A closed control channel ends the connection as Leave does, but without sending a close
      // frame.
      if (!c->ctl) co_return Out{ConnectOutcome{ConnectOutcome::End{}}};
      if (std::holds_alternative<Leave>(*c->ctl)) {
        auto closing = sock_.close(1000, "leave");
        co_await std::move(closing);
        co_return Out{ConnectOutcome{ConnectOutcome::End{}}};
      }
      const Ctl& ctl = std::get<Ctl>(*c->ctl);
      // Only a starting value; both branches below replace it before the send.
      ClientMsg msg{ClientMsg::Ping{}};
      if (const auto* cmd = std::get_if<Ctl::Cmd>(&ctl.value))
        msg.value = ClientMsg::Cmd{cmd->op, cmd->position_ms, media_id()};
      else
        msg.value = ClientMsg::React{std::get<Ctl::React>(ctl.value).name, media_id()};
      auto sending = link_.send(std::move(msg));
      Status st = co_await std::move(sending);
      if (!st.ok()) {
        auto ending = send_failed(std::move(st).error());
        Result<ConnectOutcome> r = co_await std::move(ending);
        co_return Out{std::move(r)};
      }
      co_return std::nullopt;
    }
    if (auto* r = std::get_if<RenewW>(&w)) {
      if (!r->pair) co_return std::nullopt;
      // No ticket: the flag is cleared so that a later tick may try again, and the pause keeps the
      // next tick from doing so at once.
      if (!r->pair->ticket) {
        live_.renewing = false;
        live_.renew_not_before = Clk::now() + t_.renew_pause;
        co_return std::nullopt;
      }
      // Held apart until the server confirms with Renewed. Until then token_expiry keeps the old
      // value and the renewing flag stays set, so no second renewal starts.
      live_.pending_expiry = r->pair->expiry;
      auto sending = link_.send(ClientMsg{ClientMsg::Renew{std::move(*r->pair->ticket)}});
      Status st = co_await std::move(sending);
      if (!st.ok()) {
        auto ending = send_failed(std::move(st).error());
        Result<ConnectOutcome> r = co_await std::move(ending);
        co_return Out{std::move(r)};
      }
      co_return std::nullopt;
    }
    if (auto* e = std::get_if<EventW>(&w)) {
      if (!e->ev) co_return std::nullopt;
      // The player's event channel has closed, which ends the session; a result that is neither
      // this nor an event is passed over below.
      if (std::holds_alternative<player::rt::Closed>(*e->ev)) co_return Out{ConnectOutcome{ConnectOutcome::End{}}};
      if (const auto* ev = std::get_if<PlayerEvent>(&*e->ev)) {
        auto on = s_.on_player(*ev, link_);
        Status st = co_await std::move(on);
        if (!st.ok()) {
          auto ending = send_failed(std::move(st).error());
          Result<ConnectOutcome> r = co_await std::move(ending);
          co_return Out{std::move(r)};
        }
      }
      co_return std::nullopt;
    }
    // The tick; missed ones are skipped, not caught up.
    const Clk::time_point now = Clk::now();
    while (next_tick_ <= now) next_tick_ += t_.tick;
    // Tested before the session's own tick. It only starts the renewal task and does not wait for
    // it.
    maybe_renew();
    auto ticking = s_.tick(link_);
    Status st = co_await std::move(ticking);
    if (!st.ok()) {
      auto ending = send_failed(std::move(st).error());
      Result<ConnectOutcome> r = co_await std::move(ending);
      co_return Out{std::move(r)};
    }
    co_return std::nullopt;
  }

  Task<std::optional<Result<ConnectOutcome>>> on_frame(std::optional<Frame> f) {
    using Out = std::optional<Result<ConnectOutcome>>;
    // The stream ended without a close frame, so no code says why, and the outcome is to
    // reconnect.
    if (!f || f->kind == Frame::Kind::End) co_return Out{ConnectOutcome{ConnectOutcome::Reconnect{}}};
    if (f->kind == Frame::Kind::Error) co_return Out{Err(Error(std::move(f->text)))};
    // Any frame from the server counts as a sign of life, even one that cannot be parsed below.
    last_frame_ = Clk::now();
    if (f->kind == Frame::Kind::Close) co_return Out{s_.on_close(f->code)};
    Result<ServerMsg> msg = proto::read(f->text);
    // An unreadable message is reported to the session and dropped; the connection goes on.
    if (!msg.ok()) {
      s_.bad_frame(msg.error());
      co_return std::nullopt;
    }
    // Pongs stop here, while Welcome, Renewed and Error adjust the loop's state and then still
    // reach the session.
    if (const auto* p = std::get_if<ServerMsg::Pong>(&msg->value)) {
      on_pong(*p);
      co_return std::nullopt;
    }
    // The next ping is already scheduled and keeps its time; the new period applies to those after
    // it.
    if (const auto* w = std::get_if<ServerMsg::Welcome>(&msg->value)) every_ = ping_period(w->ping_interval_ms, every_);
    if (std::holds_alternative<ServerMsg::Renewed>(msg->value)) {
      // The new ticket is accepted, so the next renewal is timed by the expiry that came with it.
      if (live_.pending_expiry) live_.token_expiry = live_.pending_expiry;
      live_.pending_expiry.reset();
      live_.renewing = false;
      QM_INFO(kLogTarget, "watch party: socket renewed");
    }
    // The server refused the ticket. The old expiry stays, so renewal is still due and is tried
    // again after the pause.
    if (const auto* e = std::get_if<ServerMsg::Error>(&msg->value); e && e->code == "renew_failed") {
      live_.pending_expiry.reset();
      live_.renewing = false;
      live_.renew_not_before = Clk::now() + t_.renew_pause;
    }
    auto on = s_.on_server(*msg, link_);
    Status st = co_await std::move(on);
    if (!st.ok()) {
      auto ending = send_failed(std::move(st).error());
      Result<ConnectOutcome> r = co_await std::move(ending);
      co_return Out{std::move(r)};
    }
    co_return std::nullopt;
  }

  void on_pong(const ServerMsg::Pong& p) {
    auto it = pending_.find(p.id);
    if (it == pending_.end()) return;  // never sent here, answered, or pushed out
    const std::int64_t sent = it->second;
    pending_.erase(it);
    s_.clock.add(sent, s_.session_now_ms(), p.server_ms);
    const std::optional<std::int64_t> best = s_.clock.best_rtt();
    // Small changes are not shown, which spares the window needless updates. With 40 shown, a best
    // of 33 is ignored and one of 30 is pushed.
    if (best && (!live_.shown_rtt || std::abs(*live_.shown_rtt - *best) >= 10)) {
      live_.shown_rtt = best;
      s_.push_view();
    }
  }

  void maybe_renew() {
    // No known expiry means no renewal, and a renewal waits until the session's view is connected.
    if (!live_.token_expiry || live_.renewing || !s_.view.connected) return;
    if (Clk::now() < live_.renew_not_before) return;
    // Due from 90 seconds before expiry: a token ending at second 1000 is renewed from second 910.
    if (unix_now() < *live_.token_expiry - 90) return;
    // Set before the task starts, so the next tick cannot start a second one.
    live_.renewing = true;
    player::rt::spawn(executor_, renew_ticket(parts_.api, fmt::format("WatchParty/rooms/{}/ticket", segment(parts_.room_id)),
                                              *renew_tx_, live_.token_expiry),
                      kLogTarget);
  }

 public:
  // Must be set before run(), because maybe_renew() spawns its task on it.
  asio::any_io_executor executor_;

 private:
  Session& s_;
  player::rt::UnboundedReceiver<SessionCtl>& ctl_;
  LiveState& live_;
  ConnectionParts& parts_;
  const LoopTiming t_;
  Socket& sock_;
  SocketLink link_;
  player::rt::Receiver<Frame>& frames_;
  std::optional<player::rt::BroadcastReceiver<PlayerEvent>>& events_;
  std::optional<player::rt::UnboundedSender<RenewPair>> renew_tx_;
  std::optional<player::rt::UnboundedReceiver<RenewPair>> renew_rx_;
  // Results taken by wait_all and not yet handled, in the order they completed.
  std::deque<Wake> ready_;
  std::map<std::uint64_t, std::int64_t> pending_;
  std::uint64_t ping_id_ = 0;
  unsigned burst_;
  std::chrono::milliseconds every_;
  Clk::time_point next_ping_{}, next_tick_{}, last_frame_{};
  std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace

Task<Result<ConnectOutcome>> connect_once(Session& session, player::rt::UnboundedReceiver<SessionCtl>& ctl,
                                          LiveState& live, ConnectionParts& parts, LoopTiming timing) {
  using namespace asio::experimental::awaitable_operators;
  // Left over from an earlier connection, whose renewal can no longer report here; a flag still
  // set would block renewals for good.
  live.renewing = false;
  live.pending_expiry.reset();
  PartyHost* host = !parts.current || parts.current() ? parts.host : nullptr;
  OpenParts op{parts.api.get(), parts.balancer, host && host->cs(), parts.extra_ca_file};
  auto opening = open_socket(parts.room_id, session.room_gone, op);
  Result<Opening> o = co_await std::move(opening);
  if (!o.ok()) co_return Err(std::move(o).error());
  // Opening alone can settle the outcome, in which case no loop is started.
  if (auto* out = std::get_if<ConnectOutcome>(&*o)) co_return std::move(*out);
  Opened& opened = std::get<Opened>(*o);
  QM_INFO(kLogTarget, "watch party: connected");
  live.token_expiry = opened.token_expiry;
  std::optional<player::rt::BroadcastReceiver<PlayerEvent>> events;
  // Subscribed before the loop starts, so that events arriving from here on can reach it.
  if (parts.subscribe) events = parts.subscribe();
  auto [ftx, frx] = player::rt::channel<Frame>(16);
  Socket& sock = *opened.socket;
  Loop loop(session, ctl, live, parts, timing, sock, frx, events);
  loop.executor_ = co_await asio::this_coro::executor;
  // Whichever side finishes first cancels the other, and both have stopped when this resumes; only
  // then is the socket aborted, so neither is still using it.
  auto both = (reader(sock, std::move(ftx)) || loop.run());
  std::variant<std::monostate, Result<ConnectOutcome>> r = co_await std::move(both);
  sock.abort();
  if (auto* res = std::get_if<Result<ConnectOutcome>>(&r)) co_return std::move(*res);
  // Reached only if the reader finished first, which is treated as a lost connection.
  co_return ConnectOutcome{ConnectOutcome::Reconnect{}};
}

}  // namespace party
