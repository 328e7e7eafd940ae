// The keyring entry against a real Secret Service (gnome-keyring on a
// throwaway session bus): merge, migration, password removal.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/shell_env.h"
#include "storage/secrets.h"
#include "storage/storage.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace shell_test;

constexpr const char* kTokenJson =
    R"({"access_token":"acc","refresh_token":"ref","access_expires_at":100,"refresh_expires_at":200})";

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keyring::clear().ok()) << "no usable Secret Service on the session bus";
  }
  void TearDown() override { (void)keyring::clear(); }
  std::string entry() {
    auto r = keyring::read();
    EXPECT_TRUE(r.ok()) << r.error().full();
    return r.ok() && r->has_value() ? **r : std::string("<none>");
  }
  Home home;
  player::testing::LogCapture log;
};

TEST_F(Keyring, WriteReadClear) {
  EXPECT_EQ(entry(), "<none>");
  ASSERT_TRUE(keyring::write("{\"a\":1}").ok());
  EXPECT_EQ(entry(), "{\"a\":1}");
  ASSERT_TRUE(keyring::write("{\"b\":2}").ok());  // replaces, never duplicates
  EXPECT_EQ(entry(), "{\"b\":2}");
  ASSERT_TRUE(keyring::clear().ok());
  EXPECT_EQ(entry(), "<none>");
}

TEST_F(Keyring, SaveKeepsSessionOnlyInTheEntry) {
  AppState s;
  s.username = "jana";
  s.token = StoredToken{"acc", "ref", 100, 200};
  s.pending_revoke = {"old"};
  s.language = "cs";
  ASSERT_TRUE(storage::save(s).ok());
  EXPECT_EQ(entry(), std::string(R"({"username":"jana","token":)") + kTokenJson + R"(,"pending_revoke":["old"]})");
  EXPECT_EQ(slurp(home.state_file()).find("jana"), std::string::npos);
  EXPECT_EQ(log.messages().size(), 0u) << log.text();
  auto back = storage::load();
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(*back, s);
}

TEST_F(Keyring, EntryWinsAndNothingIsSaved) {
  ASSERT_TRUE(keyring::write(std::string(R"({"username":"from-keyring","token":)") + kTokenJson +
                             R"(,"pending_revoke":[],"future_key":true})").ok());
  std::string file = R"({"language": "en"})";
  spit(home.state_file(), file);
  auto s = storage::load();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->username, "from-keyring");
  ASSERT_TRUE(s->token);
  EXPECT_EQ(s->token->refresh_token, "ref");
  EXPECT_EQ(slurp(home.state_file()), file);  // not rewritten

  // A null token in the entry beats a token in the file.
  ASSERT_TRUE(keyring::write(R"({"username":null,"token":null})").ok());
  spit(home.state_file(), std::string(R"({"token": )") + kTokenJson + "}");
  auto t = storage::load();
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->token);
  EXPECT_FALSE(t->username);
}

TEST_F(Keyring, PlaintextCredentialsMigrate) {
  spit(home.state_file(), std::string(R"({"username": "jana", "device_id": "d", "token": )") + kTokenJson + "}");
  auto s = storage::load();
  ASSERT_TRUE(s.ok()) << s.error().full();
  EXPECT_EQ(s->username, "jana");
  std::string file = slurp(home.state_file());
  EXPECT_EQ(file.find("\"username\""), std::string::npos);
  EXPECT_EQ(file.find("\"token\""), std::string::npos);
  EXPECT_NE(file.find("\"device_id\": \"d\""), std::string::npos);
  EXPECT_NE(entry().find("\"username\":\"jana\""), std::string::npos);
  EXPECT_EQ(log.messages().size(), 0u) << log.text();
  // Next start reads the session from the keyring.
  auto again = storage::load();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->username, "jana");
  EXPECT_EQ(again->token, s->token);
}

