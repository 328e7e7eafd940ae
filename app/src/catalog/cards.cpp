#include "catalog/cards.h"

#include <unordered_map>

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
std::vector<ui::CatalogItem> rows_of(const std::vector<RawItem>& items) {
  std::vector<ui::CatalogItem> rows;
  rows.reserve(items.size());
  for (const RawItem& r : items) rows.push_back(to_catalog_item(r));
  return rows;
}
}  // namespace

ui::RowList<ui::CatalogItem> items_model(std::vector<RawItem> items) {
  auto jobs = wanted_posters(items, 0);
  auto model = ui::make_row_list<ui::CatalogItem>(rows_of(items));
  fill_images(model, std::move(jobs));
  return model;
}

void set_items(ui::RowModel<ui::CatalogItem>& model, std::vector<RawItem> items) {
  auto jobs = wanted_posters(items, 0);
  model.set_rows(rows_of(items));
  // Registered even without jobs, so later pages find the model.
  auto handle = window_model_handle(model);
  register_model(handle, typeid(ui::RowModel<ui::CatalogItem>));
  fill_images(handle, std::move(jobs));
}

void push_items(ui::RowModel<ui::CatalogItem>* model, std::vector<RawItem> items) {
  if (model == nullptr) return;
  auto jobs = wanted_posters(items, model->size());
  for (const RawItem& r : items) model->append(to_catalog_item(r));
  if (auto found = find_model_of<ui::CatalogItem>(model)) fill_images(found, std::move(jobs));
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

}  // namespace catalog
