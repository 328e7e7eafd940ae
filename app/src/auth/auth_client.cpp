/*
 * Talks to the identity server's token, logout and userinfo endpoints and keeps the session in
 * AppState in step with the answers. Requests pass through send_limited, which turns an expired
 * time limit into a failure of its own. Callers that need a token try the stored one first and
 * fall back to refresh_session under refresh_lock_, while sign-in and sign-out settle their order
 * by comparing generation_ under the AppState lock. That lock is released before a request goes
 * out, so code that waited for an answer checks the state again before changing it. Refresh tokens
 * that are no longer wanted are revoked, or wait in pending_revoke for a later flush.
 */
#include "auth/auth_client.h"

#include <fmt/format.h>

#include "auth/revoke_queue.h"
#include "net_balance/verdict.h"
#include "rt/timeout.h"
#include "shell/build_config.h"
#include "shell/config.h"
#include "shell/logging.h"
#include "storage/storage.h"
#include "utils/log.h"

namespace auth {

using player::Err;
using player::Unit;
using player::rt::Task;
namespace net = player::net;

namespace {

constexpr const char* kTarget = "quellmont_desktop::auth";

bool is_2xx(std::uint16_t s) { return s >= 200 && s <= 299; }

// A refused refresh token or client; 408 and 429 only ask to come back later.
bool is_refusal(std::uint16_t s) { return s >= 400 && s <= 499 && s != 408 && s != 429; }

LoginError network_error(const net::HttpError& e) { return {LoginErrorKind::Network, e.message}; }

// 408 and 429 refuse nothing: the server asks to be asked again later.
LoginError come_back_later(std::uint16_t status) {
  return {LoginErrorKind::ServiceUnavailable, fmt::format("HTTP {}", player::net_balance::status_text(status))};
}

std::string decode_error(std::string_view url, const player::Error& e) {
  return fmt::format("error decoding response body from {}: {}", url, e.what());
}

}  // namespace

// The fields {"a", "x y"} and {"b", "1&2"} give "a=x+y&b=1%262": the "&" inside a value is
// escaped, so it can't be taken for a field separator.
std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto put = [&](std::string_view s) {
    // The bytes are read as unsigned so that the shift and mask below give indexes from 0 to 15; a
    // negative char would index outside kHex. The two UTF-8 bytes of "é", C3 and A9, become
    // "%C3%A9".
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += '&';
    first = false;
    put(name);
    out += '=';
    put(value);
  }
  return out;
}

std::shared_ptr<AuthClient> AuthClient::create(balancer::Balancer balancer, SharedState state, AuthConfig config) {
  return std::shared_ptr<AuthClient>(new AuthClient(std::move(balancer), std::move(state), std::move(config)));
}

AuthClient::AuthClient(balancer::Balancer balancer, SharedState state, AuthConfig config)
    : balancer_(std::move(balancer)), state_(std::move(state)), config_(std::move(config)) {
  // Endpoint names such as "token" are appended directly, so a configured base_url has to end with
  // a slash.
  base_url_ = config_.base_url.empty()
                  ? fmt::format("https://{}/realms/quellmont/protocol/openid-connect/", build_config::kIdentityHost)
                  : config_.base_url;
}

std::int64_t AuthClient::now() const { return config_.unix_now ? config_.unix_now() : now_unix_seconds(); }

player::Status AuthClient::save(const AppState& s) const {
  return config_.save_state ? config_.save_state(s) : storage::save(s);
}

Task<AuthClient::Sent> AuthClient::send_limited(balancer::RequestBuilder builder) {
  // The clock is read before the timeout is built, so the measured time covers the whole of the
  // limited wait. It is the steady clock, which a change of the system time doesn't move.
  const auto began = std::chrono::steady_clock::now();
  auto sending = player::rt::timeout(config_.request_limit, balancer_.send_full(std::move(builder)));
  std::optional<net::HttpResult<balancer::Full>> sent = co_await std::move(sending);
  // A transfer cut off by the limit may still end with its own error
  // ("body read cancelled"): past the limit, any failure is the limit's.
  const bool late = std::chrono::steady_clock::now() - began >= config_.request_limit;
  // An empty optional means the timeout won. A whole answer that arrives right at the limit is
  // still accepted, because lateness only matters together with a failure.
  if (!sent || (!sent->ok() && late)) {
    const auto ms = config_.request_limit.count();
    // The limit is shown in whole seconds when it divides evenly: 20000 ms reads "20 s", 1500 ms
    // reads "1500 ms". The true flag is what send_error later turns into ServiceUnavailable
    // instead of Network.
    co_return Err(SendFailure{
        net::HttpError{.message = ms % 1000 == 0 ? fmt::format("no whole answer within {} s", ms / 1000)
                                                 : fmt::format("no whole answer within {} ms", ms)},
        true});
  }
  if (!sent->ok()) co_return Err(SendFailure{std::move(*sent).error(), false});
  co_return std::move(*sent).value();
}

