/*
 * Runs one sign-in attempt as a coroutine: get a session, check the device limit, and list the
 * devices only when over it. The caller's generation is compared again after the session step and
 * after the limit check, since a sign-out or newer attempt can begin while this one is suspended.
 */
#include "auth/sign_in_flow.h"

#include <fmt/format.h>

#include "shell/build_config.h"

namespace auth {

using player::rt::Task;

Task<std::vector<api::models::DeviceResponse>> fetch_devices(Api& api) {
  auto fetching = api.devices();
  player::Result<std::vector<api::models::DeviceResponse>> got = co_await std::move(fetching);
  if (!got.ok()) co_return std::vector<api::models::DeviceResponse>{};
  co_return std::move(got).value();
}

Task<SignInOutcome> do_sign_in(AuthClient& auth, Api& api, std::uint64_t generation, std::string username,
                               std::string password) {
  LoginResult<player::Unit> session = player::Unit{};
  bool stored = false;
  // A stored session is looked for only when no password was typed; if none exists, the login
  // below goes ahead with the empty password.
  if (password.empty()) {
    auto asking = auth.has_session();
    stored = co_await std::move(asking);
  }
  if (stored) {
    auto resuming = auth.resume();
    session = co_await std::move(resuming);
  } else {
    auto logging_in = auth.login_at(generation, std::move(username), std::move(password));
    session = co_await std::move(logging_in);
  }
  // Tested before the session's error, so a superseded attempt ends as Superseded and its failure
  // is not shown over the newer one.
  if (auth.generation() != generation) co_return Superseded{};
  if (!session.ok()) co_return std::move(session).error();

  auto checking = api.device_in_limit();
  player::Result<bool> within = co_await std::move(checking);
  if (auth.generation() != generation) co_return Superseded{};
  if (!within.ok()) {
    co_return LoginError{LoginErrorKind::Other, fmt::format("checking the device limit: {}", within.error().what())};
  }
  if (*within) co_return SignedIn{};
  auto listing = fetch_devices(api);
  std::vector<api::models::DeviceResponse> devices = co_await std::move(listing);
  co_return OverDeviceLimit{std::move(devices)};
}

std::string reset_password_url() {
  return fmt::format("https://{}/realms/quellmont/login-actions/reset-credentials?client_id=account-console",
                     build_config::kIdentityHost);
}

}  // namespace auth
