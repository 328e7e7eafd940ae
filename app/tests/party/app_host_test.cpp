// AppPartyHost on the real window and event loop: the view onto PartyUi,
// where events go by page, the room's end, opening the room's title, the
// playing mark, and the bounded posting under a flood.
#include <gtest/gtest.h>

#include <thread>

#include <QEvent>
#include <QObject>

#include "backend/backend.h"
#include "party/app_host.h"
#include "party/feed.h"
#include "ui_support.h"

namespace {

using namespace std::chrono_literals;
using party::AppPartyHost;
using party::MemberAction;
using party::PartyEvent;
using party::PartySync;
using party::PartyView;
using party_test::flush;

// Counts the closures the event loop delivers to the application object.
struct PostCounter : QObject {
  int posts = 0;
  // A filter on the application object sees events as they are delivered, not as they are posted,
  // so a counter made after the posting still counts what waits in the queue.
  PostCounter() { QCoreApplication::instance()->installEventFilter(this); }
  ~PostCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
  // A closure queued to an object arrives as a MetaCall event. Returning false lets it run; true
  // would swallow it and the host's change would be lost.
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == QCoreApplication::instance() && e->type() == QEvent::MetaCall) ++posts;
    return false;
  }
};

class HostTest : public ::testing::Test {
 protected:
  // The feed and the reactions are emptied first because the tests count their rows from zero.
  // keep_awake records its calls so that their order can be checked.
  void SetUp() override {
    window = party_test::make_window();
    ASSERT_TRUE(window);
    window->party().set_feed({});
    window->party().set_reactions({});
    host = AppPartyHost::create({.backend = b, .window = window->as_weak(), .keep_awake = [this](bool on) {
                                   awake.push_back(on);
                                 }});
  }
  // Runs what is still queued while the window and the fixture's members exist; a leftover closure
  // could otherwise run during a later test.
  void TearDown() override {
    flush();
    window.reset();
  }
  ui::PartyUi& ui() { return window->party(); }
  static PartyEvent member(MemberAction a, std::string name) {
    return PartyEvent{PartyEvent::Member{a, std::move(name), std::nullopt}};
  }

  std::shared_ptr<backend::Backend> b = std::make_shared<backend::Backend>();
  std::unique_ptr<ui::AppWindow> window;
  std::shared_ptr<AppPartyHost> host;
  std::vector<bool> awake;
};

TEST_F(HostTest, ViewSetsFlagsAndReplacesRows) {
  PartyView v;
  v.in_room = true;
  v.pending = true;
  v.is_host = true;
  v.code = "12345678";
  v.locked = true;
  v.auto_approve = true;
  v.room_status = "Reconnecting…";
  v.members = {{.id = "m1", .name = "Eva", .status = "ready", .is_host = true, .is_you = true, .connected = true},
               {.id = "m2", .name = "Jan · laptop", .status = "offline", .connected = false}};
  v.lobby = {{.id = "l1", .name = "Petr"}};
  host->view(v);
  flush();
  EXPECT_TRUE(ui().in_room());
  EXPECT_TRUE(ui().pending());
  EXPECT_TRUE(ui().is_host());
  EXPECT_EQ(ui().code(), "12345678");
  EXPECT_TRUE(ui().locked());
  EXPECT_TRUE(ui().auto_approve());
  EXPECT_EQ(ui().room_status(), "Reconnecting…");
  ASSERT_EQ(ui().members_model().size(), 2u);
  const ui::PartyMember& eva = ui().members_model().at(0);
  EXPECT_TRUE(eva.connected && eva.is_host && eva.is_you);
  EXPECT_EQ(eva.id, "m1");
  EXPECT_EQ(eva.name, "Eva");
  EXPECT_EQ(eva.status, "ready");
  const ui::PartyMember& jan = ui().members_model().at(1);
  EXPECT_FALSE(jan.connected || jan.is_host || jan.is_you);
  EXPECT_EQ(jan.name, "Jan · laptop");
  ASSERT_EQ(ui().lobby_model().size(), 1u);
  EXPECT_EQ(ui().lobby_model().at(0).id, "l1");
  EXPECT_EQ(ui().lobby_model().at(0).name, "Petr");

  // The next view replaces everything, down to the empty view.
  host->view(party::empty_view());
  flush();
  EXPECT_FALSE(ui().in_room() || ui().pending() || ui().is_host() || ui().locked() || ui().auto_approve());
  EXPECT_EQ(ui().code(), "");
  EXPECT_EQ(ui().room_status(), "");
  EXPECT_EQ(ui().members_model().size(), 0u);
  EXPECT_EQ(ui().lobby_model().size(), 0u);
}