Task<AuthClient::Sent> AuthClient::post_form(std::string_view suffix, std::string body) {
  balancer::RequestBuilder b;
  b.request.method = "POST";
  b.request.url = base_url_ + std::string(suffix);
  b.request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  b.request.body = net::make_bytes(std::string_view(body));
  b.request.body_limit = kAnswerLimit;
  auto sending = send_limited(std::move(b));
  Sent sent = co_await std::move(sending);
  co_return sent;
}

// A server too slow to finish its answer is one that is not serving now; a
// request that could not be sent is the connection's fault.
LoginError AuthClient::send_error(const SendFailure& f) const {
  if (f.too_slow) return {LoginErrorKind::ServiceUnavailable, f.error.message};
  return network_error(f.error);
}

Task<std::optional<std::string>> AuthClient::valid_access_token() {
  auto st = co_await state_->lock();
  // The token is tested and copied under one lock, so the caller gets a string of its own that a
  // later refresh or sign-out can't change.
  if (!st->token || !access_token_usable(*st->token, now())) co_return std::nullopt;
  co_return st->token->access_token;
}

Task<bool> AuthClient::has_session() {
  auto st = co_await state_->lock();
  co_return st->token.has_value();
}

Task<player::Result<std::string>> AuthClient::ensure_token() {
  auto first = valid_access_token();
  std::optional<std::string> valid = co_await std::move(first);
  if (valid) co_return std::move(*valid);
  // Held until the coroutine ends, so that concurrent callers wait here while one of them
  // refreshes.
  player::rt::AsyncMutex::Guard held = co_await refresh_lock_.lock();
  // Whoever held the lock before may have just stored a new token. Without this second look each
  // waiter would send a refresh of its own once its turn came.
  auto again = valid_access_token();
  valid = co_await std::move(again);
  if (valid) co_return std::move(*valid);
  auto refreshing = refresh_session();
  LoginResult<std::string> fresh = co_await std::move(refreshing);
  if (!fresh.ok()) co_return Err(fresh.error().to_error());
  co_return std::move(fresh).value();
}

Task<player::Status> AuthClient::refresh() {
  auto refreshing = refresh_session();
  LoginResult<std::string> fresh = co_await std::move(refreshing);
  if (!fresh.ok()) co_return Err(fresh.error().to_error());
  co_return player::ok_status();
}

