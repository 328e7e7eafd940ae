// "state.json" reading and writing, the per-user directories and load/save
// with a keyring that cannot be reached (this executable runs without one).
#include <csignal>
#include <regex>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "shell/dirs.h"
#include "shell/shell_env.h"
#include "storage/secrets.h"
#include "storage/storage.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace shell_test;

// The exact text of a default AppState, compared byte for byte, so key order, the two-space indent
// and the absence of a final newline all count. A setting added to the file has to be added here
// in the same place, and to full_state() and the key count in the round-trip case.
constexpr const char* kDefaultsText = R"({
  "device_id": null,
  "language": null,
  "preferred_audio_lang": null,
  "preferred_audio_channels": null,
  "preferred_video_height": null,
  "prefer_subtitles_off": false,
  "preferred_subtitle_lang": null,
  "preferred_subtitle_forced": false,
  "prefer_abr": true,
  "ui_language": null,
  "preferred_volume": null,
  "preferred_muted": false,
  "preferred_hdr": true,
  "preferred_hdr_tonemap": null,
  "preferred_hdr_decode_8bit": false,
  "preferred_native_hdr_off": false,
  "preferred_spatial_audio_off": false,
  "graphics_backend": null,
  "preferred_subtitle_color": null,
  "subtitle_font_cache_mb": null,
  "preferred_switching": false
})";

// No field keeps its default here: the optionals are filled and the booleans are the opposite of
// what kDefaultsText shows, so prefer_abr and preferred_hdr are false and the others true. A
// setting that the writer or the parser drops therefore shows up as a difference after a round
// trip.
AppState full_state() {
  AppState s;
  s.username = "jana";
  s.device_id = "8d9f2a40-3c1b-4e6a-9f00-0123456789ab";
  s.token = StoredToken{"acc", "ref", 1767323045, INT64_MAX};
  s.pending_revoke = {"r1", "r2"};
  s.language = "cs";
  s.preferred_audio_lang = "en";
  s.preferred_audio_channels = 6;
  s.preferred_video_height = 2160;
  s.prefer_subtitles_off = true;
  s.preferred_subtitle_lang = "cs";
  s.preferred_subtitle_forced = true;
  s.prefer_abr = false;
  s.ui_language = "cs";
  // 0.35 has no exact binary form, and widening this float to double would print digits like
  // 0.3499999940395355. The round-trip case expects the short text, so the number has to be
  // formatted as a float.
  s.preferred_volume = 0.35f;
  s.preferred_muted = true;
  s.preferred_hdr = false;
  s.preferred_hdr_tonemap = "hable";
  s.preferred_hdr_decode_8bit = true;
  s.preferred_native_hdr_off = true;
  s.preferred_spatial_audio_off = true;
  s.graphics_backend = "vulkan";
  s.preferred_subtitle_color = "yellow";
  // The largest 32-bit unsigned value; one more, 4294967296, is among the texts that
  // UnreadableFiles expects to be refused.
  s.subtitle_font_cache_mb = 4294967295u;
  s.preferred_switching = true;
  return s;
}

// The keyring's writes are queued: what an earlier case queued is done
// before a case counts its own log lines.
void settle_keyring() { ASSERT_TRUE(keyring::flush(std::chrono::minutes(1))); }

TEST(StateFormat, DefaultsAndEmptyObject) {
  EXPECT_EQ(storage::serialize_state(AppState{}), kDefaultsText);
  auto parsed = storage::parse_state("{}");
  ASSERT_TRUE(parsed.ok()) << parsed.error().full();
  // Missing keys keep the member defaults, which for prefer_abr and preferred_hdr means true.
  // Value-initialising the fields to false would break this.
  EXPECT_EQ(*parsed, AppState{});
  EXPECT_TRUE(parsed->prefer_abr);
  EXPECT_TRUE(parsed->preferred_hdr);
  auto back = storage::parse_state(kDefaultsText);
  ASSERT_TRUE(back.ok()) << back.error().full();
  // The null entries of the written defaults must come back as unset optionals, not as empty
  // strings or zeros.
  EXPECT_EQ(*back, AppState{});
}

