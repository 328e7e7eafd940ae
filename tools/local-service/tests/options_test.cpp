/*
 * Feeds argument lists to parse_options and checks the resulting options or the refusal. The
 * second parameter is the folder from which the default certificate and key paths are built.
 */
#include <gtest/gtest.h>

#include "options.h"

namespace localsvc::server {
namespace {

TEST(Options, DefaultsAndFlags) {
  auto o = parse_options({}, "/pki");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(o->port, 8443);
  EXPECT_EQ(o->cert_file, "/pki/server.pem");
  EXPECT_EQ(o->key_file, "/pki/server.key");
  EXPECT_FALSE(o->admin_port);

  o = parse_options({"--addr", "127.0.0.1", "--addr", "127.0.0.2", "--port", "0", "--admin-port", "0",
                     "--media-dir", "/m", "--media-prefix", "/seg", "--dead-addr", "127.0.0.9",
                     "--fault", R"([{"match":"/a","status":503},{"match":"/b","drop":true}])",
                     "--exit-on-stdin-eof", "--log-requests"},
                    "/pki");
  ASSERT_TRUE(o.ok()) << o.error().full();
  EXPECT_EQ(o->addresses, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  EXPECT_EQ(o->port, 0);
  // An admin port of 0 is a set value, unlike the empty optional when the flag is absent.
  EXPECT_EQ(o->admin_port, 0);
  // A closing slash is added to the prefix "/seg".
  EXPECT_EQ(o->media_prefix, "/seg/");
  EXPECT_EQ(o->dead_addresses, std::vector<std::string>{"127.0.0.9"});
  EXPECT_EQ(o->faults.size(), 2u);
  EXPECT_TRUE(o->exit_on_stdin_eof);
  EXPECT_TRUE(o->log_requests);
  EXPECT_TRUE(o->lipsync_titles.empty());

  o = parse_options({"--lipsync-title", "movie/1001", "--lipsync-title", "episode/-3"}, "/pki");
  ASSERT_TRUE(o.ok()) << o.error().full();
  // The slash of the argument becomes a colon in the stored key, and a negative id is accepted.
  EXPECT_EQ(o->lipsync_titles, (std::vector<std::string>{"movie:1001", "episode:-3"}));
}

TEST(Options, RefusesBadArguments) {
  const std::vector<std::vector<std::string>> bad = {
      {"--port"}, {"--port", "70000"}, {"--port", "8x"}, {"--bogus"},
      {"--fault", "{\"status\":"}, {"--media-prefix", "media"},
      {"--lipsync-title"}, {"--lipsync-title", "movie"}, {"--lipsync-title", "/1001"}, {"--lipsync-title", "movie/"},
      {"--lipsync-title", "Movie/1"}, {"--lipsync-title", "movie/1x"}, {"--lipsync-title", "movie/99999999999"},
      {"--lipsync-title", "mo:vie/1"},
  };
  for (const auto& args : bad) {
    // The last argument labels a failure, so no list here may be empty.
    SCOPED_TRACE(args.back());
    EXPECT_FALSE(parse_options(args, "/pki").ok());
  }
}

}  // namespace
}  // namespace localsvc::server
