// The feed check and the staged download against the local service over TLS,
// with the channel folder served under "/desktop/linux/" and the mirror's
// copy beside it: one table of (mirror, feed) cases with the outcome, the
// progress seen and the mirror's log lines; after every failure nothing is
// left in the staging folder. Then the feed check's refusals, and a download
// cancelled half-way.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <future>
#include <thread>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "net/net_context.h"
#include "rt/runtime.h"
#include "support/log_capture.h"
#include "support/world.h"
#include "test_keys.h"
#include "update/download.h"
#include "update/staging.h"

namespace fs = std::filesystem;
using update::Release;

namespace {

// Runs real downloads against a TLS service started for each UpdateDownload test. SetUp builds a
// fresh directory tree, the service and a client; publish() puts bodies on disk and returns the
// Release that describes the intended payload; download() blocks on the transfer and returns the
// staged path with the progress seen. Served bodies may differ from the described payload, which
// is how the damaged cases are made. Faults and staged files outlast a transfer, so the table loop
// clears both before each case.
constexpr std::size_t kPayload = 3u << 20;
const std::string kFile = "quellmont-0.3.22.AppImage";

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UpdateDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's tree;
    // remove_all then drops what an earlier process with the same id left.
    root = fs::temp_directory_path() / ("qm-update-dl-" + std::to_string(::getpid()));
    fs::remove_all(root);
    channel = root / "channel";
    staging = root / "cache" / "updates";
    fs::create_directories(channel / "mirror");
    auto w = test_support::World::start({.service = {.media_dir = channel.string(), .media_prefix = "/desktop/linux/"}});
    // A fatal failure here leaves SetUp early. GoogleTest then skips the test body but still runs
    // TearDown, which is why TearDown tests world before using it.
    ASSERT_TRUE(w.ok()) << w.error().full();
    world = std::move(w).value();
    feed_url = world->svc.url("127.0.0.1", "/desktop/linux/");
    auto o = player::net::client_builder(std::chrono::seconds(10), localsvc::LocalService::ca_file());
    o.max_body_bytes = update::kMaxPackageBytes;
    client = player::net::Client::build(world->net.context(), o).value();
  }
  void TearDown() override {
    // The service ends here; the runtime after the client, with the fixture.
    if (world) (void)world->svc.stop();
    fs::remove_all(root);
  }

  // Serves `served` from the feed (and `mirrored` from the mirror) for an
  // entry stating `payload`'s size and hash.
  Release publish(const std::string& payload, const std::string& served, const std::string& mirrored) {
    // Size and hash come from payload, not from the bodies written, so passing a different served
    // or mirrored body makes that source disagree with the entry. The signature field stays empty;
    // the staging cases succeed without it.
    write_file(channel / kFile, served);
    write_file(channel / "mirror" / kFile, mirrored);
    return Release{{0, 3, 22}, kFile, payload.size(), update_test::sha256_hex(payload), {}};
  }
  // The base ends in two slashes on purpose: the joined URL must still come down to one for the
  // mirror's file to be found.
  update::Mirror mirror() const { return {world->svc.url("127.0.0.1", "/desktop/linux/mirror//"), {kFile}}; }

  struct Got {
    // Starts as an error so that a Got nobody filled cannot pass for a staged file.
    player::Result<fs::path> staged = player::Err(player::Error("not run"));
    std::vector<int> progress;
  };
  Got download(const Release& r, std::optional<update::Mirror> m) {
    // The callback owns the vector and the mutex jointly with this frame, so they live as long as
    // its last copy; the lock covers calls arriving from another thread.
    auto seen = std::make_shared<std::vector<int>>();
    auto mu = std::make_shared<std::mutex>();
    update::DownloadEnv env{client, world->rt.blocking_executor(), staging, [seen, mu](int p) {
                              std::lock_guard lock(*mu);
                              seen->push_back(p);
                            }};
    Got g;
    g.staged = world->rt.block_on(update::download_release(env, r, feed_url, std::move(m)));
    g.progress = *seen;
    return g;
  }
  std::vector<std::string> staging_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overload turns a staging folder that does not exist into an empty list
    // instead of an exception. That matters for downloads that fail before creating it.
    for (const auto& e : fs::directory_iterator(staging, ec)) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path root, channel, staging;
  // Members are destroyed in reverse order, so client must stay declared after world, whose net
  // context it was built from.
  std::unique_ptr<test_support::World> world;
  player::net::ClientPtr client;
  std::string feed_url;
};

