/*
 * Runs the watch party sockets: it keeps the live rooms, a shared play timeline for each, and the
 * sockets of their members. PartyHub::accept makes a Conn whose serve coroutine runs a reader and
 * a writer side by side; the reader passes text to on_text, and whatever is to be sent goes
 * through Conn::push into a queue that the writer drains. Membership comes from outside through
 * update, close_member and close_room. Test knobs delay, stall or falsify the traffic. State is
 * shared without locks, so everything must run on one thread.
 */
#include "party_hub.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "upgrade.h"
#include "utils/base64.h"
#include "utils/json_writer.h"

namespace localsvc::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = player::json;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>&>;

namespace {

// Wall clock time, used for the times told to clients and for token expiry. Frame delays use the
// steady Clock instead, so a change of the system time does not move them.
int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each connection works on its own copy of these. The copy is taken when the socket is served and
// replaced when admin() changes the member's entry.
struct Knobs {
  int64_t delay_in_ms = 0;
  int64_t delay_out_ms = 0;
  int64_t jitter_ms = 0;
  uint64_t seed = 1;
  int64_t clock_offset_ms = 0;
  int64_t spike_percent = 0;  // of the frames, each way, drawn from the seeded generator
  int64_t spike_ms = 0;       // added to those frames' delay
  bool stall = false;
  bool no_pong = false;  // pings go unanswered
};

// One queued frame. When close is set the writer sends a close with that code and does not use
// text.
struct Out {
  Clock::time_point due;
  std::string text;
  std::optional<uint16_t> close;
  bool binary = false;  // raw frames only
  size_t fragment = 0;  // raw frames only: bytes per frame, 0 one frame
};

// One socket's state. The room's map and the serve coroutine share ownership, so a Conn taken out
// of the map can still send its last frames.
struct Conn {
  std::string room_id;
  std::string member_id;
  std::optional<int64_t> token_expiry;  // Unix s
  Knobs knobs;
  std::mt19937_64 rng;
  std::deque<Out> out;
  // Due time of the newest queued frame; push() does not let a later frame go below it.
  Clock::time_point last_due{};
  std::unique_ptr<asio::steady_timer> wake;  // the writer sleeps on it
  std::unique_ptr<asio::steady_timer> lobby;
  bool closing = false;
  // Set by admit(). Room broadcasts skip the socket until then, and a prepare does not wait for
  // it.
  bool admitted = false;
  std::optional<std::string> status;
  std::optional<uint64_t> position_ms;
  // Cleared when a prepare starts and set by a "ready" status.
  bool ready = false;

  // Draws evenly from both sides of zero: jitter_ms 50 gives -50 to 50. A negative sum is fine,
  // since it just means the frame is due now.
  std::chrono::milliseconds jitter() {
    if (knobs.jitter_ms <= 0) return {};
    std::uniform_int_distribution<int64_t> d(-knobs.jitter_ms, knobs.jitter_ms);
    return std::chrono::milliseconds(d(rng));
  }
  // Jitter plus, for spike_percent of the frames, spike_ms. No draw while
  // spikes are off, so a seed gives the same jitter as before.
  std::chrono::milliseconds extra() {
    auto d = jitter();
    // The draw is 0 to 99, so spike_percent 10 hits on 0 to 9, and 100 hits each time.
    if (knobs.spike_percent > 0 && knobs.spike_ms > 0 &&
        std::uniform_int_distribution<int64_t>(0, 99)(rng) < knobs.spike_percent)
      d += std::chrono::milliseconds(knobs.spike_ms);
    return d;
  }
  // The one way to send. It stamps the frame with its due time and queues it for write_loop, so it
  // can be called from plain code while a write is under way.
  void push(std::string text, std::optional<uint16_t> close = std::nullopt, bool binary = false, size_t fragment = 0) {
    // A close is the last thing queued: frames before it still go out, later ones are dropped.
    if (closing) return;
    if (close) closing = true;
    auto due = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(0, knobs.delay_out_ms)) + extra();
    // If one frame is due at 200 ms and jitter puts the next at 120 ms, the next is raised to 200
    // ms.
    due = std::max(due, last_due);  // frames keep their order
    last_due = due;
    out.push_back(Out{due, std::move(text), close, binary, fragment});
    // Cancelling the timer ends the writer's sleep early, so that it looks at the queue again. It
    // is null until serve() has created it; frames queued before that simply wait.
    if (wake) wake->cancel();
  }
};

std::string one(std::string_view type) {
  json::Writer w;
  w.begin_object().key("type").write_string(type).end_object();
  return w.take();
}

