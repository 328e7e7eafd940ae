/*
 * Builds the whole service and runs it on one thread until it is told to stop. run_service loads
 * the certificate, key and catalogue, fills one router for the TLS listeners and another for the
 * admin port, binds every address, and only then spawns the accept loops. Each accepted TLS or
 * admin connection gets its own coroutine, while silent addresses just hold theirs. The loops
 * share the routers, log, fault table and link shapes by pointer, so these locals of run_service
 * must outlive the run of the io context.
 */
#include "service.h"

#include <csignal>
#include <cstdio>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "admin_routes.h"
#include "api_routes.h"
#include "catalogue_routes.h"
#include "image_routes.h"
#include "faults.h"
#include "link_shape.h"
#include "identity_routes.h"
#include "link_routes.h"
#include "listeners.h"
#include "media_routes.h"
#include "party_routes.h"
#include "request_log.h"
#include "router.h"
#include "session.h"

namespace localsvc::server {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Routes of the TLS listeners; later areas add their register_*_routes here.
// Returns the party area, whose knobs the admin port serves.
std::shared_ptr<PartyArea> register_service_routes(Router& router, const ServiceOptions& o, std::optional<Catalogue> catalogue) {
  register_api_routes(router);
  TokenOwner owner = register_identity_routes(router, IdentityOptions{o.access_lifetime, o.refresh_lifetime, o.state_dir.value_or("")});
  // Titles are taken from the catalogue here because it is moved away further down; without a
  // catalogue the party gets empty tables.
  PartyTitles titles = catalogue ? party_titles(*catalogue) : PartyTitles{};
  // The count check keeps operator[] from adding a title the catalogue does not have. The override
  // must come before titles is moved into the party routes.
  for (const auto& key : o.lipsync_titles)
    if (titles.duration_ms.count(key)) titles.duration_ms[key] = kLipsyncTitleMs;
  auto party = register_party_routes(router, std::move(titles), std::move(owner));
  if (o.images_dir) register_image_routes(router, ImageOptions{*o.images_dir});
  if (catalogue) {
    CatalogueOptions co{o.media_dir, o.media_prefix, {o.lipsync_titles.begin(), o.lipsync_titles.end()}};
    register_catalogue_routes(router, std::move(*catalogue), std::move(co));
  }
  if (o.media_dir) {
    register_media_routes(router, MediaOptions{*o.media_dir, o.media_prefix});
    register_link_routes(router, LinkOptions{*o.media_dir, o.media_prefix});
  }
  return party;
}

// Nagle's algorithm with the peer's delayed ACK stalls small writes (the
// head, the last piece of a body) by 40 ms or more.
void set_no_delay(tcp::socket& socket) {
  // With an error code passed, a failure does not throw; the connection merely goes on without the
  // option.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

asio::awaitable<void> accept_tls(tcp::acceptor& acc, asio::ssl::context& tls, ConnectionContext ctx) {
  for (;;) {
    auto [ec, socket] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    // This is the error a pending accept gets when the acceptor is closed or cancelled, so it ends
    // the loop; other errors do not.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // e.g. too many open files: keep listening
    set_no_delay(socket);
    // The connection runs detached, so a slow handshake or a long answer does not hold up the next
    // accept.
    asio::co_spawn(acc.get_executor(), serve_tls_connection(std::move(socket), tls, ctx), asio::detached);
  }
}

asio::awaitable<void> accept_plain(tcp::acceptor& acc, ConnectionContext ctx) {
  for (;;) {
    auto [ec, socket] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    set_no_delay(socket);
    asio::co_spawn(acc.get_executor(), serve_plain_connection(std::move(socket), ctx), asio::detached);
  }
}

// Accepts and holds connections without ever answering.
asio::awaitable<void> accept_silent(tcp::acceptor& acc) {
  // Holding the sockets here keeps the connections open; erasing one closes it.
  std::vector<std::shared_ptr<tcp::socket>> held;
  for (;;) {
    auto [ec, socket] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    set_no_delay(socket);
    held.push_back(std::make_shared<tcp::socket>(std::move(socket)));
    // The sweep runs after each accept, so a connection whose peer has gone stays held until the
    // next one arrives.
    std::erase_if(held, [](const auto& s) {
      // Drop the ones whose peer has gone (readable with zero bytes).
      boost::system::error_code ec2;
      char c;
      // Without non-blocking mode the receive below would wait on a quiet peer and stall the only
      // io thread.
      s->non_blocking(true, ec2);
      size_t n = s->receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec2);
      // A quiet peer gives would_block and is kept, as is one with unread data (n is 1, and
      // peeking leaves the byte queued). End of stream or another error, such as a reset, drops
      // the socket.
      return (!ec2 && n == 0) || (ec2 && ec2 != asio::error::would_block);
    });
  }
}

asio::awaitable<void> watch_stdin(asio::io_context& io) {
  // The descriptor closes what it owns, so it gets a duplicate and leaves the process's own stdin
  // open.
  asio::posix::stream_descriptor in(io, ::dup(0));
  char buf[256];
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Input is read and thrown away; end of file arrives as an error and stops the service.
    if (ec) break;
  }
  io.stop();
}

}  // namespace

