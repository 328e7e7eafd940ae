/*
 * Checks the text the interface shows for media details, language tags, dates, viewing history,
 * sign-in errors and playing times, in English and Czech. Most tests are tables or single calls
 * that compare a whole string, so separators and spacing count too. The day-based tests pass in
 * the present moment instead of reading the clock, and they fix the time zone through LocalZone,
 * because "today" depends on the local calendar day. LocalZone changes the whole process and must
 * live as long as the calls that rely on it.
 */
#include "shell/text_format.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using text::UtcTime;

// Local time tests pin TZ; restored afterwards so other tests see the usual zone.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library keeps the zone it last read, so it has to be told to read TZ again, here and
    // after restoring.
    tzset();
  }
  ~LocalZone() {
    if (old_) setenv("TZ", old_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

UtcTime utc(int y, unsigned mo, unsigned d, int h, int mi) {
  return sys_days(year{y} / mo / d) + hours(h) + minutes(mi);
}
system_clock::time_point utc_now(int y, unsigned mo, unsigned d, int h, int mi) {
  // The cast fits the value to the precision of the system clock, which the now parameters use.
  return time_point_cast<system_clock::duration>(utc(y, mo, d, h, mi));
}

// The code is compared as it stands: no trimming, no change of case and no region suffix.
TEST(IsCs, ExactTwoLetterCodeOnly) {
  UiLang lang;
  for (const char* code : {"CS", " cs", "cs-CZ", "", "en", "cs "}) {
    lang.set(code);
    EXPECT_FALSE(is_cs(lang)) << '"' << code << '"';
  }
  lang.set("cs");
  EXPECT_TRUE(is_cs(lang));
  // Any object with a ui_lang member is accepted, shown with a type that exists only in this test.
  struct FakeBackend {
    UiLang ui_lang;
  } backend;
  backend.ui_lang.set("cs");
  EXPECT_TRUE(is_cs(backend));
}

TEST(MediaMeta, PartsAndSeparators) {
  using G = std::optional<std::vector<int32_t>>;
  // Unknown genre ids are skipped and take no place among the three that are shown: 18, 99999, 35,
  // 80, 53 gives Drama, Comedy and Crime, and 53 comes too late. A year or runtime of zero or less
  // is left out together with its separator. Runtime is dropped for "show" but kept for "episode",
  // and 60 minutes reads "1 h 0 min".
  struct Case {
    int32_t year;
    G genres;
    int32_t runtime;
    const char* type;
    const char* want;
  } cases[] = {
      {2019, G{{18, 99999, 35, 80, 53}}, 112, "movie", "2019  ·  Drama · Comedy · Crime  ·  1 h 52 min"},
      {0, std::nullopt, 0, "movie", ""},
      {2020, G{{1, 2}}, 0, "movie", "2020"},
      {0, G{{1, 2}}, 90, "movie", "1 h 30 min"},
      {2021, std::nullopt, 45, "show", "2021"},
      {0, G{{10765}}, 45, "show", "Sci-Fi & Fantasy"},
      {0, std::nullopt, 59, "episode", "59 min"},
      {0, std::nullopt, 60, "movie", "1 h 0 min"},
      {0, std::nullopt, 135, "movie", "2 h 15 min"},
      {-5, G{{12, 14, 16, 18}}, -1, "movie", "Adventure · Fantasy · Animation"},
      {0, G{{12, 7, 14, 8, 16, 18}}, 0, "Show", "Adventure · Fantasy · Animation"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::media_meta(c.year, c.genres, c.runtime, c.type), c.want) << c.want;

  struct Item {
    int32_t year = 1999;
    std::optional<std::vector<int32_t>> genres;
    int32_t runtime = 10;
    std::string type = "show";
  } item;
  // The overload taking an object reads the same four members; the runtime of 10 is missing
  // because the type is "show".
  EXPECT_EQ(text::media_meta(item), "1999");
}

TEST(LangTag, SplitsTrimsUppercases) {
  EXPECT_EQ(text::lang_tag(std::nullopt), "");
  EXPECT_EQ(text::lang_tag(std::string("")), "");
  EXPECT_EQ(text::lang_tag(std::string(" , ")), "");
  EXPECT_EQ(text::lang_tag(std::string("cs, en")), "CS/EN");
  // Parts that are empty after trimming vanish, so stray commas leave no stray slashes.
  EXPECT_EQ(text::lang_tag(std::string(",de, ,")), "DE");
  // The spaces trimmed here are a no-break space and an ideographic one; the hyphen inside a tag
  // stays.
  EXPECT_EQ(text::lang_tag(std::string("\u00A0fr\u3000,pt-br")), "FR/PT-BR");
  EXPECT_EQ(text::lang_tag(std::string("čs")), "ČS");
}

TEST(FmtDate, BothLanguages) {
  auto d = year{2023} / March / 3;
  // Czech uses the genitive of the month name and puts a full stop after the day, and the day has
  // no leading zero in either language.
  EXPECT_EQ(text::fmt_date(d, true, true), "3. března 2023");
  EXPECT_EQ(text::fmt_date(d, true, false), "3. března");
  EXPECT_EQ(text::fmt_date(d, false, true), "Mar 3, 2023");
  EXPECT_EQ(text::fmt_date(d, false, false), "Mar 3");
  EXPECT_EQ(text::fmt_date(year{2024} / December / 30, true, true), "30. prosince 2024");
  EXPECT_EQ(text::fmt_date(year{2024} / February / 1, true, false), "1. února");
}

TEST(WatchedDay, LocalCalendarDays) {
  LocalZone zone("Europe/Prague");
  // Prague is two hours ahead of UTC in June, so now is 14:00 local time.
  auto now = utc_now(2026, 6, 10, 12, 0);
  // 00:30 local on 10 June is 22:30 UTC on 9 June.
  EXPECT_EQ(text::fmt_watched_day_at(utc(2026, 6, 9, 22, 30), now, false), "today");
  EXPECT_EQ(text::fmt_watched_day_at(utc(2026, 6, 9, 22, 30), now, true), "dnes");
  // 21:30 UTC is 23:30 local on 9 June. It lies just an hour before the view above, yet the
  // calendar day differs, so it counts as yesterday.
  EXPECT_EQ(text::fmt_watched_day_at(utc(2026, 6, 9, 21, 30), now, false), "yesterday");
  EXPECT_EQ(text::fmt_watched_day_at(utc(2026, 6, 9, 21, 30), now, true), "včera");
  // Older days show a date, and the year is added only when it differs from the current one.
  EXPECT_EQ(text::fmt_watched_day_at(utc(2026, 6, 1, 10, 0), now, false), "Jun 1");
  EXPECT_EQ(text::fmt_watched_day_at(utc(2026, 6, 20, 10, 0), now, false), "Jun 20");  // future
  EXPECT_EQ(text::fmt_watched_day_at(utc(2025, 6, 1, 10, 0), now, true), "1. června 2025");

  auto new_year = utc_now(2027, 1, 1, 9, 0);
  // "Yesterday" is decided before the years are compared, so New Year's Eve still gets the word.
  // One day further back the date appears, with its year.
  EXPECT_EQ(text::fmt_watched_day_at(utc(2026, 12, 31, 9, 0), new_year, false), "yesterday");
  EXPECT_EQ(text::fmt_watched_day_at(utc(2026, 12, 30, 9, 0), new_year, true), "30. prosince 2026");
  EXPECT_EQ(text::fmt_watched_day_at(utc(2026, 12, 30, 9, 0), new_year, false), "Dec 30, 2026");
}

TEST(EpisodeWatched, CountsAndLatestEntry) {
  LocalZone zone("Europe/Prague");
  auto now = utc_now(2026, 6, 10, 12, 0);
  std::vector<UtcTime> none;
  EXPECT_EQ(text::episode_watched_text_at(none, now, false), "Watched");
  EXPECT_EQ(text::episode_watched_text_at(none, now, true), "Zhlédnuto");

  // Seconds are cut off and not rounded: 19:07:59 UTC becomes 21:07 local. A single view shows its
  // time, while several show a count and the latest day.
  std::vector<UtcTime> one = {utc(2026, 6, 9, 19, 7) + seconds(59) + nanoseconds(5)};  // 21:07 local
  EXPECT_EQ(text::episode_watched_text_at(one, now, false), "Watched yesterday · 21:07");

  std::vector<UtcTime> three = {utc(2026, 6, 10, 8, 0), utc(2026, 6, 1, 8, 0), utc(2026, 5, 1, 8, 0)};
  EXPECT_EQ(text::episode_watched_text_at(three, now, true), "Zhlédnuto 3× · naposledy dnes");
  // "last" is the newest view, not the first listed.
  std::vector<UtcTime> two = {utc(2026, 6, 1, 8, 0), utc(2026, 6, 10, 8, 0)};
  EXPECT_EQ(text::episode_watched_text_at(two, now, false), "Watched 2× · last today");
}

TEST(LoginErrorMessage, KindsAndOtherErrors) {
  using K = text::LoginKind;
  EXPECT_EQ(text::login_error_message(K::WrongCredentials, "x", false), "Wrong username or password");
  EXPECT_EQ(text::login_error_message(K::WrongCredentials, "x", true), "Nesprávné jméno nebo heslo");
  EXPECT_EQ(text::login_error_message(K::AccountDisabled, "locked", false), "Account is disabled (locked)");
  // An empty description still leaves its brackets in place.
  EXPECT_EQ(text::login_error_message(K::AccountDisabled, "", true), "Účet je zablokovaný ()");
  EXPECT_EQ(text::login_error_message(K::ServiceUnavailable, "", false),
            "Sign-in service is unavailable — try again shortly");
  EXPECT_EQ(text::login_error_message(K::Network, "", true), "Nelze se připojit — zkontrolujte připojení k internetu");
  EXPECT_EQ(text::login_error_message(K::SessionExpired, "", false),
            "Your session has expired — enter your password again");
  EXPECT_EQ(text::login_error_message(K::Other, "boom", false), "Sign-in failed: boom");
  EXPECT_EQ(text::login_error_message(K::Other, "boom", true), "Přihlášení se nezdařilo: boom");

  // For a general error the outermost context alone is shown, without the cause, without a
  // "Sign-in failed" prefix and without translation.
  player::Error chained = player::Error("socket closed").context("token request failed");
  EXPECT_EQ(text::login_error_message(chained, false), "token request failed");
  EXPECT_EQ(text::login_error_message(chained, true), "token request failed");

  // Both types are declared inside the test, so the overload is shown to work from the kind and
  // description members and not from one particular type.
  enum class LoginErrorKind : uint8_t { WrongCredentials, AccountDisabled, ServiceUnavailable, Network, SessionExpired, Other };
  struct LoginError {
    LoginErrorKind kind;
    std::string description;
  };
  EXPECT_EQ(text::login_error_message(LoginError{LoginErrorKind::SessionExpired, ""}, true),
            "Přihlášení vypršelo — zadejte znovu heslo");
}

TEST(FmtTime, Table) {
  // Fractions are cut off, so 59.9 is still "0:59". Hours appear from 3600 seconds on, and 36125
  // is 10 hours, 2 minutes and 5 seconds. Negative, infinite and NaN inputs give "0:00".
  struct Case {
    float in;
    const char* want;
  } cases[] = {{-0.5f, "0:00"}, {0.f, "0:00"}, {59.9f, "0:59"}, {61.f, "1:01"}, {3599.99f, "59:59"},
               {3600.f, "1:00:00"}, {36125.f, "10:02:05"}, {std::nanf(""), "0:00"},
               {INFINITY, "0:00"}, {-INFINITY, "0:00"}};
  for (const auto& c : cases) EXPECT_EQ(text::fmt_time(c.in), c.want) << c.in;
  // This is finite but far beyond any integer type's range, so the test asks for some text and not
  // a particular one.
  EXPECT_FALSE(text::fmt_time(3.0e38f).empty());
}

// A year is a run of exactly four digits. The eight digits of "20190503" are no match, and "12345
// 1999" skips the run of five and finds the next one. A letter in front, as in "x2020", does no
// harm.
TEST(YearOf, FirstFourDigitRun) {
  EXPECT_EQ(year_of("2019-05-03"), "2019");
  EXPECT_EQ(year_of("3 May 2019"), "2019");
  EXPECT_EQ(year_of("20190503"), std::nullopt);
  EXPECT_EQ(year_of(""), std::nullopt);
  EXPECT_EQ(year_of("12345 1999"), "1999");
  EXPECT_EQ(year_of("١٢٣٤ 2001"), "2001");  // Arabic-Indic digits end nothing
  EXPECT_EQ(year_of("x2020"), "2020");
}

}  // namespace