std::string error_msg(std::string_view code, std::string_view message) {
  json::Writer w;
  w.begin_object().key("type").write_string("error").key("code").write_string(code).key("message").write_string(message)
      .end_object();
  return w.take();
}

}  // namespace

// Everything the hub's coroutines and timers work on. They hold a pointer to it, so it must
// outlive them.
struct PartyHub::State {
  // The play position as a fixed point: position_ms held at at_server_ms. While playing, the
  // current position is worked out from the two by position_now(), so nothing has to tick. seq
  // grows by one with each set_state().
  struct Timeline {
    uint64_t seq = 0;
    std::string state = "paused";
    uint64_t position_ms = 0;
    int64_t at_server_ms = 0;
    std::optional<std::string> by;
  };
  struct LiveRoom {
    HubRoom room;
    Timeline tl;
    std::map<std::string, std::shared_ptr<Conn>> conns;  // member id -> its socket
    // The time limit of a running prepare. set_state() cancels it, so it does not outlast the
    // state it was made for.
    std::unique_ptr<asio::steady_timer> prepare;
  };

  struct Received {
    std::string member_id;
    std::string type;  // the message's "type", or "close"
    int64_t at_ms = 0;
    std::optional<uint16_t> code;
    std::string reason;
  };

  HubCalls calls;
  HubConfig* config = nullptr;
  std::deque<Received> received;  // the newest 4096

  // Stamps the time itself, so callers leave at_ms at 0. The oldest entry goes once there are more
  // than 4096.
  void note(Received r) {
    r.at_ms = unix_ms();
    received.push_back(std::move(r));
    if (received.size() > 4096) received.pop_front();
  }
  std::map<std::string, LiveRoom> rooms;
  // Kept apart from the sockets, so knobs can be set before a member connects and still hold after
  // a reconnect.
  std::map<std::string, Knobs> knobs;  // member id -> test knobs
  // Taken from the first socket served. start_prepare() runs outside a coroutine and needs it to
  // make its timer.
  std::optional<asio::any_io_executor> ex;

  // The pointer goes into room.members and is dead once update() replaces the room, so it must not
  // be kept across a co_await.
  static const HubMember* member(const LiveRoom& r, std::string_view id) {
    for (const auto& m : r.room.members)
      if (m.id == id) return &m;
    return nullptr;
  }

  // A command's integer "position_ms" within [0, duration]; none when it has none.
  static std::optional<uint64_t> command_position(const LiveRoom& r, const json::Value& v) {
    const json::Value* x = v.find("position_ms");
    if (!x || !x->is_integer()) return std::nullopt;
    uint64_t to = 0;
    // A negative value is read as 0. With a duration of 60000, a request for 90000 becomes 60000.
    if (x->is_uint()) to = x->as_uint();
    else if (x->as_int() > 0) to = static_cast<uint64_t>(x->as_int());
    if (r.room.duration_ms) to = std::min(to, *r.room.duration_ms);
    return to;
  }

  uint64_t position_now(const LiveRoom& r) const {
    uint64_t pos = r.tl.position_ms;
    if (r.tl.state == "playing") {
      // at_server_ms can lie ahead, because go_playing() sets a start in the future; until then
      // ran is negative and the position stands still. With 10000 at time T, the result at T +
      // 2500 is 12500.
      const int64_t ran = unix_ms() - r.tl.at_server_ms;
      if (ran > 0) pos += static_cast<uint64_t>(ran);
    }
    if (r.room.duration_ms) pos = std::min(pos, *r.room.duration_ms);
    return pos;
  }

  // Sends the stored point of the timeline, not the current position. The text is built for each
  // socket because the clock offset knob differs between them.
  std::string state_text(const LiveRoom& r, const Conn& c) const {
    json::Writer w;
    w.begin_object()
        .key("type").write_string("state")
        .key("seq").write_u64(r.tl.seq)
        .key("state").write_string(r.tl.state)
        .key("position_ms").write_u64(r.tl.position_ms)
        .key("at_server_ms").write_i64(r.tl.at_server_ms + c.knobs.clock_offset_ms);
    if (r.tl.by) w.key("by").write_string(*r.tl.by);
    w.end_object();
    return w.take();
  }

