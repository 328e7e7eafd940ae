// Plain catalogue records made on the runtime and handed to the event loop:
// no interface objects inside, so they may be built on any thread and moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/images/image_decode.h"

namespace catalog {

// A poster card before it becomes a CatalogItem row.
struct RawItem {
  std::string kind;
  std::string title;
  std::optional<image_cache::DecodedImage> poster;  // "w342", only when already in memory
  std::string poster_path;
  std::string backdrop_path;
  std::int32_t id = 0;
};

// A home row; `index` is its place in kHomeRows.
struct RawRow {
  std::string title;
  std::vector<RawItem> items;
  std::size_t index = 0;
};

// A hero slide with its "w780" backdrop already loaded when it came in time.
struct RawHero {
  std::string kind;
  std::string title;
  std::string meta;
  std::string overview;
  std::optional<image_cache::DecodedImage> backdrop;
  std::string backdrop_path;  // for a backdrop that comes after the push
  std::int32_t id = 0;
};

// The home page: at most five slides, rows with at least one item in table
// order, and whether the anime category is offered.
struct Catalog {
  std::vector<RawHero> hero;
  std::vector<RawRow> rows;
  bool anime = false;
};

}  // namespace catalog
