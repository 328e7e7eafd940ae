/*
 * Asks for the mirror list through the balancer and turns the answer into a Mirror, or into none
 * on any failure, so the caller has no error to handle. The log level tells the cases apart: a
 * list that could not be fetched is a debug line, while one that is too large or does not parse is
 * a warning.
 */
#include "update/mirror.h"

#include <chrono>
#include <utility>

#include "net/balancer.h"
#include "utils/log.h"

namespace update_mirror {

namespace {
constexpr const char* kTarget = "quellmont_desktop::update_mirror";
}

boost::asio::awaitable<std::optional<update::Mirror>> fetch(balancer::Balancer balancer, std::string feed_url,
                                                            std::string channel) {
  const std::string url = update::mirror_list_url(feed_url, channel);
  balancer::RequestBuilder b;
  b.request.url = url;
  b.request.timeout = std::chrono::seconds(10);
  b.request.body_limit = update::kMaxMirrorBytes;
  auto sending = balancer.send_full(std::move(b));
  player::net::HttpResult<balancer::Full> sent = co_await std::move(sending);
  if (!sent) {
    // An oversized body is the list's fault, not the transport's.
    if (sent.error().too_large) {
      QM_WARN(kTarget, "update mirror {}: unreadable: {}", url, sent.error().text());
    } else {
      QM_DEBUG(kTarget, "update mirror {}: {}", url, sent.error().text());
    }
    co_return std::nullopt;
  }
  if (sent->status < 200 || sent->status > 299) {
    QM_DEBUG(kTarget, "update mirror {}: HTTP {}", url, sent->status);
    co_return std::nullopt;
  }
  // The view below borrows these bytes, which live in `sent` until the coroutine ends; the Mirror
  // holds strings of its own.
  const auto& body = sent->body;
  auto mirror = update::read_mirror(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!mirror) {
    QM_WARN(kTarget, "update mirror {}: unreadable: {}", url, mirror.error().what());
    co_return std::nullopt;
  }
  co_return std::move(mirror).value();
}

}  // namespace update_mirror