  // Built for each receiver because of self_id. Members still in the lobby are left out; approved
  // ones without a socket are listed as not connected.
  std::string members_text(const LiveRoom& r, const Conn& c) const {
    json::Writer w;
    w.begin_object().key("type").write_string("members").key("self_id").write_string(c.member_id).key("members")
        .begin_array();
    for (const auto& m : r.room.members) {
      if (!m.approved) continue;
      auto it = r.conns.find(m.id);
      const Conn* mc = it == r.conns.end() ? nullptr : it->second.get();
      w.begin_object()
          .key("id").write_string(m.id)
          .key("name").write_string(m.name)
          .key("device").write_string(m.device)
          .key("is_host").write_bool(m.id == r.room.host)
          .key("connected").write_bool(mc != nullptr);
      if (mc && mc->status) w.key("status").write_string(*mc->status);
      if (mc && mc->position_ms) w.key("position_ms").write_u64(*mc->position_ms);
      w.end_object();
    }
    w.end_array().end_object();
    return w.take();
  }

  // Sends the join settings and the waiting list to the host's socket alone. Without a host socket
  // it does nothing; serve() calls it again when the host connects.
  void send_host(LiveRoom& r) {
    auto it = r.conns.find(r.room.host);
    if (it == r.conns.end()) return;
    json::Writer w;
    w.begin_object()
        .key("type").write_string("host_info")
        .key("join_code").write_string(r.room.code)
        .key("locked").write_bool(r.room.locked)
        .key("auto_approve").write_bool(r.room.auto_approve)
        .end_object();
    it->second->push(w.take());
    json::Writer l;
    l.begin_object().key("type").write_string("lobby").key("pending").begin_array();
    for (const auto& m : r.room.members) {
      if (m.approved) continue;
      l.begin_object()
          .key("id").write_string(m.id)
          .key("name").write_string(m.name)
          .key("device").write_string(m.device)
          .key("waiting_ms").write_u64(m.waiting_ms)
          .end_object();
    }
    l.end_array().end_object();
    it->second->push(l.take());
  }

  void broadcast_members(LiveRoom& r) {
    for (auto& [id, c] : r.conns)
      if (c->admitted) c->push(members_text(r, *c));
  }

  void broadcast_state(LiveRoom& r) {
    for (auto& [id, c] : r.conns)
      if (c->admitted) c->push(state_text(r, *c));
  }

  // The single place where the timeline changes. It stops a pending prepare, raises seq and tells
  // the admitted sockets, so changing r.tl elsewhere would leave clients with an old state.
  void set_state(LiveRoom& r, std::string state, uint64_t position, int64_t at, std::optional<std::string> by) {
    if (r.prepare) r.prepare->cancel();
    r.tl.seq += 1;
    r.tl.state = std::move(state);
    r.tl.position_ms = position;
    r.tl.at_server_ms = at;
    r.tl.by = std::move(by);
    broadcast_state(r);
  }

  void start_prepare(LiveRoom& r, uint64_t position, std::optional<std::string> by) {
    // Cleared first, so that a "ready" from an earlier prepare does not count for this one.
    for (auto& [id, c] : r.conns) c->ready = false;
    set_state(r, "preparing", position, unix_ms(), std::move(by));
    if (ex) {
      // Made after set_state(), which cancels the timer it finds in r.prepare and would otherwise
      // cancel this one.
      r.prepare = std::make_unique<asio::steady_timer>(*ex, std::chrono::milliseconds(config->prepare_timeout_ms));
      r.prepare->async_wait([this, room = r.room.id, seq = r.tl.seq](boost::system::error_code ec) {
        if (ec) return;
        auto it = rooms.find(room);
        // A cancel does not reach a handler that is already queued to run, so the room is looked
        // up again and seq must still match. If a seek raised seq from 7 to 8, the handler for 7
        // does nothing.
        if (it != rooms.end() && it->second.tl.seq == seq && it->second.tl.state == "preparing") go_playing(it->second);
      });
    }
    // Goes straight to playing when no admitted socket is there to wait for.
    check_prepared(r);
  }

  // The start is set start_lead_ms ahead, so the message can reach the clients before the moment
  // comes. With a lead of 500, position 10000 holds until 500 ms from now.
  void go_playing(LiveRoom& r) {
    set_state(r, "playing", r.tl.position_ms, unix_ms() + static_cast<int64_t>(config->start_lead_ms), r.tl.by);
  }

  // Starts playing once no admitted socket is still unready. It must run after each event that can
  // remove the last one waited for: a ready status, a socket that ended or a changed room. A
  // member admitted during a prepare counts as unready.
  void check_prepared(LiveRoom& r) {
    if (r.tl.state != "preparing") return;
    for (auto& [id, c] : r.conns)
      if (c->admitted && !c->ready) return;
    go_playing(r);
  }

