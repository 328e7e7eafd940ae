// The generated facade over the root component: defaults, property writes,
// row models, callbacks and their re-entrancy rule, the two globals.
#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QQuickItem>
#include <QSignalSpy>
#include <memory>
#include <thread>

#include "ui_test_app.h"
#include "window/ui_post.h"

namespace {

// Gives each test a new window of its own, held in `win` and never shown here. A failed creation
// stops in SetUp, so test bodies may use `win` without checking it. Tests that need deferred or
// posted work call ui_test::settle() themselves, since nothing else turns the event loop for them.
class WindowFacade : public ::testing::Test {
 protected:
  void SetUp() override {
    win = ui_test::make_window();
    ASSERT_NE(win, nullptr);
  }
  std::unique_ptr<ui::AppWindow> win;
};

// Nothing is written before these reads, so they show what a window holds straight after creation.
// A default changed in the markup has to be changed here too.
TEST_F(WindowFacade, StartsWithTheDocumentedDefaults) {
  EXPECT_EQ(win->screen(), "login");
  EXPECT_EQ(win->tab(), "home");
  EXPECT_EQ(win->movie_category(), "trendings");
  EXPECT_EQ(win->show_category(), "trendings");
  EXPECT_EQ(win->search_title(), "Top Searches");
  EXPECT_EQ(win->selected_audio(), -1);
  EXPECT_EQ(win->selected_subtitle(), -1);
  EXPECT_EQ(win->selected_video(), -1);
  EXPECT_EQ(win->selected_season(), -1);
  EXPECT_EQ(win->grid_backdrop_active(), -1);
  EXPECT_FLOAT_EQ(win->volume(), 1.0f);
  EXPECT_EQ(win->preferred_font_cache_mb(), 500);
  EXPECT_TRUE(win->preferred_native_hdr_off());
  EXPECT_TRUE(win->preferred_spatial_audio_off());
  EXPECT_EQ(win->preferred_subtitle_color(), "default");
  EXPECT_EQ(win->preferred_graphics(), "dx12");
  EXPECT_EQ(win->graphics_running(), "dx12");
  EXPECT_EQ(win->username(), "");
  EXPECT_EQ(win->detail_title(), "");
  EXPECT_FALSE(win->playing());
  EXPECT_TRUE(win->detail_backdrop().isNull());
  EXPECT_EQ(win->rows_model().size(), 0u);
  EXPECT_EQ(win->movie_items_model().rowCount(), 0);
  EXPECT_EQ(win->party().feed_model().size(), 0u);
  EXPECT_FALSE(win->party().in_room());
  EXPECT_FALSE(win->party().panel_open());
  EXPECT_EQ(win->party().code(), "");
  EXPECT_EQ(win->i18n().lang(), "en");
  EXPECT_FALSE(win->i18n().is_cs());
}

TEST_F(WindowFacade, WindowSettings) {
  QQuickWindow* w = win->window();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title(), "Quellmont");
  EXPECT_EQ(w->width(), 1320);
  EXPECT_EQ(w->height(), 820);
  EXPECT_EQ(w->color(), QColor("#0B0B0F"));
  EXPECT_FALSE(w->icon().isNull());
  // Small enough for a small screen, large enough for the catalogue's top
  // bar whole in either language.
  EXPECT_EQ(w->minimumSize(), QSize(900, 540));
}

// Text goes in and comes back as UTF-8, with accents and markup characters untouched. The get_
// forms are read before and after the writes, so they have to follow the property and not a value
// taken at creation.
TEST_F(WindowFacade, PropertiesRoundTripIncludingUnicodeAndImages) {
  win->set_detail_title("Příliš žluťoučký kůň <b>úpěl</b>");
  EXPECT_EQ(win->detail_title(), "Příliš žluťoučký kůň <b>úpěl</b>");
  win->set_position(12.5f);
  EXPECT_FLOAT_EQ(win->position(), 12.5f);
  win->set_hero_index(3);
  EXPECT_EQ(win->hero_index(), 3);
  QImage img(8, 4, QImage::Format_RGBA8888);
  img.fill(Qt::red);
  win->set_detail_backdrop(img);
  EXPECT_EQ(win->detail_backdrop().size(), QSize(8, 4));
  EXPECT_EQ(win->get_username(), "");
  win->set_username("anna");
  win->set_password("secret");
  EXPECT_EQ(win->get_username(), "anna");
  EXPECT_EQ(win->get_password(), "secret");
}