TEST(StateFormat, RoundTripLeavesKeyringFieldsOut) {
  AppState s = full_state();
  std::string text = storage::serialize_state(s);
  // The two values are searched for as well as the keys, so a credential written under some other
  // name is caught too.
  for (const char* k : {"\"username\"", "\"token\"", "\"pending_revoke\"", "jana", "acc"}) {
    EXPECT_EQ(text.find(k), std::string::npos) << k;
  }
  // The comma is part of the search: it proves that the number ends after 0.35 and has no further
  // digits.
  EXPECT_NE(text.find("\"preferred_volume\": 0.35,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"subtitle_font_cache_mb\": 4294967295,"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  // Exactly 21 keys, one per line, in declaration order.
  std::regex key_line(R"re(^  "([a-z_0-9]+)": )re");
  std::vector<std::string> keys;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // The pattern is tied to exactly two spaces, so only top-level keys count. The digits in its
    // character class are needed for preferred_hdr_decode_8bit.
    if (std::regex_search(line, m, key_line)) keys.push_back(m[1]);
  }
  EXPECT_EQ(keys.size(), 21u);
  EXPECT_EQ(keys.front(), "device_id");
  EXPECT_EQ(keys.back(), "preferred_switching");

  auto back = storage::parse_state(text);
  ASSERT_TRUE(back.ok()) << back.error().full();
  // The three keyring fields are not in the text, so parsing it leaves them at their defaults. The
  // expected state is the original with just those fields cleared.
  AppState want = s;
  want.username.reset();
  want.token.reset();
  want.pending_revoke.clear();
  EXPECT_EQ(*back, want);
}

TEST(StateFormat, LenientWhereAllowed) {
  // Marks, any order, unknown keys, null for optionals, credentials still read.
  std::string text = "\xEF\xBB\xBF\xEF\xBB\xBF" R"({"preferred_hdr": false, "extra": {"a": [1, 2]},
      "language": null, "username": "u", "preferred_volume": 1,
      "token": {"refresh_expires_at": 9223372036854775807, "access_token": "a",
                "refresh_token": "r", "access_expires_at": -5},
      "pending_revoke": ["x"], "preferred_video_height": 0})";
  // Two byte order marks in a row are accepted here, while parse_secrets() refuses even one.
  auto s = storage::parse_state(text);
  ASSERT_TRUE(s.ok()) << s.error().full();
  EXPECT_FALSE(s->preferred_hdr);
  EXPECT_EQ(s->username, "u");
  ASSERT_TRUE(s->token);
  EXPECT_EQ(s->token->refresh_expires_at, INT64_MAX);
  EXPECT_EQ(s->token->access_expires_at, -5);
  EXPECT_EQ(s->pending_revoke, std::vector<std::string>{"x"});
  // The file has the integer 1; a whole number is accepted for a float setting, though 1.0 is
  // refused for the integer fields.
  EXPECT_EQ(s->preferred_volume, 1.0f);
  // Zero is a value of its own: an unset optional would not compare equal to 0u.
  EXPECT_EQ(s->preferred_video_height, 0u);
}

TEST(StateFormat, UnreadableFiles) {
  // Each text breaks one rule: null or a string for a plain bool, a repeated key, a fraction or a
  // negative for an unsigned field, a number past 32 bits, a token without all four fields or with
  // 1.0 as a time, a top level that is no object, a missing brace, no text at all, or a second
  // value after the first.
  const char* bad[] = {
      R"({"prefer_abr": null})",
      R"({"prefer_abr": "true"})",
      R"({"device_id": "a", "device_id": "b"})",
      R"({"preferred_video_height": 1.5})",
      R"({"preferred_video_height": -1})",
      R"({"subtitle_font_cache_mb": 4294967296})",
      R"({"preferred_volume": "loud"})",
      R"({"token": {"access_token": "a", "refresh_token": "r", "access_expires_at": 1}})",
      R"({"token": "abc"})",
      R"({"token": {"access_token": "a", "refresh_token": "r", "access_expires_at": 1.0, "refresh_expires_at": 2}})",
      R"([])",
      R"({"language": "cs")",
      "",
      "{} {}",
  };
  for (const char* text : bad) {
    auto s = storage::parse_state(text);
    EXPECT_FALSE(s.ok()) << text;
  }
  // The message has to name the type being read, StoredToken for a bad token and AppState for a
  // bad top level, because load() logs the cause when it sets a file aside.
  auto e = storage::parse_state(R"({"token": 5})");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().full().find("struct StoredToken"), std::string::npos) << e.error().full();
  e = storage::parse_state("[1]");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().full().find("struct AppState"), std::string::npos) << e.error().full();
  e = storage::parse_state(R"({"device_id": "a", "device_id": "b"})");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().full().find("duplicate field `device_id`"), std::string::npos) << e.error().full();
}