  // Handles one message from start to end without suspending, so r, v and me stay valid
  // throughout. Ping and renew come before the admission check because a member in the lobby needs
  // them too.
  void on_text(Conn& c, const std::string& text) {
    auto rit = rooms.find(c.room_id);
    if (rit == rooms.end()) return;
    LiveRoom& r = rit->second;
    auto parsed = json::parse(text);
    if (!parsed.ok() || !parsed->is_object()) {
      c.push(error_msg("bad_message", "expected a JSON object"));
      return;
    }
    const json::Value& v = *parsed;
    const json::Value* type = v.find("type");
    const std::string t = type && type->is_string() ? type->as_string() : "";
    // Noted before it is handled, so refused and unknown types show up in the record too. A
    // missing type is noted as "".
    note(Received{c.member_id, t});
    // Gives none for a missing, negative or non-integer member, and leaves it to the caller to
    // pick a default.
    auto u64 = [&v](std::string_view k) -> std::optional<uint64_t> {
      const json::Value* x = v.find(k);
      if (x && x->is_int() && x->as_int() >= 0) return static_cast<uint64_t>(x->as_int());
      if (x && x->is_uint()) return x->as_uint();
      return std::nullopt;
    };
    if (t == "ping") {
      if (c.knobs.no_pong) return;
      json::Writer w;
      w.begin_object()
          .key("type").write_string("pong")
          .key("id").write_u64(u64("id").value_or(0))
          .key("client_ms").write_u64(u64("client_ms").value_or(0))
          .key("server_ms").write_i64(unix_ms() + c.knobs.clock_offset_ms)
          .end_object();
      c.push(w.take());
      return;
    }
    if (t == "renew") {
      const json::Value* ticket = v.find("ticket");
      std::optional<int64_t> e;
      // Without a renew callback, or with a ticket that is not a string, e stays empty and the
      // renewal is refused.
      if (ticket && ticket->is_string() && calls.renew) e = calls.renew(ticket->as_string(), c.room_id, c.member_id);
      if (!e) {
        c.push(error_msg("renew_failed", "the ticket was not accepted"));
        return;
      }
      // write_loop() compares against this field on each pass, so the new expiry takes effect
      // without restarting anything. It is in seconds, hence the factor 1000 in the reply.
      c.token_expiry = e;
      json::Writer w;
      w.begin_object().key("type").write_string("renewed").key("expires_at_server_ms")
          .write_i64(*e * 1000 + c.knobs.clock_offset_ms).end_object();
      c.push(w.take());
      return;
    }
    // Only members let in speak to the room: a lobby member's status must
    // not make everyone's member list move.
    const HubMember* me = member(r, c.member_id);
    if (!me || !me->approved) {
      c.push(error_msg("not_admitted", "wait until the host lets you in"));
      return;
    }
    if (t == "status") {
      const json::Value* st = v.find("state");
      if (st && st->is_string()) c.status = st->as_string();
      // A status without a position clears the old one, so the member list does not show a stale
      // value.
      c.position_ms = u64("position_ms");
      if (c.status == "ready") {
        c.ready = true;
        check_prepared(r);
      }
      broadcast_members(r);
      return;
    }
    if (t == "cmd") {
      const json::Value* op = v.find("op");
      const std::string o = op && op->is_string() ? op->as_string() : "";
      // Play counts only from paused; while preparing or playing it is ignored, so a second press
      // does not restart the prepare.
      if (o == "play") {
        // A play may carry where to start (a new room starts where its host was).
        if (r.tl.state == "paused") start_prepare(r, command_position(r, v).value_or(position_now(r)), me->name);
      } else if (o == "pause") {
        // Freezes the position reached so far. During a prepare that is the prepare's own
        // position, and set_state() stops its timer.
        if (r.tl.state != "paused") set_state(r, "paused", position_now(r), unix_ms(), me->name);
      } else if (o == "seek") {
        // A seek without a whole position is refused, not read as 0.
        const std::optional<uint64_t> to = command_position(r, v);
        if (!to) {
          c.push(error_msg("bad_command", "seek needs an integer position_ms"));
        } else if (r.tl.state == "paused") {
          // A paused room stays paused at the new place. Otherwise the members must get ready
          // again there before play goes on.
          set_state(r, "paused", *to, unix_ms(), me->name);
        } else {
          start_prepare(r, *to, me->name);
        }
      } else {
        c.push(error_msg("bad_command", "unknown op"));
      }
      return;
    }
    if (t == "react") {
      const json::Value* emoji = v.find("emoji");
      if (!emoji || !emoji->is_string()) return;
      json::Writer w;
      w.begin_object()
          .key("type").write_string("reaction")
          .key("member_id").write_string(c.member_id)
          .key("name").write_string(me->name)
          .key("emoji").write_string(emoji->as_string())
          .key("position_ms").write_u64(position_now(r))
          .end_object();
      // The text is the same for each receiver, so it is built once. The sender does not get its
      // own reaction back.
      const std::string out = w.take();
      for (auto& [id, other] : r.conns)
        if (other.get() != &c && other->admitted) other->push(out);
      return;
    }
    c.push(error_msg("bad_message", "unknown type"));
  }

