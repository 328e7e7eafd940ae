// The watch party's overlay over a playing title draws in the frames the
// video draws anyway: with the sync header's spinner turning and three feed
// lines up, and while twelve reactions rise, the window draws no frame
// beyond those the video brings, yet what moves still moves with them.
// Frames are the window's own (frameSwapped), counted over a span of video
// frames that the test hands over one at a time, so the count does not
// depend on the machine's speed. Runs on lavapipe under Xvfb.
// Logging facade first, then Qt.
#include "utils/log.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QTimer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include "animation_clock.h"
#include "party/feed.h"
#include "support/decoded_window.h"
#include "support/qt_spin.h"
#include "support/test_media.h"
#include "window/app_window.h"

namespace {

using namespace playback::testing;

void collect(QQuickItem* from, const QString& name, std::vector<QQuickItem*>& out) {
  if (from == nullptr) return;
  if (from->objectName() == name) out.push_back(from);
  for (QQuickItem* c : from->childItems()) collect(c, name, out);
}

class PartyOverlayFrames : public ::testing::Test {
 protected:
  static constexpr int kSpan = 20;  // video frames counted

  void SetUp() override {
    pictures = decode(media_dir() / "title/v264_360.mp4", 6);
    ASSERT_EQ(pictures.size(), 6u);
    ASSERT_TRUE(w.open(QSize(1280, 720)));
    QQuickWindow* qw = w.window->window();
    QObject::connect(qw, &QQuickWindow::frameSwapped, qw, [this] { swaps.fetch_add(1); }, Qt::DirectConnection);
    QQmlEngine& engine = w.window->engine();
    clock = engine.singletonInstance<ui::AnimationClock*>(qmlTypeId("Quellmont", 1, 0, "AnimationClock"));
    ASSERT_NE(clock, nullptr);
    // The test hands frames over at its own pace, slower than a video's on
    // a loaded machine: the clock must not take a gap for a stop.
    clock->set_still_ms(1 << 30);
    w.window->set_playing(true);
    ASSERT_TRUE(w.show(pictures[0], false));
  }

  std::vector<QQuickItem*> items(const char* name) {
    std::vector<QQuickItem*> out;
    collect(w.window->window()->contentItem(), QString::fromLatin1(name), out);
    return out;
  }

  // Waits (boundedly) for a stretch without a frame; false if none came.
  bool settle(int quiet_ms = 300) {
    uint64_t seen = swaps.load();
    QElapsedTimer since;
    since.start();
    return spin_until(
        [&] {
          if (const uint64_t now = swaps.load(); now != seen) {
            seen = now;
            since.restart();
          }
          return since.elapsed() >= quiet_ms;
        },
        8000);
  }

  // Hands kSpan video frames over a little apart and returns the frames the
  // window drew from the first to the last one's; `between` runs after the
  // fifth.
  uint64_t frames_for_span(const std::function<void()>& between = {}) {
    const uint64_t before = swaps.load();
    for (int i = 1; i <= kSpan; ++i) {
      EXPECT_TRUE(w.show(pictures[size_t(i) % pictures.size()], false)) << "video frame " << i;
      if (i == 5 && between) between();
      spin_for(30);
    }
    settle();
    return swaps.load() - before;
  }

  static ui::PartyFeedItem line(int key, const char* kind) {
    return ui::PartyFeedItem{key, false, "E", kind, std::string(kind) == "notice" ? "" : "Eva", "joined", QColor("#7C4DFF")};
  }

  // In a room, the sync header with `state`, three feed lines shown.
  void show_header_and_feed(const char* state) {
    ui::PartyUi& party = w.window->party();
    party.set_in_room(true);
    party.set_sync_state(state);
    party.set_sync_label("Syncing with the room…");
    party.set_feed({line(1, "joined"), line(2, "paused"), line(3, "notice")});
    ASSERT_TRUE(spin_until([&] { return items("party_feed_line").size() == 3; }, 10000));
    // The lines' entrance, then one frame to start from.
    spin_for(400);
    ASSERT_TRUE(w.show(pictures[1], false));
    settle();
  }

