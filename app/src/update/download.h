// Fetching the release feed and downloading one signed release into the
// staging folder, from the mirror when it lists the file and else (or after
// any mirror failure) from the feed, whose result is final.
//
// Runs on the runtime; file work goes to the blocking pool. Cancelling the
// caller aborts the transfer and removes the part file. Log target of the
// mirror lines "quellmont_desktop::update_mirror".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "net/http.h"
#include "update/feed.h"
#include "update/signature.h"
#include "utils/result.h"

namespace update {

struct DownloadEnv {
  player::net::ClientPtr client;  // https only
  boost::asio::thread_pool::executor_type blocking;
  std::filesystem::path dir;      // the staging folder
  // Whole percentages 0 to 100 as the bytes arrive (any thread); a mirror
  // failure starts again from 0.
  std::function<void(int)> progress;
};

// The feed's newest release after `current` whose signature the key
// accepts; none when nothing is newer. A bad signature on that entry, a
// cleartext feed URL or a bad body is an error.
boost::asio::awaitable<player::Result<std::optional<Release>>> check_feed(player::net::ClientPtr client,
                                                                          std::string feed_url, PublicKey key,
                                                                          Version current);

// The staged file of `r` once its size and SHA-256 equal the entry.
boost::asio::awaitable<player::Result<std::filesystem::path>> download_release(DownloadEnv env, Release r,
                                                                               std::string feed_url,
                                                                               std::optional<Mirror> mirror);

}  // namespace update
