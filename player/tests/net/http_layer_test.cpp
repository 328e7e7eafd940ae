#include <gtest/gtest.h>

#include <set>

#include "net/http.h"
#include "test_server.h"

namespace net = player::net;
using namespace std::chrono_literals;

namespace {

class HttpLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = qmtest::TlsServer::start({"127.0.0.1", "127.0.0.2"});
    ASSERT_TRUE(srv);
  }
  net::ClientPtr client(std::optional<net::Pin> pin = std::nullopt, std::chrono::milliseconds read = 8s) {
    auto o = net::client_builder(10s, qmtest::TlsServer::ca_file());
    o.pin = std::move(pin);
    o.read_timeout = read;
    return net::Client::build(std::move(o)).value();
  }
  net::HttpResult<std::pair<std::uint16_t, std::string>> fetch(net::ClientPtr c, net::Request r) {
    return qmtest::run(ctx, [](net::ClientPtr c, net::Request r)
                                -> boost::asio::awaitable<net::HttpResult<std::pair<std::uint16_t, std::string>>> {
      auto sent = co_await c->send(std::move(r));
      if (!sent) co_return player::Err(std::move(sent).error());
      auto status = sent->status();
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
  boost::asio::io_context ctx;
  std::unique_ptr<qmtest::TlsServer> srv;
};

}  // namespace

TEST_F(HttpLayer, PinnedClientsKeepTheNameAndNeverShareConnections) {
  const std::string name = "media.quellmont.test";
  auto c1 = client(net::Pin{name, net::SocketAddr::v4(127, 0, 0, 1, srv->port())});
  auto c2 = client(net::Pin{name, net::SocketAddr::v4(127, 0, 0, 2, srv->port())});
  for (int i = 0; i < 3; ++i) {
    auto a = fetch(c1, get(srv->url(name, "/by-addr/")));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->second, "from 127.0.0.1");
    auto b = fetch(c2, get(srv->url(name, "/by-addr/")));
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->second, "from 127.0.0.2");
  }
  std::map<std::string, std::set<int>> ports;
  for (auto& r : srv->requests()) {
    ports[r.local].insert(r.peer_port);
    EXPECT_EQ(r.headers.at(0), (std::pair<std::string, std::string>{"Host", name + ":" + std::to_string(srv->port())}));
  }
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports["127.0.0.1"].size(), 1u);  // one kept-alive connection per pin
  EXPECT_EQ(ports["127.0.0.2"].size(), 1u);
}

TEST_F(HttpLayer, BuilderErrorsForUnsafeHeadersAndUrls) {
  auto c = client();
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "v\r\nInjected: 1"}, {"X-B", std::string("a\0b", 3)}, {"Bad Name", "v"}, {"X\nC", "v"}}) {
    auto r = get(srv->url("localhost", "/echo"));
    r.headers.emplace_back(name, value);
    auto got = fetch(c, std::move(r));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, net::HttpErrorKind::Builder);
  }
  for (const char* url : {"not a url", "ftp://localhost/x", "http://localhost/x", "https://"}) {
    auto got = fetch(c, get(url));
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().kind, net::HttpErrorKind::Builder) << url;
  }
  EXPECT_TRUE(srv->requests().empty());
}

TEST_F(HttpLayer, RedirectsStayOnHttpsAndDropTheBearerElsewhere) {
  auto c = client();
  auto to_http = get(srv->url("localhost", "/redirect?to=http://localhost:1/x"));
  auto blocked = fetch(c, std::move(to_http));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, net::HttpErrorKind::Redirect);

  auto other_host = get(srv->url("localhost", "/redirect?to=" + srv->url("127.0.0.2", "/echo")));
  other_host.headers.emplace_back("Authorization", "Bearer secret");
  auto got = fetch(c, std::move(other_host));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->second.find("Bearer"), std::string::npos);
  auto reqs = srv->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].target, "/echo");
}

TEST_F(HttpLayer, ExactlyTheGivenHeadersInOrder) {
  auto c = client();
  auto r = get(srv->url("localhost", "/echo"));
  r.headers = {{"X-One", "1"}, {"X-Dup", "a"}, {"X-Dup", "b"}};
  ASSERT_TRUE(fetch(c, std::move(r)));
  auto h = srv->requests().at(0).headers;
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0].first, "Host");
  EXPECT_EQ(h[1], (std::pair<std::string, std::string>{"X-One", "1"}));
  EXPECT_EQ(h[2], (std::pair<std::string, std::string>{"X-Dup", "a"}));
  EXPECT_EQ(h[3], (std::pair<std::string, std::string>{"X-Dup", "b"}));
}

TEST_F(HttpLayer, ConnectErrorsAreMarkedAndIdleLimitIsNotATotalLimit) {
  auto c = client(std::nullopt, 600ms);
  auto refused = fetch(c, get(srv->url("127.0.0.3", "/x")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().connect);

  auto start = std::chrono::steady_clock::now();
  auto hang = fetch(c, get(srv->url("localhost", "/hang")));
  ASSERT_FALSE(hang);
  EXPECT_FALSE(hang.error().connect);
  EXPECT_EQ(hang.error().kind, net::HttpErrorKind::Request);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  auto broken = fetch(c, get(srv->url("localhost", "/break")));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, net::HttpErrorKind::Body);
}

TEST_F(HttpLayer, PostBodyIsSharedNotCopiedAndSent) {
  auto c = client();
  auto r = get(srv->url("localhost", "/echo"));
  r.method = "POST";
  r.body = net::make_bytes(std::string(5000, 'x'));
  auto copy = r.try_clone();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->body.get(), r.body.get());
  auto got = fetch(c, std::move(r));
  ASSERT_TRUE(got);
  EXPECT_EQ(srv->requests().at(0).body_len, 5000u);
  r = *copy;
  r.body_is_stream = true;
  EXPECT_FALSE(r.try_clone());
}
