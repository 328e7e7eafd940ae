#include "catalog/cards.h"

#include <unordered_map>

#include <QMetaObject>

namespace catalog {


RawItem raw_item(api::models::MediaItem item) {
  RawItem r;
  r.kind = std::move(item.type);
  r.title = item.title.value_or("");
  r.backdrop_path = item.backdrop.value_or("");
  r.id = item.id;
  r.poster_path = item.poster.value_or("");
  if (!r.poster_path.empty()) r.poster = image_cache::cached("w342", r.poster_path);
  return r;
}

std::vector<RawItem> raw_items(std::vector<api::models::MediaItem> items) {
  std::vector<RawItem> out;
  out.reserve(items.size());
  for (auto& i : items) out.push_back(raw_item(std::move(i)));
  return out;
}

ui::CatalogItem to_catalog_item(const RawItem& raw) {
  ui::CatalogItem c;
  c.id = raw.id;
  c.kind = raw.kind;
  c.title = raw.title;
  c.path = raw.backdrop_path;
  if (raw.poster) {
    c.poster = to_qimage(*raw.poster);
    c.has_poster = true;
  }
  return c;
}

std::vector<FillJob> wanted_posters(const std::vector<RawItem>& items, std::size_t first_row) {
  std::vector<FillJob> jobs;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const RawItem& r = items[i];
    if (!r.poster && !r.poster_path.empty()) jobs.push_back({first_row + i, r.id, r.poster_path, r.kind});
  }
  return jobs;
}

namespace {

// What a model's rows need to ask for their posters again: the fill job of
// each row by its index (an empty path: no poster) and whether it is asked
// for now. UI thread only; dropped with the model.
struct Entry {
  FillJob job;
  bool asked = false;
};
struct Book {
  std::vector<Entry> rows;
  bool pending = false;
};
thread_local std::unordered_map<const void*, Book> t_books;

std::shared_ptr<ui::RowModel<ui::CatalogItem>> handle_of(ui::RowModel<ui::CatalogItem>& model) {
  if (auto found = find_model_of<ui::CatalogItem>(&model)) return found;
  return window_model_handle(model);
}

void follow_view(ui::RowModel<ui::CatalogItem>& model);

Book& book_of(ui::RowModel<ui::CatalogItem>& model) {
  auto [it, fresh] = t_books.try_emplace(&model);
  if (fresh) {
    const void* key = &model;
    QObject::connect(&model, &QObject::destroyed, [key] { t_books.erase(key); });
    // Views tell their rows while they are built or torn down: the rows
    // change afterwards, in one step however many views told.
    model.on_shown_changed([m = &model] {
      Book& b = t_books[m];
      if (b.pending) return;
      b.pending = true;
      QMetaObject::invokeMethod(m, [m] { follow_view(*m); }, Qt::QueuedConnection);
    });
  }
  return it->second;
}

// Cards far from every view let their picture go; cards shown again take it
// from memory or ask for it.
void follow_view(ui::RowModel<ui::CatalogItem>& model) {
  Book& book = book_of(model);
  book.pending = false;
  std::vector<FillJob> jobs;
  for (std::size_t i = 0; i < model.size(); ++i) {
    Entry* e = i < book.rows.size() ? &book.rows[i] : nullptr;
    if (!model.keeps(i)) {
      if (e) e->asked = false;
      if (!model.at(i).has_poster) continue;
      ui::CatalogItem row = model.at(i);
      row.poster = QImage();
      row.has_poster = false;
      model.replace(i, std::move(row));
      continue;
    }
    if (!e || e->asked || e->job.path.empty() || !model.shows(i) || model.at(i).has_poster ||
        !matches_row(model.at(i), e->job))
      continue;
    if (auto hit = image_cache::cached(PictureOf<ui::CatalogItem>::size, e->job.path)) {
      ui::CatalogItem row = model.at(i);
      PictureOf<ui::CatalogItem>::set(row, to_qimage(*hit));
      model.replace(i, std::move(row));
      continue;
    }
    e->asked = true;
    jobs.push_back(e->job);
  }
  fill_images(handle_of(model), std::move(jobs));
}

// Cards for rows from `first_row` on, noted for asking again; a poster from
// memory only where the model keeps pictures, and fill jobs only for the
// rows kept without one.
struct Prepared {
  std::vector<ui::CatalogItem> rows;
  std::vector<FillJob> jobs;
};
Prepared prepare(ui::RowModel<ui::CatalogItem>* model, std::vector<RawItem> items, std::size_t first_row) {
  Prepared out;
  Book* book = model ? &book_of(*model) : nullptr;
  if (book) book->rows.resize(first_row);
  out.rows.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    RawItem& r = items[i];
    const std::size_t row = first_row + i;
    const bool kept = !model || model->keeps(row);
    if (!kept) r.poster.reset();
    const bool wanted = !r.poster && !r.poster_path.empty();
    if (book) book->rows.push_back(Entry{FillJob{row, r.id, r.poster_path, r.kind}, wanted && kept});
    if (wanted && kept) out.jobs.push_back({row, r.id, r.poster_path, r.kind});
    out.rows.push_back(to_catalog_item(r));
  }
  return out;
}

}  // namespace

ui::RowList<ui::CatalogItem> items_model(std::vector<RawItem> items) {
  auto model = ui::make_row_list<ui::CatalogItem>();
  Prepared p = prepare(model.get(), std::move(items), 0);
  model->set_rows(std::move(p.rows));
  fill_images(model, std::move(p.jobs));
  return model;
}

void set_items(ui::RowModel<ui::CatalogItem>& model, std::vector<RawItem> items) {
  Prepared p = prepare(&model, std::move(items), 0);
  model.set_rows(std::move(p.rows));
  // Registered even without jobs, so later pages find the model.
  auto handle = handle_of(model);
  register_model(handle, typeid(ui::RowModel<ui::CatalogItem>));
  fill_images(handle, std::move(p.jobs));
}

void push_items(ui::RowModel<ui::CatalogItem>* model, std::vector<RawItem> items) {
  if (model == nullptr) return;
  Prepared p = prepare(model, std::move(items), model->size());
  for (ui::CatalogItem& r : p.rows) model->append(std::move(r));
  if (auto found = find_model_of<ui::CatalogItem>(model)) fill_images(found, std::move(p.jobs));
}

template <class Row>
std::shared_ptr<ui::RowModel<Row>> window_model_handle(ui::RowModel<Row>& model) {
  // UI thread: the handles of window-owned models, dropped when a model dies.
  thread_local std::unordered_map<const void*, std::shared_ptr<ui::RowModel<Row>>> handles;
  auto it = handles.find(&model);
  if (it != handles.end()) return it->second;
  std::shared_ptr<ui::RowModel<Row>> handle(&model, [](ui::RowModel<Row>*) {});
  handles.emplace(&model, handle);
  const void* key = &model;
  QObject::connect(&model, &QObject::destroyed, [key] { handles.erase(key); });
  return handle;
}

template std::shared_ptr<ui::RowModel<ui::CatalogItem>> window_model_handle(ui::RowModel<ui::CatalogItem>&);
template std::shared_ptr<ui::RowModel<ui::PersonItem>> window_model_handle(ui::RowModel<ui::PersonItem>&);
template std::shared_ptr<ui::RowModel<ui::EpisodeItem>> window_model_handle(ui::RowModel<ui::EpisodeItem>&);
template std::shared_ptr<ui::RowModel<ui::HeroSlide>> window_model_handle(ui::RowModel<ui::HeroSlide>&);

}  // namespace catalog