  PlayerWindow w;
  std::vector<FramePtr> pictures;
  std::atomic<uint64_t> swaps{0};
  ui::AnimationClock* clock = nullptr;
};

TEST_F(PartyOverlayFrames, HeaderAndFeedDrawOnlyInTheVideosFrames) {
  show_header_and_feed("catching");
  ASSERT_EQ(items("party_header_spinner").size(), 1u);
  const double clock_before = clock->ms();
  const uint64_t drawn = frames_for_span();
  EXPECT_LE(drawn, uint64_t(kSpan + 1)) << "frames drawn for " << kSpan << " video frames";
  EXPECT_GT(clock->ms(), clock_before) << "the spinner stood still";
}

// A new line (the oldest going, as the application keeps three) is one
// change of the page: it fades and slides in with the video's frames.
TEST_F(PartyOverlayFrames, AFeedLineEntersInTheVideosFrames) {
  show_header_and_feed("paused");
  auto& feed = w.window->party().feed_model();
  const uint64_t drawn = frames_for_span([&] {
    feed.remove(0);
    feed.append(line(4, "seeked"));
    spin_for(300);  // longer than the entrance: no frame is due in it
  });
  EXPECT_LE(drawn, uint64_t(kSpan + 2)) << "frames drawn for " << kSpan << " video frames and one new line";
  const auto lines = items("party_feed_line");
  ASSERT_EQ(lines.size(), 3u);
  for (QQuickItem* l : lines) {
    std::vector<QQuickItem*> layer;
    collect(l, QStringLiteral("party_feed_layer"), layer);
    ASSERT_EQ(layer.size(), 1u);
    EXPECT_EQ(layer.front()->opacity(), 1.0) << "a line has not faded in";
  }
}

TEST_F(PartyOverlayFrames, RisingReactionsDrawOnlyInTheVideosFrames) {
  auto& rows = w.window->party().reactions_model();
  const char* names[4] = {"fire", "love", "laugh", "wow"};
  for (int k = 0; k < 12; ++k) rows.append(ui::PartyReactionItem{k, names[k % 4], k % 2 ? "Eva" : "Tomáš"});
  ASSERT_TRUE(spin_until([&] { return items("party_rising_reaction").size() == 12; }, 10000));
  // Straight on: the span must fall within their 3 s rise.
  ASSERT_TRUE(w.show(pictures[1], false));
  const double rise_before = items("party_rising_reaction").front()->property("rise").toDouble();
  const uint64_t drawn = frames_for_span();
  const auto rising = items("party_rising_reaction");
  ASSERT_EQ(rising.size(), 12u);
  EXPECT_LE(drawn, uint64_t(kSpan + 1)) << "frames drawn for " << kSpan << " video frames";
  EXPECT_GT(rising.front()->property("rise").toDouble(), rise_before) << "the reactions did not rise";
  rows.clear();
}

// A room's reactions come at any moment and go 3.1 s later by their own
// timers, between the video's frames: each comes and goes in a frame the
// video draws, and none draws one of its own. A change joins a frame when
// the clock runs it with that frame's waiting changes (told by the pending
// count falling to none, then the change, in one turn of the loop); the
// frames a loaded machine's render loop adds are not the overlay's.
TEST_F(PartyOverlayFrames, ReactionsComeAndGoInTheVideosFrames) {
  auto& rows = w.window->party().reactions_model();
  ASSERT_TRUE(settle());
  struct Seen {
    bool joining = false;
    int joined = 0, own = 0;
  };
  auto seen = std::make_shared<Seen>();
  QObject scope;
  QObject::connect(clock, &ui::AnimationClock::pending_changed, &scope, [this, seen] {
    if (clock->pending() != 0) return;
    seen->joining = true;
    QTimer::singleShot(0, clock, [seen] { seen->joining = false; });
  });
  const auto count = [seen] { ++(seen->joining ? seen->joined : seen->own); };
  QObject::connect(&rows, &QAbstractItemModel::rowsInserted, &scope, count);
  QObject::connect(&rows, &QAbstractItemModel::rowsRemoved, &scope, count);
  QObject::connect(&rows, &QAbstractItemModel::modelReset, &scope, count);
  for (int i = 1; i <= kSpan; ++i) {
    ASSERT_TRUE(w.show(pictures[size_t(i) % pictures.size()], false)) << "video frame " << i;
    if (i == 3 || i == 6 || i == 9) {
      party::party_show_event(*w.window, party::PartyEvent{party::PartyEvent::Reaction{"Eva", "fire"}}, false);
      spin_for(60);  // room for a frame of its own
    }
    if (i == 10) {
      EXPECT_EQ(items("party_rising_reaction").size(), 3u) << "the reactions did not come";
    }
    if (i == 12) {
      // Their time runs out before the next video frame.
      ASSERT_TRUE(spin_until([&] { return clock->pending() == 3 || rows.size() == 0; }, 10000));
      spin_for(60);
    }
    spin_for(30);
  }
  settle();
  EXPECT_EQ(rows.size(), 0u) << "the reactions did not go";
  EXPECT_GE(seen->joined, 6) << "three reactions came and went in the video's frames";
  EXPECT_EQ(seen->own, 0) << "row changes that drew a frame of their own";
}

// Signed out before the next video frame: the rows on their way to the page
// are dropped with the account's, not shown afterwards.
TEST_F(PartyOverlayFrames, RowsOnTheirWayGoWithTheAccount) {
  using party::PartyEvent;
  party::party_show_event(*w.window, PartyEvent{PartyEvent::Reaction{"Eva", "fire"}}, false);
  party::party_show_event(*w.window, PartyEvent{PartyEvent::Member{party::MemberAction::Joined, "Eva", {}}}, false);
  party::party_forget_rows(*w.window);
  ASSERT_TRUE(w.show(pictures[2], false));
  ASSERT_TRUE(w.show(pictures[3], false));
  EXPECT_EQ(w.window->party().reactions_model().size(), 0u);
  EXPECT_EQ(w.window->party().feed_model().size(), 0u);
  EXPECT_EQ(clock->pending(), 0);
  EXPECT_TRUE(items("party_rising_reaction").empty());
}

}  // namespace