TEST_F(WindowFacade, WritingTheSameValueWakesNoBinding) {
  QObject* root = win->qml_root();
  ASSERT_NE(root, nullptr);
  // Bindings wake on the property's change signal, so counting that signal counts the wake-ups.
  // The writes A, A, B give two: the second A equals the stored value and is dropped.
  QSignalSpy spy(root, SIGNAL(detail_titleChanged()));
  win->set_detail_title("A");
  win->set_detail_title("A");
  win->set_detail_title("B");
  EXPECT_EQ(spy.count(), 2);

  // Pictures compare by identity: a copy of the same picture is equal, a new
  // picture with the same pixels is a change.
  QSignalSpy pictures(root, SIGNAL(detail_backdropChanged()));
  QImage img(4, 4, QImage::Format_RGBA8888);
  img.fill(Qt::blue);
  win->set_detail_backdrop(img);
  // Copying a QImage shares its data and its cacheKey(), so writing the copy leaves the count at
  // 1. The separately filled image below has equal pixels but another key, which makes it 2.
  const QImage copy = img;
  win->set_detail_backdrop(copy);
  EXPECT_EQ(pictures.count(), 1);
  QImage same_pixels(4, 4, QImage::Format_RGBA8888);
  same_pixels.fill(Qt::blue);
  win->set_detail_backdrop(same_pixels);
  EXPECT_EQ(pictures.count(), 2);
  EXPECT_EQ(win->detail_backdrop().cacheKey(), same_pixels.cacheKey());
}

TEST_F(WindowFacade, RowModelsExposeFieldsAsRoles) {
  ui::CatalogItem item;
  item.id = 42;
  item.kind = "movie";
  item.title = "Kočka";
  item.path = "";
  win->set_movie_items({item});
  auto& m = win->movie_items_model();
  ASSERT_EQ(m.rowCount(), 1);
  const auto roles = m.roleNames();
  // Role numbers are pinned as offsets from Qt::UserRole, with id at offset 2. Lookups by name
  // would survive a renumbering, this line would not.
  EXPECT_EQ(roles.key("id") - Qt::UserRole, 2);
  EXPECT_EQ(m.data(m.index(0), roles.key("id")).toInt(), 42);
  EXPECT_EQ(m.data(m.index(0), roles.key("title")).toString(), QString::fromUtf8("Kočka"));
  EXPECT_EQ(m.data(m.index(0), roles.key("path")).toString(), "");

  // In-place changes, including late updates for rows that are gone.
  item.id = 43;
  m.append(item);
  // After the append there are two rows, and this gives row 0 the id 43 that row 1 already has.
  // Rows 7 and 9 do not exist, so those calls must change nothing and the size stays 2.
  m.replace(0, item);
  m.replace(7, item);
  m.remove(9);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at(0).id, 43);
  // Both rows match the predicate, but only the first match goes, which leaves one row.
  EXPECT_TRUE(m.remove_if_first([](const ui::CatalogItem& r) { return r.id == 43; }));
  EXPECT_EQ(m.size(), 1u);

  // A home row carries its own nested list of cards.
  ui::Row row;
  row.title = "Trending";
  row.items = ui::make_row_list<ui::CatalogItem>({item, item});
  win->set_rows({row});
  // The nested list reaches the markup as a QObject pointer under the items role, and it has to be
  // an item model itself for a repeater to use it.
  QObject* nested = win->rows_model().data(win->rows_model().index(0), win->rows_model().roleNames().key("items")).value<QObject*>();
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(qobject_cast<QAbstractItemModel*>(nested)->rowCount(), 2);
}

// There is no return value to check: the test passes by reaching its end, so a call through an
// empty handler slot would show up as an exception or a crash.
TEST_F(WindowFacade, CallbackWithoutHandlerDoesNothing) {
  win->invoke_open(1, "movie");
  win->invoke_apply_update();
  win->party().invoke_join("12345678");
  SUCCEED();
}

// A slot holds one handler. The second registration takes the place of the first and does not
// queue behind it, so one invoke leaves a single entry.
TEST_F(WindowFacade, RegisteringReplacesTheHandler) {
  std::vector<std::string> calls;
  win->on_tab_changed([&](const std::string& t) { calls.push_back("first " + t); });
  win->on_tab_changed([&](const std::string& t) { calls.push_back("second " + t); });
  win->invoke_tab_changed("movies");
  EXPECT_EQ(calls, (std::vector<std::string>{"second movies"}));
}

