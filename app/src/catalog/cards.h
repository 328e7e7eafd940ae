// Poster cards: a MediaItem becomes a RawItem on any thread (its poster only
// when the image cache holds it in memory), then a CatalogItem row on the
// event loop, where the missing posters are handed to fill_images.
//
// Threads: raw_item anywhere; everything else on the event-loop thread.
#pragma once

#include <memory>
#include <vector>

#include "api/models/api_models.h"
#include "catalog/catalog_types.h"
#include "catalog/fill_images.h"

namespace catalog {

RawItem raw_item(api::models::MediaItem item);
std::vector<RawItem> raw_items(std::vector<api::models::MediaItem> items);

ui::CatalogItem to_catalog_item(const RawItem& raw);

// One fill job per item without a poster in memory but with a poster path;
// the first item stands at model row `first_row`.
std::vector<FillJob> wanted_posters(const std::vector<RawItem>& items, std::size_t first_row);

// A new row model (a home row's list) with its posters loading.
ui::RowList<ui::CatalogItem> items_model(std::vector<RawItem> items);

// The rows of a window-owned model replaced by `items`, posters loading.
void set_items(ui::RowModel<ui::CatalogItem>& model, std::vector<RawItem> items);

// Appends one row per item; the new rows' posters load only when the model
// is one the filling knows (made by items_model or set_items).
void push_items(ui::RowModel<ui::CatalogItem>* model, std::vector<RawItem> items);

// A handle to a model the window owns, for the filling's registry: it keeps
// nothing alive and lapses when the model is destroyed. For CatalogItem,
// PersonItem, EpisodeItem and HeroSlide rows.
template <class Row>
std::shared_ptr<ui::RowModel<Row>> window_model_handle(ui::RowModel<Row>& model);

}  // namespace catalog