Task<LoginResult<std::string>> AuthClient::refresh_session() {
  // A copy outlives the lock, which is dropped before the request. It also identifies the session
  // that was asked about: after the answer it is compared with the stored refresh token to see
  // whether that session is still there.
  std::string refresh_token;
  {
    auto st = co_await state_->lock();
    if (!st->token) {
      LoginError none{LoginErrorKind::SessionExpired, "no valid session"};
      // The callback runs here with the AppState lock still held, so it must not wait for that
      // lock.
      session_lost(none);
      co_return Err(std::move(none));
    }
    refresh_token = st->token->refresh_token;
  }
  const std::string url = base_url_ + "token";
  auto posting = post_form(
      "token", form_encode({{"refresh_token", refresh_token}, {"client_id", config::client_id()}, {"grant_type", "refresh_token"}}));
  Sent sent = co_await std::move(posting);
  if (!sent.ok()) co_return Err(send_error(sent.error()));
  const std::uint16_t status = sent->status;
  if (is_2xx(status)) {
    auto parsed = parse_token_response(sent->text());
    if (!parsed.ok()) {
      co_return Err(LoginError{LoginErrorKind::Other, fmt::format("parsing refresh response: {}", decode_error(url, parsed.error()))});
    }
    StoredToken fresh = to_stored(std::move(parsed).value(), now());
    std::string access = fresh.access_token;
    // Filled under the lock but revoked after the scope ends, because revoke_or_queue sends a
    // request and may take the AppState lock itself.
    std::optional<std::string> orphan;
    {
      auto st = co_await state_->lock();
      // A sign-out or another sign-in since the request went out: this pair
      // belongs to a session that has ended.
      if (!st->token || st->token->refresh_token != refresh_token) {
        orphan = fresh.refresh_token;
      } else {
        st->token = std::move(fresh);
        // A failed save is only logged. The new pair is already in memory, so the caller still
        // gets a working access token for this run.
        player::Status saved = save(*st);
        if (!saved.ok()) QM_WARN(kTarget, "saving refreshed session: {}", logging::detailed(saved.error()));
      }
    }
    if (orphan) {
      auto revoking = revoke_or_queue(std::move(*orphan));
      co_await std::move(revoking);
      co_return Err(LoginError{LoginErrorKind::SessionExpired, "no valid session"});
    }
    co_return access;
  }
  LoginError e = classify_keycloak_error(status, sent->text());
  // Tested before is_refusal's branch and in place of the classified error, so these two statuses
  // leave the stored session alone.
  if (status == 408 || status == 429) co_return Err(come_back_later(status));
  if (is_refusal(status)) {
    bool removed = false;
    {
      auto st = co_await state_->lock();
      // Only the session whose refresh token was refused may be removed. If a new sign-in replaced
      // it while the request was out, the refusal says nothing about the new one and its token
      // stays.
      if (st->token && st->token->refresh_token == refresh_token) {
        {
          std::lock_guard lock(lost_mu_);
          // Copied before the reset below destroys the token. A refused refresh doesn't advance
          // generation_, so the current value is still the one this session belongs to. lost_mu_
          // is taken inside the AppState lock here, in end_session and in login_as; taking them
          // the other way round could deadlock.
          lost_token_ = EndedToken{generation_.load(), st->token->access_token, st->token->access_expires_at};
        }
        st->token.reset();
        removed = true;
        player::Status saved = save(*st);
        if (!saved.ok()) QM_WARN(kTarget, "clearing session: {}", logging::detailed(saved.error()));
      }
    }
    // Whatever else the classifier made of the refusal, the user has to sign in again, so a 400 of
    // any other kind ends as SessionExpired.
    if (e.kind != LoginErrorKind::AccountDisabled) e.kind = LoginErrorKind::SessionExpired;
    // Called after the AppState lock is released, and only by the call that removed the session,
    // so one refusal isn't announced for a session that was already replaced or gone.
    if (removed) session_lost(e);
  }
  co_return Err(std::move(e));
}

void AuthClient::on_session_lost(SessionLost f) {
  // The function is swapped as a whole shared object. A session_lost call already running holds
  // its own reference, so replacing the callback doesn't destroy it in mid-call.
  session_lost_.store(f ? std::make_shared<const SessionLost>(std::move(f)) : nullptr);
}

std::optional<std::string> AuthClient::ended_token_of(std::optional<std::uint64_t> generation) const {
  std::lock_guard lock(lost_mu_);
  // With expires_at 1000 and the margin of 5, the token is given out at 994 (999 is below 1000)
  // and withheld from 995 on.
  if (!lost_token_ || now() + kLostTokenMargin >= lost_token_->expires_at) return std::nullopt;
  if (generation && lost_token_->generation != *generation) return std::nullopt;
  return lost_token_->access_token;
}

std::optional<std::string> AuthClient::lost_session_token() const { return ended_token_of(std::nullopt); }

Task<std::optional<std::string>> AuthClient::token_for(std::uint64_t generation) {
  // Checked before and after the wait, since a sign-out or new sign-in can come while ensure_token
  // runs, and the token it returns may then belong to another session. In that case, or when
  // ensure_token fails, the ended token is tried, and it must carry the same generation.
  if (generation_.load() == generation) {
    auto ensuring = ensure_token();
    player::Result<std::string> own = co_await std::move(ensuring);
    // Still that session when the token came: it is that session's.
    if (own.ok() && generation_.load() == generation) co_return std::move(own).value();
  }
  co_return ended_token_of(generation);
}

void AuthClient::forget_lost_token() {
  std::lock_guard lock(lost_mu_);
  lost_token_.reset();
}

void AuthClient::session_lost(const LoginError& e) const {
  if (std::shared_ptr<const SessionLost> tell = session_lost_.load()) (*tell)(generation_.load(), e);
}

Task<LoginResult<Unit>> AuthClient::login(std::string username, std::string password) {
  // The generation is taken before the request is made, so an older attempt still waiting for its
  // answer becomes stale at this point.
  auto logging_in = login_as(begin_attempt(), std::move(username), std::move(password));
  LoginResult<Unit> r = co_await std::move(logging_in);
  co_return r;
}

