// The window callbacks login(), logout() and forgot_password().
//
// login(): writes "signing in…" into the status line and starts one sign-in
// task per call (auth::do_sign_in; one clicked while a sign-out runs begins
// after it); its outcome is applied on the event loop only while no sign-out
// or newer sign-in has begun since. logout(): takes what runs on the account
// (end_account), stops a title playing, empties the password and the status
// line and shows the sign-in page at once; then, in the background, ends the
// session here first (AuthClient::end_session: a sign-in clicked meanwhile
// begins after that alone), then the account's work and the revocation,
// each bounded (account_end.h).
// forgot_password(): opens the reset page in the default browser and
// changes nothing in the window. remove_device(id): "Removing…" on the
// device-limit page, the removal, then the catalogue when the device is
// within the limit now, else the refreshed list. remove_settings_device(id):
// see device_tasks.h. A session found gone while signed in (the identity
// server refused the refresh, or none is left) brings the sign-in page back
// with the error's text ("Your session has expired — enter your password
// again"), the user name kept and the password emptied; what ran on the
// account is ended and a title playing is left first.
//
// Threads: register and the handlers on the event-loop thread; the tasks on
// `executor`. Log target "quellmont_desktop".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QUrl>
#include <boost/asio/any_io_executor.hpp>

#include "api/api_facade.h"
#include "auth/auth_client.h"
#include "rt/mutex.h"
#include "rt/task.h"
#include "session/account_end.h"
#include "session/device_rows.h"
#include "window/app_window.h"

namespace session {

struct SessionDeps {
  std::shared_ptr<auth::AuthClient> auth;
  std::shared_ptr<Api> api;
  auth::SharedState state;  // this device's id is read from it
  boost::asio::any_io_executor executor;
  std::function<bool()> is_cs;  // empty: English
  // Signed in within the device limit, on the event loop. Empty: shows the
  // catalogue page on its home tab and empties the status line.
  std::function<void(ui::AppWindow&)> open_catalog;
  // Fills the settings page's profile and preferences; awaited after the
  // catalogue opens on a sign-in or a removal that frees a slot. May be empty.
  std::function<player::rt::Task<void>(ui::WeakWindow)> profile_and_prefs;
  // Clears the navigation history of title and person pages; may be empty.
  std::function<void()> clear_history;
  // What ends with the account (account_end.h): called on the event loop
  // as the account's session ends, with its sign-in generation, before the
  // title stops and the sign-in page shows: a sign-out, or the session
  // found lost while signed in. Takes at once what runs on the account and
  // gives the bounded task that ends it on the service with that session's
  // token only. A sign-out runs that task after the session has ended
  // here, never before the next sign-in. May be empty.
  AccountEnd end_account;
  // The default-browser opener, run with the address as its last argument;
  // empty: xdg-open. A failure to start or a non-zero exit is logged.
  std::vector<std::string> browser_command;
  // The settings list's last fetch (device_tasks.h).
  std::shared_ptr<FetchedDevices> settings_fetched = std::make_shared<FetchedDevices>();
  // Held by a sign-out while it ends the session here; a sign-in begins
  // only after that.
  std::shared_ptr<player::rt::AsyncMutex> signing_out = std::make_shared<player::rt::AsyncMutex>();
};

// Registers login, logout, forgot_password, remove_device and
// remove_settings_device. The shared dependencies returned serve
// start_device_limit_watcher and refresh_settings_devices (device_tasks.h).
std::shared_ptr<const SessionDeps> register_session_handlers(ui::AppWindow& window, SessionDeps deps);

}  // namespace session
