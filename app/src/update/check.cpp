/*
 * Looks for a newer release, downloads it and records it as the backend's pending update,
 * reporting progress to the window through posted closures. Manual and timed checks share
 * do_update_check, which leaves early when an update is already pending or another check is
 * running. It obtains an optional mirror, lets check_and_download read the feed and stage the
 * file, then turns the outcome into a status text. The `update_checking` flag keeps checks from
 * overlapping, and `pending_update` is what the apply handler later reads.
 */
#include "update/check.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "rt/unbounded_channel.h"
#include "shell/cause_text.h"
#include "shell/text_format.h"
#include "update/download.h"
#include "update/mirror.h"
#include "utils/log.h"

namespace update {

using player::Err;
using player::Error;

namespace {

constexpr const char* kTarget = "quellmont_desktop::update";

// A failure: where it happened and the framework's own text.
struct CheckError {
  // Selects the prefix in failure_text; the cause stays untranslated until the text is built, so
  // one error can serve both the log and the window.
  CheckStage stage;
  std::string cause;
};
// No update is an empty optional.
using Outcome = player::Result<std::optional<backend::PendingUpdate>, CheckError>;

CheckError failed(CheckStage stage, const Error& e) { return {stage, e.full()}; }

// The step between the texts: feed, signature, download.
player::rt::Task<Outcome> check_and_download(const UpdaterPtr& u, const ui::WeakWindow& win,
                                             std::optional<Mirror> mirror) {
  if (!u->key) co_return Err(CheckError{CheckStage::Unavailable, "this build has no update key"});
  auto installed = u->installed();
  if (!installed) co_return Err(failed(CheckStage::Unavailable, installed.error()));
  const std::string feed = u->feed_url();
  auto checking = check_feed(u->client, feed, *u->key, u->current);
  auto found = co_await std::move(checking);
  // An error and an empty result differ here: the first becomes a Check failure, the second means
  // there is nothing to install.
  if (!found) co_return Err(failed(CheckStage::Check, found.error()));
  if (!*found) co_return std::optional<backend::PendingUpdate>{};
  const Release r = **found;
  const std::string version = r.version.text();
  set_update_status(win, downloading_text(is_cs(*u->backend), version), false);
  set_update_busy(win, true, 0);
  // Posted only when the percentage changes.
  auto last = std::make_shared<std::atomic<int>>(-1);
  // `last` starts at -1, so a first report of 0 is posted. A repeated 42 returns early, while a
  // new 42 reaches the window as 0.42. The shared pointer lets copies of this callback compare
  // against the same value.
  DownloadEnv env{u->client, u->blocking, u->staging, [win, last](int percent) {
                    if (last->exchange(percent) == percent) return;
                    set_update_busy(win, true, std::clamp(percent, 0, 100) / 100.0);
                  }};
  auto downloading = download_release(std::move(env), r, feed, std::move(mirror));
  auto staged = co_await std::move(downloading);
  if (!staged) co_return Err(failed(CheckStage::Download, staged.error()));
  // The size, hash and signature travel with the path because prepare_swap verifies the staged
  // file against them again before installing.
  co_return backend::PendingUpdate{version, staged->string(), r.file, r.size, r.sha256, r.sig};
}

// Clears the running flag however the check ends (cancellation included).
struct RunningFlag {
  // A reference, so the backend must outlive this guard; in do_update_check the coroutine's own
  // `u` sees to that.
  std::atomic<bool>& flag;
  ~RunningFlag() { flag.store(false); }
};

}  // namespace

std::string checking_text(bool cs) { return cs ? "Kontroluji…" : "Checking…"; }
std::string downloading_text(bool cs, const std::string& v) {
  // The format string is picked at run time, so the compiler cannot check it: both languages need
  // exactly one placeholder.
  return fmt::format(fmt::runtime(cs ? "Stahuji aktualizaci {}…" : "Downloading update {}…"), v);
}
std::string ready_text(bool cs, const std::string& v) {
  return fmt::format(fmt::runtime(cs ? "Aktualizace {} připravena — restartujte aplikaci" : "Update {} ready — restart to install"), v);
}
std::string up_to_date_text(bool cs) { return cs ? "Aplikace je aktuální" : "You're up to date"; }
// Joins the stage's prefix with the cause worded for the language: Download in English gives
// "update download: " followed by the cause.
std::string failure_text(CheckStage stage, std::string_view cause, bool cs) {
  std::string_view prefix;
  switch (stage) {
    case CheckStage::Unavailable:
      prefix = cs ? "aktualizace nejsou k dispozici (nejde o nainstalované sestavení): "
                  : "updates unavailable (not an installed build): ";
      break;
    case CheckStage::Check:
      prefix = cs ? "kontrola aktualizací: " : "update check: ";
      break;
    case CheckStage::Download:
      prefix = cs ? "stažení aktualizace: " : "update download: ";
      break;
  }
  return fmt::format("{}{}", prefix, text::cause_text(cause, cs));
}

void set_update_status(const ui::WeakWindow& win, std::string text, bool ready) {
  win.post([text = std::move(text), ready](ui::AppWindow& w) {
    w.set_update_status(text);
    w.set_update_ready(ready);
  });
}

// Progress runs from 0 to 1 during a download; a manual check passes -1 before any percentage
// exists.
void set_update_busy(const ui::WeakWindow& win, bool busy, double progress) {
  win.post([busy, progress](ui::AppWindow& w) {
    w.set_update_busy(busy);
    w.set_update_progress(progress);
  });
}

// Asks on the window's side, since the screen is read inside a posted closure, and waits for the
// answer on a channel. When no answer can come the result is true, which makes hourly_update_check
// wait instead of starting a check.
player::rt::Task<bool> player_open(ui::WeakWindow win) {
  auto [tx, rx] = player::rt::unbounded_channel<bool>();
  // A closure dropped unrun drops the sender: the answer is then true.
  (void)win.post([tx = std::move(tx)](ui::AppWindow& w) mutable { tx.send(w.screen() == "player"); });
  auto receiving = rx.recv();
  std::optional<bool> answer = co_await std::move(receiving);
  co_return answer.value_or(true);
}

// Both handles are taken by value so that they live in the coroutine frame across every
// suspension. A check that is not manual stays quiet about failures and about being up to date.
player::rt::Task<void> do_update_check(UpdaterPtr u, ui::WeakWindow win, bool manual) {
  backend::Backend& b = *u->backend;
  if (b.pending_update.with([](auto& p) { return p.has_value(); })) co_return;
  // exchange sets the flag and returns its old value in one step, so of two simultaneous callers
  // one goes on. The other leaves before RunningFlag exists and therefore does not clear the flag
  // it does not own.
  if (b.update_checking.exchange(true)) co_return;
  std::optional<Outcome> outcome;
  {
    RunningFlag running{b.update_checking};
    const bool cs = is_cs(b);
    if (manual) {
      set_update_status(win, checking_text(cs), false);
      set_update_busy(win, true, -1);
    }
    auto fetching = update_mirror::fetch(u->mirror_balancer, u->feed_url(), "linux");
    std::optional<Mirror> mirror = co_await std::move(fetching);
    try {
      auto step = check_and_download(u, win, std::move(mirror));
      outcome = co_await std::move(step);
    } catch (const boost::system::system_error& e) {
      // Cancellation is passed on so that the awaiting timer loops end as well. The busy state is
      // cleared here because the rethrow skips the line after the block.
      if (e.code() == boost::asio::error::operation_aborted) {
        set_update_busy(win, false, 0);
        throw;
      }
      QM_WARN(kTarget, "update task: {}", e.what());
    } catch (const std::exception& e) {
      QM_WARN(kTarget, "update task: {}", e.what());
    }
  }
  set_update_busy(win, false, 0);
  // Still empty when an exception was caught and logged above. The layers below are then a failed
  // check, a check without an update, and a staged update.
  if (!outcome) co_return;
  const bool cs = is_cs(b);
  if (!*outcome) {
    // The log stays English; the window speaks the user's language.
    const CheckError& e = outcome->error();
    QM_INFO(kTarget, "update check: {}", failure_text(e.stage, e.cause, false));
    // A timed check blanks the status, which also removes a "Downloading update" text left by a
    // failed download.
    set_update_status(win, manual ? failure_text(e.stage, e.cause, cs) : std::string(), false);
    co_return;
  }
  if (!outcome->value()) {
    if (manual) set_update_status(win, up_to_date_text(cs), false);
    co_return;
  }
  backend::PendingUpdate pending = std::move(*outcome->value());
  // Copied out because `pending` is moved into the backend before the version is shown.
  const std::string version = pending.version;
  // Stored before the ready status is posted, since on_apply_update does nothing without a pending
  // update.
  b.pending_update.with([&](auto& p) { p = std::move(pending); });
  set_update_status(win, ready_text(cs, version), true);
}

player::rt::Task<void> initial_update_check(UpdaterPtr u, ui::WeakWindow win) {
  auto sleeping = u->sleep(std::chrono::seconds(20));
  co_await std::move(sleeping);
  auto check = do_update_check(u, win, false);
  co_await std::move(check);
}

// The hour is counted from the end of the previous check. With the player open at 60 minutes and
// closed half-way through the 62nd, the polls at 60 and 61 wait and the check starts at about 62.
// A failed check returns normally, so the loop carries on; cancellation leaves it by exception.
player::rt::Task<void> hourly_update_check(UpdaterPtr u, ui::WeakWindow win) {
  for (;;) {
    auto hour = u->sleep(std::chrono::seconds(3600));
    co_await std::move(hour);
    for (;;) {
      auto asking = player_open(win);
      bool open = co_await std::move(asking);
      if (!open) break;
      auto minute = u->sleep(std::chrono::seconds(60));
      co_await std::move(minute);
    }
    auto check = do_update_check(u, win, false);
    co_await std::move(check);
  }
}

}  // namespace update