// Returns 2 when the certificate, key or catalogue cannot be loaded, 1 when an address cannot be
// bound, and 0 after a normal stop.
int run_service(const ServiceOptions& o) {
  // A write to a pipe or socket whose reader has gone then fails with an error instead of killing
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);

  asio::ssl::context tls(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  // With these versions switched off, TLS 1.2 is the oldest a client can negotiate.
  tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  tls.use_certificate_chain_file(o.cert_file, ec);
  if (ec) {
    fmt::print(stderr, "local-service: reading certificate {}: {}\n", o.cert_file, ec.message());
    return 2;
  }
  tls.use_private_key_file(o.key_file, asio::ssl::context::pem, ec);
  if (ec) {
    fmt::print(stderr, "local-service: reading key {}: {}\n", o.key_file, ec.message());
    return 2;
  }

  RequestLog log(o.log_requests);
  FaultTable faults;
  for (const auto& f : o.faults) faults.set(f);
  LinkShapes links;
  std::optional<Catalogue> catalogue;
  if (o.catalogue_file) {
    auto loaded = Catalogue::load_file(*o.catalogue_file);
    if (!loaded.ok()) {
      fmt::print(stderr, "local-service: {}\n", loaded.error().full());
      return 2;
    }
    catalogue = std::move(loaded).value();
  }
  Router routes;
  // The party area goes to both routers: the TLS routes use it and the admin routes adjust the
  // same object. The catalogue is moved from here and must not be read afterwards.
  auto party = register_service_routes(routes, o, std::move(catalogue));
  Router admin_routes;
  register_admin_routes(admin_routes, log, faults, links);
  register_party_admin_routes(admin_routes, party);

  auto bound = bind_all(io, o.addresses, o.port);
  if (!bound.ok()) {
    fmt::print(stderr, "local-service: {}\n", bound.error().full());
    return 1;
  }
  // Dead and silent addresses take the port that bind_all reported, so the main listeners have to
  // be bound first.
  std::vector<std::unique_ptr<DeadListener>> dead;
  for (const auto& a : o.dead_addresses) {
    auto d = DeadListener::open(io, a, bound->port);
    if (!d.ok()) {
      fmt::print(stderr, "local-service: dead address: {}\n", d.error().full());
      return 1;
    }
    dead.push_back(std::move(*d));
  }
  std::vector<tcp::acceptor> silent;
  for (const auto& a : o.silent_addresses) {
    auto b = bind_all(io, {a}, bound->port);
    if (!b.ok()) {
      fmt::print(stderr, "local-service: silent address: {}\n", b.error().full());
      return 1;
    }
    silent.push_back(std::move(b->acceptors.front()));
  }
  std::optional<tcp::acceptor> admin;
  if (o.admin_port) {
    // The admin port speaks plain HTTP and is bound to loopback only, so other hosts cannot
    // connect to it.
    auto b = bind_all(io, {"127.0.0.1"}, *o.admin_port);
    if (!b.ok()) {
      fmt::print(stderr, "local-service: admin: {}\n", b.error().full());
      return 1;
    }
    admin.emplace(std::move(b->acceptors.front()));
  }

  const ConnectionContext service_ctx{&routes, &log, &faults, &links};
  // The loops keep references to the acceptors inside these vectors, so all of them must be in
  // place by now; growing a vector later would leave the references dangling.
  for (auto& acc : bound->acceptors) asio::co_spawn(io, accept_tls(acc, tls, service_ctx), asio::detached);
  for (auto& acc : silent) asio::co_spawn(io, accept_silent(acc), asio::detached);
  // The log and fault table are null here; the admin routes got theirs through
  // register_admin_routes.
  if (admin) asio::co_spawn(io, accept_plain(*admin, ConnectionContext{&admin_routes, nullptr, nullptr}), asio::detached);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  if (o.exit_on_stdin_eof) asio::co_spawn(io, watch_stdin(io), asio::detached);

  // Printed after every bind has succeeded, so a parent process can wait for this line. The admin
  // port is read from the socket, which gives the real number even if 0 was asked for.
  if (admin) {
    fmt::print("local-service ready port={} admin={}\n", bound->port, admin->local_endpoint().port());
  } else {
    fmt::print("local-service ready port={}\n", bound->port);
  }
  // Stdout is fully buffered when it is a pipe, and the line would otherwise sit in the buffer
  // while io.run() blocks.
  std::fflush(stdout);
  io.run();
  return 0;
}

}  // namespace localsvc::server
