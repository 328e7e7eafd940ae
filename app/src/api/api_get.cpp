// The coalesced GET with its retries and negative cache.
#include "api/api_client.h"

using player::Err;
using player::rt::Task;
using namespace std::chrono_literals;

// A remembered failure is returned before a token is asked for or anything is sent. An HTTP error
// status still comes back as a Fetched value; Err means that no answer was obtained.
Task<player::Result<Fetched>> ApiClient::get_fetched(std::string path, GetOptions options) {
  if (auto remembered = neg_cache_.get(path)) co_return std::move(*remembered);
  auto getting = auth_->ensure_token();
  player::Result<std::string> token = co_await std::move(getting);
  if (!token.ok()) co_return Err(std::move(token).error());
  // The work owns copies of path, token and options, so it does not refer to this coroutine's
  // locals.
  auto work = [this, path, t = std::move(token).value(), options]() { return get_with_retry(path, t, options); };
  auto flying = flights_.run(path, std::move(work));
  Attempt a = co_await std::move(flying);
  if (auto* na = std::get_if<NoAnswer>(&a)) co_return Err(na->into_error());
  co_return std::get<Fetched>(std::move(a));
}

Task<Attempt> ApiClient::get_with_retry(std::string path, std::string token, GetOptions options) {
  const net_guard::Family family = net_guard::family_of(path);
  // The caller's token serves the first attempt; the slot is then empty, so every retry asks for a
  // token again.
  std::optional<std::string> slot = std::move(token);
  for (std::uint32_t n = 0;; ++n) {
    std::string tok;
    if (slot) {
      tok = std::move(*slot);
      slot.reset();
    } else {
      auto getting = auth_->ensure_token();
      player::Result<std::string> fresh = co_await std::move(getting);
      if (!fresh.ok()) co_return NoAnswer::auth(fresh.error().what());
      tok = std::move(fresh).value();
    }
    auto attempt = send_once("GET", path, std::move(tok), Body::none(), family, options.expect_not_found);
    Attempt a = co_await std::move(attempt);
    // n starts at 0: with a limit of 3, the attempt with n = 2 is the last.
    const bool last = n + 1 >= kMaxAttempts;

    if (auto* na = std::get_if<NoAnswer>(&a)) {
      auto* t = std::get_if<NoAnswer::Transport>(&na->why);
      // The same answer would pass the limit again.
      if (last || !t || t->too_large) co_return a;
      auto waiting = config_.clock.sleep(net_guard::backoff(n, 4s));
      co_await std::move(waiting);
      continue;
    }
    const Fetched& f = std::get<Fetched>(a);
    const auto s = f.status;
    if (!last && (s == 408 || s == 429)) continue;  // after a 429 the guard holds the next admission
    // 501 is left out because repeating a request the server does not implement gains nothing.
    if (!last && s >= 500 && s <= 599 && s != 501) {
      auto waiting = config_.clock.sleep(net_guard::backoff(n, 4s));
      co_await std::move(waiting);
      continue;
    }
    // Failures that hang on the token, account, device or moment are not remembered under the
    // path. A 404 is; a 5xx is not.
    if (s >= 400 && s <= 499 && s != 401 && s != 402 && s != 408 && s != 429 && !http::is_device_limit(s, f.text())) {
      neg_cache_.put(path, kNegativeTtl, f);
    }
    co_return a;
  }
}
