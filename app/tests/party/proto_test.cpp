// The socket messages: the writer's exact texts, the reader's acceptance
// rules and error texts, and the code and reaction look-ups.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "party/proto.h"
#include "utils/json.h"

using namespace party;
using namespace party::proto;
namespace json = player::json;

namespace {

// Compares whole strings, so key order, the absence of spaces and the escaping all count. An unset
// optional must leave its key out: the play command has neither position_ms nor media_id, while
// the position 0 of a status is still written.
TEST(ProtoWrite, ExactTexts) {
  struct Row {
    ClientMsg msg;
    std::string text;
  };
  // The numeric rows sit at the ends of their ranges, so a detour through a signed 64-bit integer
  // or a double would show in the digits. In the renew row the quote, backslash, newline and byte
  // 0x01 come out escaped, while the two bytes C3 A9 pass through as they are.
  const std::vector<Row> rows = {
      {{ClientMsg::Cmd{CmdOp::Play, {}, {}}}, R"({"type":"cmd","op":"play"})"},
      {{ClientMsg::Cmd{CmdOp::Seek, 5000, 7}}, R"({"type":"cmd","op":"seek","position_ms":5000,"media_id":7})"},
      {{ClientMsg::Cmd{CmdOp::Pause, {}, -3}}, R"({"type":"cmd","op":"pause","media_id":-3})"},
      {{ClientMsg::Status{StatusState::Paused, 0, {}}}, R"({"type":"status","state":"paused","position_ms":0})"},
      {{ClientMsg::Status{StatusState::Buffering, 12, -2147483648}},
       R"({"type":"status","state":"buffering","position_ms":12,"media_id":-2147483648})"},
      {{ClientMsg::Ping{1, 18446744073709551615u}}, R"({"type":"ping","id":1,"client_ms":18446744073709551615})"},
      {{ClientMsg::Renew{"a\"b\\c\n\x01\xC3\xA9"}}, "{\"type\":\"renew\",\"ticket\":\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\"}"},
      {{ClientMsg::React{"fire", {}}}, R"({"type":"react","emoji":"fire"})"},
  };
  for (const auto& r : rows) EXPECT_EQ(write(r.msg), r.text);
}

// Reads the client's own messages back, for the round trip only.
std::uint64_t as_u64(const json::Value& v) { return v.is_uint() ? v.as_uint() : static_cast<std::uint64_t>(v.as_int()); }

// A missing key gives nullopt, which is how the writer expresses an unset optional. A present
// number may be held as unsigned or signed, so both forms go through int64 before narrowing to T.
// There is no range check, so use it just for fields that were a T when written.
template <class T>
std::optional<T> opt_int(const json::Value& obj, std::string_view k) {
  const json::Value* m = obj.find(k);
  if (!m) return std::nullopt;
  return static_cast<T>(m->is_uint() ? static_cast<std::int64_t>(m->as_uint()) : m->as_int());
}

// Precondition: v is an object made by write(). Required members are dereferenced without a null
// check, and a tag that matches none of the tests is taken as a react message, so this is no
// general parser.
ClientMsg decode(const json::Value& v) {
  const std::string& tag = v.find("type")->as_string();
  // Whatever is neither play nor pause counts as Seek; the exact spelling of seek is held by its
  // row in ExactTexts.
  auto op_of = [](const std::string& s) { return s == "play" ? CmdOp::Play : s == "pause" ? CmdOp::Pause : CmdOp::Seek; };
  // Finds the state by asking wire_name for each candidate, so this direction adds no second table
  // of names. A new state has to join this list, or its messages end in the failure below.
  auto state_of = [](const std::string& s) {
    for (auto st : {StatusState::Ready, StatusState::Buffering, StatusState::Playing, StatusState::Paused})
      if (wire_name(st) == s) return st;
    // ASSERT macros return void and can't be used in a lambda that returns a value. This records
    // the failure and goes on with a placeholder state.
    ADD_FAILURE() << s;
    return StatusState::Ready;
  };
  if (tag == "ping") return {ClientMsg::Ping{as_u64(*v.find("id")), as_u64(*v.find("client_ms"))}};
  if (tag == "cmd") {
    std::optional<std::uint64_t> pos;
    // A written 0 becomes a set optional holding 0, which the final comparison tells apart from a
    // missing key.
    if (auto* p = v.find("position_ms")) pos = as_u64(*p);
    return {ClientMsg::Cmd{op_of(v.find("op")->as_string()), pos, opt_int<std::int32_t>(v, "media_id")}};
  }
  if (tag == "status") {
    return {ClientMsg::Status{state_of(v.find("state")->as_string()), as_u64(*v.find("position_ms")),
                              opt_int<std::int32_t>(v, "media_id")}};
  }
  if (tag == "renew") return {ClientMsg::Renew{v.find("ticket")->as_string()}};
  return {ClientMsg::React{v.find("emoji")->as_string(), opt_int<std::int32_t>(v, "media_id")}};
}

// The keys a message must have, in the order they must be written, worked out from the message
// rather than from write(). Optional keys are listed just when their field is set.
std::vector<std::string> keys_of(const ClientMsg& m) {
  struct V {
    std::vector<std::string> operator()(const ClientMsg::Ping&) { return {"type", "id", "client_ms"}; }
    std::vector<std::string> operator()(const ClientMsg::Cmd& c) {
      std::vector<std::string> k{"type", "op"};
      if (c.position_ms) k.push_back("position_ms");
      if (c.media_id) k.push_back("media_id");
      return k;
    }
    std::vector<std::string> operator()(const ClientMsg::Status& s) {
      std::vector<std::string> k{"type", "state", "position_ms"};
      if (s.media_id) k.push_back("media_id");
      return k;
    }
    std::vector<std::string> operator()(const ClientMsg::Renew&) { return {"type", "ticket"}; }
    std::vector<std::string> operator()(const ClientMsg::React& r) {
      std::vector<std::string> k{"type", "emoji"};
      if (r.media_id) k.push_back("media_id");
      return k;
    }
  };
  // The visitor has one overload for each kind of message, so a new kind without one fails to
  // compile instead of going untested.
  return std::visit(V{}, m.value);
}

// Each message is written, parsed, checked for its key list and decoded again. The key check is
// needed beside the value check because decode() ignores keys it doesn't ask for.
TEST(ProtoWrite, EveryMessageReadsBackFieldForField) {
  // The fixed seed repeats the same messages on each run, so a failure can be reproduced. The
  // draws inside braced initializers run left to right by the language's rules; parentheses would
  // leave their order open.
  std::mt19937_64 rng(43);
  // About a quarter of the values are 0 and a quarter the 64-bit maximum, because uniform draws
  // would practically never hit those ends.
  auto u64 = [&] {
    switch (rng() % 4) {
      case 0: return std::uint64_t{0};
      case 1: return std::numeric_limits<std::uint64_t>::max();
      default: return std::uint64_t{rng()};
    }
  };
  // A third are unset. The others reuse the low 32 bits as a signed number, so negative ids are as
  // common as positive ones.
  auto media = [&]() -> std::optional<std::int32_t> {
    if (rng() % 3 == 0) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(rng()));
  };
  // Joins 0 to 11 whole pieces, so a multi-byte character is never cut and the text stays valid
  // UTF-8. The pieces must not include a plain space: JSON leaves it unescaped inside a string,
  // and the compactness check on the output would then fail.
  auto text = [&] {
    std::string s;
    for (int i = 0, n = static_cast<int>(rng() % 12); i < n; ++i) {
      static const std::vector<std::string> bits = {"a", "\"", "\\", "\n", "\x1f", "\x7f", "\xC5\xA1", "\xF0\x9F\x94\xA5", "/"};
      s += bits[rng() % bits.size()];
    }
    return s;
  };
  for (int i = 0; i < 2000; ++i) {
    ClientMsg m{ClientMsg::Ping{}};
    switch (rng() % 5) {
      case 0: m.value = ClientMsg::Ping{u64(), u64()}; break;
      case 1: {
        std::optional<std::uint64_t> pos;
        if (rng() % 2) pos = u64();
        // The modulus must match the number of operations, and the 4 used for the status below the
        // number of states. A larger one would cast to values without a name.
        m.value = ClientMsg::Cmd{static_cast<CmdOp>(rng() % 3), pos, media()};
        break;
      }
      case 2: m.value = ClientMsg::Status{static_cast<StatusState>(rng() % 4), u64(), media()}; break;
      case 3: m.value = ClientMsg::Renew{text()}; break;
      default: m.value = ClientMsg::React{text(), media()}; break;
    }
    const std::string out = write(m);
    ASSERT_EQ(out.find_first_of(" \n\r\t"), std::string::npos) << out;  // compact
    auto v = json::parse(out);
    ASSERT_TRUE(v.ok()) << out << ": " << v.error().what();
    std::vector<std::string> keys;
    for (const auto& [k, val] : v->as_object()) {
      keys.push_back(k);
      // An unset optional has to be absent; writing it as null would be a different message.
      ASSERT_FALSE(val.is_null()) << out;
    }
    // Compared as lists, so a wrong order fails as well as a missing or extra key.
    EXPECT_EQ(keys, keys_of(m)) << out;
    EXPECT_EQ(decode(*v), m) << out;
  }
}

