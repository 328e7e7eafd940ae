// The release feed and mirror-list readers over hostile bodies, the version
// order, the file-name rule, and the signature over an entry's statement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_keys.h"
#include "update/feed.h"
#include "update/signature.h"

namespace {

using update::parse_version;
using update::Version;

// Checks the parsing and signature functions on strings held in memory, with no network or files.
// Text goes through read_feed or read_mirror, and the resulting releases feed statement,
// verify_release and newest_after. Signed entries come from TestKey, whose JSON must survive the
// reader and still verify. Most refusal tests first show that a well-formed input is accepted,
// then alter it, so a refusal can be put down to the alteration.
const std::string kSha = std::string(64, 'a');

TEST(UpdateVersion, AcceptsOnlyThreePlainDecimalParts) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Each part is limited to nine digits: 999999999 passes and 1000000000 does not. A lone 0 is
  // fine, but a leading zero as in 01 is refused, so a version has a single spelling.
  const Case cases[] = {
      {"0.3.21", true}, {"10.0.0", true},  {"0.0.0", true},     {"999999999.0.1", true},
      {"0.3", false},   {"v1", false},     {"01.2.3", false},   {"1.02.3", false},
      {"1.2.3.4", false}, {"1.2.", false}, {".1.2", false},     {"1..2", false},
      {"1.2.-3", false}, {"1.2.+3", false}, {" 1.2.3", false},  {"1.2.3 ", false},
      {"1000000000.0.0", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text).has_value(), c.ok) << c.text;
  // The explicit length of 6 keeps the NUL in the view; a plain C string would end before it and
  // parse as a good 1.2.3.
  EXPECT_FALSE(parse_version(std::string_view("1.2.3\0", 6)).has_value());
}

TEST(UpdateVersion, ComparesPartsAsNumbers) {
  // Text order would put 0.3.9 after 0.3.21, because '9' sorts above '2'; as numbers, 9 is below
  // 21.
  EXPECT_LT(*parse_version("0.3.9"), *parse_version("0.3.21"));
  EXPECT_LT(*parse_version("0.9.99"), *parse_version("0.10.0"));
  EXPECT_LT(*parse_version("1.2.3"), *parse_version("2.0.0"));
  EXPECT_EQ(*parse_version("0.3.21"), (Version{0, 3, 21}));
  EXPECT_EQ(parse_version("0.3.21")->text(), "0.3.21");
}

TEST(UpdateFileName, AllowsOnlyPlainNames) {
  EXPECT_TRUE(update::valid_file_name("quellmont-0.3.22-x86_64.AppImage"));
  EXPECT_TRUE(update::valid_file_name("a_b.c-d"));
  // 128 characters is the longest name allowed; the list below tries 129.
  EXPECT_TRUE(update::valid_file_name(std::string(128, 'x')));
  // The names are std::string so that the last one can carry a NUL in the middle, kept by its
  // length of 3.
  for (const std::string& bad : std::vector<std::string>{"", ".hidden", "..", "../x", "a/b", "%2e%2e", "a b", "a\\b", "é", std::string(129, 'x'),
                          std::string("a\0b", 3)})
    EXPECT_FALSE(update::valid_file_name(bad)) << bad;
}

TEST(UpdateFeed, ReadsSignedEntries) {
  update_test::TestKey key;
  // The hash is given in upper case and the body has an unknown "extra" key; neither may make the
  // reader refuse it.
  std::string body = R"({"releases":[)" + key.entry("0.3.22", "q-0.3.22.AppImage", 1234, std::string(64, 'A')) +
                     "," + key.entry("0.3.9", "old.AppImage", 1, kSha) + R"(],"extra":1})";
  auto feed = update::read_feed(body);
  ASSERT_TRUE(feed.ok()) << feed.error().full();
  ASSERT_EQ(feed.value().size(), 2u);
  const auto& r = feed.value()[0];
  EXPECT_EQ(r.version, (Version{0, 3, 22}));
  EXPECT_EQ(r.file, "q-0.3.22.AppImage");
  EXPECT_EQ(r.size, 1234u);
  EXPECT_EQ(r.sha256, std::string(64, 'a'));  // stored lower case
  // These are the exact bytes that get signed: six lines, each ended by a newline, the last
  // included. Any change here invalidates signatures made over the old form.
  EXPECT_EQ(update::statement(r), "quellmont-desktop-update/1\nlinux\n0.3.22\nq-0.3.22.AppImage\n1234\n" +
                                      std::string(64, 'a') + "\n");
  // Passes only because the reader lowers the hash: the entry was signed over the lower-case form
  // while its JSON carries capitals.
  EXPECT_TRUE(update::verify_release(key.pub(), r));
  EXPECT_TRUE(update::read_feed(R"({"releases":[]})").ok());
}

