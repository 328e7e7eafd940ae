// The event feed and rising reactions on the real window's models, their
// timers in the real event loop, and the avatar texts over any UTF-8.
#include <gtest/gtest.h>

#include <random>

#include <QElapsedTimer>
#include <QString>

#include "party/feed.h"
#include "ui_support.h"

namespace {

using namespace std::chrono_literals;
using party::MemberAction;
using party::PartyEvent;

class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = party_test::make_window();
    ASSERT_TRUE(window);
    feed().set_rows({});
    reactions().set_rows({});
  }
  ui::RowModel<ui::PartyFeedItem>& feed() { return window->party().feed_model(); }
  ui::RowModel<ui::PartyReactionItem>& reactions() { return window->party().reactions_model(); }
  void show(PartyEvent e, bool cs = false) { party::party_show_event(*window, std::move(e), cs); }
  static PartyEvent member(MemberAction a, std::string name, std::optional<std::uint64_t> pos = std::nullopt) {
    return PartyEvent{PartyEvent::Member{a, std::move(name), pos}};
  }
  static PartyEvent reaction(std::string name, std::string r = "fire") {
    return PartyEvent{PartyEvent::Reaction{std::move(name), std::move(r)}};
  }
  std::unique_ptr<ui::AppWindow> window;
};

TEST_F(FeedTest, LinesAndReactionsKeepTheNewestAndShareKeys) {
  const auto first = static_cast<std::int32_t>(party::PARTY_ITEM_ID.load());
  show(member(MemberAction::Joined, "Eva"));
  show(reaction("Eva"));
  show(member(MemberAction::Played, "Jan"));
  EXPECT_EQ(feed().at(0).key, first);
  EXPECT_EQ(reactions().at(0).key, first + 1);
  EXPECT_EQ(feed().at(1).key, first + 2);

  // A fourth line pushes the oldest out at once.
  show(member(MemberAction::Paused, "Petr"));
  show(member(MemberAction::Left, "Ola"));
  ASSERT_EQ(feed().size(), 3u);
  EXPECT_EQ(feed().at(0).name, "Jan");
  EXPECT_EQ(feed().at(2).name, "Ola");

  // Thirteen reactions: the newest twelve.
  for (int i = 1; i <= 13; ++i) show(reaction("r" + std::to_string(i), "love"));
  ASSERT_EQ(reactions().size(), 12u);
  EXPECT_EQ(reactions().at(0).name, "r2");
  EXPECT_EQ(reactions().at(11).name, "r13");
  EXPECT_EQ(reactions().at(11).reaction, "love");
}

