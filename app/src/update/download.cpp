/*
 * Finds a newer release in the feed and brings its package into the staging folder. check_feed
 * hands back one entry whose signature matched, and download_release takes such an entry and tries
 * the mirror first, then the feed. Both attempts run through fetch_and_commit, which creates a
 * part file, streams the body into it and commits it. Network waits stay in the coroutine, while
 * creating, writing and committing the part go to the blocking pool.
 */
#include "update/download.h"

#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "rt/blocking.h"
#include "update/staging.h"
#include "utils/log.h"

namespace update {

namespace net = player::net;
using player::Err;
using player::Error;

namespace {

constexpr const char* kMirrorTarget = "quellmont_desktop::update_mirror";

using Part = std::shared_ptr<PartFile>;

Error http_error(const net::HttpError& e) { return Error(e.text()); }

// Streams one URL into `part`; the part holds the bytes, not yet checked.
boost::asio::awaitable<player::Status> fetch_into(const DownloadEnv& env, std::string url, const Release& r,
                                                  Part part) {
  net::Request req;
  req.url = std::move(url);
  req.stream_body = true;
  req.body_limit = r.size;
  auto sent = co_await env.client->send(std::move(req));
  if (!sent) co_return Err(http_error(sent.error()));
  net::Response answer = std::move(sent).value();
  if (answer.status() < 200 || answer.status() > 299) co_return Err(Error(fmt::format("HTTP {}", answer.status())));
  // A missing length is accepted; one that differs from the entry ends the attempt before anything
  // is written.
  if (auto n = answer.content_length(); n && *n != r.size)
    co_return Err(Error(fmt::format("the answer announces {} bytes, the feed states {}", *n, r.size)));
  // -1 equals no percentage, so the first piece is reported even when it rounds down to 0.
  int last = -1;
  for (;;) {
    auto piece = co_await answer.read_chunk();
    if (!piece) co_return Err(http_error(piece.error()));
    if (piece->empty()) co_return player::ok_status();
    // The job owns the bytes and a share of the part, because it runs on another thread and must
    // not depend on this frame. Awaiting it before the next read keeps the writes in order.
    auto write = [part, bytes = std::move(piece).value()] { return part->write(bytes); };
    auto written = co_await player::rt::run_blocking(env.blocking, std::move(write));
    if (!written) co_return written;
    // 1500 of 4000 bytes gives 150000 / 4000 = 37. read_release refuses a size of 0, which would
    // divide by zero here.
    const int percent = static_cast<int>(part->written() * 100 / r.size);
    if (percent != last && env.progress) env.progress(percent);
    last = percent;
  }
}

boost::asio::awaitable<player::Result<Part>> new_part(const DownloadEnv& env, const Release& r) {
  auto make = [dir = env.dir, r]() -> player::Result<Part> {
    QM_TRY(auto p, PartFile::create(dir, r));
    return Part(std::move(p));
  };
  co_return co_await player::rt::run_blocking(env.blocking, std::move(make));
}

// `env` and `r` refer into download_release's frame, which stays suspended until this returns.
// Each call makes a new part, so bytes of a failed mirror attempt do not mix with the feed's.
boost::asio::awaitable<player::Result<std::filesystem::path>> fetch_and_commit(const DownloadEnv& env, std::string url,
                                                                               const Release& r) {
  auto made = co_await new_part(env, r);
  if (!made) co_return Err(std::move(made).error());
  Part part = std::move(made).value();
  auto fetched = co_await fetch_into(env, std::move(url), r, part);
  if (!fetched) co_return Err(std::move(fetched).error());
  auto commit = [part] { return part->commit(); };
  co_return co_await player::rt::run_blocking(env.blocking, std::move(commit));
}

}  // namespace

boost::asio::awaitable<player::Result<std::optional<Release>>> check_feed(net::ClientPtr client, std::string feed_url,
                                                                          PublicKey key, Version current) {
  using Out = std::optional<Release>;
  if (!is_https(feed_url)) co_return Err(Error(fmt::format("the update feed {} is not an https URL", feed_url)));
  net::Request req;
  req.url = feed_json_url(feed_url);
  req.body_limit = kMaxFeedBytes;
  auto sent = co_await client->send(std::move(req));
  if (!sent) co_return Err(http_error(sent.error()));
  net::Response answer = std::move(sent).value();
  if (answer.status() < 200 || answer.status() > 299) co_return Err(Error(fmt::format("HTTP {}", answer.status())));
  auto body = co_await answer.read_all();
  if (!body) co_return Err(http_error(body.error()));
  const auto& bytes = *body.value();
  auto feed = read_feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!feed) co_return Err(std::move(feed).error().context("reading the release feed"));
  auto newest = newest_after(feed.value(), current);
  if (!newest) co_return Out{};
  // Only the chosen entry is verified, and a mismatch does not fall back to an older one: with
  // 1.0.0 running, a bad 1.2.0 ends the check even if 1.1.0 is listed too.
  if (!verify_release(key, *newest))
    co_return Err(Error(fmt::format("release {}: the signature does not match the release key", newest->version.text())));
  co_return newest;
}

boost::asio::awaitable<player::Result<std::filesystem::path>> download_release(DownloadEnv env, Release r,
                                                                               std::string feed_url,
                                                                               std::optional<Mirror> mirror) {
  // The mirror changes only where the bytes come from; `r`, with its size and hash, is the same
  // entry in both attempts.
  if (mirror && mirror->holds(r.file)) {
    auto got = co_await fetch_and_commit(env, file_url(mirror->base, r.file), r);
    if (got) {
      QM_INFO(kMirrorTarget, "update package {} from R2", r.file);
      co_return got;
    }
    QM_WARN(kMirrorTarget, "update package {} from R2 failed, using the feed: {}", r.file, got.error().what());
    if (env.progress) env.progress(0);
  }
  co_return co_await fetch_and_commit(env, file_url(feed_url, r.file), r);
}

}  // namespace update