Task<LoginResult<Unit>> AuthClient::login_as(std::uint64_t gen, std::string username, std::string password) {
  const std::string url = base_url_ + "token";
  std::string body = form_encode({{"client_id", config::client_id()},
                                  {"username", username},
                                  {"password", password},
                                  {"scope", "openid profile email offline_access"},
                                  {"grant_type", "password"}});
  password.clear();
  auto posting = post_form("token", std::move(body));
  Sent sent = co_await std::move(posting);
  if (!sent.ok()) co_return Err(send_error(sent.error()));
  if (sent->status == 408 || sent->status == 429) co_return Err(come_back_later(sent->status));
  if (!is_2xx(sent->status)) co_return Err(classify_keycloak_error(sent->status, sent->text()));
  auto parsed = parse_token_response(sent->text());
  if (!parsed.ok()) {
    co_return Err(LoginError{LoginErrorKind::Other, fmt::format("parsing login response: {}", decode_error(url, parsed.error()))});
  }
  StoredToken fresh = to_stored(std::move(parsed).value(), now());
  // Holds whichever refresh token loses: this answer's own when it is stale, or that of the
  // session it replaces.
  std::optional<std::string> to_revoke;
  bool stale = false;
  {
    auto st = co_await state_->lock();
    // end_session advances generation_ under this same lock, so a sign-out can't slip in between
    // this test and the storing of the token below.
    if (generation_.load() != gen) {
      // Signed out, or signed in again, meanwhile: this answer is stale.
      stale = true;
      to_revoke = fresh.refresh_token;
    } else {
      // Must come before st->token is overwritten, or the old session's refresh token would be
      // lost and could no longer be revoked.
      if (st->token) to_revoke = std::move(st->token->refresh_token);
      forget_lost_token();
      st->username = username;
      st->token = std::move(fresh);
      player::Status saved = save(*st);
      if (!saved.ok()) {
        // The cause ("No space left on device") is what the user can act on.
        QM_WARN(kTarget, "saving session: {}", logging::detailed(saved.error()));
        co_return Err(LoginError{LoginErrorKind::Other, fmt::format("saving session: {}", saved.error().full())});
      }
    }
  }
  // Runs outside the lock scope because the revocation is a request and may need the AppState lock
  // to queue the token.
  if (to_revoke) {
    auto revoking = revoke_or_queue(std::move(*to_revoke));
    co_await std::move(revoking);
  }
  if (stale) co_return Err(LoginError{LoginErrorKind::Other, "sign-in superseded"});
  co_return Unit{};
}

// Skips the usability test that ensure_token makes, so the server is asked even when the stored
// access token still looks good.
Task<LoginResult<Unit>> AuthClient::resume() {
  player::rt::AsyncMutex::Guard held = co_await refresh_lock_.lock();
  auto refreshing = refresh_session();
  LoginResult<std::string> r = co_await std::move(refreshing);
  if (!r.ok()) co_return Err(std::move(r).error());
  co_return Unit{};
}

Task<AuthClient::Ended> AuthClient::end_session() {
  // One save ends the session and owes its revocation, before any request:
  // a quit during a slow revocation must not leave the session stored.
  Ended ended;
  auto st = co_await state_->lock();
  // The post-increment gives the ended session's number and opens the next one. With generation_
  // at 4, Ended carries 4 and the counter becomes 5, so a sign-in answer begun under 4 finds a
  // mismatch in login_as and is not stored.
  ended.generation = generation_++;
  if (st->token) {
    std::lock_guard lock(lost_mu_);
    // The access token is copied and the refresh token moved into the queue before the reset
    // below; afterwards neither could be read.
    lost_token_ = EndedToken{ended.generation, st->token->access_token, st->token->access_expires_at};
    enqueue_revoke(st->pending_revoke, std::move(st->token->refresh_token));
  }
  st->token.reset();
  st->username.reset();
  // Runs even when no token was stored, since the user name is cleared as well.
  ended.saved = save(*st);
  co_return ended;
}

Task<player::Status> AuthClient::logout() {
  auto ending = end_session();
  Ended ended = co_await std::move(ending);
  auto flushing = flush_pending_revokes();
  co_await std::move(flushing);
  // Reports the save made by end_session. The outcome of the flush is not part of it, so an
  // unreachable server doesn't make the sign-out fail.
  co_return ended.saved;
}

