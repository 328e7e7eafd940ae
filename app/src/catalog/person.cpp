/*
 * Opens a person's page and fills it in the background. Opening records the visit in the
 * navigation history, clears the page under a new generation number and spawns one task. The task
 * asks for the person, the portrait and the two credit lists in turn, then hands the finished page
 * to the event loop in one piece. Each posted step first compares its generation with the current
 * one, so a slow answer for an earlier person cannot overwrite a later page.
 */
#include "utils/log.h"

#include "catalog/person.h"

#include "api/models/api_models_fields.h"
#include "catalog/cards.h"
#include "catalog/detail.h"
#include "catalog/detail_values.h"
#include "catalog/images/image_cache.h"
#include "catalog/nav_history.h"
#include "rt/join_handle.h"
#include "shell/cause_text.h"
#include "shell/logging.h"
#include <fmt/format.h>

namespace catalog {

namespace {

constexpr const char* kTarget = "quellmont_desktop";
constexpr const char* kFailurePrefix = "person: ";

struct PersonPage {
  std::string name;
  std::string bio;
  std::string meta;
  std::optional<image_cache::DecodedImage> photo;
  bool female = false;
  std::vector<RawItem> movies;
  std::vector<RawItem> shows;
};

// A failed request gives an empty list, not an error, so the page still opens with that row empty.
player::rt::Task<std::vector<RawItem>> credits(std::shared_ptr<Catalogue> c, std::int32_t person, std::string kind) {
  auto asking = c->api().person_credits(person, kind);
  auto got = co_await std::move(asking);
  if (!got) co_return std::vector<RawItem>{};
  co_return credit_items(*got, kind, memory_pictures());
}

player::rt::Task<player::Result<PersonPage>> do_person(std::shared_ptr<Catalogue> c, std::int32_t person) {
  auto asking = c->api().person(person);
  auto got = co_await std::move(asking);
  // run_person relies on this prefix and cuts its 8 characters off: "person: timeout" becomes
  // "timeout". An error returned without it would lose the start of its text, or make substr throw
  // when shorter.
  if (!got) co_return player::Err(player::Error(fmt::format("{}{}", kFailurePrefix, got.error().what())));
  api::models::Person p = std::move(got).value();
  PersonPage page;
  if (p.profile_path && !p.profile_path->empty()) {
    auto fetching = image_cache::fetch_image(*c->backend->host_balancer, "w185", *p.profile_path);
    page.photo = co_await std::move(fetching);
  }
  auto movies = credits(c, person, "movie");
  page.movies = co_await std::move(movies);
  auto shows = credits(c, person, "show");
  page.shows = co_await std::move(shows);
  page.female = api::models::is_female(p.gender);
  page.meta = person_meta(p.place_of_birth, p.birthday, p.deathday);
  page.name = p.name.value_or("");
  page.bio = p.bio.value_or("");
  co_return page;
}

void apply_person(ui::AppWindow& w, PersonPage p) {
  w.set_person_name(p.name);
  w.set_person_bio(p.bio);
  w.set_person_meta(p.meta);
  w.set_person_photo(p.photo ? to_qimage(*p.photo) : QImage());
  w.set_person_has_photo(p.photo.has_value());
  w.set_person_female(p.female);
  set_items(w.person_movies_model(), std::move(p.movies));
  set_items(w.person_shows_model(), std::move(p.shows));
  w.set_person_loading(false);
}

}  // namespace

std::string person_failure_text(std::string_view cause, bool cs) {
  return fmt::format("{}{}", cs ? "osoba: " : kFailurePrefix, text::cause_text(cause, cs));
}

void on_open_person(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w, std::int32_t person) {
  nav_push(*c->backend, NavPerson{person});
  const std::uint64_t gen = begin_person(*c, w);
  run_person(c, w.as_weak(), person, gen);
}

std::uint64_t begin_person(Catalogue& c, ui::AppWindow& w) {
  // fetch_add returns the old value, so the 1 is added again to match what load() gives: from 4
  // the counter becomes 5 and gen is 5.
  const std::uint64_t gen = c.pages->person_gen.fetch_add(1) + 1;
  w.set_person_loading(true);
  w.set_person_status("");
  w.set_person_name("");
  w.set_person_bio("");
  w.set_person_meta("");
  w.set_person_has_photo(false);
  w.set_person_movies({});
  w.set_person_shows({});
  w.set_screen("person");
  return gen;
}

void run_person(const std::shared_ptr<Catalogue>& c, ui::WeakWindow w, std::int32_t person, std::uint64_t gen) {
  // Everything is passed as a parameter, not captured: the coroutine keeps its parameters in its
  // own frame, while captures would die with this lambda when run_person returns.
  auto task = [](std::shared_ptr<Catalogue> c, ui::WeakWindow w, std::int32_t person,
                 std::uint64_t gen) -> player::rt::Task<void> {
    auto loading = do_person(c, person);
    auto got = co_await std::move(loading);
    if (!got) {
      QM_WARN(kTarget, "person {}: {}", person, logging::detailed(got.error()));
      // The log keeps the English prefix; the page speaks the user's language.
      std::string cause = got.error().what().substr(std::string_view(kFailurePrefix).size());
      w.post([c, gen, cause = std::move(cause)](ui::AppWindow& win) {
        // A late failure is dropped too, or it would end the loading state of the newer page.
        if (c->pages->person_gen.load() != gen) return;
        win.set_person_status(person_failure_text(cause, c->czech()));
        win.set_person_loading(false);
      });
      co_return;
    }
    // The closure's captures are const, so the page sits behind a pointer to let its lists be
    // moved out. It can be applied once.
    auto page = std::make_shared<PersonPage>(std::move(got).value());
    w.post([c, gen, page](ui::AppWindow& win) {
      if (c->pages->person_gen.load() == gen) apply_person(win, std::move(*page));
    });
  };
  player::rt::spawn(c->executor, task(c, std::move(w), person, gen), kTarget);
}

}  // namespace catalog
