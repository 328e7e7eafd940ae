#include "session/session_handlers.h"

#include <QProcess>
#include <QStringList>

#include "rt/join_handle.h"
#include "auth/sign_in_flow.h"
#include "session/device_rows.h"
#include "session/device_tasks.h"
#include "shell/cause_text.h"
#include "shell/logging.h"
#include "shell/text_format.h"
#include "utils/log.h"

namespace session {

namespace {

constexpr const char* kTarget = "quellmont_desktop";

using Deps = std::shared_ptr<const SessionDeps>;

bool cs(const SessionDeps& d) { return d.is_cs && d.is_cs(); }

player::rt::Task<std::optional<std::string>> device_id(const SessionDeps& d) {
  if (!d.state) co_return std::nullopt;
  auto st = co_await d.state->lock();
  co_return st->device_id;
}

void show_catalog(const SessionDeps& d, ui::AppWindow& w) {
  if (d.open_catalog) {
    d.open_catalog(w);
    return;
  }
  w.set_login_status("");
  w.set_tab("home");
  w.set_screen("catalog");
}

player::rt::Task<void> fill_profile(Deps d, ui::WeakWindow weak, std::uint64_t gen) {
  if (!d->profile_and_prefs || d->auth->generation() != gen) co_return;
  auto filling = d->profile_and_prefs(weak);
  co_await std::move(filling);
}

// Posts the device-limit page with these devices.
player::rt::Task<void> post_devices(Deps d, ui::WeakWindow weak, std::uint64_t gen,
                                    std::vector<api::models::DeviceResponse> devices) {
  auto reading = device_id(*d);
  std::optional<std::string> id = co_await std::move(reading);
  const bool czech = cs(*d);
  weak.post([d, gen, devices = std::move(devices), id = std::move(id), czech](ui::AppWindow& w) mutable {
    if (d->auth->generation() == gen) push_devices(w, std::move(devices), id, czech);
  });
}

player::rt::Task<void> remove_task(Deps d, ui::WeakWindow weak, std::string device) {
  const std::uint64_t gen = d->auth->generation();
  auto removing = d->api->device_remove(std::move(device));
  player::Status removed = co_await std::move(removing);
  if (!removed.ok()) {
    weak.post([text = text::cause_text(removed.error().what(), cs(*d))](ui::AppWindow& w) {
      w.set_devices_message(text);
    });
    co_return;
  }
  auto checking = d->api->device_in_limit();
  player::Result<bool> within = co_await std::move(checking);
  if (!within.ok()) {
    weak.post([text = text::cause_text(within.error().what(), cs(*d))](ui::AppWindow& w) {
      w.set_devices_message(text);
    });
    co_return;
  }
  if (*within) {
    if (d->clear_history) d->clear_history();
    weak.post([d, gen](ui::AppWindow& w) {
      if (d->auth->generation() == gen) show_catalog(*d, w);
    });
    auto filling = fill_profile(d, weak, gen);
    co_await std::move(filling);
    co_return;
  }
  auto listing = auth::fetch_devices(*d->api);
  std::vector<api::models::DeviceResponse> devices = co_await std::move(listing);
  auto posting = post_devices(d, weak, gen, std::move(devices));
  co_await std::move(posting);
}

player::rt::Task<void> sign_in_task(Deps d, ui::WeakWindow weak, std::uint64_t gen, std::string user, std::string pass) {
  auto attempt = auth::do_sign_in(*d->auth, *d->api, gen, std::move(user), std::move(pass));
  auth::SignInOutcome outcome = co_await std::move(attempt);
  if (std::holds_alternative<auth::Superseded>(outcome)) co_return;
  if (auto* e = std::get_if<auth::LoginError>(&outcome)) {
    std::string text = text::login_error_message(*e, cs(*d));
    weak.post([d, gen, text = std::move(text)](ui::AppWindow& w) {
      if (d->auth->generation() == gen) w.set_login_status(text);
    });
    co_return;
  }
  if (auto* over = std::get_if<auth::OverDeviceLimit>(&outcome)) {
    auto posting = post_devices(d, weak, gen, std::move(over->devices));
    co_await std::move(posting);
    co_return;
  }
  if (d->clear_history) d->clear_history();
  weak.post([d, gen](ui::AppWindow& w) {
    if (d->auth->generation() == gen) show_catalog(*d, w);
  });
  auto filling = fill_profile(d, weak, gen);
  co_await std::move(filling);
}

// Runs the opener on the address; its failure is logged once its exit status
// is in (a launcher that starts is not yet a page that opened). Not parented
// and not deleted while it runs: destroying a running QProcess kills it, and
// the browser it may have become must outlive this program.
void open_in_browser(const std::vector<std::string>& command, const QUrl& url) {
  QStringList args;
  for (size_t i = 1; i < command.size(); ++i) args << QString::fromStdString(command[i]);
  args << url.toString(QUrl::FullyEncoded);
  const std::string name = command.front();
  auto* proc = new QProcess;
  proc->setProcessChannelMode(QProcess::ForwardedOutputChannel);
  QObject::connect(proc, &QProcess::errorOccurred, proc, [proc, name](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;  // the others end in finished()
    QM_WARN(kTarget, "forgot password: open browser: {}: {}", name, proc->errorString().toStdString());
    proc->deleteLater();
  });
  QObject::connect(proc, &QProcess::finished, proc, [proc, name](int code, QProcess::ExitStatus status) {
    if (status != QProcess::NormalExit || code != 0) {
      std::string why = status != QProcess::NormalExit ? fmt::format("{} crashed", name)
                                                       : fmt::format("{} exited with status {}", name, code);
      const std::string said = proc->readAllStandardError().trimmed().toStdString();
      if (!said.empty()) why += ": " + said;
      QM_WARN(kTarget, "forgot password: open browser: {}", why);
    }
    proc->deleteLater();
  });
  proc->start(QString::fromStdString(name), args);
}

// The session is gone while the window is signed in: back to the sign-in
// page, as a sign-out would, but saying why. Nothing when the user signed
// in or out since, or the sign-in page already shows (a sign-in that fails
// says so itself).
void show_session_lost(const Deps& d, ui::AppWindow& w, std::uint64_t gen, const auth::LoginError& e) {
  if (d->auth->generation() != gen || w.screen() == "login") return;
  QM_INFO(kTarget, "session lost while signed in: {}", e.debug());
  // The party first: the back handler would leave it with no token left.
  if (d->end_account) (void)player::rt::spawn(d->executor, d->end_account(w, gen), kTarget);
  if (w.screen() == "player") w.invoke_back();  // stops the title
  if (d->clear_history) d->clear_history();
  w.set_password("");
  w.set_tab("home");
  w.set_screen("login");
  w.set_login_status(text::login_error_message(e, cs(*d)));
}

// The session ends here first, at once: the stored session, its keyring
// entry and the generation (a quit from now on keeps nothing); a sign-in
// waits for that alone. Then the account's work and the revocation, each
// bounded, with the ended session's token only.
player::rt::Task<void> sign_out_task(Deps d, std::optional<player::rt::AsyncMutex::Guard> held,
                                     std::optional<player::rt::Task<void>> ending_work) {
  if (!held) {
    auto locking = d->signing_out->lock();
    player::rt::AsyncMutex::Guard waited = co_await std::move(locking);
    held.emplace(std::move(waited));
  }
  auto ending = d->auth->end_session();
  auth::AuthClient::Ended ended = co_await std::move(ending);
  if (!ended.saved.ok()) QM_WARN(kTarget, "logout: {}", logging::detailed(ended.saved.error()));
  held.reset();
  if (ending_work) co_await std::move(*ending_work);
  auto revoking = bounded(d->auth->flush_pending_revokes(), "session revoke at sign-out");
  co_await std::move(revoking);
}

// A sign-in clicked while a sign-out still runs would have its session
// ended by it: it begins (takes its generation) once that is done. Without
// one it began at the click, so that a sign-out after it still wins.
player::rt::Task<void> sign_in_after_sign_out(Deps d, ui::WeakWindow weak, std::optional<std::uint64_t> gen,
                                              std::string user, std::string pass) {
  if (!gen) {
    {
      auto locking = d->signing_out->lock();
      player::rt::AsyncMutex::Guard waited = co_await std::move(locking);
    }
    gen = d->auth->begin_attempt();
  }
  auto signing_in = sign_in_task(d, weak, *gen, std::move(user), std::move(pass));
  co_await std::move(signing_in);
}

}  // namespace

std::shared_ptr<const SessionDeps> register_session_handlers(ui::AppWindow& window, SessionDeps deps) {
  auto d = std::make_shared<const SessionDeps>(std::move(deps));
  const ui::WeakWindow weak = window.as_weak();
  window.on_login([d, weak] {
    ui::AppWindow* w = weak.upgrade();
    if (!w) return;
    std::string user = w->username();
    std::string pass = w->password();
    w->set_login_status(cs(*d) ? "přihlašování…" : "signing in…");
    std::optional<std::uint64_t> gen;
    if (!d->signing_out->is_locked()) gen = d->auth->begin_attempt();
    (void)player::rt::spawn(d->executor, sign_in_after_sign_out(d, weak, gen, std::move(user), std::move(pass)),
                            kTarget);
  });
  window.on_logout([d, weak] {
    ui::AppWindow* w = weak.upgrade();
    if (!w) return;
    // Held from now: a sign-in clicked next waits for this sign-out.
    std::optional<player::rt::AsyncMutex::Guard> held = d->signing_out->try_lock();
    std::optional<player::rt::Task<void>> ending_work;
    if (d->end_account) ending_work.emplace(d->end_account(*w, d->auth->generation()));
    if (w->screen() == "player") w->invoke_back();  // stops the title
    if (d->clear_history) d->clear_history();
    w->set_password("");
    w->set_login_status("");
    w->set_tab("home");
    w->set_screen("login");
    (void)player::rt::spawn(d->executor, sign_out_task(d, std::move(held), std::move(ending_work)), kTarget);
  });
  window.on_remove_device([d, weak](std::string device) {
    ui::AppWindow* w = weak.upgrade();
    if (!w) return;
    w->set_devices_message(cs(*d) ? "Odebírám…" : "Removing…");
    (void)player::rt::spawn(d->executor, remove_task(d, weak, std::move(device)), kTarget);
  });
  window.on_forgot_password([d, weak] {
    if (!weak.upgrade()) return;
    const QUrl url(QString::fromStdString(auth::reset_password_url()));
    open_in_browser(d->browser_command.empty() ? std::vector<std::string>{"xdg-open"} : d->browser_command, url);
  });
  // Weak: the client outlives the handlers, which hold these dependencies.
  d->auth->on_session_lost([weak_d = std::weak_ptr<const SessionDeps>(d), weak](std::uint64_t gen,
                                                                             const auth::LoginError& e) {
    weak.post([weak_d, gen, e](ui::AppWindow& w) {
      if (Deps d = weak_d.lock()) show_session_lost(d, w, gen, e);
    });
  });
  register_settings_device_handler(window, d);
  return d;
}

}  // namespace session