TEST(SecretsFormat, WrittenFormAndReading) {
  // The password is set here but is missing from the expected text below: it can be read from an
  // entry but is not written back.
  Secrets s{"jana", "old-password", StoredToken{"a", "r", 10, INT64_MAX}, {"x", "y"}};
  EXPECT_EQ(storage::serialize_secrets(s),
            R"({"username":"jana","token":{"access_token":"a","refresh_token":"r","access_expires_at":10,)"
            R"("refresh_expires_at":9223372036854775807},"pending_revoke":["x","y"]})");
  EXPECT_EQ(storage::serialize_secrets(Secrets{}), R"({"username":null,"token":null,"pending_revoke":[]})");

  // An entry that still holds a password must parse, so that the rest of it, here the revocation,
  // is kept. Unknown keys such as zzz are skipped, and missing ones stay unset.
  auto r = storage::parse_secrets(R"({"pending_revoke":["p"],"password":"pw","zzz":1})");
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->password, "pw");
  EXPECT_FALSE(r->username);
  EXPECT_EQ(r->pending_revoke, std::vector<std::string>{"p"});

  // Stricter than the state file about byte order marks; a bare null is refused too, and does not
  // count as an empty set of secrets.
  for (const char* bad : {"\xEF\xBB\xBF{}", R"({"username":"a","username":"b"})",
                          R"({"token":{"access_token":"a"}})", "null", "{"}) {
    EXPECT_FALSE(storage::parse_secrets(bad).ok()) << bad;
  }
}

TEST(Paths, XdgRules) {
  Home home;
  auto cfg = dirs::config_dir();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(*cfg, home.dir.path() / "cfg/quellmont-desktop");
  EXPECT_EQ(*dirs::cache_dir(), home.dir.path() / "cache/quellmont-desktop");
  // cache_dir() works out the path without creating it, whereas log_dir() below has to leave a
  // folder ready for use.
  EXPECT_FALSE(fs::exists(*dirs::cache_dir()));
  auto logs = dirs::log_dir();
  ASSERT_TRUE(logs.ok());
  EXPECT_EQ(*logs, home.logs());
  EXPECT_TRUE(fs::is_directory(*logs));
  {
    // The XDG rules treat a relative path as invalid and an empty value as unset, so both
    // variables fall back to the folders under the home directory.
    EnvVar rel("XDG_CONFIG_HOME", "relative/cfg");
    EnvVar rel_data("XDG_DATA_HOME", "");
    EXPECT_EQ(*storage::state_path(), home.dir.path() / ".config/quellmont-desktop/state.json");
    EXPECT_EQ(*dirs::data_dir(), home.dir.path() / ".local/share/quellmont-desktop");
  }
  {
    // A config home under a plain file cannot be created.
    spit(home.dir.path() / "plain", "x");
    // A path below a regular file cannot be created even by root, so this case does not depend on
    // who runs the tests.
    EnvVar blocked("XDG_CONFIG_HOME", (home.dir.path() / "plain/sub").c_str());
    auto p = storage::state_path();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().what(), fmt::format("creating {}", (home.dir.path() / "plain/sub/quellmont-desktop").string()));
    // Without a config folder load() does fail, unlike with an unreadable state file, which gives
    // defaults and success.
    EXPECT_FALSE(storage::load().ok());
    EXPECT_FALSE(storage::save(AppState{}).ok());
  }
}