  // Opens the room to a socket: broadcasts reach it from here on, and the lobby time limit is off.
  // Sending the new member list is left to the caller.
  void admit(LiveRoom& r, Conn& c) {
    c.admitted = true;
    if (c.lobby) c.lobby->cancel();
    c.push(state_text(r, c));
  }

  // The socket ended: forget it unless a newer one took its place.
  void gone(const std::shared_ptr<Conn>& c) {
    auto rit = rooms.find(c->room_id);
    if (rit == rooms.end()) return;
    auto it = rit->second.conns.find(c->member_id);
    // A reconnect has already put its own Conn under this id, and erasing that would cut off the
    // live socket.
    if (it == rit->second.conns.end() || it->second != c) return;
    rit->second.conns.erase(it);
    broadcast_members(rit->second);
    // The socket that ended may have been the last one the prepare was waiting for.
    check_prepared(rit->second);
  }

  asio::awaitable<void> read_loop(std::shared_ptr<Conn> c, Ws& ws) {
    beast::flat_buffer buf;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      // While stalled nothing is read, so the peer's data backs up in the connection. The knob is
      // polled every 20 ms; a read that has already begun still completes.
      while (c->knobs.stall) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(use_awaitable);
      }
      auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(use_awaitable));
      // A close from the peer is recorded with its code and reason; other read errors end the loop
      // without a record.
      if (ec == websocket::error::closed)
        note(Received{c->member_id, "close", 0, static_cast<uint16_t>(ws.reason().code), std::string(ws.reason().reason.data(), ws.reason().reason.size())});
      if (ec) co_return;
      // Binary messages are dropped without an answer.
      if (!ws.got_text()) {
        buf.consume(buf.size());
        continue;
      }
      std::string text = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      // The next read starts after this message is handled, so a delay keeps the messages in
      // order.
      const auto delay = std::chrono::milliseconds(std::max<int64_t>(0, c->knobs.delay_in_ms)) + c->extra();
      if (delay.count() > 0) {
        timer.expires_after(delay);
        co_await timer.async_wait(use_awaitable);
      }
      // The connection may have been kicked or replaced during the delay, and such a socket must
      // not act on the room any more.
      if (!c->closing) on_text(*c, text);
    }
  }

  // The single writer of data frames, as a websocket stream allows one write at a time. Each pass
  // handles token expiry, sends one due frame, or sleeps until something can be due.
  asio::awaitable<void> write_loop(std::shared_ptr<Conn> c, Ws& ws) {
    for (;;) {
      const auto now = Clock::now();
      if (c->token_expiry && !c->closing && unix_ms() >= *c->token_expiry * 1000) {
        c->push(error_msg("token_expired", "the access token expired"));
        // This sets closing, so the expiry branch is not entered again. Both frames go through the
        // queue, behind those already waiting.
        c->push("", 4008);
        continue;
      }
      if (!c->knobs.stall && !c->out.empty() && c->out.front().due <= now) {
        // Taken out of the queue before the write suspends, since other code may push more frames
        // meanwhile.
        Out o = std::move(c->out.front());
        c->out.pop_front();
        if (o.close) {
          auto closing = ws.async_close(websocket::close_reason(*o.close), asio::as_tuple(use_awaitable));
          (void)co_await std::move(closing);
          // A peer that never answers the close must not hold the socket.
          c->wake->expires_after(std::chrono::seconds(1));
          co_await c->wake->async_wait(asio::as_tuple(use_awaitable));
          beast::get_lowest_layer(ws).close();
          co_return;
        }
        if (o.binary) ws.binary(true);
        else ws.text(true);
        if (o.fragment == 0) {
          auto [ec, n] = co_await ws.async_write(asio::buffer(o.text), asio::as_tuple(use_awaitable));
          if (ec) co_return;
          continue;
        }
        // The at == 0 test lets an empty text go out as one empty final frame. With 10 bytes and
        // fragment 4 the frames hold 4, 4 and 2 bytes, and the third carries fin.
        for (size_t at = 0; at < o.text.size() || at == 0; at += o.fragment) {
          const size_t len = std::min(o.fragment, o.text.size() - at);
          const bool fin = at + len >= o.text.size();
          auto [ec, n] = co_await ws.async_write_some(fin, asio::buffer(o.text.data() + at, len),
                                                      asio::as_tuple(use_awaitable));
          if (ec) co_return;
          if (fin) break;
        }
        continue;
      }
      // The sleep is at most 1 s, so token expiry is noticed within about a second even on an idle
      // socket. While stalled, due frames are left out of the sum, or the loop would spin on them.
      Clock::time_point next = now + std::chrono::milliseconds(c->knobs.stall ? 20 : 1000);
      if (!c->knobs.stall && !c->out.empty()) next = std::min(next, c->out.front().due);
      c->wake->expires_at(next);
      co_await c->wake->async_wait(asio::as_tuple(use_awaitable));
    }
  }

  // The life of one socket: the handshake, joining the room, the first messages, then both loops
  // until one ends.
  asio::awaitable<void> serve(std::shared_ptr<Conn> c, UpgradeStream& up) {
    using namespace asio::experimental::awaitable_operators;
    auto exec = co_await asio::this_coro::executor;
    if (!ex) ex = exec;
    // The stream's own timeout would end a socket that is merely quiet, so it is switched off.
    beast::get_lowest_layer(up.stream).expires_never();
    Ws ws(up.stream);
    // A larger message makes the read fail, which ends the connection.
    ws.read_message_max(65536);
    auto [ec] = co_await ws.async_accept(up.request, asio::as_tuple(use_awaitable));
    if (ec) co_return;
    auto rit = rooms.find(c->room_id);
    // The room may have been closed between accept() and the end of the handshake.
    if (rit == rooms.end()) {
      co_await ws.async_close(websocket::close_reason(4002), asio::as_tuple(use_awaitable));
      co_return;
    }
    LiveRoom& r = rit->second;
    const HubMember* me = member(r, c->member_id);
    if (!me) co_return;
    c->wake = std::make_unique<asio::steady_timer>(exec);
    if (auto k = knobs.find(c->member_id); k != knobs.end()) c->knobs = k->second;
    // Seeded for each connection, so the same seed gives the same run of draws after a reconnect.
    c->rng.seed(c->knobs.seed);
    // A member has one socket in the room. The old one gets its close queued before the map entry
    // changes hands, and its gone() then finds the new Conn and leaves it alone.
    if (auto old = r.conns.find(c->member_id); old != r.conns.end()) old->second->push("", 4003);
    r.conns[c->member_id] = c;

    json::Writer w;
    w.begin_object()
        .key("type").write_string("welcome")
        .key("room_id").write_string(r.room.id)
        .key("member_id").write_string(c->member_id)
        .key("server_ms").write_i64(unix_ms() + c->knobs.clock_offset_ms)
        .key("media_type").write_string(r.room.media_type)
        .key("media_id").write_i64(r.room.media_id);
    if (r.room.duration_ms) w.key("duration_ms").write_u64(*r.room.duration_ms);
    if (config->ping_interval_ms) w.key("ping_interval_ms").write_u64(*config->ping_interval_ms);
    w.end_object();
    // Queued before the socket is admitted, so welcome is ahead of the room's messages.
    c->push(w.take());
    if (me->approved) {
      admit(r, *c);
      broadcast_members(r);
      if (c->member_id == r.room.host) send_host(r);
    } else {
      json::Writer p;
      p.begin_object().key("type").write_string("pending").key("timeout_ms").write_u64(config->lobby_timeout_ms)
          .end_object();
      c->push(p.take());
      c->lobby = std::make_unique<asio::steady_timer>(exec, std::chrono::milliseconds(config->lobby_timeout_ms));
      // The timer belongs to the Conn, so the handler holds a weak pointer and does not keep the
      // Conn alive. The flags are checked again because the handler may already be queued when the
      // member is let in.
      c->lobby->async_wait([this, weak = std::weak_ptr<Conn>(c)](boost::system::error_code e) {
        auto conn = weak.lock();
        if (e || !conn || conn->admitted || conn->closing) return;
        conn->push("", 4007);
        if (calls.lobby_expired) calls.lobby_expired(conn->room_id, conn->member_id);
      });
    }
    // Ends as soon as either loop returns, and cancels the other. r is not used after this point,
    // because the room may be gone by then.
    co_await (read_loop(c, ws) || write_loop(c, ws));
    // Timers and callbacks may still hold the Conn; with closing set, their pushes do nothing.
    c->closing = true;
    if (c->lobby) c->lobby->cancel();
    gone(c);
  }
};