TEST_F(UpdateDownload, MirrorAndFeedCases) {
  const std::string payload = random_bytes(kPayload, 1);
  std::string tampered = payload;
  // One flipped byte keeps the size at 3145728, so only the hash can tell this body from the
  // payload.
  tampered[kPayload / 2] ^= 0x55;
  const std::string shorter = payload.substr(0, kPayload - 1);
  const std::string longer = payload + "x";
  // Fallback and Feed both stage the feed's copy; they differ in the log, where Fallback expects
  // one warning about the mirror and Feed expects silence.
  enum class Want { Mirror, Fallback, Feed, Error };
  struct Case {
    const char* name;
    bool with_mirror;
    std::string feed_body, mirror_body;
    std::optional<localsvc::Fault> mirror_fault, feed_fault;
    Want want;
    const char* log_part;  // in the mirror's warning, or the error
  };
  // Bodies are picked so the result shows its source: "mirror good" has a tampered feed copy, so
  // it can only succeed with the mirror's bytes. The short and longer bodies are one byte off
  // 3145728, hence 3145727 and 3145729 in the messages.
  const std::vector<Case> cases = {
      {"feed only", false, payload, payload, {}, {}, Want::Feed, ""},
      {"mirror good", true, tampered, payload, {}, {}, Want::Mirror, ""},
      {"mirror tampered", true, payload, tampered, {}, {}, Want::Fallback, "SHA256 "},
      {"mirror 404", true, payload, payload, localsvc::Fault{.status = 404}, {}, Want::Fallback, "HTTP 404"},
      {"mirror 503", true, payload, payload, localsvc::Fault{.status = 503}, {}, Want::Fallback, "HTTP 503"},
      {"mirror cut", true, payload, payload, localsvc::Fault{.close_after_bytes = kPayload / 3}, {}, Want::Fallback, ""},
      {"mirror short", true, payload, shorter, {}, {}, Want::Fallback, "announces 3145727 bytes"},
      {"mirror longer", true, payload, longer, {}, {}, Want::Fallback, "announces 3145729 bytes"},
      {"feed short", false, shorter, payload, {}, {}, Want::Error, "announces 3145727 bytes"},
      {"feed tampered after a tampered mirror", true, tampered, tampered, {}, {}, Want::Error, "feed says"},
      {"feed 404", false, payload, payload, {}, localsvc::Fault{.status = 404}, Want::Error, "HTTP 404"},
      {"feed redirect to http", false, payload, payload, {},
       localsvc::Fault{.status = 302, .headers = {{"Location", "http://127.0.0.1:1/x"}}}, Want::Error, ""},
  };
  // The mirror's records down to debug.
  player::testing::LogCapture log([](player::log::Level l, std::string_view t) {
    return l <= player::log::Level::Debug && t == "quellmont_desktop::update_mirror";
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults stay set in the shared service until cleared, so without this the 404 of one case
    // would reach the next.
    ASSERT_TRUE(world->svc.clear_faults().ok());
    if (c.mirror_fault) {
      ASSERT_TRUE(world->svc.set_fault("/desktop/linux/mirror/", *c.mirror_fault).ok());
    }
    if (c.feed_fault) {
      // This path does not cover the copy under mirror/, so the feed can fail on its own.
      ASSERT_TRUE(world->svc.set_fault("/desktop/linux/" + kFile, *c.feed_fault).ok());
    }
    // A file staged by the previous case would otherwise show up in this one's staging listing.
    fs::remove_all(staging);
    const Release r = publish(payload, c.feed_body, c.mirror_body);
    (void)log.take();
    Got g = download(r, c.with_mirror ? std::optional(mirror()) : std::nullopt);
    const auto lines = log.take();
    if (c.want == Want::Error) {
      ASSERT_FALSE(g.staged.ok());
      // An empty log_part is found at position 0, so those cases accept whatever error text comes
      // back.
      EXPECT_NE(g.staged.error().full().find(c.log_part), std::string::npos) << g.staged.error().full();
      // The streamed front() is evaluated only when the expectation fails, that is, when the list
      // has an element.
      EXPECT_TRUE(staging_files().empty()) << staging_files().front();
      continue;
    }
    ASSERT_TRUE(g.staged.ok()) << g.staged.error().full();
    // The staged name is built from the version, not from the file name the feed gives.
    EXPECT_EQ(g.staged.value(), staging / "0.3.22.AppImage");
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of random bytes on a
    // mismatch.
    EXPECT_TRUE(read_file(g.staged.value()) == payload);
    EXPECT_EQ(staging_files(), std::vector<std::string>{"0.3.22.AppImage"});
    struct stat st {};
    ASSERT_EQ(::stat(g.staged.value().c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_FALSE(g.progress.empty());
    EXPECT_EQ(g.progress.back(), 100);
    switch (c.want) {
      case Want::Mirror:
        EXPECT_EQ(lines, std::vector<std::string>{"update package " + kFile + " from R2"});
        break;
      case Want::Fallback: {
        // Fatal, because the next checks index lines[0].
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("update package " + kFile + " from R2 failed, using the feed: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.log_part), std::string::npos) << lines[0];
        // The feed's progress starts again from 0 after the mirror's.
        EXPECT_NE(std::find(g.progress.begin(), g.progress.end(), 0), g.progress.end());
        break;
      }
      // Only Feed gets here, since Error has already continued: with no mirror given, its log
      // target must stay silent.
      default:
        EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(UpdateDownload, FeedCheckRefusesWhatIsNotSignedOrNotHttps) {
  update_test::TestKey key, foreign;
  const std::string sha = std::string(64, 'b');
  auto check = [&](const std::string& url, const update::PublicKey& k, update::Version current) {
    return world->rt.block_on(update::check_feed(client, url, k, current));
  };
  // Both entries carry valid signatures. The older one sorts last as text but not as numbers: 9 is
  // below 22, so 0.3.22 must win.
  write_file(channel / "releases.linux.json",
             R"({"releases":[)" + key.entry("0.3.22", kFile, 10, sha) + "," + key.entry("0.3.9", "old", 1, sha) + "]}");
  auto found = check(feed_url, key.pub(), {0, 3, 21});
  ASSERT_TRUE(found.ok()) << found.error().full();
  ASSERT_TRUE(found.value().has_value());
  EXPECT_EQ(found.value()->version.text(), "0.3.22");
  // Being up to date is a success holding no release, not an error.
  auto same = check(feed_url, key.pub(), {0, 3, 22});
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same.value().has_value());

  // A newer entry signed by another key must surface as an error, not as "nothing found".
  auto foreign_key = check(feed_url, foreign.pub(), {0, 3, 21});
  ASSERT_FALSE(foreign_key.ok());
  EXPECT_EQ(foreign_key.error().what(), "release 0.3.22: the signature does not match the release key");

  std::string http = feed_url;
  // Replaces the five characters of "https", leaving host, port and path alone, so the scheme is
  // the one difference.
  http.replace(0, 5, "http");
  auto cleartext = check(http, key.pub(), {0, 3, 21});
  ASSERT_FALSE(cleartext.ok());
  EXPECT_EQ(cleartext.error().what(), "the update feed " + http + " is not an https URL");

  write_file(channel / "releases.linux.json", "<html>");
  auto junk = check(feed_url, key.pub(), {0, 3, 21});
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().what(), "reading the release feed");
  // The padding asked for is 1048577 bytes, one more than 1 MiB.
  ASSERT_TRUE(world->svc.set_fault("/desktop/linux/releases.linux.json", {.status = 200, .pad_bytes = (1u << 20) + 1}).ok());
  EXPECT_FALSE(check(feed_url, key.pub(), {0, 3, 21}).ok());
}

TEST_F(UpdateDownload, CancelledDownloadLeavesNoPartFile) {
  const std::string payload = random_bytes(kPayload, 2);
  const Release r = publish(payload, payload, payload);
  // At 262144 a second the 3145728-byte payload needs at least 12 seconds, which leaves time to
  // abort in the middle.
  ASSERT_TRUE(world->svc.set_fault("/desktop/linux/" + kFile, {.trickle_bps = 256u << 10}).ok());
  auto first = std::make_shared<std::promise<void>>();
  // Progress is reported many times, and a second set_value on the same promise would throw.
  auto once = std::make_shared<std::once_flag>();
  update::DownloadEnv env{client, world->rt.blocking_executor(), staging, [first, once](int p) {
                            // Zero is skipped because it is reported at the start; a positive
                            // percentage means part of the body has arrived.
                            if (p > 0) std::call_once(*once, [&] { first->set_value(); });
                          }};
  auto task = world->rt.spawn(update::download_release(env, r, feed_url, std::nullopt));
  first->get_future().wait();
  // The one file is the unfinished part, which gives the later empty check something to prove.
  EXPECT_EQ(staging_files().size(), 1u);
  task.abort();
  auto joined = world->rt.block_on(task.join());
  EXPECT_FALSE(joined.ok());
  // The blocking pool may still hold the part for its last write.
  for (int i = 0; i < 500 && !staging_files().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(staging_files().empty());
}

TEST(UpdateStaging, StartUpKeepsOnlyNewerStagedReleases) {
  const fs::path dir = fs::temp_directory_path() / ("qm-update-clean-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  for (const char* n : {"0.3.22.AppImage", "0.3.21.AppImage", "0.3.9.AppImage", "ab12.part", "x.AppImage", "junk"})
    write_file(dir / n, "x");
  // By name this is newer than 0.3.21, yet it must go: a symbolic link does not count as a staged
  // release.
  fs::create_symlink(dir / "0.3.22.AppImage", dir / "0.4.0.AppImage");
  update::clean_staging(dir, {0, 3, 21});
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // 0.3.21 equals the running version and 0.3.9 is below it, so both go, along with the part file
  // and the names that hold no version.
  EXPECT_EQ(left, std::vector<std::string>{"0.3.22.AppImage"});
  fs::remove_all(dir);
}

}  // namespace
