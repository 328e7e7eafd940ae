/*
 * Reads the start-up switches and turns them into decisions. Parsing keeps the raw texts, and the
 * functions below later combine them with the pushed catalogue to name a title to open, a title to
 * play or a tab to start on. The lookup is passed in, so the parsing works the same on a table of
 * values as on the process environment.
 */
#include "catalog/start_switches.h"

#include <cstdlib>
#include <limits>

#include "catalog/genres.h"
#include "utils/utf8.h"

namespace catalog {

namespace {

std::optional<std::string> valid(const char* v) {
  if (v == nullptr || !player::utf8::valid(v)) return std::nullopt;
  return std::string(v);
}

// "movie:603" gives id 603 and kind "movie". Callers check has_prefix first; without a colon, npos
// + 1 wraps to 0 and the word itself would be parsed as a number, which fails.
std::optional<TitleRef> prefixed(std::string_view value, std::initializer_list<std::string_view> kinds) {
  const auto colon = value.find(':');
  const std::string_view prefix = value.substr(0, colon);
  for (std::string_view k : kinds) {
    if (prefix != k) continue;
    auto id = parse_i32(value.substr(colon + 1));
    if (!id) return std::nullopt;
    return TitleRef{*id, std::string(k)};
  }
  return std::nullopt;
}

bool has_prefix(std::string_view value, std::initializer_list<std::string_view> kinds) {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  for (std::string_view k : kinds)
    if (value.substr(0, colon) == k) return true;
  return false;
}

}  // namespace

StartSwitches parse_start_switches(const std::function<const char*(const char*)>& lookup) {
  StartSwitches s;
  s.autoplay = valid(lookup("QUELLMONT_AUTOPLAY"));
  s.debug_hud = valid(lookup("QUELLMONT_DEBUG_HUD"));
  s.open_detail = valid(lookup("QUELLMONT_OPEN_DETAIL"));
  s.start_tab = valid(lookup("QUELLMONT_START_TAB"));
  s.start_cat = valid(lookup("QUELLMONT_START_CAT"));
  s.start_genre = valid(lookup("QUELLMONT_START_GENRE"));
  return s;
}

StartSwitches read_start_switches() {
  return parse_start_switches([](const char* name) { return std::getenv(name); });
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checking after each digit keeps the 64-bit value from overflowing on long input. One above
    // the maximum is let through here because "-2147483648" is valid; the range check below
    // rejects 2147483648 without the minus.
    if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min())
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> first_in_row(const Catalog& catalog, std::size_t index) {
  // Compares the row's own index field, not its position in the vector, so a left-out row does not
  // shift the others.
  for (const RawRow& row : catalog.rows)
    if (row.index == index) return row.items.empty() ? std::nullopt : std::optional(row.items.front().id);
  return std::nullopt;
}

std::optional<TitleRef> detail_target(std::string_view value, const Catalog& catalog) {
  // Once a known prefix and colon are there, a bad number means no target: "movie:x" opens nothing
  // and does not fall through to the first trending show.
  if (has_prefix(value, {"show", "movie"})) return prefixed(value, {"show", "movie"});
  if (value == "movie" || value == "movies") {
    if (auto id = first_in_row(catalog, 4)) return TitleRef{*id, "movie"};
    return std::nullopt;
  }
  if (auto id = first_in_row(catalog, 6)) return TitleRef{*id, "show"};
  return std::nullopt;
}

std::optional<TitleRef> autoplay_target(std::string_view value, std::optional<std::int32_t> first_trending_show,
                                        std::optional<TitleRef> first_slide) {
  if (has_prefix(value, {"show", "movie", "episode"})) return prefixed(value, {"show", "movie", "episode"});
  if (value == "shows") {
    if (first_trending_show) return TitleRef{*first_trending_show, "show"};
    return std::nullopt;
  }
  // Empty when the hero has no slides, and then nothing plays.
  return first_slide;
}

std::optional<StartTab> start_tab(const StartSwitches& switches, bool is_cs) {
  // Category and genre have no effect without a start tab.
  if (!switches.start_tab) return std::nullopt;
  StartTab out{*switches.start_tab, std::nullopt};
  if (switches.start_cat) {
    StartCategory c;
    c.shows = out.tab == "shows";
    c.category = *switches.start_cat;
    // A missing or malformed genre becomes 0, and an id without a name gives an empty genre name.
    c.genre_id = switches.start_genre ? parse_i32(*switches.start_genre).value_or(0) : 0;
    c.genre_name = std::string(genre_name(c.genre_id, is_cs).value_or(""));
    out.category = std::move(c);
  }
  return out;
}

}  // namespace catalog
