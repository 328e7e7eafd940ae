// The genre tiles of the movies and shows pages: one bilingual table of
// genre names, the order of the tiles on each page and the tile colour.
//
// Threads: genre_name and genre_color anywhere (pure); set_genre_models on
// the event-loop thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <QColor>

namespace ui {
class AppWindow;
}

namespace catalog {

inline constexpr std::array<std::int32_t, 19> kMovieGenreIds = {
    28, 12, 16, 35, 80, 99, 18, 10751, 14, 36, 27, 10402, 9648, 10749, 878, 10770, 53, 10752, 37};
inline constexpr std::array<std::int32_t, 16> kShowGenreIds = {
    10759, 16, 35, 80, 99, 18, 10751, 10762, 9648, 10764, 10765, 10766, 10767, 10768, 10749, 37};

// The genre's name in Czech when is_cs, else in English; nothing for an id
// outside the table.
std::optional<std::string_view> genre_name(std::int32_t id, bool is_cs);

// An opaque tile colour spread around the hue circle by the id, computed in
// 32-bit floating point so the same id always gives the same colour.
QColor genre_color(std::int32_t id);

// Replaces `movie_genres` and `show_genres` with one tile per listed id.
void set_genre_models(ui::AppWindow& window, bool is_cs);

}  // namespace catalog
