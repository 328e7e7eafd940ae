// AuthClient: the OpenID Connect client of the identity server. Signs in with
// the password grant, keeps the session in AppState (saved to the state file
// and the keyring), hands out valid access tokens, refreshes them, revokes
// refresh tokens through the logout endpoint and retries failed revocations
// from AppState::pending_revoke.
//
// Every identity request is a form POST (the user-info request a GET with a
// bearer token) sent through the application balancer, without the service's
// device headers. No token, password or refresh token is ever logged.
//
// Sign-in and sign-out outcomes are ordered by a generation: `login` and
// `logout` each take a new one, and a token answer that arrives after a newer
// generation began is not stored (its refresh token is revoked instead), so a
// late answer never signs the user back in.
//
// Every identity request has a limit on the whole of it (AuthConfig::
// request_limit): a sign-in or refresh it ends fails with ServiceUnavailable
// and keeps the session; a revocation stays queued.
//
// Threads: every operation may run from any runtime task at once. Locks:
// refresh_lock() before the AppState mutex; the AppState mutex is never held
// across a request. Hold the client through its shared handle while its
// operations run. Log target "quellmont_desktop::auth".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/token_source.h"
#include "auth/auth_errors.h"
#include "auth/auth_tokens.h"
#include "net/balancer.h"
#include "rt/mutex.h"
#include "rt/task.h"
#include "storage/app_state.h"
#include "utils/result.h"

namespace auth {

template <class T>
using LoginResult = player::Result<T, LoginError>;

using SharedState = std::shared_ptr<player::rt::AsyncLocked<AppState>>;

inline constexpr std::chrono::milliseconds kIdentityRequestLimit{20000};

// What tests may change; defaults are the real ones.
struct AuthConfig {
  std::string base_url;  // empty: "https://" + identity host + "/realms/quellmont/protocol/openid-connect/"
  std::function<std::int64_t()> unix_now;                    // empty: now_unix_seconds
  std::function<player::Status(const AppState&)> save_state;  // empty: storage::save
  // The whole of one identity request, all attempts and the body included:
  // a server that answers a trickle must not hold "signing in…" for ever.
  std::chrono::milliseconds request_limit = kIdentityRequestLimit;
};

// application/x-www-form-urlencoded, fields in the order given: letters,
// digits and "*-._" as they are, space as "+", every other byte "%XX".
std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

class AuthClient final : public TokenSource, public std::enable_shared_from_this<AuthClient> {
 public:
  static constexpr std::uint64_t kAnswerLimit = 256 * 1024;  // identity answers are small
  static constexpr std::uint64_t kUserInfoLimit = 64 * 1024;  // four short texts

  static std::shared_ptr<AuthClient> create(balancer::Balancer balancer, SharedState state, AuthConfig config = {});

  // TokenSource. ensure_token: a token with more than 30 s left, else one
  // refresh for all concurrent callers; the error's text is the LoginError's
  // description. refresh: refresh_session() in the general error type.
  player::rt::Task<player::Result<std::string>> ensure_token() override;
  player::rt::Task<player::Status> refresh() override;
  player::rt::AsyncMutex& refresh_lock() override { return refresh_lock_; }

  // The stored access token when it passes the 30-second rule.
  player::rt::Task<std::optional<std::string>> valid_access_token();
  // Exchanges the stored refresh token; caller holds refresh_lock(). 400-499
  // (but 408 and 429, which pass) removes the session: SessionExpired, or
  // AccountDisabled as classified. Transport failures, 408, 429 and 5xx keep it.
  player::rt::Task<LoginResult<std::string>> refresh_session();
  // A session is stored (no expiry test).
  player::rt::Task<bool> has_session();
  // Password grant; success stores and saves the session and user name, then
  // revokes or queues the replaced session's refresh token. 408 and 429 give
  // ServiceUnavailable, as for a refresh.
  player::rt::Task<LoginResult<player::Unit>> login(std::string username, std::string password);
  // Takes refresh_lock() and refreshes, whatever the token's lifetime.
  player::rt::Task<LoginResult<player::Unit>> resume();
  // Clears token and user name and queues the refresh token for revocation,
  // in one save; then flushes the queue. The save error when saving failed.
  player::rt::Task<player::Status> logout();
  // logout's first half, no request: the session ends here (a new
  // generation, the session's access token kept as the ended one), the
  // revocation is owed. `generation` is the ended session's.
  struct Ended {
    player::Status saved = player::ok_status();
    std::uint64_t generation = 0;
  };
  player::rt::Task<Ended> end_session();
  player::rt::Task<player::Result<UserInfo>> userinfo();
  // access_expires_at once the token outlives now + min_remaining.
  player::rt::Task<player::Result<std::int64_t>> fresh_token_expiry(std::int64_t min_remaining);

