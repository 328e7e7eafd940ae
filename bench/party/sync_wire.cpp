/*
 * Measures the project's own party socket against a plain Boost.Beast client, both speaking to the
 * same local service over TLS. An exchange first gets through one-at-a-time pings for latency,
 * then writes status frames while reading the "members" answers for throughput and CPU. The heap
 * functions hold one connection per room open and divide the growth of the process heap by their
 * number. Our side runs on the shared runtime; the plain side gets its ticket through the API
 * client and then runs on an io_context of its own. Callers make the rooms before measuring and
 * end them afterwards.
 */
#include "sync_wire.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "api/api_client.h"
#include "bench_session.h"
#include "net/balancer.h"
#include "party/proto.h"
#include "party/socket.h"
#include "party/watch_party.h"
#include "rt/timeout.h"
#include "utils/json.h"

namespace syncbench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using party::proto::ClientMsg;
using party::proto::ServerMsg;
using player::rt::Task;
using namespace std::chrono_literals;

namespace {

// Connection set-up and cold caches distort the first round trips, so these pings are sent but not
// recorded.
constexpr int kWarmPings = 20;
constexpr std::int32_t kMovie = 1001;

// Adds blocks that malloc took by mmap to those in its arenas; without hblkhd, large buffers would
// be missed. The figure covers the whole process, so anything else allocating meanwhile shows up
// in the difference.
double heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return double(m.uordblks + m.hblkhd);
}

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

std::uint64_t unix_ms() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
}

