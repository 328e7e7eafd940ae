/*
 * Leaves the watch-party room when an account's session ends or the application quits, each under
 * a time limit so that a slow network cannot hold it up. At an account's end the work is split:
 * the function from account_end takes the party session at once on the event loop, and the task it
 * returns leaves the room later.
 */
#include "session/account_end.h"

#include <optional>
#include <string>
#include <utility>

#include "backend/backend.h"
#include "party/app_host.h"
#include "party/requests.h"
#include "party/watch_party.h"
#include "rt/timeout.h"
#include "utils/log.h"

namespace session {

namespace {

// The token is asked for by generation because another account may have signed in by the time this
// runs.
player::rt::Task<void> leave_as(std::shared_ptr<party::WatchParty> p, party::SessionHandle h,
                                std::uint64_t generation) {
  auto asking = p->token_for(generation);
  std::optional<std::string> token = co_await std::move(asking);
  if (!token) {
    QM_INFO(party::kLogTarget, "watch party: no token of the ended account is left; its room is not left");
    co_return;
  }
  auto leaving = p->leave_taken(std::move(h), false, std::move(token));
  co_await std::move(leaving);
}

// Given back when no session was taken, so the caller has a task to await either way.
player::rt::Task<void> nothing() { co_return; }

}  // namespace

player::rt::Task<void> bounded(player::rt::Task<void> work, const char* what) {
  // False means the limit ran out first; the caller learns of it only through the log.
  auto limited = player::rt::timeout(kAccountEndLimit, std::move(work));
  const bool done = co_await std::move(limited);
  if (!done) QM_WARN("quellmont_desktop", "{}: not done within {} s; given up", what, kAccountEndLimit.count());
}

player::rt::Task<void> leave_party_at_exit(std::shared_ptr<backend::Backend> b) {
  std::shared_ptr<party::WatchParty> p = party::watch_party_of(*b);
  if (!p || !p->active()) co_return;
  auto limited = player::rt::timeout(party::kLeaveLimit, p->leave(false));
  const bool left = co_await std::move(limited);
  if (!left) QM_WARN(party::kLogTarget, "watch party: the room was not left within {} s at exit", party::kLeaveLimit.count());
}

AccountEnd account_end(std::shared_ptr<backend::Backend> b, std::shared_ptr<party::AppPartyHost> host) {
  return [b = std::move(b), host = std::move(host)](ui::AppWindow& w, std::uint64_t generation) {
    std::shared_ptr<party::WatchParty> p = party::watch_party_of(*b);
    std::optional<party::SessionHandle> h = p ? p->take(true) : std::nullopt;
    // Done even when no session was taken, so the host forgets the account in either case.
    host->forget_account(w);
    if (!h) return nothing();
    return bounded(leave_as(std::move(p), std::move(*h), generation), "watch party leave at the account's end");
  };
}

}  // namespace session