// ---- reading ----

using M = ServerMsg;

// A text and the message it must read as, compared field by field.
struct Good {
  std::string text;
  ServerMsg want;
};

// The rows show what the reader tolerates: the tag may come last, unknown members are skipped
// however deep, and white space may follow the object. Tags are case-sensitive, and an
// unrecognised one gives Unknown without its fields being checked, as with the numeric room_id
// under "Welcome".
TEST(ProtoRead, AcceptedMessages) {
  // Absent optional fields and flags take their defaults, and null counts as absent for optional
  // ones such as status and ping_interval_ms. The state row holds the largest u64 and the smallest
  // i64, and its -0 reads as the integer 0.
  const std::vector<Good> rows = {
      {R"({"id":1,"client_ms":2,"server_ms":-3,"type":"pong"})", {M::Pong{1, 2, -3}}},
      {R"({"type":"welcome","room_id":"r","member_id":"m","server_ms":5,"media_type":"movie","media_id":-2147483648,)"
       R"("x":{"deep":[1,{"y":null}]},"ping_interval_ms":null})",
       {M::Welcome{"r", "m", 5, "movie", -2147483648, {}, {}}}},
      {R"({"type":"WELCOME"})", {M::Unknown{}}},
      {R"({"type":"Welcome","room_id":5})", {M::Unknown{}}},
      {R"({"type":"host_info","join_code":"12345678"})", {M::HostInfo{"12345678", false, false}}},
      {R"({"type":"lobby","pending":[{"id":"a","name":"Eva"}]})", {M::Lobby{{LobbyEntry{"a", "Eva", {}, 0}}}}},
      {R"({"type":"members","self_id":"a","members":[{"id":"a","name":"Eva","status":null,"is_host":true},)"
       R"({"id":"b","name":"Jan","device":"pc","connected":true,"status":"buffering","position_ms":9}]})",
       {M::Members{"a",
                   {MemberStatus{"a", "Eva", {}, true, false, {}, {}},
                    MemberStatus{"b", "Jan", "pc", false, true, StatusState::Buffering, 9}}}}},
      {R"({"type":"reaction","member_id":"m","name":"Eva","emoji":"love","position_ms":null})",
       {M::Reaction{"m", "Eva", "love", {}}}},
      {R"({"type":"approved","a":[1,[2]],"b":{"c":{}},"type2":5})", {M::Approved{}}},
      {"{\"type\":\"closed\"}  \n\r\t", {M::Closed{}}},
      {R"({"type":"state","seq":-0,"state":"preparing","position_ms":18446744073709551615,"at_server_ms":-9223372036854775808})",
       {M::State{0, TimelineState::Preparing, 18446744073709551615u, INT64_MIN, {}}}},
      {R"({"type":"media","media_type":"episode","media_id":-7,"by":"Jan"})", {M::Media{"episode", -7, {}, "Jan"}}},
      {R"({"type":"error","code":"renew_failed"})", {M::Error{"renew_failed", {}}}},
      {R"({"type":"renewed"})", {M::Renewed{}}},
      {R"({"type":"pending","timeout_ms":60000})", {M::Pending{60000}}},
  };
  for (const auto& r : rows) {
    auto got = read(r.text);
    ASSERT_TRUE(got.ok()) << r.text << ": " << got.error().what();
    EXPECT_EQ(*got, r.want) << r.text;
  }
}