// Both clients send the same state, position and title; ours goes through the project's own
// serialiser, so that cost is part of its figures.
std::string status_text(bool ours) {
  if (ours) return party::proto::write(ClientMsg{ClientMsg::Status{party::proto::StatusState::Playing, 12'345, kMovie}});
  return fmt::format(R"({{"type":"status","state":"playing","position_ms":{},"media_id":{}}})", 12'345, kMovie);
}

// Sleeps on the calling thread, so whatever makes the condition true has to run on another one,
// such as the runtime's or the io_context's runner.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// ---- ours ----

using party::Socket;
using Frame = Socket::Frame;

// Gives null both on an error and when the outcome is anything other than an opened socket. The
// room id is taken by value because the coroutine may outlive the caller's string.
Task<std::unique_ptr<Socket>> open_ours(WireSetup& w, std::string room_id) {
  bool gone = false;
  party::OpenParts op{w.api.get(), w.balancer.get(), false, w.ca_file};
  auto opening = party::open_socket(std::move(room_id), gone, op);
  player::Result<party::Opening> o = co_await std::move(opening);
  if (!o.ok()) {
    std::fprintf(stderr, "ours: %s\n", o.error().full().c_str());
    co_return nullptr;
  }
  auto* opened = std::get_if<party::Opened>(&*o);
  if (!opened) co_return nullptr;
  co_return std::move(opened->socket);
}

// The next message of kind M; false once the socket ended.
template <class M, class Pred>
Task<bool> ours_until(Socket& s, Pred pred) {
  for (;;) {
    auto reading = s.read();
    Frame f = co_await std::move(reading);
    // Anything but a text frame is treated as the end of the socket. Text that does not parse, or
    // is of another kind, is skipped and lost, so only one such reader may run on a socket at a
    // time.
    if (f.kind != Frame::Kind::Text) co_return false;
    player::Result<ServerMsg> m = party::proto::read(f.text);
    if (!m.ok()) continue;
    if (const auto* got = std::get_if<M>(&m->value); got && pred(*got)) co_return true;
  }
}

Task<bool> ours_ping(Socket& s, std::uint64_t id) {
  auto writing = s.write(party::proto::write(ClientMsg{ClientMsg::Ping{id, unix_ms()}}));
  player::Status st = co_await std::move(writing);
  if (!st.ok()) co_return false;
  // Matching the id keeps a pong to some other ping from ending the measurement early, and
  // messages arriving in between are passed over.
  auto reading = ours_until<ServerMsg::Pong>(s, [id](const ServerMsg::Pong& p) { return p.id == id; });
  const bool got = co_await std::move(reading);
  co_return got;
}

Task<bool> ours_write_statuses(Socket& s, int n) {
  for (int i = 0; i < n; ++i) {
    auto writing = s.write(status_text(true));
    player::Status st = co_await std::move(writing);
    if (!st.ok()) co_return false;
  }
  co_return true;
}

Task<bool> ours_read_members(Socket& s, int n) {
  int seen = 0;
  // The predicate counts messages and holds only on the n-th: for n = 3 it answers false, false,
  // true. n must be at least 1, or it never holds.
  auto reading = ours_until<ServerMsg::Members>(s, [&seen, n](const ServerMsg::Members&) { return ++seen == n; });
  const bool got = co_await std::move(reading);
  co_return got;
}

Task<std::optional<ExchangeFigures>> ours_run(WireSetup& w, std::string room_id, int pings, int statuses) {
  using namespace asio::experimental::awaitable_operators;
  auto opening = open_ours(w, std::move(room_id));
  std::unique_ptr<Socket> s = co_await std::move(opening);
  if (!s) co_return std::nullopt;
  ExchangeFigures f;
  // With 400 pings this sends ids 1 to 420 and records the 400 round trips from i = 20 on. Each
  // ping waits for its pong, so the times are pure round trips without queueing.
  for (int i = 0; i < kWarmPings + pings; ++i) {
    const auto t0 = Clock::now();
    auto pinging = ours_ping(*s, std::uint64_t(i + 1));
    const bool ok = co_await std::move(pinging);
    if (!ok) co_return std::nullopt;
    if (i >= kWarmPings) f.rtt_us.push_back(us_since(t0));
  }
  const double cpu0 = bench::cpu_seconds();
  const auto t0 = Clock::now();
  // This && is Asio's awaitable operator, not the logical one: it runs both coroutines side by
  // side and yields both results. Reading has to go on during writing, so that the answers are
  // drained while statuses are still going out.
  auto both = ours_write_statuses(*s, statuses) && ours_read_members(*s, statuses);
  auto [wrote, answered] = co_await std::move(both);
  if (!wrote || !answered) co_return std::nullopt;
  const double s_taken = us_since(t0) / 1e6;
  // Example: 2000 statuses in 0.5 s are 4000 per second, and 0.1 s of CPU over the same span is 50
  // us per status. The close handshake comes later and is in neither figure.
  f.status_per_s = statuses / s_taken;
  f.cpu_us_per_status = (bench::cpu_seconds() - cpu0) * 1e6 / statuses;
  auto closing = s->close(1000, "leave");
  co_await std::move(closing);
  co_return f;
}

// Keeps a read pending, as a live but quiet connection would, until the socket ends or the task is
// aborted.
Task<void> ours_idle(Socket& s) {
  for (;;) {
    auto reading = s.read();
    Frame f = co_await std::move(reading);
    if (f.kind != Frame::Kind::Text) co_return;
  }
}

// ---- the plain client ----

ssl::context& plain_tls(const std::string& ca_file) {
  // Built once, on the first call, and shared by the plain clients; a different ca_file passed
  // later has no effect.
  static ssl::context ctx = [&] {
    ssl::context c(ssl::context::tls_client);
    c.set_default_verify_paths();
    c.load_verify_file(ca_file);
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return ctx;
}

struct Plain {
  websocket::stream<ssl::stream<beast::tcp_stream>> ws;
  beast::flat_buffer buf;
  Plain(asio::io_context& io, ssl::context& ctx) : ws(io, ctx) {}
};

// The ticket is fetched before the plain client starts, so the HTTP call is outside its timings.
std::optional<std::string> ticket_for(WireSetup& w, const std::string& room_id) {
  auto a = w.rt->block_on(w.api->call("POST", fmt::format("WatchParty/rooms/{}/ticket", party::segment(room_id)), std::nullopt));
  if (!a.ok() || a->status != 200) {
    std::fprintf(stderr, "ticket: %s\n", a.ok() ? fmt::format("HTTP {} {}", a->status, a->body).c_str() : a.error().full().c_str());
    return std::nullopt;
  }
  auto t = party::read_ticket(a->body);
  if (!t.ok()) return std::nullopt;
  return t->ticket;
}

asio::awaitable<bool> plain_open(Plain& p, std::uint16_t port, std::string ticket) {
  auto& tcp_layer = beast::get_lowest_layer(p.ws);
  auto [cec] = co_await tcp_layer.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                               asio::as_tuple(asio::use_awaitable));
  if (cec) co_return false;
  SSL_set_tlsext_host_name(p.ws.next_layer().native_handle(), "localhost");
  p.ws.next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
  auto [tec] = co_await p.ws.next_layer().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (tec) co_return false;
  p.ws.read_message_max(65536);
  // as_tuple returns the error code as a value instead of throwing, which lets a refused upgrade
  // end as a plain false.
  auto [hec] = co_await p.ws.async_handshake(fmt::format("localhost:{}", port), "/api/WatchParty/ws?ticket=" + ticket,
                                             asio::as_tuple(asio::use_awaitable));
  if (hec) std::fprintf(stderr, "plain: %s\n", hec.message().c_str());
  co_return !hec;
}

// Reads until a message of `type` for which pred holds; false once the socket ended.
template <class Pred>
asio::awaitable<bool> plain_until(Plain& p, std::string_view type, Pred pred) {
  for (;;) {
    // async_read appends to the buffer; without clearing it, the next message would be parsed with
    // the previous one in front and rejected.
    p.buf.clear();
    auto [ec, n] = co_await p.ws.async_read(p.buf, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::fprintf(stderr, "plain: %s (close %u %s)\n", ec.message().c_str(), unsigned(p.ws.reason().code),
                   std::string(p.ws.reason().reason.c_str()).c_str());
      co_return false;
    }
    // Exceptions are switched off here: malformed text gives a discarded value, which is not an
    // object and so is skipped on the next line.
    const auto j = nlohmann::json::parse(beast::buffers_to_string(p.buf.data()), nullptr, false);
    if (!j.is_object()) continue;
    const auto t = j.find("type");
    if (t != j.end() && t->is_string() && t->get_ref<const std::string&>() == type && pred(j)) co_return true;
  }
}

// The text is taken by value because async_write only refers to the buffer; the coroutine frame
// keeps it alive until the write is done.
asio::awaitable<bool> plain_write(Plain& p, std::string text) {
  p.ws.text(true);
  auto [ec, n] = co_await p.ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> plain_write_statuses(Plain& p, int n) {
  for (int i = 0; i < n; ++i) {
    auto writing = plain_write(p, status_text(false));
    const bool ok = co_await std::move(writing);
    if (!ok) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> plain_read_members(Plain& p, int n) {
  int seen = 0;
  auto reading = plain_until(p, "members", [&seen, n](const nlohmann::json&) { return ++seen == n; });
  const bool ok = co_await std::move(reading);
  co_return ok;
}

asio::awaitable<std::optional<ExchangeFigures>> plain_run(Plain& p, std::uint16_t port, std::string ticket, int pings,
                                                         int statuses) {
  using namespace asio::experimental::awaitable_operators;
  auto opening = plain_open(p, port, std::move(ticket));
  const bool opened = co_await std::move(opening);
  if (!opened) co_return std::nullopt;
  ExchangeFigures f;
  for (int i = 0; i < kWarmPings + pings; ++i) {
    const auto t0 = Clock::now();
    const std::uint64_t id = std::uint64_t(i + 1);
    auto writing = plain_write(p, fmt::format(R"({{"type":"ping","id":{},"client_ms":{}}})", id, unix_ms()));
    const bool wrote = co_await std::move(writing);
    if (!wrote) co_return std::nullopt;
    auto reading = plain_until(p, "pong", [id](const nlohmann::json& j) { return j.value("id", std::uint64_t{0}) == id; });
    const bool got = co_await std::move(reading);
    if (!got) {
      std::fprintf(stderr, "plain: no pong %llu\n", static_cast<unsigned long long>(id));
      co_return std::nullopt;
    }
    if (i >= kWarmPings) f.rtt_us.push_back(us_since(t0));
  }
  const double cpu0 = bench::cpu_seconds();
  const auto t0 = Clock::now();
  // Beast permits one read and one write in flight on a stream at the same time, and this pair
  // never exceeds that: each side awaits its own operation before starting the next.
  auto both = plain_write_statuses(p, statuses) && plain_read_members(p, statuses);
  auto [wrote, answered] = co_await std::move(both);
  if (!wrote || !answered) {
    std::fprintf(stderr, "plain: statuses %d %d\n", int(wrote), int(answered));
    co_return std::nullopt;
  }
  f.status_per_s = statuses / (us_since(t0) / 1e6);
  f.cpu_us_per_status = (bench::cpu_seconds() - cpu0) * 1e6 / statuses;
  auto [cec] = co_await p.ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  (void)cec;
  co_return f;
}

asio::awaitable<void> plain_idle(Plain& p, std::uint16_t port, std::string ticket, std::atomic<int>& open) {
  auto opening = plain_open(p, port, std::move(ticket));
  const bool ok = co_await std::move(opening);
  if (!ok) co_return;
  // Counted only after the WebSocket handshake, so the waiting thread knows that this many
  // connections are fully up.
  ++open;
  for (;;) {
    p.buf.clear();
    auto [ec, n] = co_await p.ws.async_read(p.buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// An idle member: only whether it is connected.
struct IdleHost final : party::PartyHost {
  std::atomic<bool> connected{false};
  bool cs() override { return false; }
  void view(party::PartyView v) override { connected = v.connected; }
  void event(party::PartyEvent) override {}
  void room_ended(std::string, std::int32_t) override {}
  void open_title(std::string, std::int32_t, std::uint64_t) override {}
  std::optional<std::pair<std::string, std::int32_t>> open_title_now() override { return std::nullopt; }
  void playing_changed(bool) override {}
};

}  // namespace

std::optional<ExchangeFigures> ours_exchange(WireSetup& w, const std::string& room_id, int pings, int statuses) {
  return w.rt->block_on(ours_run(w, room_id, pings, statuses));
}

std::optional<ExchangeFigures> plain_exchange(WireSetup& w, const std::string& room_id, int pings, int statuses) {
  auto ticket = ticket_for(w, room_id);
  if (!ticket) return std::nullopt;
  asio::io_context io;
  // Declared after the io_context so that it is destroyed first; its stream must not outlive the
  // context.
  Plain p(io, plain_tls(w.ca_file));
  auto done = asio::co_spawn(io, plain_run(p, w.port, *ticket, pings, statuses), asio::use_future);
  // Returns once the coroutine has finished and no work is left, so get() below does not wait; it
  // hands over the result or rethrows an exception.
  io.run();
  return done.get();
}

std::optional<double> ours_socket_heap(WireSetup& w, const std::vector<party::Room>& rooms) {
  const double before = heap_in_use();
  std::vector<std::unique_ptr<Socket>> sockets;
  std::vector<player::rt::JoinHandle<void>> readers;
  for (const auto& r : rooms) {
    auto s = w.rt->block_on(open_ours(w, r.room_id));
    if (!s) return std::nullopt;
    // The task keeps a reference to the socket. Moving the unique_ptr into the vector afterwards
    // does not move the socket itself, so the reference stays valid.
    readers.push_back(w.rt->spawn(ours_idle(*s)));
    sockets.push_back(std::move(s));
  }
  // Gives short-lived allocations from connecting time to be freed, so that the figure reflects
  // the idle state.
  std::this_thread::sleep_for(1s);
  const double after = heap_in_use();
  // Cancelled on their own strands; the sockets go once nothing is pending.
  for (auto& r : readers) r.abort();
  for (auto& r : readers) (void)w.rt->block_on(player::rt::timeout(5s, r.join()));
  sockets.clear();
  return (after - before) / double(rooms.size());
}

std::optional<double> ours_session_heap(WireSetup& w, const std::vector<party::Room>& rooms) {
  std::vector<std::shared_ptr<IdleHost>> hosts;
  std::vector<std::shared_ptr<party::WatchParty>> parties;
  for (std::size_t i = 0; i < rooms.size(); ++i) {
    hosts.push_back(std::make_shared<IdleHost>());
    parties.push_back(party::WatchParty::create(
        {.api = w.api, .balancer = w.balancer, .player = nullptr, .host = hosts.back(), .executor = w.rt->executor()}));
  }
  // Hosts and party handles already exist at this point, so the figure is what start() and the
  // running sessions add.
  const double before = heap_in_use();
  for (std::size_t i = 0; i < rooms.size(); ++i) parties[i]->start(rooms[i], std::nullopt);
  const bool all = wait_for(
      [&] {
        for (auto& h : hosts)
          if (!h->connected) return false;
        return true;
      },
      60s);
  std::this_thread::sleep_for(1s);
  const double after = heap_in_use();
  // Runs even when some session did not connect in time, so none is left running when the handles
  // are dropped on return.
  for (auto& p : parties) w.rt->block_on(p->leave(true));
  if (!all) return std::nullopt;
  return (after - before) / double(rooms.size());
}

std::optional<double> plain_heap(WireSetup& w, const std::vector<party::Room>& rooms) {
  std::vector<std::string> tickets;
  for (const auto& r : rooms) {
    auto t = ticket_for(w, r.room_id);
    if (!t) return std::nullopt;
    tickets.push_back(*t);
  }
  // Fetched before the first heap reading: the TLS context is shared and must not be charged to
  // the connections, nor are the tickets above.
  ssl::context& ctx = plain_tls(w.ca_file);
  asio::io_context io;
  // Without the guard, run() on the other thread could find no work and return before the first
  // client is spawned.
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::atomic<int> open{0};
  const double before = heap_in_use();
  std::vector<std::unique_ptr<Plain>> clients;
  for (std::size_t i = 0; i < rooms.size(); ++i) {
    clients.push_back(std::make_unique<Plain>(io, ctx));
    // The detached coroutine refers to the client, `open` and the context, so all three have to
    // stay alive until the runner has been joined.
    asio::co_spawn(io, plain_idle(*clients.back(), w.port, tickets[i], open), asio::detached);
  }
  const bool all = wait_for([&] { return open.load() == int(rooms.size()); }, 60s);
  std::this_thread::sleep_for(1s);
  const double after = heap_in_use();
  // The sockets are closed on the io thread, the one that uses them. Closing fails the pending
  // reads, which ends the idle coroutines; with the guard gone, run() then returns, and only after
  // join() may the clients be destroyed.
  asio::post(io, [&] {
    for (auto& c : clients) {
      beast::error_code ec;
      beast::get_lowest_layer(c->ws).socket().close(ec);
    }
  });
  guard.reset();
  runner.join();
  clients.clear();
  if (!all) return std::nullopt;
  return (after - before) / double(rooms.size());
}

// Stops at the first request that is refused, so the result can hold fewer than n rooms; callers
// have to check the size.
std::vector<party::Room> make_rooms(WireSetup& w, int n) {
  std::vector<party::Room> out;
  for (int i = 0; i < n; ++i) {
    player::json::Value body(player::json::Object{{"media_type", player::json::Value("movie")},
                                                  {"media_id", player::json::Value(kMovie)}});
    auto a = w.rt->block_on(w.api->call("POST", "WatchParty/rooms", std::move(body)));
    if (!a.ok() || a->status != 201) {
      std::fprintf(stderr, "room: %s\n", a.ok() ? fmt::format("HTTP {} {}", a->status, a->body).c_str()
                                                : a.error().full().c_str());
      break;
    }
    auto r = party::read_room(a->body);
    if (r.ok()) out.push_back(std::move(r).value());
  }
  return out;
}

// Best effort: a room that cannot be deleted is passed over, and the remaining ones are still
// tried.
void end_rooms(WireSetup& w, const std::vector<party::Room>& rooms) {
  for (const auto& r : rooms)
    (void)w.rt->block_on(w.api->call("DELETE", "WatchParty/rooms/" + party::segment(r.room_id), std::nullopt));
}

}  // namespace syncbench