TEST(Storage, MissingFileGivesDefaultsAndCreatesTheFolder) {
  Home home;
  // A write queued by an earlier case could otherwise log its keyring warning during this one and
  // break the empty-log check.
  settle_keyring();
  player::testing::LogCapture log;
  auto s = storage::load();
  ASSERT_TRUE(s.ok()) << s.error().full();
  EXPECT_EQ(*s, AppState{});
  EXPECT_TRUE(fs::is_directory(home.state_file().parent_path()));
  EXPECT_FALSE(fs::exists(home.state_file()));
  // A missing file is an ordinary first start. Even the unreachable keyring leaves no line, as
  // load() does not read the entry when there is no file.
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST(Storage, SaveWritesFileAndWarnsWithoutKeyring) {
  Home home;
  settle_keyring();
  player::testing::LogCapture log("quellmont_desktop::storage");
  AppState s = full_state();
  // A failing keyring does not fail the save: the result covers the file, and the lost secrets
  // show up only as a warning.
  ASSERT_TRUE(storage::save(s).ok());
  EXPECT_EQ(slurp(home.state_file()), storage::serialize_state(s));
  // The entry's write is queued: its warning comes once it ran.
  ASSERT_TRUE(keyring::flush(std::chrono::minutes(1)));
  EXPECT_EQ(log.count("saving secrets to the OS keychain: keyring: "), 1u) << log.text();
  // No temporary file is left behind.
  int files = 0;
  // Adds one for each regular file, so a leftover beside state.json would make it 2.
  for (auto& e : fs::directory_iterator(home.state_file().parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  // The folder is re-created when removed.
  fs::remove_all(home.state_file().parent_path());
  ASSERT_TRUE(storage::save(s).ok());
  EXPECT_TRUE(fs::exists(home.state_file()));
}

TEST(Storage, PlaintextCredentialsMoveOutOfTheFileEvenWithoutKeyring) {
  Home home;
  settle_keyring();
  player::testing::LogCapture log;
  spit(home.state_file(), R"({"username": "jana", "token": {"access_token": "a", "refresh_token": "r",
      "access_expires_at": 1, "refresh_expires_at": 2}, "language": "cs"})");
  auto s = storage::load();
  ASSERT_TRUE(s.ok()) << s.error().full();
  EXPECT_EQ(s->username, "jana");  // kept for this run
  ASSERT_TRUE(s->token);
  EXPECT_EQ(s->language, "cs");
  std::string after = slurp(home.state_file());
  // The plaintext leaves the file although the keyring could not take it over. The session then
  // lives only in the returned state, which is why the second load below finds none.
  EXPECT_EQ(after.find("jana"), std::string::npos);
  EXPECT_EQ(after.find("\"token\""), std::string::npos);
  ASSERT_TRUE(keyring::flush(std::chrono::minutes(1)));
  EXPECT_EQ(log.count("saving secrets to the OS keychain"), 1u);
  // Next start: the session is gone.
  auto again = storage::load();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->username);
  EXPECT_FALSE(again->token);
  EXPECT_EQ(again->language, "cs");
}

// A username or token in the file makes load() rewrite it, but a revocation list alone does not.
// The file must stay as it was, since it still holds the list for the next start.
TEST(Storage, RevokeListAloneDoesNotSave) {
  Home home;
  std::string text = R"({"pending_revoke": ["t1"]})";
  spit(home.state_file(), text);
  auto s = storage::load();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->pending_revoke, std::vector<std::string>{"t1"});
  EXPECT_EQ(slurp(home.state_file()), text);
}

fs::path aside(const Home& home, const char* suffix) {
  fs::path p = home.state_file();
  // += extends the file name itself, giving "state.json.bad"; / would have made a path below it.
  p += suffix;
  return p;
}

TEST(Storage, UnreadableFilesAreMovedAsideNeverOverEarlierOnes) {
  Home home;
  player::testing::LogCapture log;
  // The null for a plain bool spoils the whole file. The valid device_id is not picked out of it,
  // but survives in the copy set aside.
  const std::string first = R"({"prefer_abr": null, "device_id": "keep-me"})";
  spit(home.state_file(), first);
  auto s = storage::load();
  ASSERT_TRUE(s.ok()) << s.error().full();
  EXPECT_EQ(*s, AppState{});  // the file's settings fall back to the defaults
  EXPECT_FALSE(fs::exists(home.state_file()));
  EXPECT_EQ(slurp(aside(home, ".bad")), first);
  ASSERT_EQ(log.count("kept as"), 1u);
  // The reason is in the record, with its cause.
  EXPECT_EQ(log.count(fmt::format("parsing {}", home.state_file().string())), 1u);
  EXPECT_EQ(log.count("invalid type: null"), 1u) << log.text();

  // A second bad file goes next to the first one.
  const std::string second = "{";
  spit(home.state_file(), second);
  ASSERT_TRUE(storage::load().ok());
  // The names run .bad, .bad.1, .bad.2, taking the first free one, so the first copy must still
  // hold its own text.
  EXPECT_EQ(slurp(aside(home, ".bad")), first);
  EXPECT_EQ(slurp(aside(home, ".bad.1")), second);

  // What cannot be read (here: a directory) is moved, not copied.
  fs::create_directories(home.state_file() / "inside");
  // The note inside proves that the directory was moved with its contents and not replaced by an
  // empty one.
  spit(home.state_file() / "inside/note", "mine");
  ASSERT_TRUE(storage::load().ok());
  EXPECT_EQ(slurp(aside(home, ".bad.2") / "inside/note"), "mine");
  EXPECT_EQ(log.count(fmt::format("reading {}", home.state_file().string())), 1u);
  EXPECT_EQ(log.count("kept as"), 3u);
  // The defaults are saved over nothing; every earlier copy survives.
  ASSERT_TRUE(storage::save(AppState{}).ok());
  EXPECT_EQ(slurp(home.state_file()), kDefaultsText);
  EXPECT_EQ(slurp(aside(home, ".bad")), first);
  EXPECT_EQ(slurp(aside(home, ".bad.1")), second);

  // A BOM-prefixed valid file loads like the plain one.
  spit(home.state_file(), std::string("\xEF\xBB\xBF") + R"({"language": "en"})");
  auto ok = storage::load();
  ASSERT_TRUE(ok.ok()) << ok.error().full();
  EXPECT_EQ(ok->language, "en");
}

