// The process entry's steps: start-up in a fixed order, the event loop on
// the main thread, and the shutdown that saves what must survive the run and
// releases the shared objects in a fixed order.
//
// Thread: main thread only. Every object made here is owned by the run and
// released when it ends, also when a step fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/app_state.h"
#include "utils/result.h"

namespace startup {

// What run() ended with: success (refused second instance included) or the
// error that ends the process with status 1.
using Outcome = player::Status;

// Runs the whole process. SIGTERM, SIGINT and SIGHUP are caught from the
// first step on: before the window exists start-up stops at the next step
// boundary and returns success (no step is cut short, so no state or
// keyring write is left half done); afterwards they close the window once
// the event loop runs, which takes the normal shutdown path. At the end the
// threads of the run that are still running are logged.
Outcome run(int argc, char** argv);

// "Error: " and the error with its context chain, for standard error.
std::string failure_text(const player::Error& error);

// The lock's exception: the state loaded and holds a token with role "admin".
bool stored_token_is_admin(const player::Result<AppState>& state);

// `ui_language`, or "en" when absent. Any other spelling is kept as is.
std::string interface_language(const AppState& state);

// The sign-in form's fields before the event loop: the saved user name,
// replaced by QUELLMONT_USER when that is set (empty included);
// QUELLMONT_PASS when set. A value that is not valid UTF-8 is ignored.
struct SignInFields {
  std::optional<std::string> username;
  std::optional<std::string> password;
};
SignInFields sign_in_fields(const std::optional<std::string>& saved_username, const char* env_user,
                            const char* env_pass);

// First thing in main, before any thread or toolkit object exists: a copy
// of QUELLMONT_PASS is kept for the sign-in form and the variable leaves the
// environment, the block the kernel shows in /proc/PID/environ included, so
// that no other process reads it and no child (the browser opener) inherits it.
void take_password_env();

// sign_in_fields on QUELLMONT_USER and the password take_password_env kept
// (taken now when it was set since); the copy is handed over once.
SignInFields take_sign_in_env(const std::optional<std::string>& saved_username);

// Automatic sign-in: a stored session, or else both fields non-empty.
bool should_sign_in(bool has_session, std::string_view username, std::string_view password);

}  // namespace startup