TEST(UpdateFeed, RefusesMalformedBodies) {
  const std::string sig(88, 'A');  // base64 of 64 zero bytes is 86 symbols + "=="
  // 64 bytes are 21 groups of three plus one byte, giving 84 + 2 symbols and two padding signs.
  // read_feed checks only the form of a signature, so zeros are enough here.
  const std::string zero_sig = std::string(86, 'A') + "==";
  // Arguments are raw JSON fragments, so strings bring their own quotes. This lets a case put a
  // number or null where a string belongs.
  auto entry = [&](std::string version, std::string file, std::string size, std::string sha, std::string s) {
    return R"({"releases":[{"version":)" + version + R"(,"file":)" + file + R"(,"size":)" + size +
           R"(,"sha256":)" + sha + R"(,"sig":)" + s + "}]}";
  };
  const std::string v = "\"0.3.22\"", f = "\"q.AppImage\"", n = "10", h = "\"" + kSha + "\"",
                    s = "\"" + zero_sig + "\"";
  // The unaltered entry must be accepted, or the refusals built from it below would prove nothing.
  ASSERT_TRUE(update::read_feed(entry(v, f, n, h, s)).ok());
  // 536870913 is 512 MiB plus one byte. The bad base64 case keeps the full 88 characters and
  // spoils only the last, so its length is not what gives it away.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "<html>"},
      {"trailing", entry(v, f, n, h, s) + "x"},
      {"duplicate key", R"({"releases":[],"releases":[]})"},
      {"releases not a list", R"({"releases":{}})"},
      {"no releases", R"({})"},
      {"top not an object", R"([])"},
      {"entry not an object", R"({"releases":[1]})"},
      {"version number", entry("0.3", f, n, h, s)},
      {"version two parts", entry("\"0.3\"", f, n, h, s)},
      {"version v1", entry("\"v1\"", f, n, h, s)},
      {"version leading zero", entry("\"01.2.3\"", f, n, h, s)},
      {"name ../x", entry(v, "\"../x\"", n, h, s)},
      {"name a/b", entry(v, "\"a/b\"", n, h, s)},
      {"name encoded dots", entry(v, "\"%2e%2e\"", n, h, s)},
      {"name NUL", entry(v, "\"a\\u0000b\"", n, h, s)},
      {"size string", entry(v, f, "\"10\"", h, s)},
      {"size negative", entry(v, f, "-1", h, s)},
      {"size float", entry(v, f, "10.0", h, s)},
      {"size zero", entry(v, f, "0", h, s)},
      {"size over 512 MiB", entry(v, f, "536870913", h, s)},
      {"sha short", entry(v, f, n, "\"abc\"", s)},
      {"sha not hex", entry(v, f, n, "\"" + std::string(64, 'g') + "\"", s)},
      {"sig short", entry(v, f, n, h, "\"AAAA\"")},
      {"sig not base64", entry(v, f, n, h, "\"" + sig.substr(0, 87) + "!\"")},
      {"no sha256", R"({"releases":[{"version":"0.3.22","file":"q","size":1,"sig":")" + zero_sig + "\"}]}"},
      {"no sig", R"({"releases":[{"version":"0.3.22","file":"q","size":1,"sha256":")" + kSha + "\"}]}"},
      {"sha256 null", entry(v, f, n, "null", s)},
      {"over 1 MiB", R"({"releases":[]})" + std::string(1 << 20, ' ')},
  };
  for (const auto& [name, body] : cases) EXPECT_FALSE(update::read_feed(body).ok()) << name;
  // The JSON takes 15 bytes, so the padding brings the body to exactly 1048576, the largest size
  // accepted.
  EXPECT_TRUE(update::read_feed(std::string(R"({"releases":[]})") + std::string((1 << 20) - 15, ' ')).ok());
}

TEST(UpdateFeed, SignatureCoversEveryStatedField) {
  update_test::TestKey key, foreign;
  auto feed = update::read_feed(R"({"releases":[)" + key.entry("0.3.22", "q.AppImage", 100, kSha) + "]}");
  ASSERT_TRUE(feed.ok());
  const update::Release good = feed.value()[0];
  EXPECT_TRUE(update::verify_release(key.pub(), good));
  EXPECT_FALSE(update::verify_release(foreign.pub(), good));
  // Edits a copy of the good release and verifies it with the right key, so each call below tests
  // one altered field alone.
  auto changed = [&](auto edit) {
    update::Release r = good;
    edit(r);
    return update::verify_release(key.pub(), r);
  };
  EXPECT_FALSE(changed([](update::Release& r) { r.version.patch = 23; }));
  EXPECT_FALSE(changed([](update::Release& r) { r.file = "p.AppImage"; }));
  EXPECT_FALSE(changed([](update::Release& r) { r.size = 101; }));
  EXPECT_FALSE(changed([](update::Release& r) { r.sha256[0] = 'b'; }));
  // One flipped bit in the signature itself must fail as well, with all the stated fields intact.
  EXPECT_FALSE(changed([](update::Release& r) { r.sig[10] ^= 1; }));
}