PartyHub::PartyHub(HubCalls calls) : s_(std::make_unique<State>()) {
  s_->calls = std::move(calls);
  // Points at the hub's public config, so changes made there at run time are seen at the next use.
  s_->config = &config;
}

PartyHub::~PartyHub() = default;

// Prepares the Conn and returns the function that serves it once the upgrade comes through. The
// Conn is made here, so the function is meant for a single call. It holds a plain pointer to the
// State, so the hub must outlive it.
std::function<asio::awaitable<void>(UpgradeStream&)> PartyHub::accept(std::string room_id, std::string member_id,
                                                                     std::optional<int64_t> token_expiry) {
  auto c = std::make_shared<Conn>();
  c->room_id = std::move(room_id);
  c->member_id = std::move(member_id);
  c->token_expiry = token_expiry;
  State* s = s_.get();
  return [s, c](UpgradeStream& up) { return s->serve(c, up); };
}

// Takes the full new picture of a room and brings the sockets in line with it. An unknown id makes
// a new room.
void PartyHub::update(const HubRoom& room) {
  State::LiveRoom& r = s_->rooms[room.id];
  // A room just made by the lookup has an empty id, so its first update does not count as a change
  // of media.
  const bool media_moved = !r.room.id.empty() && (r.room.media_type != room.media_type || r.room.media_id != room.media_id);
  std::map<std::string, bool> was;
  for (const auto& m : r.room.members) was[m.id] = m.approved;
  r.room = room;
  for (auto it = r.conns.begin(); it != r.conns.end();) {
    const HubMember* m = State::member(r, it->first);
    if (!m) {
      it->second->push("", 1000);  // left the room
      // The Conn lives on through its serve coroutine, which still sends the queued close.
      it = r.conns.erase(it);
      continue;
    }
    if (m->approved && !it->second->admitted) {
      // Sent before admit(), so the client hears of the approval ahead of the first state.
      it->second->push(one("approved"));
      s_->admit(r, *it->second);
    }
    ++it;
  }
  if (media_moved) {
    json::Writer w;
    w.begin_object()
        .key("type").write_string("media")
        .key("media_type").write_string(room.media_type)
        .key("media_id").write_i64(room.media_id);
    if (room.duration_ms) w.key("duration_ms").write_u64(*room.duration_ms);
    w.end_object();
    const std::string text = w.take();
    for (auto& [id, c] : r.conns)
      if (c->admitted) c->push(text);
    // Comes after the media message, so that clients know the new title before its timeline starts
    // over, paused at 0.
    s_->set_state(r, "paused", 0, unix_ms(), std::nullopt);
  }
  s_->broadcast_members(r);
  s_->send_host(r);
  // A member who was removed above may have been the last one a prepare was waiting for.
  s_->check_prepared(r);
}