// The guard is per callback and not global: while a handler runs, invoking the same callback is
// dropped, but other callbacks still go through, even when nested inside it.
TEST_F(WindowFacade, ACallbackFiredFromItsOwnHandlerDoesNothingButOthersRun) {
  int open_calls = 0, back_calls = 0, retry_calls = 0;
  ui::AppWindow* w = win.get();
  w->on_open([&, w](std::int32_t id, const std::string& kind) {
    ++open_calls;
    w->invoke_open(id, kind);  // re-entrant: dropped
  });
  w->on_back([&] { ++back_calls; });
  w->on_retry_playback([&, w] {
    ++retry_calls;
    w->invoke_retry_playback();  // dropped
    w->invoke_open(7, "episode");
    w->invoke_back();
  });
  // Traced: the retry handler runs once and its own nested retry is dropped. It then invokes open,
  // whose nested open is dropped, and back, so each count is 1.
  w->invoke_retry_playback();
  EXPECT_EQ(retry_calls, 1);
  EXPECT_EQ(open_calls, 1);
  EXPECT_EQ(back_calls, 1);
  // The handlers are back in their slots afterwards.
  w->invoke_open(1, "movie");
  // The direct open above makes open_calls 2. This retry runs its handler again, which opens once
  // more, giving 3 opens and 2 retries.
  w->invoke_retry_playback();
  EXPECT_EQ(open_calls, 3);
  EXPECT_EQ(retry_calls, 2);
}

// The exception must pass through invoke_login() to the caller, and the handler must be put back
// on the way out. If it were lost during unwinding, the second call would throw nothing and calls
// would stay at 1.
TEST_F(WindowFacade, AHandlerThatThrowsStaysRegistered) {
  int calls = 0;
  win->on_login([&] {
    ++calls;
    throw std::runtime_error("boom");
  });
  EXPECT_THROW(win->invoke_login(), std::runtime_error);
  EXPECT_THROW(win->invoke_login(), std::runtime_error);
  EXPECT_EQ(calls, 2);
}

TEST_F(WindowFacade, QmlCallsReachTheHandlersWithTypedArguments) {
  std::vector<std::string> seen;
  win->on_card_clicked([&](std::int32_t id, const std::string& kind) { seen.push_back(std::to_string(id) + "/" + kind); });
  win->on_seek_to([&](float p) { seen.push_back("seek " + std::to_string(p)); });
  win->on_debug_hud_changed([&](bool on) { seen.push_back(on ? "hud on" : "hud off"); });
  win->on_episodes_in_view([&](std::int32_t a, std::int32_t b) { seen.push_back(std::to_string(a) + ".." + std::to_string(b)); });
  win->party().on_leave([&](bool all) { seen.push_back(all ? "end all" : "leave"); });
  QObject* root = win->qml_root();
  QObject* party = win->party().qml_object();
  ASSERT_NE(root, nullptr);
  ASSERT_NE(party, nullptr);
  // Functions declared in QML without argument types take QVariant, so the arguments are wrapped
  // here and the facade turns them into the handler's types. The object lives on this thread, so
  // each call finishes before the next and `seen` keeps their order.
  QMetaObject::invokeMethod(root, "card_clicked", Q_ARG(QVariant, 5), Q_ARG(QVariant, QString("show")));
  QMetaObject::invokeMethod(root, "seek_to", Q_ARG(QVariant, 1.5));
  QMetaObject::invokeMethod(root, "debug_hud_changed", Q_ARG(QVariant, true));
  QMetaObject::invokeMethod(root, "episodes_in_view", Q_ARG(QVariant, 3), Q_ARG(QVariant, 3));
  QMetaObject::invokeMethod(party, "leave", Q_ARG(QVariant, true));
  // std::to_string prints a float with six decimals, hence 1.500000 for the 1.5 that was sent.
  EXPECT_EQ(seen, (std::vector<std::string>{"5/show", "seek 1.500000", "hud on", "3..3", "end all"}));
}