TEST(UpdateFeed, NewestAfterSkipsEqualAndOlder) {
  auto rel = [](const char* v) { return update::Release{*parse_version(v), "f", 1, kSha, {}}; };
  const std::vector<update::Release> list = {rel("0.3.9"), rel("0.3.22"), rel("0.3.21"), rel("0.4.0")};
  // Both 0.3.22 and 0.4.0 are newer than 0.3.21; the result is the highest, not the first match.
  EXPECT_EQ(update::newest_after(list, *parse_version("0.3.21"))->version.text(), "0.4.0");
  EXPECT_FALSE(update::newest_after(list, *parse_version("0.4.0")).has_value());
  EXPECT_FALSE(update::newest_after({rel("0.3.21")}, *parse_version("0.3.21")).has_value());
  EXPECT_FALSE(update::newest_after({}, *parse_version("0.0.0")).has_value());
}

TEST(UpdateMirror, ReadsTheListAndRefusesCleartextBases) {
  // All three trailing slashes are dropped from the base, and the unknown key "x" is ignored.
  auto m = update::read_mirror(R"({"base":"https://r2.example/rel///","files":["a.AppImage"],"x":[1]})");
  ASSERT_TRUE(m.ok()) << m.error().full();
  EXPECT_EQ(m.value().base, "https://r2.example/rel");
  EXPECT_TRUE(m.value().holds("a.AppImage"));
  // File names are matched with case, unlike the URL scheme below.
  EXPECT_FALSE(m.value().holds("A.AppImage"));
  // Without "files" the list is still valid and holds nothing.
  auto no_files = update::read_mirror(R"({"base":"HTTPS://r2.example"})");
  ASSERT_TRUE(no_files.ok());
  EXPECT_TRUE(no_files.value().files.empty());
  for (const char* bad : {R"({"base":"http://r2.example"})", R"({"files":[]})", R"({"base":1})",
                          R"({"base":"https://r2","files":"a"})", R"({"base":"https://r2","files":[1]})",
                          R"({"base":"https://r2","base":"https://r3"})", R"({"base":"https://"})",
                          R"({"base":"ftp://x"})", "[]", "", "null"})
    EXPECT_FALSE(update::read_mirror(bad).ok()) << bad;
  // The JSON is well formed; the 65536 spaces after it push the body over the limit, far below the
  // feed's 1 MiB.
  EXPECT_FALSE(update::read_mirror(R"({"base":"https://r2","files":[]})" + std::string(64 << 10, ' ')).ok());
}

TEST(UpdateUrls, JoinWithOneSlashAndEncodeNames) {
  EXPECT_EQ(update::feed_json_url("https://u.example/desktop/linux/"),
            "https://u.example/desktop/linux/releases.linux.json");
  EXPECT_EQ(update::mirror_list_url("https://u.example/desktop/linux//", "linux"),
            "https://u.example/desktop/linux/mirror.linux.json");
  EXPECT_EQ(update::file_url("https://r2.example/rel//", "q-0.3.22_x.AppImage"),
            "https://r2.example/rel/q-0.3.22_x.AppImage");
  // The percent sign itself is encoded as %25, so a name cannot bring in an escape sequence of its
  // own.
  EXPECT_EQ(update::file_url("https://r2.example", "a%b"), "https://r2.example/a%25b");
  EXPECT_TRUE(update::is_https("HTTPS://host/x"));
  EXPECT_FALSE(update::is_https("http://host/x"));
  // An https scheme with an empty host is not enough.
  EXPECT_FALSE(update::is_https("https:///x"));
  EXPECT_TRUE(update::hex_equal("ABcd", "abCD"));
  EXPECT_FALSE(update::hex_equal("abcd", "abce"));
}

TEST(UpdateKey, ParsesRawHexKeys) {
  // 64 hex digits make the 32 bytes of an Ed25519 public key, in either letter case.
  EXPECT_TRUE(update::parse_public_key(std::string(64, 'F')).has_value());
  EXPECT_FALSE(update::parse_public_key(std::string(63, 'f')).has_value());
  EXPECT_FALSE(update::parse_public_key(std::string(64, 'g')).has_value());
  EXPECT_FALSE(update::parse_public_key("").has_value());
}

}  // namespace
