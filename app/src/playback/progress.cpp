#include "playback/progress.h"

#include <cstdlib>
#include <deque>

#include "api/api_facade.h"
#include "api/api_paths.h"
#include "net/http_error.h"
#include "rt/sleep.h"
#include "utils/log.h"

namespace progress {

namespace {
constexpr const char* kTarget = "quellmont_desktop";

bool same_title(const Report& a, const Report& b) { return a.kind == b.kind && a.id == b.id; }
}  // namespace

std::optional<Report> progress_report(const std::optional<Item>& item, uint64_t p, uint64_t d, bool final_sent,
                                      bool finished) {
  if (!item || p == 0 || d == 0 || final_sent) return std::nullopt;
  float value = 100.0f;
  if (!finished) {
    value = static_cast<float>(p) / static_cast<float>(d) * 100.0f;
    if (value > 100.0f) value = 100.0f;
    if (value <= 5.0f) return std::nullopt;
  }
  return Report{item->first, item->second, value, finished || value > 95.0f};
}

void save_progress(ProgressCells& c, bool finished) {
  std::optional<Item> item;
  {
    std::lock_guard lock(c.item_m);
    item = c.playing_item;
  }
  auto r = progress_report(item, c.position_ms.load(), c.duration_ms.load(), c.progress_finished.load(), finished);
  if (!r) return;
  {
    std::lock_guard lock(c.last_m);
    if (c.last_progress == r) return;
    c.last_progress = r;
  }
  if (finished) c.progress_finished.store(true);
  (void)c.progress_tx.send(std::move(*r));
}

player::rt::Task<void> drain_progress(ProgressCells& c) {
  auto [tx, rx] = player::rt::unbounded_channel<bool>();
  (void)c.progress_tx.send(Drain{std::move(tx)});
  (void)co_await rx.recv();
}

Poster api_poster(std::shared_ptr<Api> api) {
  return [api](const Report& r) -> player::rt::Task<PostOutcome> {
    auto body = api::progress_body(r.kind, r.id, r.value, r.finished);
    auto call = api->client()->call("POST", std::string(api::paths::kProgressSave), std::move(body));
    auto answer = co_await std::move(call);
    if (!answer.ok()) co_return PostOutcome{player::Err(std::move(answer).error()), true};
    const auto status = answer->status;
    if (status >= 200 && status <= 299) co_return PostOutcome{player::ok_status(), false};
    Fetched f;
    f.status = status;
    f.body = std::make_shared<const std::string>(std::move(answer->body));
    f.retry_after = answer->retry_after;
    const bool retry = status == 408 || status == 429 || (status >= 500 && status <= 599);
    co_return PostOutcome{player::Err(http::error_from(f, api::paths::kProgressSave)), retry};
  };
}

player::rt::Task<void> progress_worker(Poster post, player::rt::UnboundedReceiver<ProgressMsg> rx,
                                       std::weak_ptr<ProgressCells> cells, WorkerOptions options) {
  std::deque<ProgressMsg> pending;  // taken from the queue during a back-off, in order
  for (;;) {
    std::optional<ProgressMsg> msg;
    if (!pending.empty()) {
      msg = std::move(pending.front());
      pending.pop_front();
    } else {
      msg = co_await rx.recv();
    }
    if (!msg) co_return;
    if (auto* d = std::get_if<Drain>(&*msg)) {
      (void)d->ack.send(true);
      continue;
    }
    const Report r = std::get<Report>(*msg);
    PostOutcome out;
    bool superseded = false;
    for (size_t attempt = 0;; ++attempt) {
      auto call = post(r);
      out = co_await std::move(call);
      if (out.status.ok() || !out.retryable || attempt >= options.backoff.size()) break;
      auto pause = player::rt::sleep(options.backoff[attempt]);
      co_await std::move(pause);
      while (auto more = rx.try_recv()) pending.push_back(std::move(*more));
      for (const auto& m : pending)
        if (const auto* newer = std::get_if<Report>(&m); newer && same_title(*newer, r)) superseded = true;
      if (superseded) break;
    }
    if (out.status.ok() || superseded) continue;
    QM_WARN(kTarget, "progress save {}/{}: {}", r.kind, r.id, out.status.error().full());
    auto c = cells.lock();
    if (!c) continue;
    {
      std::lock_guard lock(c->item_m);
      if (c->playing_item != Item{r.kind, r.id}) continue;
    }
    {
      std::lock_guard lock(c->last_m);
      if (c->last_progress == r) c->last_progress.reset();
    }
    if (r.finished && r.value == 100.0f) c->progress_finished.store(false);
  }
}

bool periodic_progress_save() {
  static const bool on = std::getenv("QUELLMONT_PERIODIC_PROGRESS") != nullptr;
  return on;
}

bool periodic_tick(ProgressCells& c, uint64_t duration_ms, bool periodic, std::chrono::steady_clock::time_point now) {
  if (!periodic || duration_ms == 0 || !c.is_playing.load()) return false;
  int64_t secs = 0;
  {
    std::lock_guard lock(c.open_m);
    secs = std::chrono::duration_cast<std::chrono::seconds>(now - c.open_started).count();
    if (secs >= 15) c.open_started = now;
  }
  if (secs < 15) return false;
  save_progress(c, false);
  return true;
}

}  // namespace progress