// Adding or removing a callback means changing these counts. The window's names must also stay in
// ascending order; for the party object only the count is checked.
TEST_F(WindowFacade, EveryCallbackIsDeclaredOnceInOrder) {
  const auto& names = ui::WindowInterface::callback_names();
  ASSERT_EQ(names.size(), 49u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(ui::PartyUi::callback_names().size(), 10u);
}

TEST_F(WindowFacade, TextsFollowTheLanguage) {
  ui::I18n& t = win->i18n();
  EXPECT_EQ(t.nav_movies(), "Movies");
  EXPECT_EQ(t.party_wants_join(), " wants to join");
  EXPECT_EQ(t.in_my_list(), "✓  In My List");
  t.set_lang("cs");
  EXPECT_TRUE(t.is_cs());
  EXPECT_EQ(t.nav_movies(), "Filmy");
  EXPECT_EQ(t.restart_to_update(), "Restartovat pro aktualizaci");
  EXPECT_EQ(t.graphics_restart_suffix(), "– restartujte ji prosím.");
  EXPECT_EQ(t.name(), t.username());
  EXPECT_EQ(t.anime(), "Anime");
  EXPECT_EQ(t.party_blank(), "");
  // Only the exact string "cs" selects Czech. Another case, a region suffix, a leading space or an
  // empty string all give the English texts.
  for (const char* other : {"CS", "cs-CZ", "", " cs", "en"}) {
    t.set_lang(other);
    EXPECT_FALSE(t.is_cs()) << other;
    EXPECT_EQ(t.nav_movies(), "Movies") << other;
  }
}

TEST_F(WindowFacade, TheTextTableHasBothWordingsForEveryText) {
  const auto& all = ui::I18n::texts();
  EXPECT_EQ(all.size(), 105u);
  for (const auto& text : all) {
    const std::string n = text.name;
    // These three read the same in both languages. Any other text must differ between them and
    // have a non-empty English wording, so a new text that is equal in both has to be listed here.
    if (n == "anime" || n == "mail" || n == "party_blank") {
      EXPECT_STREQ(text.en, text.cs) << n;
    } else {
      EXPECT_STRNE(text.en, text.cs) << n;
      EXPECT_NE(std::string(text.en), "") << n;
    }
  }
}

// The weak handle does not keep the window alive: once its owner lets go, upgrade() gives null
// instead of a dangling pointer.
TEST_F(WindowFacade, WeakHandleDiesWithTheWindow) {
  ui::WeakWindow weak = win->as_weak();
  EXPECT_EQ(weak.upgrade(), win.get());
  win.reset();
  EXPECT_EQ(weak.upgrade(), nullptr);
}

TEST_F(WindowFacade, PostedClosuresSkipAGoneWindow) {
  ui::WeakWindow weak = win->as_weak();
  int ran = 0;
  std::thread worker([&] {
    // The window is alive at this point, so null comes from the thread alone. A worker reaches the
    // window through post(), which hands it over on the event-loop thread.
    EXPECT_EQ(weak.upgrade(), nullptr);  // not the event-loop thread
    EXPECT_TRUE(weak.post([&](ui::AppWindow& w) {
      ++ran;
      w.set_catalog_notice("from a worker");
    }));
  });
  // Joined before settling, so the closure is surely queued by then. It runs inside settle() on
  // this thread, which is why `ran` needs no lock.
  worker.join();
  ui_test::settle();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(win->catalog_notice(), "from a worker");
  // The post is accepted because the window still exists, but the window is gone before the loop
  // turns. The closure must then be skipped, leaving `ran` at 1.
  ASSERT_TRUE(weak.post([&](ui::AppWindow&) { ++ran; }));
  win.reset();
  ui_test::settle();
  EXPECT_EQ(ran, 1);
}

// At exit the queue is emptied while the run's objects can still be released
// in order: a queued closure's captures go at once, not with the application
// object, and a later post is refused and dropped on the poster's side.
TEST_F(WindowFacade, ClosingThePostingDropsWhatIsQueuedAndRefusesMore) {
  // Counts destructions, which shows the moment a closure's captures are released even though the
  // closure never runs.
  struct Held {
    explicit Held(int* f) : freed(f) {}
    ~Held() { ++*freed; }
    int* freed;
  };
  int freed = 0;
  int ran = 0;
  auto held = std::make_shared<Held>(&freed);
  ASSERT_TRUE(ui::post_to_ui([held, &ran] { ++ran; }));
  // From here the queued closure holds the only reference, so `freed` rises exactly when the queue
  // lets the closure go.
  held.reset();
  EXPECT_EQ(freed, 0);
  ui::close_ui_posting();
  EXPECT_EQ(freed, 1);
  std::thread worker([&] {
    // The refused closure and this local are both gone by the time the thread ends, so `freed` is
    // 2 right after the join, without a turn of the event loop.
    auto late = std::make_shared<Held>(&freed);
    EXPECT_FALSE(ui::post_to_ui([late, &ran] { ++ran; }));
  });
  worker.join();
  EXPECT_EQ(freed, 2);
  ui_test::settle();
  EXPECT_EQ(ran, 0);
  // Posting opens again with the next poster.
  ui::install_ui_poster();
  // Also a cross-check on the zero above: settle() does run posted closures, so the earlier ones
  // were dropped and not merely late.
  ASSERT_TRUE(ui::post_to_ui([&ran] { ++ran; }));
  ui_test::settle();
  EXPECT_EQ(ran, 1);
}

}  // namespace
