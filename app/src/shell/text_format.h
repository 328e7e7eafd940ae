// The display texts the application composes, in English and Czech.
//
// Every function is pure and thread-safe; only `is_cs` takes a lock and only
// `fmt_watched_day` / `episode_watched_text` read the clock (the `_at` forms
// take `now` instead). Local time is the C library's (TZ, /etc/localtime).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

// The interface language code ("cs" or "en"), under its own plain lock.
// The back end holds one as `ui_lang`; start-up and the language chooser set it.
class UiLang {
 public:
  std::string get() const {
    std::lock_guard lock(mu_);
    return code_;
  }
  void set(std::string code) {
    std::lock_guard lock(mu_);
    code_ = std::move(code);
  }
  bool is(std::string_view code) const {
    std::lock_guard lock(mu_);
    return code_ == code;
  }

 private:
  mutable std::mutex mu_;
  std::string code_;
};

// True exactly when the code is "cs" (byte for byte).
inline bool is_cs(const UiLang& lang) { return lang.is("cs"); }
// For the back end: `is_cs(backend)` reads its `ui_lang`.
template <typename Backend>
  requires requires(const Backend& b) { b.ui_lang; }
bool is_cs(const Backend& backend) {
  return is_cs(backend.ui_lang);
}

// Year of a date text: the first run of exactly four ASCII digits.
std::optional<std::string> year_of(std::string_view date);

namespace text {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2019  ·  Drama · Comedy · Crime  ·  1 h 52 min": year (> 0), the first
// three named genres, runtime in minutes (> 0, not for type "show").
std::string media_meta(int32_t year, const std::optional<std::vector<int32_t>>& genres, int32_t runtime,
                       std::string_view type);
// For a catalogue item with the members `year`, `genres`, `runtime`, `type`.
template <typename Item>
  requires requires(const Item& i) { i.year; i.genres; i.runtime; i.type; }
std::string media_meta(const Item& item) {
  return media_meta(item.year, item.genres, item.runtime, item.type);
}

// Name of a genre id, empty when the id has none.
std::string_view genre_name(int32_t id);

// "cs, en" -> "CS/EN"; absent or blank -> "".
std::string lang_tag(const std::optional<std::string>& codes);

// Calendar date texts: "3. března 2023" / "3. března", "Mar 3, 2023" / "Mar 3".
std::string fmt_date(std::chrono::year_month_day date, bool cs, bool with_year);

// "today"/"dnes", "yesterday"/"včera", else the local date (with the year when
// it is not this year's).
std::string fmt_watched_day(UtcTime when, bool cs);
std::string fmt_watched_day_at(UtcTime when, std::chrono::system_clock::time_point now, bool cs);

// Watched line of an episode from its watch times, in any order: "Watched",
// "Watched yesterday · 21:07", "Watched 3× · last today" (the newest view).
std::string episode_watched_text(std::span<const UtcTime> watched_on, bool cs);
std::string episode_watched_text_at(std::span<const UtcTime> watched_on,
                                    std::chrono::system_clock::time_point now, bool cs);

// Sign-in failure kinds, in the order of the sign-in client's `LoginErrorKind`
// (whose values convert to these one for one).
enum class LoginKind : std::uint8_t { WrongCredentials, AccountDisabled, ServiceUnavailable, Network, SessionExpired, Other };

// The sign-in page's line for a failed sign-in of a known kind; `description`
// fills the AccountDisabled and Other texts.
std::string login_error_message(LoginKind kind, std::string_view description, bool cs);
// Any other error: its outermost message, without causes, in both languages.
std::string login_error_message(const player::Error& error, bool cs);
// For the sign-in client's `LoginError` (members `kind`, `description`).
template <typename LoginError>
  requires requires(const LoginError& e) { e.kind; e.description; }
std::string login_error_message(const LoginError& e, bool cs) {
  return login_error_message(static_cast<LoginKind>(static_cast<std::uint8_t>(e.kind)), e.description, cs);
}

// Playback position "m:ss" or "h:mm:ss", truncated; negative or not finite -> "0:00".
std::string fmt_time(float seconds);

}  // namespace text
