#include "utils/log.h"

#include "catalog/episodes.h"

#include <QTimer>
#include <fmt/format.h>

#include "catalog/cards.h"
#include "catalog/detail.h"
#include "rt/join_handle.h"
#include "shell/cause_text.h"
#include "shell/logging.h"
#include "shell/text_format.h"

namespace catalog {

namespace {

constexpr const char* kTarget = "quellmont_desktop";

ui::EpisodeItem to_episode_item(EpisodeRaw& r) {
  ui::EpisodeItem e;
  e.id = r.id;
  e.number = std::move(r.number);
  e.title = std::move(r.title);
  e.runtime = std::move(r.runtime);
  e.overview = std::move(r.overview);
  if (r.still) {
    e.still = to_qimage(*r.still);
    e.has_still = true;
  }
  e.progress = r.progress;
  e.watched = r.watched;
  return e;
}

}  // namespace

EpisodeStills& episode_stills() {
  thread_local EpisodeStills stills;
  return stills;
}

std::vector<FillJob> take_still_jobs(std::vector<std::optional<FillJob>>& slots, std::size_t first,
                                     std::size_t last) {
  const std::size_t start = first < kStillsBefore ? 0 : first - kStillsBefore;
  const std::size_t end = std::min(last + kStillsAfter + 1, slots.size());
  std::vector<FillJob> jobs;
  for (std::size_t i = start; i < end; ++i) {
    if (!slots[i]) continue;
    jobs.push_back(std::move(*slots[i]));
    slots[i].reset();
  }
  return jobs;
}

void install_episodes(ui::AppWindow& w, std::vector<EpisodeRaw> rows) {
  std::vector<std::optional<FillJob>> slots(rows.size());
  std::vector<ui::EpisodeItem> items;
  items.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].still && !rows[i].still_path.empty()) slots[i] = FillJob{i, rows[i].id, rows[i].still_path, {}};
    items.push_back(to_episode_item(rows[i]));
  }
  w.set_episodes(std::move(items));
  EpisodeStills& s = episode_stills();
  s.pending = std::move(slots);
  s.model = window_model_handle(w.episodes_model());
  load_episode_stills();
}

void load_episode_stills() {
  EpisodeStills& s = episode_stills();
  auto model = s.model.lock();
  if (!model) return;
  auto jobs = take_still_jobs(s.pending, s.first, s.last);
  fill_images(model, std::move(jobs));
}

void episodes_in_view(std::int32_t first, std::int32_t last) {
  first = std::max(first, 0);
  last = std::max(std::max(last, 0), first);
  EpisodeStills& s = episode_stills();
  s.first = static_cast<std::size_t>(first);
  s.last = static_cast<std::size_t>(last);
  const std::uint64_t gen = ++s.generation;
  QTimer::singleShot(kInViewSettleMs, [gen] {
    if (episode_stills().generation == gen) load_episode_stills();
  });
}

void on_select_season(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w, std::int32_t season) {
  w.set_selected_season(season);
  const std::uint64_t gen = c->pages->page_gen.load();
  auto task = [](std::shared_ptr<Catalogue> c, ui::WeakWindow w, std::int32_t season,
                 std::uint64_t gen) -> player::rt::Task<void> {
    auto asking = c->api().season_episodes(season);
    auto got = co_await std::move(asking);
    Api::Items items;
    std::string status;
    if (got) {
      items = std::move(got).value();
    } else {
      QM_WARN(kTarget, "season {}: episodes: {}", season, logging::detailed(got.error()));
      status = episodes_failure_text(got.error().what(), c->czech());
    }
    auto rows = std::make_shared<std::vector<EpisodeRaw>>(episode_rows(std::move(items), memory_pictures()));
    w.post([c, season, gen, rows, status = std::move(status)](ui::AppWindow& win) {
      // Only the season chosen last, on the page it was chosen on.
      if (c->pages->page_gen.load() != gen || win.selected_season() != season || win.screen() != "detail") return;
      install_episodes(win, std::move(*rows));
      win.set_episodes_status(status);
    });
  };
  player::rt::spawn(c->executor, task(c, w.as_weak(), season, gen), kTarget);
}

std::string episodes_failure_text(std::string_view cause, bool cs) {
  return fmt::format("{}: {}", cs ? "Epizody se nepodařilo načíst" : "Couldn't load the episodes",
                     text::cause_text(cause, cs));
}

void on_episode_watched_info(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w, std::int32_t episode) {
  set_episode_watched_info(w, episode, "\u2026");
  auto task = [](std::shared_ptr<Catalogue> c, ui::WeakWindow w, std::int32_t episode) -> player::rt::Task<void> {
    const bool cs = c->czech();
    auto asking = c->api().watched("episode", episode, 1, kHistoryPageSize);
    auto got = co_await std::move(asking);
    std::string line;
    if (got) {
      std::vector<api::models::UtcTime> when;
      for (const auto& v : *got) when.push_back(v.watched_on);
      line = text::episode_watched_text(when, cs);
    } else {
      QM_WARN(kTarget, "episode {}: watched: {}", episode, logging::detailed(got.error()));
      line = cs ? "Zhlédnuto" : "Watched";
    }
    w.post([episode, line](ui::AppWindow& win) { set_episode_watched_info(win, episode, line); });
  };
  player::rt::spawn(c->executor, task(c, w.as_weak(), episode), kTarget);
}

void set_episode_watched_info(ui::AppWindow& w, std::int32_t episode, std::string_view text) {
  auto& model = w.episodes_model();
  for (std::size_t i = 0; i < model.size(); ++i) {
    if (model.at(i).id != episode) continue;
    ui::EpisodeItem row = model.at(i);
    row.watched_text = std::string(text);
    model.replace(i, std::move(row));
    return;
  }
}

}  // namespace catalog
