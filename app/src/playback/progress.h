// Watch-progress reporting: one queue, one worker, reports in queue order.
//
// save_progress snapshots the playing title and its position, drops reports
// that carry no news and queues the rest; it never waits. progress_worker
// posts them one at a time; a report that fails with no answer, 408, 429 or
// 5xx is tried twice more (after 1 s, then 2 s) unless a newer report of the
// same title is queued meanwhile. A report that finally fails is logged and,
// while its title is still the one playing, no longer counts as sent: the
// finished switch and the repeat filter are cleared so the next save sends.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "backend/backend.h"
#include "backend/progress.h"
#include "rt/channel.h"
#include "rt/task.h"
#include "utils/result.h"

class Api;
namespace auth {
class AuthClient;
}

namespace progress {

using Item = backend::PlayingItem;
using Report = backend::ProgressSave;

// The report for (item, p, d) or nothing: no item, p or d 0, or already
// finished; value p / d * 100 in f32 (100 at most, 100 when finished), none at
// 5 or less unless finished; finished also above 95.
std::optional<Report> progress_report(const std::optional<Item>& item, uint64_t p, uint64_t d, bool final_sent,
                                      bool finished);

// Queues at most one report (see above); an identical repeat of the last
// queued report is dropped. Never waits. Reads playing_item, position_ms,
// duration_ms, progress_finished and the sign-in generation (the report's
// account); writes last_progress, progress_finished.
void save_progress(backend::Backend& b, bool finished);

// Returns once the worker has handled everything queued before, or at once
// without a worker.
player::rt::Task<void> drain_progress(backend::Backend& b);

// One POST of a report: ok, or an error and whether it may be tried again.
struct PostOutcome {
  player::Status status = player::ok_status();
  bool retryable = false;
};
using Poster = std::function<player::rt::Task<PostOutcome>(const Report&)>;

// A token of the account of one sign-in generation only (AuthClient::
// token_for); nothing once that account's session has ended and its token
// with it.
using TokenFor = std::function<player::rt::Task<std::optional<std::string>>(std::uint64_t generation)>;

// AuthClient::token_for of this client while it lives.
TokenFor account_tokens(std::weak_ptr<auth::AuthClient> auth);

// POST "progress/save" through the API client (no answer, 408, 429 and 5xx
// are retryable). Holds the facade weakly: once it is gone a post fails.
// With `token_for`, a report goes with its account's token (Report::account)
// or not at all: a failure that is not retried ("the account that played
// has signed out"), never with another account's.
Poster api_poster(std::shared_ptr<Api> api, TokenFor token_for = {});

struct WorkerOptions {
  std::array<std::chrono::milliseconds, 2> backoff{std::chrono::seconds(1), std::chrono::seconds(2)};
};

// The worker; ends when every sender is gone. The back end only for the
// final failure's reset (weak: the worker does not keep it alive).
player::rt::Task<void> progress_worker(Poster post, backend::ProgressReceiver rx, std::weak_ptr<backend::Backend> b,
                                       WorkerOptions options = {});

// QUELLMONT_PERIODIC_PROGRESS present (any value), read once per process.
bool periodic_progress_save();

// The periodic report of one position update: with the switch on, a known
// duration and the title playing, a save every 15 whole seconds since
// open_started (renewed at each). `periodic` is periodic_progress_save().
// Returns whether save_progress was called.
bool periodic_tick(backend::Backend& b, uint64_t duration_ms, bool periodic,
                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace progress
