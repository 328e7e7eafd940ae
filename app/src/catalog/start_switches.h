// The start-up switches read from the environment at a catalogue push:
// QUELLMONT_START_TAB / _START_CAT / _START_GENRE on every push, and
// QUELLMONT_AUTOPLAY / _DEBUG_HUD / _OPEN_DETAIL on the first push of the
// process only. Reading is separate from deciding: the decisions are pure
// functions of the values and the pushed catalogue.
//
// A variable that is absent or not valid UTF-8 counts as not set; the empty
// text counts as set. Malformed values decide nothing (no target, genre 0).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog_types.h"

namespace catalog {

struct StartSwitches {
  std::optional<std::string> autoplay;     // QUELLMONT_AUTOPLAY
  std::optional<std::string> debug_hud;    // QUELLMONT_DEBUG_HUD
  std::optional<std::string> open_detail;  // QUELLMONT_OPEN_DETAIL
  std::optional<std::string> start_tab;    // QUELLMONT_START_TAB
  std::optional<std::string> start_cat;    // QUELLMONT_START_CAT
  std::optional<std::string> start_genre;  // QUELLMONT_START_GENRE
};

// The switches as `lookup` gives them (nullptr: not set).
StartSwitches parse_start_switches(const std::function<const char*(const char*)>& lookup);
// The switches of the process environment.
StartSwitches read_start_switches();

// Decimal digits with an optional leading "+" or "-", nothing else, within
// the signed 32-bit range.
std::optional<std::int32_t> parse_i32(std::string_view text);

// A title to open: its id and kind ("movie", "show", "episode").
struct TitleRef {
  std::int32_t id = 0;
  std::string kind;
  friend bool operator==(const TitleRef&, const TitleRef&) = default;
};

// Id of the first item of the home row with that index, when present.
std::optional<std::int32_t> first_in_row(const Catalog& catalog, std::size_t index);

// QUELLMONT_OPEN_DETAIL: "movie:N" / "show:N" open that title; "movie" and
// "movies" the first trending movie; any other text the first trending show.
std::optional<TitleRef> detail_target(std::string_view value, const Catalog& catalog);

// QUELLMONT_AUTOPLAY: "show:N" / "movie:N" / "episode:N" play that title;
// "shows" the first trending show; any other text the first hero slide.
std::optional<TitleRef> autoplay_target(std::string_view value, std::optional<std::int32_t> first_trending_show,
                                        std::optional<TitleRef> first_slide);

// QUELLMONT_START_TAB with its category: `shows` picks the shows properties
// (tab exactly "shows"), else the movies ones.
struct StartCategory {
  bool shows = false;
  std::string category;
  std::int32_t genre_id = 0;
  std::string genre_name;  // empty for an id outside the genre table
};
struct StartTab {
  std::string tab;
  std::optional<StartCategory> category;  // only with QUELLMONT_START_CAT set
};
std::optional<StartTab> start_tab(const StartSwitches& switches, bool is_cs);

}  // namespace catalog