TEST_F(HostTest, SyncLineInBothLanguages) {
  using P = PartySync::Paused;
  using W = PartySync::Waiting;
  // A time is shown only for a pause, cut to whole seconds: 3 725 999 ms is 1:02:05. Hours are
  // left out below one hour, and position 0 gives 0:00 rather than an empty text. With no name
  // known the label is just the word for paused.
  struct Row {
    std::optional<PartySync> sync;
    const char* lang;
    party::SyncLine want;
  } rows[] = {
      {std::nullopt, "en", {"", "", ""}},
      {PartySync{P{"Eva", 65'000}}, "en", {"paused", "Paused by Eva", "1:05"}},
      {PartySync{P{"Eva", 65'000}}, "cs", {"paused", "Pozastaveno · Eva", "1:05"}},
      {PartySync{P{std::nullopt, 3'725'000}}, "en", {"paused", "Paused", "1:02:05"}},
      {PartySync{P{std::nullopt, 3'725'999}}, "cs", {"paused", "Pozastaveno", "1:02:05"}},
      {PartySync{P{"Eva", 0}}, "en", {"paused", "Paused by Eva", "0:00"}},
      {PartySync{W{{"Eva", "Jan"}}}, "en", {"waiting", "Waiting for Eva, Jan", ""}},
      {PartySync{W{{"Eva"}}}, "cs", {"waiting", "Čeká se na: Eva", ""}},
      {PartySync{PartySync::Catching{}}, "en", {"catching", "Syncing with the room…", ""}},
      {PartySync{PartySync::Catching{}}, "cs", {"catching", "Synchronizace s místností…", ""}},
  };
  for (const auto& r : rows) {
    b->ui_lang.set(r.lang);
    PartyView v;
    v.in_room = true;
    v.sync = r.sync;
    host->view(v);
    flush();
    EXPECT_EQ((party::SyncLine{ui().sync_state(), ui().sync_label(), ui().sync_time()}), r.want)
        << r.want.label << " " << r.lang;
  }
}

TEST_F(HostTest, BusyKeptInARoomClearedOutOfOneOnceNoRequestRuns) {
  // Busy is cleared only when both hold: the view says no room and no request is running. The
  // three views below step through these conditions.
  PartyView in;
  in.in_room = true;
  ui().set_busy(true);
  host->view(in);
  flush();
  EXPECT_TRUE(ui().busy());
  // A join leaves first: its empty view must not re-arm the panel mid-request.
  host->requests()->running = 1;
  host->view(party::empty_view());
  flush();
  EXPECT_TRUE(ui().busy());
  host->requests()->running = 0;
  host->view(party::empty_view());
  flush();
  EXPECT_FALSE(ui().busy());
}

TEST_F(HostTest, EventsGoByPage) {
  // Away from the player a notice goes just to the status line, while member events and reactions
  // are dropped, not kept for later: they do not turn up after the switch to the player page
  // below.
  window->set_screen("home");
  host->event(PartyEvent{PartyEvent::Notice{"The host ended the room"}});
  host->event(member(MemberAction::Paused, "Eva"));
  host->event(PartyEvent{PartyEvent::Reaction{"Eva", "fire"}});
  flush();
  EXPECT_EQ(ui().status(), "The host ended the room");
  EXPECT_EQ(ui().feed_model().size(), 0u);
  EXPECT_EQ(ui().reactions_model().size(), 0u);

  window->set_screen("player");
  // notice does what a Notice event does: it sets the status line and, on the player page, also
  // adds a feed row.
  host->notice("Connection lost");
  host->event(member(MemberAction::Joined, "Jan"));
  host->event(PartyEvent{PartyEvent::Reaction{"Jan", "clap"}});
  flush();
  EXPECT_EQ(ui().status(), "Connection lost");
  ASSERT_EQ(ui().feed_model().size(), 2u);
  EXPECT_EQ(ui().feed_model().at(0).kind, "notice");
  EXPECT_EQ(ui().feed_model().at(0).text, "Connection lost");
  EXPECT_EQ(ui().feed_model().at(1).kind, "joined");
  ASSERT_EQ(ui().reactions_model().size(), 1u);
  EXPECT_EQ(ui().reactions_model().at(0).reaction, "clap");

  // A member event is not a notice: the status line keeps its text.
  window->set_screen("home");
  host->event(member(MemberAction::Left, "Jan"));
  flush();
  EXPECT_EQ(ui().status(), "Connection lost");
  EXPECT_EQ(ui().feed_model().size(), 2u);
}

TEST_F(HostTest, RoomEndLeavesThePlayerOnlyOnTheEndedTitle) {
  int backs = 0;
  window->on_back([&] { ++backs; });
  // room_ended waits three seconds and then goes back only if the player page is showing the same
  // kind and id. The first three rows miss on one part each: page, id, kind.
  struct Row {
    const char* screen;
    std::optional<backend::PlayingItem> playing;
    int backs;
  } rows[] = {{"home", backend::PlayingItem{"movie", 5}, 0},    // already went back
              {"player", backend::PlayingItem{"movie", 6}, 0},  // another title since
              {"player", backend::PlayingItem{"episode", 5}, 0},
              {"player", backend::PlayingItem{"movie", 5}, 1}};
  for (const auto& r : rows) {
    backs = 0;
    window->set_screen(r.screen);
    b->playing_item.set(r.playing);
    QElapsedTimer since;
    since.start();
    host->room_ended("movie", 5);
    flush();
    EXPECT_EQ(backs, 0) << "before the wait";
    // Rows expecting no back must wait too; checking earlier would pass even if the back came
    // late, and it would then count for the next row.
    party_test::wait_past(3000ms);
    EXPECT_EQ(backs, r.backs) << r.screen << " " << r.playing->kind << " " << r.playing->id;
    EXPECT_GE(since.elapsed(), 3000);
  }
}

TEST_F(HostTest, OpenTitleClosesThePanelAndOpensWithTheStart) {
  std::vector<std::pair<std::int32_t, std::string>> opened;
  window->on_open([&](std::int32_t id, const std::string& kind) { opened.emplace_back(id, kind); });
  ui().set_panel_open(true);
  // The start does not travel with the window's callback, which gets only id and kind. It waits in
  // pending_start_ms, so it must be there before the callback runs.
  host->open_title("episode", 77, 3'723'500);
  EXPECT_EQ(b->pending_start_ms.get(), 3'723'500u);  // before the window runs anything
  flush();
  EXPECT_FALSE(ui().panel_open());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], (std::pair<std::int32_t, std::string>{77, "episode"}));
}

TEST_F(HostTest, OpenTitleNowOnlyWhileATitleIsOpenAndSettled) {
  // Each row after the first breaks one of the three conditions: the player is open, the title has
  // finished opening, and a playing item is known.
  struct Row {
    bool in_player, opening;
    std::optional<backend::PlayingItem> item;
    bool answers;
  } rows[] = {{true, false, backend::PlayingItem{"movie", 9}, true},
              {true, true, backend::PlayingItem{"movie", 9}, false},
              {false, false, backend::PlayingItem{"movie", 9}, false},
              {true, false, std::nullopt, false}};
  for (const auto& r : rows) {
    b->in_player = r.in_player;
    b->opening = r.opening;
    b->playing_item.set(r.item);
    auto now = host->open_title_now();
    EXPECT_EQ(now.has_value(), r.answers) << r.in_player << r.opening;
    if (now && r.answers) {
      EXPECT_EQ(*now, (std::pair<std::string, std::int32_t>{"movie", 9}));
    }
  }
}

TEST_F(HostTest, PlayingFollowsTheRoomTheWindowOnlyOnThePlayerPage) {
  // Two marks with different rules: the back end's is_playing changes at once even on the home
  // page, while the window's mark and keep_awake need the player page.
  window->set_screen("home");
  host->playing_changed(true);
  EXPECT_TRUE(b->is_playing);
  flush();
  EXPECT_FALSE(window->playing());
  EXPECT_TRUE(awake.empty());

  window->set_screen("player");
  host->playing_changed(true);
  // Both changes are made before the loop runs, yet keep_awake gets each of them in order; they
  // are not merged into the newest.
  host->playing_changed(false);
  flush();
  EXPECT_FALSE(b->is_playing);
  EXPECT_FALSE(window->playing());
  EXPECT_EQ(awake, (std::vector<bool>{true, false}));
}

TEST_F(HostTest, WithTheBackEndGoneOnlyTheWindowActs) {
  std::vector<std::int32_t> opened;
  window->on_open([&](std::int32_t id, const std::string&) { opened.push_back(id); });
  int backs = 0;
  window->on_back([&] { ++backs; });
  window->set_screen("player");
  b->ui_lang.set("cs");
  b->in_player = true;
  b->playing_item.set(backend::PlayingItem{"movie", 5});
  // The weak pointer proves that the fixture held the last reference; if the host kept the back
  // end alive, the rest would test nothing.
  std::weak_ptr<backend::Backend> weak = b;
  b.reset();
  ASSERT_TRUE(weak.expired());
  EXPECT_FALSE(host->cs());
  EXPECT_EQ(host->open_title_now(), std::nullopt);
  // With the back end present this would go back, as page, kind and id match. With it gone there
  // is no playing item to compare, so nothing happens after the wait, while the title's opening
  // and the playing mark still reach the window.
  host->room_ended("movie", 5);
  host->open_title("movie", 5, 1000);
  host->playing_changed(true);
  party_test::wait_past(3000ms);
  EXPECT_EQ(backs, 0);
  EXPECT_EQ(opened, (std::vector<std::int32_t>{5}));
  EXPECT_TRUE(window->playing());
}

// A session flooding the host from its thread queues one closure, and the
// window ends up as if each change had been applied.
TEST_F(HostTest, AFloodQueuesOneClosureAndKeepsTheNewest) {
  window->set_screen("player");
  // The test thread runs the event loop and is held in join, so nothing is delivered while the
  // session posts and the whole flood is pending at once.
  std::thread session([this] {
    for (int i = 0; i < 2000; ++i) {
      PartyView v;
      v.in_room = true;
      v.code = std::to_string(i);
      v.members = {{.id = "m" + std::to_string(i), .name = "Eva"}};
      host->view(std::move(v));
      if (i % 20 == 0) host->event(member(MemberAction::Seeked, "m" + std::to_string(i)));
      if (i % 10 == 0) host->event(PartyEvent{PartyEvent::Reaction{std::to_string(i), "wow"}});
    }
    host->notice("last");
  });
  session.join();
  PostCounter counter;
  flush();
  EXPECT_EQ(counter.posts, 1);
  // Views replace each other, so just the last survives. Events are kept up to a limit: of the 100
  // seeks and the notice the newest 3 remain, and of the 200 reactions the newest 12, from 1880 to
  // 1990 in steps of ten.
  EXPECT_EQ(ui().code(), "1999");
  ASSERT_EQ(ui().members_model().size(), 1u);
  EXPECT_EQ(ui().members_model().at(0).id, "m1999");
  EXPECT_EQ(ui().status(), "last");
  ASSERT_EQ(ui().feed_model().size(), 3u);
  EXPECT_EQ(ui().feed_model().at(0).name, "m1960");
  EXPECT_EQ(ui().feed_model().at(1).name, "m1980");
  EXPECT_EQ(ui().feed_model().at(2).kind, "notice");
  ASSERT_EQ(ui().reactions_model().size(), 12u);
  EXPECT_EQ(ui().reactions_model().at(0).name, "1880");
  EXPECT_EQ(ui().reactions_model().at(11).name, "1990");
  // Once drained, the next change posts again.
  host->notice("again");
  flush();
  EXPECT_EQ(counter.posts, 2);
  EXPECT_EQ(ui().status(), "again");
}

}  // namespace

// A notice known in both languages follows a language switch in the status
// line; a text shown since, or one known in one language only, stays.
TEST_F(HostTest, ANoticeInTheStatusLineFollowsTheLanguage) {
  b->ui_lang.set("en");
  host->notice_in("The host let you in", "Hostitel vás pustil dovnitř");
  flush();
  EXPECT_EQ(ui().status(), "The host let you in");
  b->ui_lang.set("cs");
  // relabel works on the window directly, so no flush is needed. It has to run after ui_lang
  // changes, since it picks the text by the current language.
  host->relabel(*window);
  EXPECT_EQ(ui().status(), "Hostitel vás pustil dovnitř");
  b->ui_lang.set("en");
  host->relabel(*window);
  EXPECT_EQ(ui().status(), "The host let you in");

  ui().set_status("The code has 8 digits");  // a request's own text since
  b->ui_lang.set("cs");
  // The status no longer shows the remembered notice, so relabel must leave it alone instead of
  // writing the notice's Czech text over it.
  host->relabel(*window);
  EXPECT_EQ(ui().status(), "The code has 8 digits");
  // An account's end forgets it.
  b->ui_lang.set("en");
  host->notice_in("The host let you in", "Hostitel vás pustil dovnitř");
  flush();
  host->forget_account(*window);
  // The same words as the notice, set by hand: if the notice were still remembered, relabel would
  // take this text for it and switch it to Czech.
  ui().set_status("The host let you in");
  b->ui_lang.set("cs");
  host->relabel(*window);
  EXPECT_EQ(ui().status(), "The host let you in");
}
