/*
 * Exercises the HTTP layer below the media client: single requests with no retry or interceptor,
 * sent to a local HTTPS service. A client is built on a network context, send gives back the
 * answer's head, and the body is then read whole or in pieces. The tests check what goes on the
 * wire, which kind of error each failure gives, and the limits on time and size. Others look at
 * memory and lifetime: the pool of body buffers, a huge announced length, and a client that
 * outlives its context. Most tests share a fixture that starts a new service and runtime each
 * time.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/body_pool.h"
#include "net/http.h"
#include "net_test_support.h"
#include "tools/local-service/credential_mask.h"

namespace net = player::net;
using localsvc::Fault;
using namespace std::chrono_literals;

namespace {

// Besides two serving addresses the service sets up a dead and a silent one for the connect tests.
// The runtime is declared after the service and is therefore destroyed before it.
class HttpLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = localsvc::LocalService::start({.addresses = {"127.0.0.1", "127.0.0.2"},
                                            .media_dir = media.path(),
                                            .dead_addresses = {"127.0.0.4"},
                                            .silent_addresses = {"127.0.0.5"}});
    ASSERT_TRUE(s.ok()) << s.error().full();
    svc.emplace(std::move(*s));
    ASSERT_TRUE(svc->set_fault("/ok", {.status = 200, .body = "fine"}).ok());
  }
  // Each call builds a separate client. The read limit bounds idle time, not the whole transfer,
  // and the connect limit is separate from it.
  net::ClientPtr client(std::optional<net::Pin> pin = std::nullopt, std::chrono::milliseconds read = 8s,
                        std::chrono::milliseconds connect = 10s) {
    auto o = net::client_builder(connect, localsvc::LocalService::ca_file());
    o.pin = std::move(pin);
    o.read_timeout = read;
    return net::Client::build(nrt.context(), std::move(o)).value();
  }
  // Sends and reads the whole body in one coroutine, so a failure in either step comes back as the
  // same error type. The lambda captures nothing and takes its inputs as parameters, which are
  // kept in the coroutine frame.
  net::HttpResult<std::pair<std::uint16_t, std::string>> fetch(net::ClientPtr c, net::Request r) {
    return nrt.run([](net::ClientPtr c, net::Request r)
                                -> boost::asio::awaitable<net::HttpResult<std::pair<std::uint16_t, std::string>>> {
      auto sent = co_await c->send(std::move(r));
      if (!sent) co_return player::Err(std::move(sent).error());
      auto status = sent->status();
      // Read through `sent`, which must stay alive until the body is complete.
      auto body = co_await sent->read_all();
      if (!body) co_return player::Err(std::move(body).error());
      co_return std::pair(status, std::string((*body)->begin(), (*body)->end()));
    }(std::move(c), std::move(r)));
  }
  net::Request get(std::string url) {
    net::Request r;
    r.url = std::move(url);
    return r;
  }
  std::vector<localsvc::LoggedRequest> log() { return qmtest::requests(*svc); }

  qmtest::MediaDir media;
  std::optional<localsvc::LocalService> svc;
  qmtest::NetRuntime nrt;
};

}  // namespace

TEST_F(HttpLayer, PinnedClientsKeepTheNameAndNeverShareConnections) {
  const std::string name = "media.quellmont.test";
  // One path with a rule per address, so the body tells which address a connection really went to.
  for (const char* a : {"127.0.0.1", "127.0.0.2"})
    ASSERT_TRUE(svc->set_fault("/by-addr", {.status = 200, .body = std::string("from ") + a, .address = a}).ok());
  auto c1 = client(net::Pin{name, net::SocketAddr::v4(127, 0, 0, 1, svc->port())});
  auto c2 = client(net::Pin{name, net::SocketAddr::v4(127, 0, 0, 2, svc->port())});
  // The two clients alternate, which would give a shared connection the chance to be picked up by
  // the wrong one.
  for (int i = 0; i < 3; ++i) {
    auto a = fetch(c1, get(svc->url(name, "/by-addr")));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->second, "from 127.0.0.1");
    auto b = fetch(c2, get(svc->url(name, "/by-addr")));
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->second, "from 127.0.0.2");
  }
  std::map<std::string, std::set<std::pair<std::string, int>>> peers;
  auto reqs = log();
  ASSERT_EQ(reqs.size(), 6u);
  for (auto& r : reqs) {
    // A set of peer address and port pairs: reusing a connection adds nothing, a new connection
    // adds an entry.
    peers[r.local_address].insert({r.peer_address, r.peer_port});
    // The pin changes only where the client connects; the Host header keeps the name.
    EXPECT_EQ(r.headers.at(0), (localsvc::HeaderList::value_type{"Host", name + ":" + std::to_string(svc->port())}));
  }
  ASSERT_EQ(peers.size(), 2u);
  // One kept-alive connection per pin, and no connection serves both.
  EXPECT_EQ(peers["127.0.0.1"].size(), 1u);
  EXPECT_EQ(peers["127.0.0.2"].size(), 1u);
  EXPECT_NE(*peers["127.0.0.1"].begin(), *peers["127.0.0.2"].begin());
}

TEST_F(HttpLayer, BuilderErrorsForUnsafeHeadersAndUrls) {
  auto c = client();
  // Line breaks and NUL bytes in a value, and a space or line break in a name, would damage the
  // header block. The explicit length 3 keeps the NUL, where a plain literal would end at "a".
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "v\r\nInjected: 1"}, {"X-B", std::string("a\0b", 3)}, {"Bad Name", "v"}, {"X\nC", "v"}}) {
    auto r = get(svc->url("localhost", "/ok"));
    r.headers.emplace_back(name, value);
    auto got = fetch(c, std::move(r));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, net::HttpErrorKind::Builder);
  }
  // Text that is no URL, two schemes other than https, and https with no host all fail in the same
  // way.
  for (const char* url : {"not a url", "ftp://localhost/x", "http://localhost/x", "https://"}) {
    auto got = fetch(c, get(url));
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().kind, net::HttpErrorKind::Builder) << url;
  }
  // Builder errors come before any traffic, so the service has seen nothing.
  EXPECT_TRUE(log().empty());
}

TEST_F(HttpLayer, RedirectsStayOnHttpsAndDropTheBearerElsewhere) {
  auto c = client();
  // The target is plain http, so the client refuses to follow, and the error is of kind Redirect
  // rather than a connect failure.
  ASSERT_TRUE(svc->set_fault("/to-http", {.status = 302, .headers = {{"Location", "http://localhost:1/x"}}}).ok());
  auto blocked = fetch(c, get(svc->url("localhost", "/to-http")));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, net::HttpErrorKind::Redirect);

  // The same service under its second address, which counts as another host for the redirect.
  ASSERT_TRUE(svc->set_fault("/to-other", {.status = 302, .headers = {{"Location", svc->url("127.0.0.2", "/ok")}}}).ok());
  auto other_host = get(svc->url("localhost", "/to-other"));
  other_host.headers.emplace_back("Authorization", "Bearer secret");
  auto got = fetch(c, std::move(other_host));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->second, "fine");
  auto reqs = log();
  // One for /to-http, one for /to-other and one for the followed /ok.
  ASSERT_EQ(reqs.size(), 3u);
  // The log holds credentials in masked form, so the expected value is masked the same way. The
  // header did reach the first host.
  EXPECT_EQ(reqs[1].header("Authorization"), localsvc::mask_credentials("Bearer secret"));
  EXPECT_EQ(reqs[2].target, "/ok");
  EXPECT_EQ(reqs[2].local_address, "127.0.0.2");
  // Gone after the change of host, so the token is not passed on to the second one.
  EXPECT_FALSE(reqs[2].header("Authorization"));
}

TEST_F(HttpLayer, ExactlyTheGivenHeadersInOrder) {
  auto c = client();
  auto r = get(svc->url("localhost", "/ok"));
  r.headers = {{"X-One", "1"}, {"X-Dup", "a"}, {"X-Dup", "b"}};
  ASSERT_TRUE(fetch(c, std::move(r)));
  auto reqs = log();
  ASSERT_EQ(reqs.size(), 1u);
  auto h = reqs[0].headers;
  // Host plus the three given: a default header added by the library would change this count.
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0].first, "Host");
  EXPECT_EQ(h[1], (localsvc::HeaderList::value_type{"X-One", "1"}));
  EXPECT_EQ(h[2], (localsvc::HeaderList::value_type{"X-Dup", "a"}));
  EXPECT_EQ(h[3], (localsvc::HeaderList::value_type{"X-Dup", "b"}));
}

TEST_F(HttpLayer, ConnectErrorsAreMarkedAndIdleLimitIsNotATotalLimit) {
  // An idle limit of 600 ms, short enough to tell it apart from the 3 s bound checked below.
  auto c = client(std::nullopt, 600ms);
  auto refused = fetch(c, get(svc->url("127.0.0.3", "/x")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().connect);

  ASSERT_TRUE(svc->set_fault("/hang", {.hang = true}).ok());
  auto start = std::chrono::steady_clock::now();
  auto hang = fetch(c, get(svc->url("localhost", "/hang")));
  ASSERT_FALSE(hang);
  // The connection was made and only the answer is missing, so this must not be marked as a
  // connect error.
  EXPECT_FALSE(hang.error().connect);
  EXPECT_EQ(hang.error().kind, net::HttpErrorKind::Request);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // A body trickled over 1.5 s never idles for 600 ms: it arrives whole.
  media.write("slow.bin", qmtest::pattern(3000));
  // 3000 bytes at 2000 a second take 1.5 s, more than twice the limit, while data keeps coming.
  ASSERT_TRUE(svc->set_fault("/media/slow", {.trickle_bps = 2000}).ok());
  auto slow = fetch(c, get(svc->url("localhost", "/media/slow.bin")));
  ASSERT_TRUE(slow) << slow.error().text();
  EXPECT_EQ(slow->second, qmtest::pattern(3000));

  // The head arrives and 10 of 1000 bytes follow, so the kind is Body and not Request.
  ASSERT_TRUE(svc->set_fault("/break", {.status = 200, .body = std::string(1000, 'b'), .close_after_bytes = 10}).ok());
  auto broken = fetch(c, get(svc->url("localhost", "/break")));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, net::HttpErrorKind::Body);

  ASSERT_TRUE(svc->set_fault("/drop", {.drop = true}).ok());
  auto dropped = fetch(c, get(svc->url("localhost", "/drop")));
  ASSERT_FALSE(dropped);
  // The service took the connection before dropping it, so `connect` stays false.
  EXPECT_FALSE(dropped.error().connect);
}

TEST_F(HttpLayer, DeadAndSilentAddressesHitTheConnectLimit) {
  for (const char* addr : {"127.0.0.4", "127.0.0.5"}) {
    // The read limit of 8 s is far above the 3 s bound, so only the 700 ms connect limit can end
    // these calls in time.
    auto c = client(std::nullopt, 8s, 700ms);
    auto start = std::chrono::steady_clock::now();
    auto got = fetch(c, get(svc->url(addr, "/ok")));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got) << addr;
    EXPECT_TRUE(got.error().connect) << addr << ": " << got.error().text();
    // The lower bound leaves 50 ms for timer slack and rules out a quick refusal, which would not
    // test the limit.
    EXPECT_GE(took, 650ms) << addr;
    EXPECT_LT(took, 3s) << addr;
  }
  EXPECT_TRUE(log().empty());
}

TEST_F(HttpLayer, PostBodyIsSharedNotCopiedAndSent) {
  auto c = client();
  auto r = get(svc->url("localhost", "/ok"));
  r.method = "POST";
  r.body = net::make_bytes(std::string(5000, 'x'));
  auto copy = r.try_clone();
  ASSERT_TRUE(copy);
  // The same pointer: a clone shares the body, so keeping one for a retry costs no second copy of
  // the bytes.
  EXPECT_EQ(copy->body.get(), r.body.get());
  auto got = fetch(c, std::move(r));
  ASSERT_TRUE(got);
  auto reqs = log();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body_bytes, 5000u);
  EXPECT_EQ(reqs[0].body, std::string(5000, 'x'));
  // `r` was moved from above, so it is given a full value again before the flag is set.
  r = *copy;
  r.body_is_stream = true;
  // A request marked as having a streamed body yields no clone, so callers must handle the empty
  // result.
  EXPECT_FALSE(r.try_clone());
}

TEST_F(HttpLayer, BodyLimitEndsTheTransferAsSoonAsItIsPassed) {
  auto c = client();
  media.write("big.bin", qmtest::pattern(1 << 20));
  auto r = get(svc->url("localhost", "/media/big.bin"));
  r.body_limit = 1000;
  // Passed as a copy, because `r` is used again below with another limit.
  auto got = fetch(c, r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, net::HttpErrorKind::Body);
  EXPECT_TRUE(got.error().too_large);
  // The text gives the full size, 1 << 20 = 1048576, rather than the number of bytes received when
  // the limit was passed.
  EXPECT_EQ(got.error().text(), "answer body of 1048576 bytes exceeds the limit of 1000 bytes");
  // An exact fit passes.
  r.body_limit = 1 << 20;
  auto whole = fetch(c, r);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->second.size(), 1u << 20);
  // The client's own limit applies to requests without one.
  auto o = net::client_builder(10s, localsvc::LocalService::ca_file());
  // 4096 bytes against a file of 1 MiB; the request itself sets no limit.
  o.max_body_bytes = 4096;
  auto small = net::Client::build(nrt.context(), o).value();
  auto capped = fetch(small, get(svc->url("localhost", "/media/big.bin")));
  ASSERT_FALSE(capped);
  EXPECT_TRUE(capped.error().too_large);
}

// A head that announces 2 GiB with a 10-byte body, under an address-space
// limit: the announced length must not set the allocation, and nothing may
// unwind through curl. Runs in a child process that has the limit.
TEST_F(HttpLayer, AnnouncedLengthAloneNeverSetsTheAllocation) {
  // Ten bytes are sent and then the connection closes, although the head announces 2147483000.
  ASSERT_TRUE(svc->set_fault("/huge", {.status = 200, .body = "0123456789", .close_after_bytes = 10,
                                        .headers = {{"Content-Length", "2147483000"}}}).ok());
  const std::string url = svc->url("localhost", "/huge");
  // In this style the child starts the test binary afresh and runs this test up to the death
  // statement, instead of carrying on from a fork of a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto in_child = [&] {
        std::ifstream statm("/proc/self/statm");
        unsigned long pages = 0;
        statm >> pages;
        // The first number in statm is the total size of the address space in pages, so this is
        // what the child uses already.
        const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        // The limit is the current use plus 768 MiB: room for a runtime and a client, but not for
        // a buffer of about 2 GiB.
        rlimit lim{now + (768ull << 20), now + (768ull << 20)};
        setrlimit(RLIMIT_AS, &lim);
        qmtest::NetRuntime child;
        auto o = net::client_builder(10s, localsvc::LocalService::ca_file());
        auto c = net::Client::build(child.context(), o).value();
        net::Request r;
        r.url = url;
        auto got = child.run([](net::ClientPtr c, net::Request r) -> boost::asio::awaitable<bool> {
          auto sent = co_await c->send(std::move(r));
          if (!sent) co_return false;
          auto body = co_await sent->read_all();
          // The only good outcome is an ordinary Body error. A successful read, a failed send or
          // another kind gives false.
          co_return !body.ok() && body.error().kind == net::HttpErrorKind::Body;
        }(c, r));
        // Ends the child at once without running destructors. Code 3 marks a wrong result; a crash
        // would not give code 0 either.
        std::_Exit(got ? 0 : 3);
  };
  EXPECT_EXIT(in_child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(HttpLayer, ClientsOutlivingTheirRuntimeGoQuietly) {
  net::ClientPtr left_over;
  // Weak, so the test can see the context go without keeping it alive itself.
  std::weak_ptr<net::NetContext> weak_ctx;
  {
    qmtest::NetRuntime other;
    weak_ctx = other.context();
    left_over = net::Client::build(other.context(), net::client_builder(10s, localsvc::LocalService::ca_file())).value();
    // A working request first, so the client has really used this runtime before it goes.
    auto got = other.run([](net::ClientPtr c, net::Request r) -> boost::asio::awaitable<bool> {
      auto sent = co_await c->send(std::move(r));
      if (!sent) co_return false;
      co_return (co_await sent->read_all()).ok();
    }(left_over, get(svc->url("localhost", "/ok"))));
    EXPECT_TRUE(got);
  }  // the context closes, then the runtime goes
  // The client is still held here, so this also shows that a client does not keep its context
  // alive.
  EXPECT_TRUE(weak_ctx.expired());
  // Its connections went with the context: a request fails at once and
  // dropping the client touches nothing of the gone runtime.
  auto after = fetch(left_over, get(svc->url("localhost", "/ok")));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "network closed");
  left_over.reset();
  // A closed context builds nothing.
  auto ctx = nrt.context();
  // This context sits on a live runtime and is closed by hand, which separates the effect of
  // closing from that of a runtime that is gone.
  auto closed = net::NetContext::create(nrt.rt.executor());
  closed->close();
  auto refused = net::Client::build(closed, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "network closed");
}

TEST(BodyPool, FreedBodiesAreHandedOutAgainWithinBounds) {
  namespace d = player::net::detail;
  // A little over 3 MiB, so the request is not a round size.
  const std::size_t cap = (3u << 20) + 17;
  auto first = d::take_body_buffer(cap);
  first->assign(1000, 7);
  const auto* data = first->data();
  first.reset();  // back to the pool, its memory still mapped
  auto again = d::take_body_buffer(cap);
  // The same address shows that the buffer was handed out again. It comes back empty, with its old
  // contents cleared but its capacity kept.
  EXPECT_EQ(again->data(), data);
  EXPECT_TRUE(again->empty());
  EXPECT_GE(again->capacity(), cap);
  // Among equal buffers the one given back last (still warm) comes first.
  auto a = d::take_body_buffer(cap);
  // Both are held at once, so they are two different buffers; the order of the resets below
  // decides which comes first.
  auto b = d::take_body_buffer(cap);
  const auto* later = b->data();
  a.reset();
  b.reset();
  EXPECT_EQ(d::take_body_buffer(cap)->data(), later);
  std::vector<d::BodyBuffer> many;
  // All twenty are held together, so none can be reused within the loop, and clear then gives them
  // back in one go.
  for (int i = 0; i < 20; ++i) many.push_back(d::take_body_buffer(1u << 20));
  many.clear();
  // Giving back more than the bound allows does not make the pool grow past it.
  EXPECT_LE(d::kept_body_buffers(), d::kMaxKeptBodyBuffers);
}

// A streamed body comes in pieces that never hold more than the pause bound
// (the reader is slower than the sender), byte for byte, and a cut answer
// ends the stream with an error instead of a short success.
TEST_F(HttpLayer, StreamedBodiesComeInBoundedPiecesAndCutsAreErrors) {
  // 9 MiB of known content, so a lost, repeated or swapped piece shows in the comparison.
  const std::string bytes = qmtest::pattern(9u << 20);
  media.write("big.bin", bytes);
  struct Read {
    std::string body;
    // The largest single piece seen, which is later held against the pause bound.
    std::size_t largest = 0;
    std::optional<std::string> error;
  };
  auto stream = [&](std::string url) {
    return nrt.run([](net::ClientPtr c, std::string url) -> boost::asio::awaitable<Read> {
      net::Request r;
      r.url = std::move(url);
      r.stream_body = true;
      Read out;
      auto sent = co_await c->send(std::move(r));
      if (!sent) {
        out.error = sent.error().text();
        co_return out;
      }
      for (;;) {
        auto piece = co_await sent->read_chunk();
        if (!piece) {
          out.error = piece.error().text();
          co_return out;
        }
        // An empty piece without an error marks the end of the body, so a reader must check for
        // the error first.
        if (piece->empty()) {
          // The end stays the end.
          auto again = co_await sent->read_chunk();
          if (!again || !again->empty()) out.error = "read after the end";
          co_return out;
        }
        out.largest = std::max(out.largest, piece->size());
        out.body.append(piece->begin(), piece->end());
        // A slow disk: the sender must wait for the reader.
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer t(ex, 2ms);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
    }(client(), std::move(url)));
  };
  Read full = stream(svc->url("127.0.0.1", "/media/big.bin"));
  ASSERT_FALSE(full.error) << *full.error;
  EXPECT_TRUE(full.body == bytes);
  // Allows 256 KiB above the bound, so a piece may pass it slightly but cannot grow with the 9 MiB
  // body.
  EXPECT_LE(full.largest, net::kStreamHeldBytes + (256u << 10));

  // Now the service closes the connection after 3 MiB of the 9.
  ASSERT_TRUE(svc->set_fault("/media/big.bin", {.close_after_bytes = 3u << 20}).ok());
  Read cut = stream(svc->url("127.0.0.1", "/media/big.bin"));
  EXPECT_TRUE(cut.error.has_value());
  // The pieces read before the cut stay with the caller, so only the error tells that the body is
  // incomplete.
  EXPECT_LE(cut.body.size(), 3u << 20);
}