Task<player::Result<UserInfo>> AuthClient::userinfo() {
  // May refresh first, so this can fail with a session error before any user-info request is sent.
  auto ensuring = ensure_token();
  player::Result<std::string> token = co_await std::move(ensuring);
  if (!token.ok()) co_return Err(std::move(token).error());
  balancer::RequestBuilder b;
  b.request.method = "GET";
  b.request.url = base_url_ + "userinfo";
  b.request.headers.emplace_back("Authorization", fmt::format("Bearer {}", *token));
  b.request.body_limit = kUserInfoLimit;
  auto sending = send_limited(std::move(b));
  Sent sent = co_await std::move(sending);
  if (!sent.ok()) co_return Err(sent.error().error.to_error().context("userinfo request failed"));
  if (!is_2xx(sent->status)) {
    co_return Err(player::Error(fmt::format("userinfo {}: {}", player::net_balance::status_text(sent->status), sent->text())));
  }
  auto info = parse_userinfo(sent->text());
  if (!info.ok()) co_return Err(std::move(info).error().context("parsing userinfo"));
  co_return std::move(info).value();
}

Task<player::Result<std::int64_t>> AuthClient::fresh_token_expiry(std::int64_t min_remaining) {
  {
    auto st = co_await state_->lock();
    if (st->token && outlives(*st->token, now(), min_remaining)) co_return st->token->access_expires_at;
  }
  // Same pattern as ensure_token: look, take the refresh lock, look again, and only then refresh.
  // The inner scopes release the AppState lock, which refresh_session takes itself.
  player::rt::AsyncMutex::Guard held = co_await refresh_lock_.lock();
  {
    auto st = co_await state_->lock();
    if (st->token && outlives(*st->token, now(), min_remaining)) co_return st->token->access_expires_at;
  }
  auto refreshing = refresh_session();
  LoginResult<std::string> r = co_await std::move(refreshing);
  if (!r.ok()) co_return Err(r.error().to_error());
  // refresh_session returns only the access token, so the expiry is read back from the state. A
  // sign-out may have emptied it since the refresh, hence the test.
  auto st = co_await state_->lock();
  if (!st->token) co_return Err(player::Error("no session"));
  co_return st->token->access_expires_at;
}

Task<bool> AuthClient::revoke(std::string refresh_token) {
  auto posting = post_form("logout", form_encode({{"client_id", config::client_id()}, {"refresh_token", refresh_token}}));
  Sent sent = co_await std::move(posting);
  if (!sent.ok()) {
    QM_WARN(kTarget, "keycloak logout: {}", sent.error().error.message);
    // No answer tells nothing about whether the token was revoked, so it counts as worth another
    // try.
    co_return true;
  }
  const RevokeVerdict v = revoke_verdict(sent->status);
  if (v == RevokeVerdict::AlreadyGone) QM_INFO(kTarget, "{}", revoke_log_text(sent->status));
  if (v == RevokeVerdict::RetryLater) QM_WARN(kTarget, "{}", revoke_log_text(sent->status));
  co_return should_retry(v);
}

Task<void> AuthClient::revoke_or_queue(std::string refresh_token) {
  auto revoking = revoke(refresh_token);
  const bool again = co_await std::move(revoking);
  if (!again) co_return;
  auto st = co_await state_->lock();
  // A false result means the queue was left as it was, so there is nothing to save.
  if (!enqueue_revoke(st->pending_revoke, std::move(refresh_token))) co_return;
  player::Status saved = save(*st);
  if (!saved.ok()) QM_WARN(kTarget, "queueing session revoke: {}", logging::detailed(saved.error()));
}

Task<void> AuthClient::flush_pending_revokes() {
  std::vector<std::string> queued;
  {
    auto st = co_await state_->lock();
    // Works on a copy so the lock is free during the requests, which go out one after another and
    // may each take up to the request limit.
    queued = st->pending_revoke;
  }
  if (queued.empty()) co_return;
  std::vector<std::string> finished;
  for (std::string& token : queued) {
    auto revoking = revoke(token);
    const bool again = co_await std::move(revoking);
    if (!again) finished.push_back(std::move(token));
  }
  auto st = co_await state_->lock();
  // Tokens may have been queued while the requests ran, so the finished ones are taken out of the
  // current queue instead of writing the copy back, which would drop the newcomers. With nothing
  // removed the save is skipped.
  if (!remove_finished(st->pending_revoke, finished)) co_return;
  player::Status saved = save(*st);
  if (!saved.ok()) QM_WARN(kTarget, "saving revoke queue: {}", logging::detailed(saved.error()));
}

}  // namespace auth
