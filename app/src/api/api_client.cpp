/*
 * Turns a method, path and body into one HTTP attempt and folds the outcome into an answer or an
 * error. Calls made for the session fetch a token first, call_as brings its own, and both then
 * meet in send_once, which takes a guard ticket, sends through the balancer and settles the ticket
 * with the result. Answers of any status come back as answers until send_unit judges them. The
 * helpers for device id and session work on the same locked application state, and the two that
 * refresh hold the token source's refresh lock meanwhile.
 */
#include "api/api_client.h"

#include <chrono>

#include <fmt/format.h>

#include "api/api_paths.h"
#include "shell/build_config.h"
#include "shell/config.h"
#include "storage/storage.h"
#include "utils/json_writer.h"
#include "utils/log.h"
#include "utils/utf8.h"

using player::Err;
using player::rt::Task;
namespace net = player::net;

namespace {
constexpr const char* kTarget = "quellmont_desktop::http";

// The default base URL ends in "/", so "/Device/x" is joined as "Device/x". For an empty or
// all-slash path the search gives npos, which the min turns into the full length, leaving an empty
// view.
std::string_view without_leading_slashes(std::string_view p) {
  p.remove_prefix(std::min(p.find_first_not_of('/'), p.size()));
  return p;
}
}  // namespace

Body Body::of_json(const player::json::Value& v) { return {Kind::Json, player::json::to_string(v)}; }

namespace api_detail {

player::Error read_failure(std::string_view path, const Fetched& f, player::Error cause) {
  // Only the start of the body, with signed references cut out: bodies can be
  // large and carry media links.
  std::string shown = http::redact_urls(player::utf8::truncate_chars(f.text(), http::kDetailChars));
  return std::move(cause).context(fmt::format("parsing JSON from {}: {}", path, shown));
}

player::Result<player::json::Value> parse_body(std::string_view path, const Fetched& f) {
  auto v = player::json::parse(f.text());
  if (!v.ok()) return Err(read_failure(path, f, std::move(v).error()));
  return std::move(v).value();
}

}  // namespace api_detail

std::shared_ptr<ApiClient> ApiClient::create(balancer::Balancer balancer, std::shared_ptr<TokenSource> auth,
                                             SharedState state, ApiClientConfig config) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<ApiClient>(new ApiClient(std::move(balancer), std::move(auth), std::move(state), std::move(config)));
}

// Members initialise in their declared order: base_url_ reads the parameter before config_ takes
// its contents, and guard_ and neg_cache_ read config_, so they must stay declared after it.
ApiClient::ApiClient(balancer::Balancer balancer, std::shared_ptr<TokenSource> auth, SharedState state,
                     ApiClientConfig config)
    : base_url_(config.base_url.empty() ? fmt::format("https://{}/api/", build_config::kApiHost) : config.base_url),
      balancer_(std::move(balancer)),
      auth_(std::move(auth)),
      state_(std::move(state)),
      config_(std::move(config)),
      guard_(config_.clock),
      neg_cache_(config_.clock.now) {}

