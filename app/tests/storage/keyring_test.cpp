// The keyring entry against a real Secret Service (gnome-keyring on a
// throwaway session bus): merge, migration, password removal.
#include <gtest/gtest.h>

#include "shell/shell_env.h"
#include "storage/secrets.h"
#include "storage/storage.h"
#include "utils/log.h"

namespace {

namespace fs = std::filesystem;
using namespace shell_test;

constexpr const char* kTokenJson =
    R"({"access_token":"acc","refresh_token":"ref","access_expires_at":100,"refresh_expires_at":200})";

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    player::log::set_filter([](player::log::Level, std::string_view) { return true; });
    player::log::set_sink([this](const player::log::Record& r) {
      std::lock_guard lock(mu_);
      log_.push_back(std::string(r.message));
    });
    ASSERT_TRUE(keyring::clear().ok()) << "no usable Secret Service on the session bus";
  }
  void TearDown() override {
    (void)keyring::clear();
    player::log::set_sink(nullptr);
    player::log::set_filter(nullptr);
  }
  std::string entry() {
    auto r = keyring::read();
    EXPECT_TRUE(r.ok()) << r.error().full();
    return r.ok() && r->has_value() ? **r : std::string("<none>");
  }
  size_t log_count() {
    std::lock_guard lock(mu_);
    return log_.size();
  }
  Home home;
  std::mutex mu_;
  std::vector<std::string> log_;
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
  EXPECT_EQ(log_count(), 0u);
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
  EXPECT_EQ(log_count(), 0u);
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
  EXPECT_EQ(log_count(), 0u);
}

TEST_F(Keyring, MissingFileDoesNotReadTheEntry) {
  ASSERT_TRUE(keyring::write(R"({"username":"someone"})").ok());
  auto s = storage::load();
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->username);
}

}  // namespace