TEST(Storage, TemporaryFilesOfAKilledSaveAreRemovedAtTheNextLoad) {
  Home home;
  ASSERT_TRUE(storage::save(full_state()).ok());
  // A process that is gone, one that still runs (this one: a save may be
  // under way), and a name without a process id.
  const pid_t gone = ::fork();
  // The child leaves through _exit() so that it runs no exit handlers and does not flush output
  // buffers copied from the parent. It is then reaped, as an unreaped child would still hold its
  // process id.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const fs::path dead = aside(home, fmt::format(".tmp-{}-0", gone).c_str());
  const fs::path live = aside(home, fmt::format(".tmp-{}-3", ::getpid()).c_str());
  const fs::path odd = aside(home, ".tmp-x");
  // Half an object, as an interrupted write leaves it. It must be neither loaded nor set aside as
  // a bad state file.
  for (const auto& p : {dead, live, odd}) spit(p, "{\"half");
  auto s = storage::load();
  ASSERT_TRUE(s.ok()) << s.error().full();
  EXPECT_EQ(s->language, "cs");
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(odd));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_FALSE(fs::exists(aside(home, ".bad")));
}

TEST(Storage, DeviceIdIsStableV4) {
  AppState s;
  std::string id = storage::ensure_device_id(s);
  // The fixed 4 is the UUID version, and a fourth group starting with 8, 9, a or b carries the
  // variant bits.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  // The first call stored the id in the state, so the second returns it instead of making a new
  // one.
  EXPECT_EQ(storage::ensure_device_id(s), id);
  EXPECT_EQ(s.device_id, id);
  EXPECT_NE(storage::new_uuid_v4(), storage::new_uuid_v4());
  Home home;
  ASSERT_TRUE(storage::save(s).ok());
  EXPECT_EQ(storage::load()->device_id, id);
}

// A file-size limit below the new text makes the write of "state.json" stop
// part-way, as a full disk does (root ignores read-only folders).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Going past the limit raises SIGXFSZ, which by default ends the process. Once it is ignored,
    // the write fails with EFBIG and save() can report it.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    // Only the soft limit is lowered. The hard one stays, so the destructor may raise the soft
    // limit again without privileges.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // The limit goes back before the handler, so no write can hit the low limit while the signal is
  // deadly again. Keep the object's scope short: the limit holds for the whole process, including
  // test output sent to a file.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(Storage, WriteFailureKeepsOldContent) {
  Home home;
  ASSERT_TRUE(storage::save(full_state()).ok());
  const std::string before = slurp(home.state_file());
  AppState next = full_state();
  next.language = "en";
  // Makes the new text over 4096 bytes long, far past a limit of half the old file, so the write
  // is sure to stop part-way.
  next.preferred_hdr_tonemap = std::string(4096, 'x');
  {
    FileSizeLimit limit(before.size() / 2);
    auto st = storage::save(next);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().what(), fmt::format("writing {}", home.state_file().string()));
  }
  // This holds only if the new text is not written straight over the old file, which would have
  // cut it short.
  EXPECT_EQ(slurp(home.state_file()), before);
  for (auto& e : fs::directory_iterator(home.state_file().parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
  // The next save writes the whole file again.
  ASSERT_TRUE(storage::save(next).ok());
  // Shows that the failed attempt left nothing behind that blocks a later save once the limit is
  // lifted.
  EXPECT_NE(slurp(home.state_file()), before);
}

}  // namespace
