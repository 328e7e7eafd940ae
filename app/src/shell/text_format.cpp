/*
 * Turns catalogue data, dates, viewing history, sign-in failures and playback times into the short
 * texts shown to the user, in Czech when `cs` is set and otherwise in English. The functions
 * ending in "_at" take the current time as an argument and hold the logic, while their namesakes
 * pass in the system clock. Instants go through to_local, so "today" and "yesterday" follow the
 * time zone of the process. Nothing is kept between calls.
 */
#include "shell/text_format.h"

#include "shell/cause_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

#include <QString>
#include <QStringList>
#include <fmt/format.h>

namespace {

constexpr std::string_view kDot = "\u00B7";

struct LocalDay {
  std::chrono::year_month_day date;
  int hour = 0;
  int minute = 0;
};

LocalDay to_local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Whole seconds taken as they are: to_time_t would widen them back to the
  // clock's nanoseconds, which overflows for the extreme instants a reader lets through.
  std::time_t tt = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  // tm counts years from 1900 and months from 0: 124 and 0 become January 2024.
  return {year_month_day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                         day{static_cast<unsigned>(tm.tm_mday)}},
          tm.tm_hour, tm.tm_min};
}

}  // namespace

std::optional<std::string> year_of(std::string_view date) {
  size_t i = 0;
  while (i < date.size()) {
    if (date[i] < '0' || date[i] > '9') {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < date.size() && date[i] >= '0' && date[i] <= '9') ++i;
    // Only a run of exactly four digits counts: "2024-05-01" gives "2024", while "20240501" is one
    // run of eight and gives nothing. The first such run wins.
    if (i - start == 4) return std::string(date.substr(start, 4));
  }
  return std::nullopt;
}

