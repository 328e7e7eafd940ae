// Pictures into row models after their text: poster cards (CatalogItem,
// "w342"), cast cards (PersonItem, "w185"), episode rows (EpisodeItem,
// "w300") and late hero backdrops (HeroSlide, "w780"). fill_images returns at once; at most six pictures load at a time
// per call, each written on the UI thread into its row only while the model
// lives, the row still shows the same id and the row is near what the
// model's views show (ui::ShownRows). A picture the guard refused to
// fetch (breaker open, budget spent) is asked for again once it admits. The
// filling never keeps a model alive: it finds it again through the UI
// thread's registry of weak handles.
//
// Threads: fill_images, register_model and find_model on the UI thread only;
// init_loader at start-up from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include <QImage>

#include <boost/asio/any_io_executor.hpp>

#include "catalog/images/image_cache.h"
#include "net/balancer.h"
#include "rt/semaphore.h"
#include "window/ui_post.h"
#include "window_generated.h"

namespace catalog {

struct FillJob {
  std::size_t row = 0;  // index in the model when the job was made
  std::int32_t id = 0;  // compared with the row's id before writing
  std::string path;     // the picture path as the service gives it
  std::string kind;     // poster cards: compared too, a movie and a show may share an id
};

inline constexpr std::size_t kFillConcurrency = 6;

// The runtime and balancer the fill tasks use. The newest call wins: a run
// that starts after another in the same process (the tests' clients, each on
// a runtime of its own) must not spawn on the runtime of one that ended.
void init_loader(boost::asio::any_io_executor runtime, balancer::Balancer balancer);
struct Loader {
  boost::asio::any_io_executor runtime;
  balancer::Balancer balancer;
};
std::shared_ptr<const Loader> loader();

// The registry (UI thread). The id of a model: the same model keeps its id.
std::uint64_t register_model(std::shared_ptr<void> model, std::type_index type);
// The live model behind an id, as a shared handle of the given type.
std::shared_ptr<void> find_model(std::uint64_t id, std::type_index type);
// The live model registered with this address (a window property's model).
std::shared_ptr<void> find_by_identity(const void* model, std::type_index type);

template <class Row>
struct PictureOf;
template <>
struct PictureOf<ui::CatalogItem> {
  static constexpr const char* size = "w342";
  static void set(ui::CatalogItem& r, QImage i) { r.poster = std::move(i), r.has_poster = true; }
  static bool matches(const ui::CatalogItem& r, const FillJob& j) {
    return r.id == j.id && (j.kind.empty() || r.kind == j.kind);
  }
};
template <>
struct PictureOf<ui::PersonItem> {
  static constexpr const char* size = "w185";
  static void set(ui::PersonItem& r, QImage i) { r.photo = std::move(i), r.has_photo = true; }
};
template <>
struct PictureOf<ui::EpisodeItem> {
  static constexpr const char* size = "w300";
  static void set(ui::EpisodeItem& r, QImage i) { r.still = std::move(i), r.has_still = true; }
};

// Hero slides whose backdrop was not in when the home page was pushed.
template <>
struct PictureOf<ui::HeroSlide> {
  static constexpr const char* size = "w780";
  static void set(ui::HeroSlide& r, QImage i) { r.backdrop = std::move(i), r.has_backdrop = true; }
  static bool matches(const ui::HeroSlide& r, const FillJob& j) { return r.id == j.id && r.kind == j.kind; }
};

template <class Row>
bool matches_row(const Row& row, const FillJob& job) {
  if constexpr (requires(const Row& r, const FillJob& j) { PictureOf<Row>::matches(r, j); })
    return PictureOf<Row>::matches(row, job);
  else
    return row.id == job.id;
}

// A read-only picture over the shared pixels, no copy; it keeps them alive.
QImage to_qimage(const image_cache::DecodedImage& image);

namespace detail {

player::rt::Task<void> run_fill(std::deque<FillJob> jobs, std::shared_ptr<std::atomic<bool>> stop,
                                std::function<void(FillJob, image_cache::DecodedImage)> deliver, std::string size,
                                balancer::Balancer balancer);
void start(const Loader& l, player::rt::Task<void> task);

}  // namespace detail

// Typed lookup by identity, for appending pages to a window property's model.
template <class Row>
std::shared_ptr<ui::RowModel<Row>> find_model_of(const void* identity) {
  return std::static_pointer_cast<ui::RowModel<Row>>(find_by_identity(identity, typeid(ui::RowModel<Row>)));
}

template <class Row>
void fill_images(const std::shared_ptr<ui::RowModel<Row>>& model, std::vector<FillJob> jobs) {
  if (jobs.empty() || !model) return;
  const std::shared_ptr<const Loader> l = loader();
  if (!l) return;
  const std::uint64_t id = register_model(model, typeid(ui::RowModel<Row>));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto deliver = [stop, id](FillJob job, image_cache::DecodedImage image) {
    ui::post_to_ui([stop, id, job = std::move(job), image = std::move(image)] {
      auto found = std::static_pointer_cast<ui::RowModel<Row>>(find_model(id, typeid(ui::RowModel<Row>)));
      if (!found) {
        stop->store(true);
        return;
      }
      if (job.row >= found->size()) return;
      // The view moved far away meanwhile: the row asks again when it is back.
      if (!found->keeps(job.row)) return;
      Row row = found->at(job.row);
      if (!matches_row(row, job)) return;
      PictureOf<Row>::set(row, to_qimage(image));
      found->replace(job.row, std::move(row));
    });
  };
  detail::start(*l, detail::run_fill(std::deque<FillJob>(jobs.begin(), jobs.end()), stop, std::move(deliver),
                                     PictureOf<Row>::size, l->balancer));
}

}  // namespace catalog