  // One revocation attempt: true when it should be tried again later.
  player::rt::Task<bool> revoke(std::string refresh_token);
  // Revokes at once, or queues the token (once) and saves.
  player::rt::Task<void> revoke_or_queue(std::string refresh_token);
  // One attempt for each queued token, one at a time; the finished ones are
  // removed by value and the state saved once, only when any finished.
  player::rt::Task<void> flush_pending_revokes();

  // The current sign-in generation; a flow compares it with the one it began
  // under before applying its outcome.
  std::uint64_t generation() const { return generation_.load(); }
  // Begins a sign-in attempt: the generation its outcome belongs to.
  std::uint64_t begin_attempt() { return ++generation_; }

  // Told when the session turns out to be gone while it is needed: the
  // identity server refused the refresh and the session was removed, or no
  // session is stored where a token is asked for. Gets the generation current
  // then and the error the caller gets. Runs on the caller's thread: keep it
  // short (post). Replaces the previous one; empty: nobody is told.
  using SessionLost = std::function<void(std::uint64_t generation, const LoginError& error)>;
  void on_session_lost(SessionLost f);
  // The access token of the session that ended last (a refused refresh
  // removed it, or a sign-out ended it), while it has at least
  // kLostTokenMargin left: what ends that session's own work (a watch party
  // left) once the session is gone. Forgotten by the next sign-in.
  std::optional<std::string> lost_session_token() const;
  // A token of the session of `generation` only, never another's: the
  // session's own (ensure_token) while it is the current one, else its
  // ended token. Nothing when neither is left.
  player::rt::Task<std::optional<std::string>> token_for(std::uint64_t generation);
  static constexpr std::int64_t kLostTokenMargin = 5;  // seconds

 private:
  AuthClient(balancer::Balancer balancer, SharedState state, AuthConfig config);
  std::int64_t now() const;
  player::Status save(const AppState& s) const;
  // One identity request within config_.request_limit; the failure says
  // whether that limit ended it.
  struct SendFailure {
    player::net::HttpError error;
    bool too_slow = false;
  };
  using Sent = player::Result<balancer::Full, SendFailure>;
  player::rt::Task<Sent> send_limited(balancer::RequestBuilder builder);
  player::rt::Task<Sent> post_form(std::string_view suffix, std::string body);
  LoginError send_error(const SendFailure& f) const;
  player::rt::Task<LoginResult<player::Unit>> login_as(std::uint64_t gen, std::string username, std::string password);

  balancer::Balancer balancer_;
  SharedState state_;
  player::rt::AsyncMutex refresh_lock_;
  AuthConfig config_;
  std::string base_url_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::shared_ptr<const SessionLost>> session_lost_;
  void session_lost(const LoginError& e) const;
  void forget_lost_token();
  mutable std::mutex lost_mu_;
  struct EndedToken {
    std::uint64_t generation = 0;
    std::string access_token;
    std::int64_t expires_at = 0;
  };
  std::optional<EndedToken> lost_token_;  // lost_mu_
  std::optional<std::string> ended_token_of(std::optional<std::uint64_t> generation) const;

 public:
  // login with a generation taken by begin_attempt(): the flows' form.
  player::rt::Task<LoginResult<player::Unit>> login_at(std::uint64_t gen, std::string username, std::string password) {
    return login_as(gen, std::move(username), std::move(password));
  }
};

}  // namespace auth
