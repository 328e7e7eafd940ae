#include "catalog/genres.h"

#include <cmath>
#include <limits>
#include <vector>

#include "window/app_window.h"

namespace catalog {

namespace {

struct Genre {
  std::int32_t id;
  std::string_view en;
  std::string_view cs;
};

constexpr Genre kGenres[] = {
    {28, "Action", "Akční"},
    {12, "Adventure", "Dobrodružství"},
    {16, "Animation", "Animované"},
    {35, "Comedy", "Komedie"},
    {80, "Crime", "Krimi"},
    {99, "Documentary", "Dokumentární"},
    {18, "Drama", "Drama"},
    {10751, "Family", "Rodinný"},
    {14, "Fantasy", "Fantasy"},
    {36, "History", "Historický"},
    {27, "Horror", "Horor"},
    {10402, "Music", "Hudba"},
    {9648, "Mystery", "Mysteriózní"},
    {10749, "Romance", "Romantika"},
    {878, "Science Fiction", "Science Fiction"},
    {10770, "TV Movie", "TV film"},
    {53, "Thriller", "Thriller"},
    {10752, "War", "Válečný"},
    {37, "Western", "Western"},
    {10759, "Action & Adventure", "Akce & Dobrodružství"},
    {10762, "Kids", "Dětské"},
    {10764, "Reality", "Reality"},
    {10765, "Sci-Fi & Fantasy", "Sci-Fi & Fantasy"},
    {10766, "Soap", "SOAP"},
    {10767, "Talk", "Talk show"},
    {10768, "War & Politics", "Válka a politika"},
};

// Truncation toward zero that saturates like a checked float-to-int cast.
std::int32_t sector_of(float h) {
  if (std::isnan(h)) return 0;
  if (h >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (h <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(h);
}

int channel(float v) {
  const float scaled = std::round((v + 0.135f) * 255.0f);
  if (!(scaled > 0.0f)) return 0;
  if (scaled > 255.0f) return 255;
  return static_cast<int>(scaled);
}

template <std::size_t N>
std::vector<ui::GenreItem> tiles(const std::array<std::int32_t, N>& ids, bool is_cs) {
  std::vector<ui::GenreItem> out;
  out.reserve(N);
  for (const std::int32_t id : ids) {
    auto name = genre_name(id, is_cs);
    if (!name) continue;
    ui::GenreItem tile;
    tile.id = id;
    tile.name = std::string(*name);
    tile.color = genre_color(id);
    out.push_back(std::move(tile));
  }
  return out;
}

}  // namespace

std::optional<std::string_view> genre_name(std::int32_t id, bool is_cs) {
  for (const Genre& g : kGenres)
    if (g.id == id) return is_cs ? g.cs : g.en;
  return std::nullopt;
}

QColor genre_color(std::int32_t id) {
  const float hue = std::fmod(static_cast<float>(id) * 137.508f, 360.0f);
  const float h = hue / 60.0f;
  const float c = 0.33f;
  const float x = (1.0f - std::fabs(std::fmod(h, 2.0f) - 1.0f)) * c;
  float r = c, g = 0.0f, b = x;
  switch (sector_of(h)) {
    case 0: r = c, g = x, b = 0.0f; break;
    case 1: r = x, g = c, b = 0.0f; break;
    case 2: r = 0.0f, g = c, b = x; break;
    case 3: r = 0.0f, g = x, b = c; break;
    case 4: r = x, g = 0.0f, b = c; break;
    default: break;
  }
  return QColor(channel(r), channel(g), channel(b), 255);
}

void set_genre_models(ui::AppWindow& window, bool is_cs) {
  window.set_movie_genres(tiles(kMovieGenreIds, is_cs));
  window.set_show_genres(tiles(kShowGenreIds, is_cs));
}

}  // namespace catalog
