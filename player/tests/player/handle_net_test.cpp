// The handle's own media HTTP client against the local service over TLS:
// options are fixed at creation, and the defaults do not trust the local CA.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fake_sinks.h"
#include "local_service.h"
#include "player/player.h"
#include "rt/runtime.h"

namespace player::player {
namespace {

namespace fs = std::filesystem;

// Builds bytes that reveal a wrong offset. The i * 7 term alone would repeat every 256 bytes;
// adding i / 251 shifts it, so byte 0 is 0 while byte 256 is 1793 & 0xFF = 1.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

TEST(HandleHttpClient, FetchesRangesFromTheLocalServiceWithTheGivenCa) {
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path media = fs::temp_directory_path() / ("qm-player-media-" + std::to_string(::getpid()));
  fs::create_directories(media);
  const std::string body = pattern(300'000);
  // The temporary stream closes at the end of this statement, so the whole body is written before
  // the service can be asked for it.
  std::ofstream(media / "seg.mp4", std::ios::binary) << body;
  auto svc = localsvc::LocalService::start({.media_dir = media.string()});
  ASSERT_TRUE(svc) << svc.error().full();
  const std::string url = svc->url("localhost", "/media/seg.mp4");

  rt::Runtime rt(2, 1);
  net::NetScope net(rt.executor());
  auto video = std::make_shared<test::FixedVideoSink>();
  auto audio = std::make_shared<test::FixedAudioSink>();
  auto trusting =
      Player::from_renderers(net.context(), video, audio, {.ca_file = localsvc::LocalService::ca_file()});
  auto client = trusting.clone().http_client();
  // Both ends of the range are inclusive: 70,999 - 1,000 + 1 gives the 70,000 bytes checked below.
  auto got = rt.block_on(client->get_range(net::RequestKind::Segment, url, 1000, 70'999));
  ASSERT_TRUE(got.ok()) << got.error().full();
  ASSERT_EQ((*got)->size(), 70'000u);
  EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), body.substr(1000, 70'000));
  EXPECT_EQ(client.get(), trusting.http_client().get());  // one client per player

  // Same service and sinks but no CA option, so the refusal below can only come from this player's
  // own client settings.
  auto plain = Player::from_renderers(net.context(), video, audio);
  auto refused = rt.block_on(plain.http_client()->get_range(net::RequestKind::Segment, url, 0, 99));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().full().find("certificate"), std::string::npos) << refused.error().full();
  fs::remove_all(media);
}

}  // namespace
}  // namespace player::player