// The full error text is compared, column included. Columns count from 1 and mostly name the last
// character read: in {"type":5} the 5 is the ninth character, and a missing field is reported at
// the closing brace.
TEST(ProtoRead, RejectedMessagesAndTheirTexts) {
  struct Bad {
    std::string text;
    std::string error;
  };
  // A fraction or exponent form is a wrong type even when whole, so 5.0 is refused; an integer
  // outside the field's range is a wrong value. In the state rows position_ms starts at column 56,
  // so -1 ends at 57, 1.5 at 58 and the 20 digits of 18446744073709551616 at 75.
  const std::vector<Bad> rows = {
      {R"({"a":1})", "missing field `type` at line 1 column 7"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":"pong","type":"pong"})", "duplicate field `type` at line 1 column 21"},
      {R"(["pong",1,2,3])", "invalid type: sequence, expected internally tagged enum ServerMsg at line 1 column 0"},
      {R"("pong")", "invalid type: string \"pong\", expected internally tagged enum ServerMsg at line 1 column 6"},
      {R"({"type":"pong","id":1,"client_ms":2})", "missing field `server_ms` at line 1 column 36"},
      {R"({"type":"host_info","join_code":"1","locked":null})", "invalid type: null, expected a boolean at line 1 column 49"},
      {R"({"type":"lobby","pending":[{"id":"a","name":"b","waiting_ms":null}]})",
       "invalid type: null, expected u64 at line 1 column 65"},
      {R"({"type":"lobby","pending":[7]})", "invalid type: integer `7`, expected struct LobbyEntry at line 1 column 28"},
      {R"({"type":"members","self_id":"a","members":["x"]})",
       "invalid type: string \"x\", expected struct MemberStatus at line 1 column 46"},
      {R"({"type":"members","self_id":"a","members":[{"id":"a","name":"b"},{"id":"c","name":"d","status":"away"}]})",
       "unknown variant `away`, expected one of `ready`, `buffering`, `playing`, `paused` at line 1 column 101"},
      {R"({"type":"state","seq":1,"state":"Playing","position_ms":0,"at_server_ms":0})",
       "unknown variant `Playing`, expected one of `playing`, `paused`, `preparing` at line 1 column 41"},
      {R"({"type":"state","seq":1,"state":"paused","position_ms":1.5,"at_server_ms":0})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 58"},
      {R"({"type":"state","seq":1,"state":"paused","position_ms":5.0,"at_server_ms":0})",
       "invalid type: floating point `5.0`, expected u64 at line 1 column 58"},
      {R"({"type":"state","seq":1,"state":"paused","position_ms":-1,"at_server_ms":0})",
       "invalid value: integer `-1`, expected u64 at line 1 column 57"},
      {R"({"type":"state","seq":1,"state":"paused","position_ms":18446744073709551616,"at_server_ms":0})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 75"},
      {R"({"type":"state","seq":-0.0,"state":"paused","position_ms":0,"at_server_ms":0})",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 26"},
      {R"({"type":"state","seq":1,"state":"paused","position_ms":0,"at_server_ms":-9223372036854775809})",
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 92"},
      {R"({"type":"welcome","room_id":"r","member_id":"m","server_ms":1,"media_type":"t","media_id":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 100"},
      {R"({"type":"error","message":"x"})", "missing field `code` at line 1 column 30"},
      {"{\"type\":\"closed\"} x", "trailing characters at line 1 column 19"},
      {"{\"type\":\"closed\"}{}", "trailing characters at line 1 column 18"},
  };
  for (const auto& r : rows) {
    auto got = read(r.text);
    ASSERT_FALSE(got.ok()) << r.text;
    EXPECT_EQ(got.error().what(), r.error) << r.text;
  }
}

// Builds a message nested to the given depth: 128 means the object and 127 arrays. Needs at least
// 2, since 1 would leave x without a value and 0 would turn the count into a huge size.
std::string nested(int levels) {
  // The message object is the first level.
  std::string s = R"({"type":"approved","x":)";
  s += std::string(levels - 1, '[');
  s += std::string(levels - 1, ']');
  return s + "}";
}

TEST(ProtoRead, DepthAndSize) {
  // The limit lies between 128 and 129 levels, and it applies even though the nesting is inside a
  // member the message doesn't know.
  EXPECT_TRUE(read(nested(128)).ok());
  auto deep = read(nested(129));
  ASSERT_FALSE(deep.ok());
  // rfind with position 0 tests for a prefix; the column after it is left open.
  EXPECT_EQ(deep.error().what().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << deep.error().what();

  // A members message filling a whole 64 KiB frame reads whole.
  std::string big = R"({"type":"members","self_id":"m0","members":[)";
  int n = 0;
  // The 80 bytes leave room for one more entry and the closing "]}". With four-digit numbers an
  // entry is 53 bytes, so the text ends at 65455 + 53 + 2 = 65510 at most, below 65536.
  while (big.size() < 64 * 1024 - 80) {
    big += fmt::format(R"({}{{"id":"m{}","name":"Member {}","connected":true}})", n ? "," : "", n, n);
    ++n;
  }
  big += "]}";
  ASSERT_LE(big.size(), 64u * 1024);
  auto all = read(big);
  ASSERT_TRUE(all.ok()) << all.error().what();
  EXPECT_EQ(std::get<M::Members>(all->value).members.size(), static_cast<std::size_t>(n));

  // Cut anywhere, it is one line of error and nothing else.
  for (std::size_t cut : {big.size() - 1, big.size() / 2, std::size_t{1}}) {
    // The cuts drop just the last brace, half of the text, and all but the first brace. The length
    // bound below ensures that the error doesn't quote the input back.
    auto part = read(std::string_view(big).substr(0, cut));
    ASSERT_FALSE(part.ok());
    EXPECT_EQ(part.error().what().find('\n'), std::string::npos);
    EXPECT_LT(part.error().what().size(), 200u);
  }
}

// White space, Unicode kinds included, and ASCII hyphens are dropped wherever they stand; exactly
// eight ASCII digits must then remain. Other dashes, full-width digits and broken UTF-8 make the
// whole code invalid rather than being skipped.
TEST(ProtoCodes, NormalizeCode) {
  struct Row {
    std::string typed;
    std::optional<std::string> code;
  };
  // Some literals are split because a hex escape swallows all hex digits after it: "\xA05678"
  // would be a single oversized escape, not a byte followed by 5678.
  const std::vector<Row> rows = {
      {"12345678", "12345678"},
      {"1234 5678", "12345678"},
      {"1234-5678", "12345678"},
      {" \t-1234 - 5678-\t ", "12345678"},
      {"1234\xC2\xA0" "5678", "12345678"},       // U+00A0
      {"1234\xE2\x80\x87" "5678", "12345678"},   // U+2007 figure space
      {"1234\xE2\x80\xAF" "5678", "12345678"},   // U+202F
      {"\xE3\x80\x80" "12345678\xE2\x80\xA8", "12345678"},  // U+3000, U+2028
      {"1234567", {}},
      {"123456789", {}},
      {"1234\xE2\x80\x93" "5678", {}},           // en dash
      {"1234\xE2\x80\x8B" "5678", {}},           // zero-width space is not white space
      {"1234a678", {}},
      {"1234.5678", {}},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96\xEF\xBC\x97\xEF\xBC\x90", {}},  // U+FF10-FF19
      {"1234\xFF" "5678", {}},                   // invalid UTF-8
      {"1234\xC2" "5678", {}},                   // cut sequence
      {"", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(normalize_code(r.typed), r.code) << r.typed;
}

// Names match exactly: a capital, a trailing space, an empty name or the emoji itself finds
// nothing.
TEST(ProtoCodes, ReactionEmoji) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> rows = {
      {"laugh", "\U0001F602"}, {"love", "\U0001F60D"}, {"wow", "\U0001F62E"},   {"sad", "\U0001F622"},
      {"scared", "\U0001F631"}, {"angry", "\U0001F621"}, {"fire", "\U0001F525"}, {"clap", "\U0001F44F"},
      {"Clap", {}},            {"clap ", {}},            {"", {}},               {"\U0001F44F", {}},
  };
  for (const auto& [name, want] : rows) EXPECT_EQ(reaction_emoji(name), want) << name;
  // The text is a static one: two looks give the same bytes.
  EXPECT_EQ(reaction_emoji("fire")->data(), reaction_emoji("fire")->data());
}

}  // namespace