void PartyHub::close_member(const std::string& room_id, const std::string& member_id, uint16_t code) {
  auto rit = s_->rooms.find(room_id);
  if (rit == s_->rooms.end()) return;
  auto it = rit->second.conns.find(member_id);
  if (it == rit->second.conns.end()) return;
  // Keeps the Conn alive past the erase. With the entry gone first, gone() finds nothing for this
  // socket and sends no member list.
  std::shared_ptr<Conn> c = it->second;
  rit->second.conns.erase(it);
  // The reason goes out as a message of its own ahead of the close: 4001 as "kicked", 4006 as
  // "denied".
  if (code == 4001) c->push(one("kicked"));
  if (code == 4006) c->push(one("denied"));
  c->push("", code);
}

void PartyHub::close_room(const std::string& room_id, uint16_t code) {
  auto rit = s_->rooms.find(room_id);
  if (rit == s_->rooms.end()) return;
  for (auto& [id, c] : rit->second.conns) {
    c->push(one("closed"));
    c->push("", code);
  }
  if (rit->second.prepare) rit->second.prepare->cancel();
  // The serve coroutines still own their Conns and send the queued close; on_text() and gone()
  // look the room up by id and stop when it is missing.
  s_->rooms.erase(rit);
}

// Lists the sockets now held in the rooms. One that was replaced or kicked is missing even while
// its close is still on the way.
std::string PartyHub::connections_json() const {
  json::Writer w;
  w.begin_array();
  for (const auto& [room_id, r] : s_->rooms) {
    for (const auto& [member_id, c] : r.conns) {
      w.begin_object()
          .key("room_id").write_string(room_id)
          .key("member_id").write_string(member_id)
          .key("admitted").write_bool(c->admitted);
      if (c->status) w.key("status").write_string(*c->status);
      if (c->position_ms) w.key("position_ms").write_u64(*c->position_ms);
      w.end_object();
    }
  }
  w.end_array();
  return w.take();
}

