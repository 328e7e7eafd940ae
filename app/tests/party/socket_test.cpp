// The opening's pure rules: where the socket goes, what its request target
// is, how the ticket is hidden, the waits it asks for.
#include <gtest/gtest.h>

#include "api/models/api_models_fields.h"
#include "party/connection.h"
#include "party/socket.h"

namespace party {
namespace {

// Undoes percent escapes so the ticket test can compare what a server would read with what went
// in. The hex digits are not checked, so it suits only well-formed escapes: "%4a" gives 4 * 16 +
// 10 = 74, 'J'.
std::string percent_decode(std::string_view s) {
  // Setting bit 0x20 folds upper case to lower, so 'F' and 'f' both give 15.
  auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the '%'; a cut-off one at the end is copied as it
    // stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

TEST(PartySocket, ApiHostComesFromTheBaseUrl) {
  struct Row {
    const char* url;
    std::optional<std::pair<std::string, std::uint16_t>> want;
  } rows[] = {
      {"https://api.example.net/api/", std::pair<std::string, std::uint16_t>{"api.example.net", 443}},
      {"https://localhost:8443/api/", std::pair<std::string, std::uint16_t>{"localhost", 8443}},
      {"https://[::1]:9000/api/", std::pair<std::string, std::uint16_t>{"::1", 9000}},
      {"https://[::1]/api/", std::pair<std::string, std::uint16_t>{"::1", 443}},
      {"https://127.0.0.1:1/", std::pair<std::string, std::uint16_t>{"127.0.0.1", 1}},
      {"https://host:0/", std::nullopt},
      {"https://host:99999/", std::nullopt},
      {"https://host:8x/", std::nullopt},
      {"https:///api/", std::nullopt},
      {"no scheme", std::nullopt},
  };
  for (const Row& r : rows) {
    auto h = api_host(r.url);
    // Must be an ASSERT: past it, a host in h means r.want is filled too, so the dereferences
    // below are valid.
    ASSERT_EQ(h.has_value(), r.want.has_value()) << r.url;
    if (h) {
      EXPECT_EQ(h->host, r.want->first) << r.url;
      EXPECT_EQ(h->port, r.want->second) << r.url;
    }
  }
}

TEST(PartySocket, TheTicketCannotChangeTheRequest) {
  for (std::string_view ticket : {"plain-TICKET_1", "a&b=c#d e\r\nHost: evil", "%41%", "ü/?"}) {
    const std::string target = ws_target(std::nullopt, ticket);
    ASSERT_TRUE(target.starts_with("/api/WatchParty/ws?ticket=")) << target;
    const std::string q = target.substr(std::string_view("/api/WatchParty/ws?ticket=").size());
    // '%' is left out of this set because the escapes themselves use it.
    EXPECT_EQ(q.find_first_of("&# \r\n?/"), std::string::npos) << q;
    // The round trip catches a '%' left unescaped: "%41%" sent raw would decode to "A%".
    EXPECT_EQ(percent_decode(q), ticket);
  }
}

TEST(PartySocket, OnlyAPlainAbsoluteWsPathIsUsed) {
  struct Row {
    std::optional<std::string> path;
    const char* want;
  } rows[] = {
      {std::nullopt, "/api/WatchParty/ws?ticket=t"},
      {"/rooms/ws", "/rooms/ws?ticket=t"},
      {"", "/api/WatchParty/ws?ticket=t"},
      {"relative/ws", "/api/WatchParty/ws?ticket=t"},
      {"/ws?x=1", "/api/WatchParty/ws?ticket=t"},
      {"/ws#frag", "/api/WatchParty/ws?ticket=t"},
      {"/w s", "/api/WatchParty/ws?ticket=t"},
      {"/ws\r\nX: 1", "/api/WatchParty/ws?ticket=t"},
      {"https://elsewhere/ws", "/api/WatchParty/ws?ticket=t"},
  };
  // A refused path is replaced whole by the default, with no part of it kept.
  for (const Row& r : rows) EXPECT_EQ(ws_target(r.path, "t"), r.want) << r.path.value_or("(none)");
  // DEL lies above the space, so a check for characters up to ' ' alone would let it through.
  EXPECT_FALSE(usable_ws_path("/ws\x7f"));
}

TEST(PartySocket, RedactionHidesBothFormsOfTheTicket) {
  const std::string t = "s3cr&t ticket";
  const std::string enc = api::url_encode(t);
  // If encoding left the ticket unchanged, the text below would hold one form only and prove
  // nothing about the other.
  ASSERT_NE(enc, t);
  const std::string text = redact("GET /ws?ticket=" + enc + " failed for " + t + " and " + t, t);
  EXPECT_EQ(text, "GET /ws?ticket=<redacted> failed for <redacted> and <redacted>");
  EXPECT_EQ(redact("nothing here", t), "nothing here");
  // An empty ticket matches at every position, so it has to leave the text alone.
  EXPECT_EQ(redact("abc", ""), "abc");
}

TEST(PartySocket, WaitsAskedByTheServerAreBounded) {
  // With no value from the server the wait is 10 s; given values are held between 1 s and 120 s,
  // so 0 still waits.
  EXPECT_EQ(rate_limit_wait(std::nullopt), std::chrono::seconds(10));
  EXPECT_EQ(rate_limit_wait(0), std::chrono::seconds(1));
  EXPECT_EQ(rate_limit_wait(30), std::chrono::seconds(30));
  EXPECT_EQ(rate_limit_wait(300), std::chrono::seconds(120));
  using std::chrono::milliseconds;
  // The first argument is in milliseconds and held between 2000 and 30000; the second is used only
  // when the first is absent.
  EXPECT_EQ(ping_period(500, milliseconds(10000)), milliseconds(2000));
  EXPECT_EQ(ping_period(60000, milliseconds(10000)), milliseconds(30000));
  EXPECT_EQ(ping_period(7000, milliseconds(10000)), milliseconds(7000));
  EXPECT_EQ(ping_period(std::nullopt, milliseconds(10000)), milliseconds(10000));
}

}  // namespace
}  // namespace party