TEST_F(Keyring, StoredPasswordIsRemoved) {
  ASSERT_TRUE(keyring::write(R"({"username":"jana","password":"hunter2","pending_revoke":["r"]})").ok());
  spit(home.state_file(), "{}");
  auto s = storage::load();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->username, "jana");
  EXPECT_EQ(s->pending_revoke, std::vector<std::string>{"r"});
  EXPECT_EQ(entry(), R"({"username":"jana","token":null,"pending_revoke":["r"]})");
  EXPECT_TRUE(fs::exists(home.state_file()));
}

TEST_F(Keyring, UnreadableEntryIsIgnoredThenOverwritten) {
  for (const char* bad : {"not json", R"({"token":{"access_token":"a"}})", R"({"username":"a","username":"b"})"}) {
    ASSERT_TRUE(keyring::write(bad).ok());
    spit(home.state_file(), R"({"username": "file-user"})");
    auto s = storage::load();
    ASSERT_TRUE(s.ok()) << bad;
    // Treated as no entry: the file's credentials migrate and replace it.
    EXPECT_EQ(s->username, "file-user") << bad;
    EXPECT_EQ(entry(), R"({"username":"file-user","token":null,"pending_revoke":[]})") << bad;
  }
  EXPECT_EQ(log.messages().size(), 0u) << log.text();
}

// A state file that cannot be used costs its own settings only: the session
// and the revocations still owed come from the entry as on any start, so the
// next sign-in's save keeps the queue instead of writing over it.
TEST_F(Keyring, AnUnusableStateFileKeepsTheEntry) {
  const std::string session =
      std::string(R"({"username":"jana","token":)") + kTokenJson + R"(,"pending_revoke":["r1"]})";
  for (const char* file : {R"({"language": "cs", "prefer_abr": null})", "\xff{", "dir"}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(keyring::write(session).ok());
    fs::remove_all(home.state_file().parent_path());
    if (std::string_view(file) == "dir") {
      fs::create_directories(home.state_file() / "x");
    } else {
      spit(home.state_file(), file);
    }
    auto s = storage::load();
    ASSERT_TRUE(s.ok()) << s.error().full();
    EXPECT_EQ(s->username, "jana");
    ASSERT_TRUE(s->token);
    EXPECT_EQ(s->token->refresh_token, "ref");
    EXPECT_EQ(s->pending_revoke, std::vector<std::string>{"r1"});
    EXPECT_FALSE(s->language);
    EXPECT_EQ(entry(), session);  // nothing written at load

    // A sign-in replaces the token; the owed revocation stays owed.
    s->token = StoredToken{"acc2", "ref2", 100, 200};
    s->pending_revoke.push_back("ref");
    ASSERT_TRUE(storage::save(*s).ok());
    EXPECT_NE(entry().find(R"("pending_revoke":["r1","ref"])"), std::string::npos) << entry();
  }
}

TEST_F(Keyring, MissingFileDoesNotReadTheEntry) {
  ASSERT_TRUE(keyring::write(R"({"username":"someone"})").ok());
  auto s = storage::load();
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->username);
  // Unread, the entry survives saves of settings.
  s->language = "cs";
  ASSERT_TRUE(storage::save(*s).ok());
  EXPECT_EQ(entry(), R"({"username":"someone"})");
}