namespace text {

// An unknown id gives an empty view, which media_meta takes as "leave this one out".
std::string_view genre_name(int32_t id) {
  switch (id) {
    case 12: return "Adventure";
    case 14: return "Fantasy";
    case 16: return "Animation";
    case 18: return "Drama";
    case 27: return "Horror";
    case 28: return "Action";
    case 35: return "Comedy";
    case 36: return "History";
    case 37: return "Western";
    case 53: return "Thriller";
    case 80: return "Crime";
    case 99: return "Documentary";
    case 878: return "Science Fiction";
    case 9648: return "Mystery";
    case 10402: return "Music";
    case 10749: return "Romance";
    case 10751: return "Family";
    case 10752: return "War";
    case 10759: return "Action & Adventure";
    case 10762: return "Kids";
    case 10764: return "Reality";
    case 10765: return "Sci-Fi & Fantasy";
    case 10766: return "Soap";
    case 10767: return "Talk";
    case 10768: return "War & Politics";
    case 10770: return "TV Movie";
    default: return {};
  }
}

// Parts without data are left out along with their separator. Year 2010, genres 28 and 878 and
// runtime 148 give "2010  ·  Action · Science Fiction  ·  2 h 28 min"; with nothing usable the
// result is empty.
std::string media_meta(int32_t year, const std::optional<std::vector<int32_t>>& genres, int32_t runtime,
                       std::string_view type) {
  std::vector<std::string> parts;
  if (year > 0) parts.push_back(std::to_string(year));
  if (genres) {
    std::string names;
    int kept = 0;
    for (int32_t id : *genres) {
      auto name = genre_name(id);
      // Skipped before the count goes up, so unknown ids do not use up one of the three places.
      if (name.empty()) continue;
      if (kept > 0) names += fmt::format(" {} ", kDot);
      names += name;
      if (++kept == 3) break;
    }
    if (kept > 0) parts.push_back(std::move(names));
  }
  if (runtime > 0 && type != "show") {
    // 59 gives "59 min" and 60 gives "1 h 0 min".
    parts.push_back(runtime < 60 ? fmt::format("{} min", runtime)
                                 : fmt::format("{} h {} min", runtime / 60, runtime % 60));
  }
  return fmt::format("{}", fmt::join(parts, fmt::format("  {}  ", kDot)));
}

// Blank items disappear: "en, cs,,de" becomes "EN/CS/DE".
std::string lang_tag(const std::optional<std::string>& codes) {
  if (!codes) return {};
  QStringList kept;
  const QString all = QString::fromUtf8(codes->data(), static_cast<qsizetype>(codes->size()));
  for (const QString& item : all.split(u',')) {
    QString code = item.trimmed().toUpper();
    if (!code.isEmpty()) kept.push_back(code);
  }
  return kept.join(u'/').toStdString();
}

// The fourth of May 2024 reads "May 4, 2024" in English and "4. května 2024" in Czech; without the
// year, "May 4" and "4. května".
std::string fmt_date(std::chrono::year_month_day date, bool cs, bool with_year) {
  static constexpr std::array<std::string_view, 12> kEn = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr std::array<std::string_view, 12> kCs = {
      "ledna", "února", "března", "dubna", "května", "června",
      "července", "srpna", "září", "října", "listopadu", "prosince"};
  unsigned m = static_cast<unsigned>(date.month());
  unsigned d = static_cast<unsigned>(date.day());
  int y = static_cast<int>(date.year());
  // A year_month_day can hold a month outside 1 to 12, which would index past the tables; it
  // prints as "?".
  std::string_view month = (m >= 1 && m <= 12) ? (cs ? kCs[m - 1] : kEn[m - 1]) : std::string_view("?");
  if (cs) return with_year ? fmt::format("{}. {} {}", d, month, y) : fmt::format("{}. {}", d, month);
  return with_year ? fmt::format("{} {}, {}", month, d, y) : fmt::format("{} {}", month, d);
}

std::string fmt_watched_day_at(UtcTime when, std::chrono::system_clock::time_point now, bool cs) {
  using namespace std::chrono;
  auto w = to_local(time_point_cast<system_clock::duration>(when)).date;
  auto t = to_local(now).date;
  if (w == t) return cs ? "dnes" : "today";
  // Compares calendar days, not 24-hour spans: something seen at 23:50 is "yesterday" at 00:10.
  // Going through sys_days carries the step over month and year ends, so the day before 1 March
  // 2024 is 29 February.
  if (sys_days(w) == sys_days(t) - days(1)) return cs ? "včera" : "yesterday";
  // The year is shown only when it differs from the current one.
  return fmt_date(w, cs, w.year() != t.year());
}

std::string fmt_watched_day(UtcTime when, bool cs) {
  return fmt_watched_day_at(when, std::chrono::system_clock::now(), cs);
}

// With no views only the label is returned. One view gives day and time, as in "Watched today ·
// 20:05"; several give the count and the latest day, as in "Watched 3× · last yesterday", without
// a time.
std::string episode_watched_text_at(std::span<const UtcTime> watched_on, std::chrono::system_clock::time_point now,
                                    bool cs) {
  std::string_view label = cs ? "Zhlédnuto" : "Watched";
  if (watched_on.empty()) return std::string(label);
  const UtcTime first = watched_on.front();
  if (watched_on.size() == 1) {
    auto local = to_local(std::chrono::time_point_cast<std::chrono::system_clock::duration>(first));
    return fmt::format("{} {} {} {:02}:{:02}", label, fmt_watched_day_at(first, now, cs), kDot, local.hour,
                       local.minute);
  }
  // "last" is the latest view, whatever order the service lists them in.
  const UtcTime latest = *std::max_element(watched_on.begin(), watched_on.end());
  return fmt::format("{} {}\u00D7 {} {} {}", label, watched_on.size(), kDot, cs ? "naposledy" : "last",
                     fmt_watched_day_at(latest, now, cs));
}

std::string episode_watched_text(std::span<const UtcTime> watched_on, bool cs) {
  return episode_watched_text_at(watched_on, std::chrono::system_clock::now(), cs);
}

// The description appears only for a disabled account and in the general message at the end; the
// other kinds have fixed texts.
std::string login_error_message(LoginKind kind, std::string_view description, bool cs) {
  switch (kind) {
    case LoginKind::WrongCredentials:
      return cs ? "Nesprávné jméno nebo heslo" : "Wrong username or password";
    case LoginKind::AccountDisabled:
      return cs ? fmt::format("Účet je zablokovaný ({})", description)
                : fmt::format("Account is disabled ({})", description);
    case LoginKind::ServiceUnavailable:
      return cs ? "Přihlašovací server je nedostupný — zkuste to za chvíli"
                : "Sign-in service is unavailable — try again shortly";
    case LoginKind::Network:
      return cs ? "Nelze se připojit — zkontrolujte připojení k internetu"
                : "Can't connect — check your internet connection";
    case LoginKind::SessionExpired:
      return cs ? "Přihlášení vypršelo — zadejte znovu heslo"
                : "Your session has expired — enter your password again";
    // Leaves the switch for the general message below. With no default label, compilers can warn
    // when a new kind is not handled here.
    case LoginKind::Other:
      break;
  }
  return cs ? fmt::format("Přihlášení se nezdařilo: {}", cause_text(description, true))
            : fmt::format("Sign-in failed: {}", cause_text(description, false));
}

std::string login_error_message(const player::Error& error, bool cs) { return cause_text(error.what(), cs); }

std::string fmt_time(float seconds) {
  // NaN, infinity and negative values end here, before a cast to an unsigned integer that is
  // undefined for them.
  if (!std::isfinite(seconds) || seconds < 0) return "0:00";
  // Beyond u64 the cast is undefined; such a duration is nonsense anyway.
  auto s = seconds >= 1.8e19f ? UINT64_MAX : static_cast<uint64_t>(seconds);
  // Fractions are cut off, not rounded: 75.9 gives "1:15". From one hour on the minutes are padded
  // too, so 3725 gives "1:02:05".
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace text
