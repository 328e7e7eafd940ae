/*
 * Checks how the client names itself and where it looks for updates: the device name, the request
 * headers built from it, the client id and the update feed address. Environment variables come
 * first in these lookups, with files or built-in defaults behind them. The tests therefore set or
 * clear variables through scoped EnvVar objects, which put the old values back when they end. The
 * device name is kept for the whole process once the headers have used it, so the header test
 * depends on no earlier test having asked for it, while resolve_hostname works afresh from the
 * paths it is given.
 */
#include "shell/config.h"

#include <unistd.h>
#include <fmt/format.h>

#include "shell/build_config.h"
#include "shell/shell_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

using shell_test::EnvVar;

// Both name variables are cleared for the life of the fixture, because a value from the machine
// running the tests would win over the files under test.
class HostnameFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart.
    dir_ = fs::temp_directory_path() / fmt::format("qm-config-{}", ::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const char* name, const std::string& content) {
    auto p = dir_ / name;
    // The stream is a temporary, so it is closed and its content is on disk before the path is
    // returned.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string missing() { return (dir_ / "missing").string(); }
  fs::path dir_;
  EnvVar computer_{"COMPUTERNAME", nullptr};
  EnvVar host_{"HOSTNAME", nullptr};
};

// The order proved here is COMPUTERNAME, HOSTNAME, the kernel file, the etc file and finally
// "console".
TEST_F(HostnameFiles, SourcesInOrder) {
  auto kernel = file("kernel", "box-one\n");
  auto etc = file("etc", "box-etc\n");
  EXPECT_EQ(config::resolve_hostname(kernel, etc), "box-one");
  EXPECT_EQ(config::resolve_hostname(missing(), etc), "box-etc");
  EXPECT_EQ(config::resolve_hostname(missing(), missing()), "console");
  // An empty but readable kernel file does not fall back to /etc/hostname.
  EXPECT_EQ(config::resolve_hostname(file("empty", " \n"), etc), "console");
  // Not UTF-8 counts as unreadable.
  EXPECT_EQ(config::resolve_hostname(file("bad", "\xff\xfe\n"), etc), "box-etc");

  {
    EnvVar h("HOSTNAME", "  from-env\t");
    EXPECT_EQ(config::resolve_hostname(kernel, etc), "from-env");
    // These variables stack: a later object hides the value set before it, and the reverse order
    // of destruction unwinds them. A blank COMPUTERNAME counts as unset, so HOSTNAME answers.
    EnvVar c("COMPUTERNAME", "   ");
    EXPECT_EQ(config::resolve_hostname(kernel, etc), "from-env");
    // Trimming covers Unicode spaces too, here an em space in front and a no-break space behind.
    EnvVar c2("COMPUTERNAME", "\u2003pc-name\u00A0");
    EXPECT_EQ(config::resolve_hostname(kernel, etc), "pc-name");
    // The byte c3 opens a two-byte UTF-8 sequence, but 28 cannot continue it, so the value is
    // rejected and HOSTNAME is used.
    EnvVar c3("COMPUTERNAME", "\xc3\x28");
    EXPECT_EQ(config::resolve_hostname(kernel, etc), "from-env");
  }
}

TEST(DeviceHeaders, SevenInOrderAndNameKeptForProcess) {
  EnvVar c("COMPUTERNAME", "  Pracovna-č\n");
  auto h = config::device_headers("0b7c2f1e-1111-4222-8333-444455556666");
  ASSERT_EQ(h.size(), 7u);
  // The device name travels as Base64 of its trimmed UTF-8 bytes, which keeps the header in ASCII:
  // 11 bytes give 16 characters with one "=" of padding.
  std::vector<std::pair<std::string, std::string>> want = {
      {"Platform", "Linux"},
      {"Version", "0.3.21"},
      {"X-Device-Id", "0b7c2f1e-1111-4222-8333-444455556666"},
      {"X-Device-Name", "UHJhY292bmEtxI0="},  // "Pracovna-č"
      {"X-Platform", "linux"},
      {"X-Type", "pc"},
      {"X-Client", "desktop"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(h[i].first, want[i].first);
    EXPECT_EQ(h[i].second, want[i].second);
  }
  // Changing the variable after the first use must not change the name the process reports.
  EnvVar c2("COMPUTERNAME", "renamed");
  EXPECT_EQ(config::hostname(), "Pracovna-č");
  EXPECT_EQ(config::device_headers("x")[3].second, "UHJhY292bmEtxI0=");
}

TEST(ClientId, EnvironmentOrDefault) {
  {
    EnvVar v("QUELLMONT_CLIENT_ID", nullptr);
    EXPECT_EQ(config::client_id(), "desktop-player");
  }
  {
    // Set but empty is a value of its own and does not bring back the default; the next block
    // shows that spaces are kept as well. Only an unset variable or one that is not UTF-8 gives
    // the default.
    EnvVar v("QUELLMONT_CLIENT_ID", "");
    EXPECT_EQ(config::client_id(), "");
  }
  {
    EnvVar v("QUELLMONT_CLIENT_ID", " tv-app ");
    EXPECT_EQ(config::client_id(), " tv-app ");
  }
  {
    EnvVar v("QUELLMONT_CLIENT_ID", "\xff");
    EXPECT_EQ(config::client_id(), "desktop-player");
  }
}

TEST(UpdateFeed, EnvironmentOrBuildHost) {
  {
    EnvVar v("QUELLMONT_UPDATE_URL", nullptr);
    EXPECT_EQ(config::update_feed(), std::string("https://") + build_config::kUpdateHost + "/desktop/linux/");
  }
  {
    EnvVar v("QUELLMONT_UPDATE_URL", "https://mirror.example/feed");
    EXPECT_EQ(config::update_feed(), "https://mirror.example/feed");
  }
}

}  // namespace