TEST_F(FeedTest, LineTextsByActionAndLanguage) {
  struct Row {
    MemberAction action;
    std::optional<std::uint64_t> pos;
    bool cs;
    const char* kind;
    const char* text;
  } rows[] = {
      {MemberAction::Seeked, 3'599'999, false, "seeked", "jumped to 59:59"},
      {MemberAction::Seeked, 3'600'000, false, "seeked", "jumped to 1:00:00"},
      {MemberAction::Seeked, 61'000, true, "seeked", "posun na 1:01"},
      {MemberAction::Seeked, std::nullopt, false, "seeked", "jumped to 0:00"},
      {MemberAction::Seeked, 36'000'000'000'000, false, "seeked", "jumped to 10000000:00:00"},
      {MemberAction::Joined, std::nullopt, true, "joined", "připojení"},
      {MemberAction::Joined, std::nullopt, false, "joined", "joined"},
      {MemberAction::Left, std::nullopt, true, "left", "odchod"},
      {MemberAction::Paused, std::nullopt, true, "paused", "pauza"},
      {MemberAction::Played, std::nullopt, true, "played", "přehrávání"},
      {MemberAction::Next, std::nullopt, false, "next", "next episode"},
      {MemberAction::Next, std::nullopt, true, "next", "další díl"},
  };
  for (const auto& r : rows) {
    show(member(r.action, "Eva", r.pos), r.cs);
    const ui::PartyFeedItem& line = feed().at(feed().size() - 1);
    EXPECT_EQ(line.kind, r.kind) << r.text;
    EXPECT_EQ(line.text, r.text);
    EXPECT_EQ(line.name, "Eva");
    EXPECT_FALSE(line.fading);
  }
}

TEST_F(FeedTest, AvatarFromTheName) {
  struct Row {
    const char* name;
    const char* initial;
    const char* colour;
  } rows[] = {
      {"Alice", "A", "#a78bfa"}, {"Bob", "B", "#f472b6"},  {"Eva", "E", "#34d399"},
      {" Bob", "B", "#60a5fa"},  // the colour hashes the untrimmed name
      {"ßára", "SS", nullptr},   {"   ", "", nullptr},      {"\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80", nullptr},
      {"éva", "É", nullptr},     {"\u3000jan\u2003", "J", nullptr},
  };
  for (const auto& r : rows) {
    show(member(MemberAction::Joined, r.name));
    const ui::PartyFeedItem& line = feed().at(feed().size() - 1);
    EXPECT_EQ(line.initial, r.initial) << r.name;
    EXPECT_EQ(line.name, r.name);  // shown as received
    EXPECT_EQ(line.color.alpha(), 255);
    if (r.colour) {
      EXPECT_EQ(line.color.name().toStdString(), r.colour) << r.name;
    }
  }
  show(PartyEvent{PartyEvent::Notice{"Room ended"}});
  const ui::PartyFeedItem& n = feed().at(feed().size() - 1);
  EXPECT_EQ(n.kind, "notice");
  EXPECT_EQ(n.text, "Room ended");
  EXPECT_EQ(n.name, "");
  EXPECT_EQ(n.initial, "");
  EXPECT_EQ(n.color.name().toStdString(), "#e50914");
}

// A line fades from 4.2 s and goes at 4.5 s, a reaction goes at 3.1 s; rows
// pushed out earlier leave their timers nothing to do.
TEST_F(FeedTest, RowsGoByTheirTimers) {
  show(member(MemberAction::Joined, "gone early"));
  QElapsedTimer since;
  since.start();
  show(member(MemberAction::Joined, "Eva"));
  show(reaction("Eva"));
  show(member(MemberAction::Played, "Jan"));
  show(member(MemberAction::Paused, "Petr"));  // pushes "gone early" out
  const std::int32_t eva = feed().at(0).key;

  ASSERT_TRUE(party_test::spin_until([&] { return reactions().size() == 0; }));
  const qint64 rose = since.elapsed();
  ASSERT_TRUE(party_test::spin_until([&] { return feed().size() > 0 && feed().at(0).key == eva && feed().at(0).fading; }));
  const qint64 faded = since.elapsed();
  EXPECT_EQ(feed().at(0).name, "Eva");  // written back whole
  EXPECT_EQ(feed().at(0).text, "joined");
  ASSERT_TRUE(party_test::spin_until([&] { return feed().size() == 0 || feed().at(0).key != eva; }));
  const qint64 gone = since.elapsed();
  EXPECT_GE(rose, 3100);
  EXPECT_GE(faded, 4200);
  EXPECT_GE(gone - faded, 250);  // both ends are sampled by the 5 ms spin
  EXPECT_GE(gone, 4500);
  // The rest go the same way; nothing else is touched.
  ASSERT_TRUE(party_test::spin_until([&] { return feed().size() == 0; }));
}

TEST_F(FeedTest, TimersOfAClosedWindowDoNothing) {
  show(member(MemberAction::Joined, "Eva"));
  show(reaction("Eva"));
  window.reset();
  party_test::wait_past(4600ms);  // nothing to crash on
  window = party_test::make_window();
  EXPECT_EQ(window->party().feed_model().size(), 0u);
}

TEST(FeedText, ClockText) {
  struct Row {
    std::uint64_t ms;
    const char* text;
  } rows[] = {{0, "0:00"},        {999, "0:00"},          {5'000, "0:05"},        {65'000, "1:05"},
              {3'599'999, "59:59"}, {3'600'000, "1:00:00"}, {3'725'000, "1:02:05"}, {36'000'000, "10:00:00"}};
  for (const auto& r : rows) EXPECT_EQ(party::clock_text(r.ms), r.text) << r.ms;
  // Integer arithmetic all the way: seconds past 2^24 are not rounded away.
  EXPECT_EQ(party::clock_text((16'777'216ull + 3) * 1000), "4660:20:19");
  EXPECT_EQ(party::clock_text(UINT64_MAX), "5124095576030:25:51");
}

// Any UTF-8, valid or not: blanks, combining marks, astral characters,
// spaces only. The initial is one character's upper case (at most three code
// points), blank names give none, the colour index stays in 0-5 and matches
// the hash done in wide arithmetic.
TEST(FeedText, AvatarOverRandomNames) {
  std::mt19937 rng(46);
  const char32_t pool[] = {U' ', U'\t', U'\u00A0', U'\u3000', U'a', U'Z', U'\u00DF', U'\u0301', U'\u0390',
                           U'\uFB03', U'\u0149', U'\U0001F600', U'\U00010400', U'\u4E2D', U'\uFFFD', U'\u200B'};
  for (int round = 0; round < 20000; ++round) {
    std::string name;
    const int len = static_cast<int>(rng() % 8);
    if (round % 4 == 3) {
      for (int i = 0; i < len; ++i) name.push_back(static_cast<char>(rng() % 256));  // raw bytes
    } else {
      std::u32string cps;
      for (int i = 0; i < len; ++i) cps.push_back(pool[rng() % std::size(pool)]);
      name = QString::fromUcs4(cps.data(), static_cast<qsizetype>(cps.size())).toStdString();
    }
    const std::string initial = party::feed_initial(name);
    const QString q = QString::fromStdString(name);
    EXPECT_LE(QString::fromStdString(initial).toUcs4().size(), 3) << name;
    EXPECT_EQ(initial.empty(), q.trimmed().isEmpty()) << name;
    EXPECT_EQ(party::feed_initial(" " + name + "\n"), initial);

    std::int64_t h = 0;
    for (QChar u : q) h = (h * 31 + u.unicode()) & 0xFFFFFFFF;
    const std::int64_t s = h >= 0x80000000 ? h - 0x100000000 : h;
    EXPECT_EQ(party::palette_index(name), ((s % 6) + 6) % 6) << name;
  }
}

}  // namespace