// Holds the keyring worker in chosen calls until released, and notes whether
// two calls ever ran at once.
class Stall {
 public:
  Stall(std::string op, int count) : op_(std::move(op)), left_(count) {
    keyring::set_timeout(std::chrono::milliseconds(300));
    keyring::set_call_hook([this](std::string_view op) {
      std::unique_lock lock(mu_);
      if (running_ > 0) overlapped_ = true;
      ++running_;
      calls_.emplace_back(op);
      if (op == op_ && left_ > 0) {
        --left_;
        cv_.wait(lock, [&] { return released_; });
      }
      --running_;
    });
  }
  ~Stall() {
    release();
    keyring::set_timeout(keyring::kDefaultTimeout);
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Waits for the worker to pass every queued call, then removes the hook.
  // The short limit was only there to make the held calls give up; from here
  // on a loaded machine may take long to answer, and a read that gave up
  // would leave calls behind it unseen.
  std::vector<std::string> finish() {
    release();
    keyring::set_timeout(std::chrono::minutes(2));
    (void)keyring::read();
    keyring::set_call_hook(nullptr);
    std::lock_guard lock(mu_);
    auto out = calls_;
    out.pop_back();  // the read of finish() itself
    return out;
  }
  bool overlapped() {
    std::lock_guard lock(mu_);
    return overlapped_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string op_;
  int left_;
  int running_ = 0;
  bool released_ = false;
  bool overlapped_ = false;
  std::vector<std::string> calls_;
};

// A start whose keyring read fails (here: outlasts its time limit, as while an
// unlock prompt waits) must not wipe the session at its next save.
TEST_F(Keyring, AnUnreadEntryKeepsItsSessionUntilTheRunMakesOne) {
  const std::string session =
      std::string(R"({"username":"jana","token":)") + kTokenJson + R"(,"pending_revoke":["r1"]})";
  ASSERT_TRUE(keyring::write(session).ok());
  spit(home.state_file(), R"({"language": "en"})");
  AppState s;
  {
    Stall stall("read", 1);
    auto loaded = storage::load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().full();
    EXPECT_FALSE(loaded->username);
    s = *loaded;
    s.language = "cs";
    ASSERT_TRUE(storage::save(s).ok());  // the exit save, say
    stall.finish();
  }
  EXPECT_NE(slurp(home.state_file()).find("\"language\": \"cs\""), std::string::npos);
  EXPECT_EQ(entry(), session);

  // A session made in this run is written.
  s.username = "nova";
  ASSERT_TRUE(storage::save(s).ok());
  EXPECT_EQ(entry(), R"({"username":"nova","token":null,"pending_revoke":[]})");
  // And from then on every save writes it, also one without a session.
  s.username.reset();
  ASSERT_TRUE(storage::save(s).ok());
  EXPECT_EQ(entry(), R"({"username":null,"token":null,"pending_revoke":[]})");
}

// A write that outlasted its limit must not land after a newer one; a write
// queued behind a newer one is dropped.
TEST_F(Keyring, LateWritesLandInOrderAndSupersededOnesNever) {
  Stall stall("write", 1);
  EXPECT_FALSE(keyring::write(R"({"n":1})").ok());  // held past its limit
  EXPECT_FALSE(keyring::write(R"({"n":2})").ok());  // queued behind it
  EXPECT_FALSE(keyring::write(R"({"n":3})").ok());  // supersedes the second
  const auto calls = stall.finish();
  EXPECT_FALSE(stall.overlapped());
  EXPECT_EQ(calls, (std::vector<std::string>{"write", "write"}));
  EXPECT_EQ(entry(), R"({"n":3})");
}

}  // namespace

// A save (a sign-in saves twice) queues the entry's write and returns while
// the keyring is still busy with it; the write lands afterwards, in order.
TEST_F(Keyring, ASaveDoesNotWaitForTheKeyring) {
  keyring::set_timeout(std::chrono::minutes(10));
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  keyring::set_call_hook([&](std::string_view op) {
    if (op != "write") return;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
  });
  auto release = [&] {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  };
  AppState s;
  s.username = "jana";
  s.token = StoredToken{"acc", "ref", 100, 200};
  auto saving = std::async(std::launch::async, [&] { return storage::save(s); });
  // Generous: a save that returns without the keyring needs no time at all;
  // one that waits for the held write never returns before the release.
  const bool returned = saving.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release();
  EXPECT_TRUE(returned) << "the save waited for the keyring";
  EXPECT_TRUE(saving.get().ok());
  EXPECT_TRUE(keyring::flush(std::chrono::minutes(2)));
  keyring::set_call_hook(nullptr);
  keyring::set_timeout(keyring::kDefaultTimeout);
  EXPECT_EQ(entry(), std::string(R"({"username":"jana","token":)") + kTokenJson + R"(,"pending_revoke":[]})");
}