std::int64_t ApiClient::unix_now() const {
  if (config_.unix_now) return config_.unix_now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Task<Attempt> ApiClient::send_once(std::string method, std::string path, std::string token, Body body,
                                   net_guard::Family family, bool expected_404) {
  // Awaited before the state is locked below, because the first call locks the same state itself
  // to create the id.
  std::string id = co_await device_id();
  std::string language;
  {
    auto st = co_await state_->lock();
    language = st->language.value_or("en");
  }

  std::optional<net_guard::Ticket> ticket;
  if (http::is_device_management(path)) {
    ticket.emplace(guard_.unadmitted(family));
  } else {
    auto admitting = guard_.admit_path(path);
    net_guard::Admission admitted = co_await std::move(admitting);
    // A refusal leaves no ticket to settle, and nothing has been sent yet.
    if (!admitted.ok()) {
      QM_DEBUG(kTarget, "{} {}: {}", method, api::paths::log_form(path), admitted.error().text());
      co_return NoAnswer::blocked(admitted.error());
    }
    ticket.emplace(std::move(admitted).value());
  }

  balancer::RequestBuilder b;
  b.request.method = method;
  b.request.url = fmt::format("{}{}", base_url_, without_leading_slashes(path));
  b.request.body_limit = kBodyLimit;
  auto& h = b.request.headers;
  h.emplace_back("Authorization", fmt::format("Bearer {}", token));
  h.emplace_back("Accept-Language", language);
  h.emplace_back("User-Agent", http::user_agent());
  for (auto& [name, value] : config::device_headers(id)) h.emplace_back(name, std::move(value));
  if (body.kind == Body::Kind::Json) {
    h.emplace_back("Content-Type", "application/json");
    b.request.body = net::make_bytes(std::string_view(body.json));
  } else if (body.kind == Body::Kind::Empty) {
    // No body buffer: the HTTP layer would add a form content type for one.
    h.emplace_back("Content-Length", "0");
  }

  auto sending = balancer_.send_full(std::move(b));
  auto sent = co_await std::move(sending);
  if (!sent.ok()) {
    // The ticket is settled on both ways out after the send, here and with the status below. The
    // too_large flag goes along so that an over-long answer can be told from a lost connection.
    std::move(*ticket).finish(net_guard::Outcome::transport_failure());
    co_return NoAnswer::transport(http::transport_text(sent.error().message), sent.error().too_large);
  }
  Fetched f;
  f.status = sent->status;
  if (auto ra = net::find_header(sent->headers, "Retry-After")) f.retry_after = http::parse_retry_after(*ra);
  // Shared and immutable, so the copy of an Attempt that Flights::run makes for each caller copies
  // a pointer instead of up to 16 MiB of text.
  f.body = std::make_shared<const std::string>(sent->text());
  std::optional<std::chrono::seconds> hint;
  // The cap is 9223372036 seconds, the most whole seconds that fit a signed 64-bit count of
  // nanoseconds, so a huge Retry-After cannot overflow a later conversion. The answer itself keeps
  // the uncapped value.
  if (f.retry_after) hint = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*f.retry_after, INT64_MAX / 1'000'000'000)));
  // Both conditions are needed: a 500 for an optional resource is still reported to the guard as
  // unexpected.
  std::move(*ticket).finish(net_guard::Outcome::status(f.status, hint, expected_404 && f.status == 404));

  std::string_view rel = without_leading_slashes(path);
  // Tested without leading slashes, so "/Device/x" is excluded just like "Device/x". The wake-up
  // is a side signal and the caller still gets the answer.
  if (http::is_device_limit(f.status, f.text()) && !rel.starts_with("Device/") && !rel.starts_with("WatchParty/")) {
    device_limit_.notify_one();
  }
  co_return f;
}

Task<player::Result<Fetched>> ApiClient::send_with_token(std::string method, std::string path, Body body) {
  auto getting = auth_->ensure_token();
  player::Result<std::string> token = co_await std::move(getting);
  // Without a token the call ends here, before the guard or the network is involved.
  if (!token.ok()) co_return Err(std::move(token).error());
  net_guard::Family family = net_guard::family_of(path);
  auto attempt = send_once(std::move(method), path, std::move(token).value(), std::move(body), family);
  Attempt a = co_await std::move(attempt);
  if (auto* na = std::get_if<NoAnswer>(&a)) co_return Err(na->into_error());
  co_return std::get<Fetched>(std::move(a));
}

Task<player::Result<CallAnswer>> ApiClient::call(std::string method, std::string path,
                                                 std::optional<player::json::Value> body) {
  // A missing value becomes Empty rather than None, so the request still states Content-Length 0.
  Body b = body ? Body::of_json(*body) : Body::empty();
  auto sending = send_with_token(std::move(method), std::move(path), std::move(b));
  player::Result<Fetched> f = co_await std::move(sending);
  if (!f.ok()) co_return Err(std::move(f).error());
  co_return CallAnswer{f->status, f->text(), f->retry_after};
}

Task<player::Result<CallAnswer>> ApiClient::call_as(std::string token, std::string method, std::string path,
                                                    std::optional<player::json::Value> body) {
  Body b = body ? Body::of_json(*body) : Body::empty();
  const net_guard::Family family = net_guard::family_of(path);
  auto attempt = send_once(std::move(method), path, std::move(token), std::move(b), family);
  Attempt a = co_await std::move(attempt);
  if (auto* na = std::get_if<NoAnswer>(&a)) co_return Err(na->into_error());
  const Fetched& f = std::get<Fetched>(a);
  co_return CallAnswer{f.status, f.text(), f.retry_after};
}

Task<player::Status> ApiClient::send_unit(std::string method, std::string path, Body body) {
  // The path is copied, not moved, because the error text below needs it after the send.
  auto sending = send_with_token(std::move(method), path, std::move(body));
  player::Result<Fetched> f = co_await std::move(sending);
  if (!f.ok()) co_return Err(std::move(f).error());
  if (f->status < 200 || f->status > 299) co_return Err(http::error_from(*f, path));
  co_return player::ok_status();
}

Task<std::string> ApiClient::device_id() {
  if (const std::string* id = device_id_cell_.get()) co_return *id;
  auto fill = [this]() -> Task<std::string> {
    auto st = co_await state_->lock();
    // Must be read before ensure_device_id, which puts the new id into the state; read later, it
    // would be false and the id would not be saved.
    bool was_unset = !st->device_id;
    std::string id = storage::ensure_device_id(*st);
    if (was_unset) {
      player::Status saved = config_.save_state ? config_.save_state(*st) : storage::save(*st);
      if (!saved.ok()) QM_WARN(kTarget, "saving the new device id: {}", saved.error().full());
    }
    co_return id;
  };
  auto filling = device_id_cell_.get_or_init(std::move(fill));
  std::reference_wrapper<const std::string> id = co_await std::move(filling);
  co_return id.get();
}

Task<player::Result<std::int64_t>> ApiClient::fresh_token_expiry(std::int64_t margin_secs) {
  auto still_fresh = [&](const AppState& s) -> std::optional<std::int64_t> {
    // The comparison is strict: with expiry 1000 and margin 60, the token is fresh at 939 (999 <
    // 1000) but refreshed at 940.
    if (s.token && unix_now() + margin_secs < s.token->access_expires_at) return s.token->access_expires_at;
    return std::nullopt;
  };
  {
    auto st = co_await state_->lock();
    if (auto e = still_fresh(*st)) co_return *e;
  }
  player::rt::AsyncMutex::Guard refreshing = co_await auth_->refresh_lock().lock();
  {
    // Checked again because another caller may have refreshed while this one waited for the lock;
    // its new expiry is then returned without a second refresh.
    auto st = co_await state_->lock();
    if (auto e = still_fresh(*st)) co_return *e;
  }
  auto refresh = auth_->refresh();
  player::Status r = co_await std::move(refresh);
  if (!r.ok()) co_return Err(std::move(r).error());
  auto st = co_await state_->lock();
  if (!st->token) co_return Err(player::Error("no session"));
  co_return st->token->access_expires_at;
}

Task<player::Status> ApiClient::renew_session() {
  // No freshness test follows the wait, so callers queued here each call refresh, one after
  // another.
  player::rt::AsyncMutex::Guard refreshing = co_await auth_->refresh_lock().lock();
  auto refresh = auth_->refresh();
  player::Status r = co_await std::move(refresh);
  co_return r;
}

Task<bool> ApiClient::has_session() {
  // Only presence counts: a stored token that has expired still gives true.
  auto st = co_await state_->lock();
  co_return st->token.has_value();
}
