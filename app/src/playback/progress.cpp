/*
 * Turns the playback position into progress reports and delivers them to the service one at a
 * time. save_progress builds a report from the back end's cells, drops a repeat and queues the
 * rest; progress_worker posts them in order and retries failures that may pass. Both sides share
 * last_progress and progress_finished: saving sets them before the post is known to succeed, and
 * the worker rolls them back when it gives up on a report for the title still playing.
 */
#include "playback/progress.h"

#include <cstdlib>
#include <deque>

#include "api/api_facade.h"
#include "api/api_client.h"
#include "api/api_paths.h"
#include "auth/auth_client.h"
#include "net/http_error.h"
#include "rt/sleep.h"
#include "utils/log.h"

namespace progress {

namespace {
constexpr const char* kTarget = "quellmont_desktop";

bool same_title(const Report& a, const Report& b) { return a.kind == b.kind && a.id == b.id; }
backend::LastProgress as_last(const Report& r) { return {r.kind, r.id, r.value, r.finished}; }
}  // namespace

// With a duration of 600,000 ms, position 24,000 is 4 percent and gives no report, 300,000 gives
// 50, and 576,000 gives 96 and counts as finished. A finished call always reports 100, but still
// needs a nonzero position and duration.
std::optional<Report> progress_report(const std::optional<Item>& item, uint64_t p, uint64_t d, bool final_sent,
                                      bool finished) {
  if (!item || p == 0 || d == 0 || final_sent) return std::nullopt;
  float value = 100.0f;
  if (!finished) {
    value = static_cast<float>(p) / static_cast<float>(d) * 100.0f;
    if (value > 100.0f) value = 100.0f;
    if (value <= 5.0f) return std::nullopt;
  }
  return Report{item->kind, item->id, value, finished || value > 95.0f};
}

void save_progress(backend::Backend& b, bool finished) {
  const std::optional<Item> item = b.playing_item.get();
  auto r = progress_report(item, b.position_ms.load(), b.duration_ms.load(), b.progress_finished.load(), finished);
  if (!r) return;
  // Comparing and storing happen under one lock, so two callers with the same report cannot both
  // queue it.
  const bool repeat = b.last_progress.with([&](std::optional<backend::LastProgress>& last) {
    if (last == as_last(*r)) return true;
    last = as_last(*r);
    return false;
  });
  if (repeat) return;
  // Stamps the account current now, so a post made later can ask for the token of the account that
  // played.
  if (b.auth_client) r->account = b.auth_client->generation();
  // Set before sending: the worker may clear this flag after a failed post, and a later store here
  // would undo that. While it is set, progress_report yields nothing more.
  if (finished) b.progress_finished.store(true);
  if (b.progress_tx) (void)b.progress_tx->send(backend::ProgressMsg{std::move(*r)});
}

// Waits until the worker reaches the marker, which means earlier reports were posted, superseded
// or given up, not necessarily saved. There is no time limit here.
player::rt::Task<void> drain_progress(backend::Backend& b) {
  if (!b.progress_tx) co_return;
  auto [tx, rx] = player::rt::unbounded_channel<player::Unit>();
  // A closed queue drops the message and with it our only sender.
  (void)b.progress_tx->send(backend::ProgressMsg{backend::ProgressDrain{std::move(tx)}});
  (void)co_await rx.recv();
}

TokenFor account_tokens(std::weak_ptr<auth::AuthClient> weak) {
  return [weak](std::uint64_t generation) -> player::rt::Task<std::optional<std::string>> {
    std::shared_ptr<auth::AuthClient> a = weak.lock();
    if (!a) co_return std::nullopt;
    auto asking = a->token_for(generation);
    std::optional<std::string> token = co_await std::move(asking);
    co_return token;
  };
}

Poster api_poster(std::shared_ptr<Api> shared, TokenFor token_for) {
  // Weak: the worker outlives the back end at shutdown and must not keep
  // the API client (and its network clients) past the network context.
  return [weak = std::weak_ptr<Api>(shared), token_for](const Report& r) -> player::rt::Task<PostOutcome> {
    auto api = weak.lock();
    if (!api) co_return PostOutcome{player::Err(player::Error("network closed")), false};
    std::optional<std::string> token;
    if (token_for) {
      auto asking = token_for(r.account);
      token = co_await std::move(asking);
      // No token for that account ends the report without a retry, rather than posting it under
      // another account. The plain call below is used only when no token source was given.
      if (!token) co_return PostOutcome{player::Err(player::Error("the account that played has signed out")), false};
    }
    auto body = api::progress_body(r.kind, r.id, r.value, r.finished);
    player::Result<CallAnswer> answer = player::Err(player::Error("no answer"));
    if (token) {
      auto call = api->client()->call_as(std::move(*token), "POST", std::string(api::paths::kProgressSave), std::move(body));
      answer = co_await std::move(call);
    } else {
      auto call = api->client()->call("POST", std::string(api::paths::kProgressSave), std::move(body));
      answer = co_await std::move(call);
    }
    // A call that brought no HTTP answer at all is worth retrying.
    if (!answer.ok()) co_return PostOutcome{player::Err(std::move(answer).error()), true};
    const auto status = answer->status;
    if (status >= 200 && status <= 299) co_return PostOutcome{player::ok_status(), false};
    Fetched f;
    f.status = status;
    f.body = std::make_shared<const std::string>(std::move(answer->body));
    f.retry_after = answer->retry_after;
    // For example, 503 is retried while 404 fails at once.
    const bool retry = status == 408 || status == 429 || (status >= 500 && status <= 599);
    co_return PostOutcome{player::Err(http::error_from(f, api::paths::kProgressSave)), retry};
  };
}

player::rt::Task<void> progress_worker(Poster post, backend::ProgressReceiver rx, std::weak_ptr<backend::Backend> cells,
                                       WorkerOptions options) {
  std::deque<backend::ProgressMsg> pending;  // taken from the queue during a back-off, in order
  for (;;) {
    std::optional<backend::ProgressMsg> msg;
    // Messages set aside during a back-off are older than those still in the queue, so they go
    // first.
    if (!pending.empty()) {
      msg = std::move(pending.front());
      pending.pop_front();
    } else {
      msg = co_await rx.recv();
    }
    if (!msg) co_return;
    if (auto* d = std::get_if<backend::ProgressDrain>(&msg->body)) {
      (void)d->ack.send(player::Unit{});
      continue;
    }
    const Report r = std::get<Report>(msg->body);
    PostOutcome out;
    bool superseded = false;
    // Each back-off entry allows one more post: with two entries a report is tried at most three
    // times.
    for (size_t attempt = 0;; ++attempt) {
      auto call = post(r);
      out = co_await std::move(call);
      if (out.status.ok() || !out.retryable || attempt >= options.backoff.size()) break;
      auto pause = player::rt::sleep(options.backoff[attempt]);
      co_await std::move(pause);
      while (auto more = rx.try_recv()) pending.push_back(std::move(*more));
      // Everything in pending was queued after this report, so a match for the same title carries
      // newer progress and makes another retry pointless. Drain markers stay in place and are
      // answered in their turn.
      for (const auto& m : pending)
        if (const auto* newer = std::get_if<Report>(&m.body); newer && same_title(*newer, r)) superseded = true;
      if (superseded) break;
    }
    if (out.status.ok() || superseded) continue;
    QM_WARN(kTarget, "progress save {}/{}: {}", r.kind, r.id, out.status.error().full());
    auto c = cells.lock();
    if (!c) continue;
    // The shared cells now belong to another title if the user has moved on, so they are left
    // alone.
    if (c->playing_item.get() != Item{r.kind, r.id}) continue;
    // Forgetting the failed report lets an equal one be queued again; a newer value stored
    // meanwhile is kept.
    c->last_progress.with([&](std::optional<backend::LastProgress>& last) {
      if (last == as_last(r)) last.reset();
    });
    // Reopens the flag so the end of the title can be reported again. A report of 96 percent is
    // also marked finished but never set the flag, hence the check for 100.
    if (r.finished && r.value == 100.0f) c->progress_finished.store(false);
  }
}

// The environment is read once, at the first call; the variable only has to exist, whatever its
// value.
bool periodic_progress_save() {
  static const bool on = std::getenv("QUELLMONT_PERIODIC_PROGRESS") != nullptr;
  return on;
}

// open_started doubles as the time of the last periodic save: at 14 s nothing happens, at 15 s it
// moves to now and the count restarts. Ticks while not playing leave it unchanged. True means a
// save was attempted, even if save_progress queued nothing.
bool periodic_tick(backend::Backend& b, uint64_t duration_ms, bool periodic, std::chrono::steady_clock::time_point now) {
  if (!periodic || duration_ms == 0 || !b.is_playing.load()) return false;
  const int64_t secs = b.open_started.with([&](std::chrono::steady_clock::time_point& opened) {
    const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now - opened).count();
    if (s >= 15) opened = now;
    return s;
  });
  if (secs < 15) return false;
  save_progress(b, false);
  return true;
}

}  // namespace progress