// Oldest first. The code and reason appear just for entries that recorded a close.
std::string PartyHub::received_json() const {
  json::Writer w;
  w.begin_array();
  for (const auto& r : s_->received) {
    w.begin_object()
        .key("member_id").write_string(r.member_id)
        .key("type").write_string(r.type)
        .key("at_ms").write_i64(r.at_ms);
    if (r.code) w.key("code").write_u64(*r.code).key("reason").write_string(r.reason);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// Sets test knobs for a member and can push raw frames or a close to its socket. Knobs not named
// in the body keep their values. Knobs alone need no socket; raw frames and a close do.
player::Status PartyHub::admin(const json::Value& body) {
  const json::Value* id = body.find("member_id");
  if (!id || !id->is_string()) return player::Err(player::Error("expected member_id"));
  Knobs& k = s_->knobs[id->as_string()];
  std::shared_ptr<Conn> conn;
  for (auto& [rid, r] : s_->rooms)
    if (auto it = r.conns.find(id->as_string()); it != r.conns.end()) conn = it->second;
  std::optional<std::string> raw;
  uint64_t repeat = 1;
  bool binary = false;
  size_t fragment = 0;
  std::optional<uint16_t> close;
  for (const auto& [key, v] : body.as_object()) {
    // The seed, delays and counts must be integers; a known key with the wrong type or range falls
    // through to the error at the end.
    const bool num = v.is_int();
    if (key == "member_id") continue;
    if (key == "delay_in_ms" && num) k.delay_in_ms = v.as_int();
    else if (key == "delay_out_ms" && num) k.delay_out_ms = v.as_int();
    else if (key == "jitter_ms" && num) k.jitter_ms = v.as_int();
    else if (key == "seed" && num) k.seed = static_cast<uint64_t>(v.as_int());
    else if (key == "clock_offset_ms" && num) k.clock_offset_ms = v.as_int();
    else if (key == "spike_percent" && num && v.as_int() >= 0 && v.as_int() <= 100) k.spike_percent = v.as_int();
    else if (key == "spike_ms" && num && v.as_int() >= 0) k.spike_ms = v.as_int();
    else if (key == "stall" && v.is_bool()) k.stall = v.as_bool();
    else if (key == "no_pong" && v.is_bool()) k.no_pong = v.as_bool();
    else if (key == "repeat" && num && v.as_int() >= 1 && v.as_int() <= 100'000) repeat = static_cast<uint64_t>(v.as_int());
    else if (key == "raw" && v.is_string()) raw = v.as_string();
    else if (key == "raw_base64" && v.is_string()) {
      auto bytes = player::base64::decode(v.as_string());
      if (!bytes.ok()) return player::Err(player::Error("bad knob `raw_base64`"));
      // raw and raw_base64 fill the same variable; base64 allows bytes that a JSON string cannot
      // carry.
      raw = std::string(bytes->begin(), bytes->end());
    }
    else if (key == "binary" && v.is_bool()) binary = v.as_bool();
    else if (key == "fragment_bytes" && num && v.as_int() >= 1) fragment = static_cast<size_t>(v.as_int());
    else if (key == "close_code" && num && v.as_int() >= 1000 && v.as_int() <= 4999) close = static_cast<uint16_t>(v.as_int());
    else return player::Err(player::Error("bad knob `" + key + "`"));
  }
  if ((raw || close) && !conn) return player::Err(player::Error("no socket for this member"));
  if (conn) {
    const uint64_t seed_was = conn->knobs.seed;
    conn->knobs = k;
    // Reseeded only on a change, so turning another knob does not restart the run of draws.
    if (k.seed != seed_was) conn->rng.seed(k.seed);
    // Wakes the writer so that it acts on the new knobs now and not at the end of its sleep.
    if (conn->wake) conn->wake->cancel();
    if (raw)
      for (uint64_t i = 0; i < repeat; ++i) conn->push(*raw, std::nullopt, binary, fragment);
    // Handled after the raw frames, so they still go out first. The socket leaves its room before
    // the close is queued, as in close_member().
    if (close) {
      for (auto& [rid, r] : s_->rooms) {
        auto it = r.conns.find(id->as_string());
        if (it != r.conns.end() && it->second == conn) r.conns.erase(it);
      }
      conn->push("", close);
    }
  }
  return player::Unit{};
}

}  // namespace localsvc::server
