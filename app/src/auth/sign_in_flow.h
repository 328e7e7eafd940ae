// One sign-in attempt as the sign-in page runs it, without the window: the
// password grant (or, with the password empty and a session stored, the
// exchange of the stored refresh token), then the device-limit check.
//
// Threads: runtime tasks; the AuthClient and Api must outlive the call.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "api/api_facade.h"
#include "api/models/api_models_device.h"
#include "auth/auth_client.h"
#include "rt/task.h"

namespace auth {

// Signed in and within the device limit: the caller loads the catalogue.
struct SignedIn {};
// Signed in but over the limit: the account's devices (possibly empty).
struct OverDeviceLimit {
  std::vector<api::models::DeviceResponse> devices;
};
// A sign-out or a newer sign-in began meanwhile: apply nothing.
struct Superseded {};
using SignInOutcome = std::variant<SignedIn, OverDeviceLimit, LoginError, Superseded>;

// `generation` comes from AuthClient::begin_attempt() when the attempt began.
// A failed limit check is an error ("checking the device limit: {}"), not
// "limit reached": the service did not say the device is over it.
player::rt::Task<SignInOutcome> do_sign_in(AuthClient& auth, Api& api, std::uint64_t generation, std::string username,
                                           std::string password);

// The account's registered devices; an empty list when the request or its
// answer fails.
player::rt::Task<std::vector<api::models::DeviceResponse>> fetch_devices(Api& api);

// The identity server's password-reset page, for the default browser.
std::string reset_password_url();

}  // namespace auth
