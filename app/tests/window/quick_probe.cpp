/*
 * Drives the window's facade objects from QML tests and turns the callbacks they fire into text
 * lines. A test first calls one of the handle methods, which registers lambdas on the facade,
 * party or language state held by the Probe. Page actions then reach those lambdas, which append
 * to one call log that QML reads as a property. In the other direction, the setters turn QML maps
 * and lists into typed rows and hand them to the facade or its row models, so the page sees them
 * as application data. Network access goes through a separate path: a factory gives the engine
 * managers that note each URL and refuse the request, with a mutex because they may run on other
 * threads.
 */
#include "quick_probe.h"

#include <algorithm>
#include <functional>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QColor>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QQmlEngine>
#include <QQmlNetworkAccessManagerFactory>
#include <QUrl>

#include "window_module.h"

namespace ui_test {

Probe::Probe(QObject* parent) : QObject(parent) {}

// Wires the engine to objects that are members of this Probe, so the Probe has to live as long as
// QML uses them; the test setup makes it a child of the engine. Call it before the engine loads
// anything, since Qt expects the network factory to be in place before the engine runs.
void Probe::install(QQmlEngine& engine) {
  ui::prepare_engine(engine);
  ui::install_globals(engine, facade_.qml_root(), i18n_.qml_object(), party_.qml_object());
  // The engine does not take ownership of the factory, which is why it can be a plain member here.
  engine.setNetworkAccessManagerFactory(&net_);
}

// The line is stored before the signal goes out, so a binding or signal spy that rereads `calls`
// on the notification already finds it.
void Probe::log(const QString& line) {
  calls_.push_back(line);
  Q_EMIT calls_changed();
}

// Empties the log between steps of a test but leaves the registered handlers in place. The signal
// is emitted even if the log was already empty.
void Probe::clear() {
  calls_.clear();
  Q_EMIT calls_changed();
}

void Probe::handle_shell() {
  // Logs the argument and the facade's current tab side by side, so a test can tell whether the
  // property was already written when the callback fired. For key "movies" with the tab already
  // switched, the line is "tab_changed(movies) tab=movies".
  facade_.on_tab_changed([this](const std::string& key) {
    log(QString::fromStdString("tab_changed(" + key + ") tab=" + facade_.tab()));
  });
  facade_.on_apply_update([this] { log("apply_update()"); });
  facade_.on_login([this] { log(QString::fromStdString("login() user=" + facade_.get_username())); });
  party_.on_join([this](const std::string& code) { log(QString::fromStdString("join(" + code + ")")); });
}

// Calls back into the facade from inside a running handler. The nested open uses id + 1, so a
// second run would be visible in the log: starting from open(7,movie), a dropped nested call
// leaves just that line followed by open_detail(7,movie), while a call that got through would add
// open(8,movie).
void Probe::handle_reentrant_open() {
  facade_.on_open([this](std::int32_t id, const std::string& kind) {
    log(QString("open(%1,%2)").arg(id).arg(QString::fromStdString(kind)));
    facade_.invoke_open(id + 1, kind);
    facade_.invoke_open_detail(id, kind);
  });
  facade_.on_open_detail([this](std::int32_t id, const std::string& kind) {
    log(QString("open_detail(%1,%2)").arg(id).arg(QString::fromStdString(kind)));
  });
}

// The id is the number of rows gathered so far, so ids start at 0: titles "A" and "B" become ids 0
// and 1. The other fields keep their defaults.
void Probe::set_movie_titles(const QStringList& titles) {
  std::vector<ui::CatalogItem> rows;
  for (const QString& t : titles) {
    ui::CatalogItem item;
    item.id = static_cast<std::int32_t>(rows.size());
    item.title = t.toStdString();
    rows.push_back(std::move(item));
  }
  facade_.set_movie_items(std::move(rows));
}

void Probe::handle_sign_in_pages() {
  facade_.on_login([this] {
    log(QString::fromStdString("login() user=" + facade_.get_username() + " pass=" + facade_.get_password()));
  });
  facade_.on_forgot_password([this] { log("forgot_password()"); });
  facade_.on_logout([this] { log("logout()"); });
  facade_.on_remove_device([this](const std::string& id) { log(QString::fromStdString("remove_device(" + id + ")")); });
}

namespace {

// Shared by the sign-in and settings device lists, so the same maps give the same rows on both
// pages. A missing flag reads as false and a missing text as empty; a missing platform becomes
// "unknown", but one given as an empty string stays empty.
std::vector<ui::DeviceItem> device_items(const QVariantList& rows) {
  std::vector<ui::DeviceItem> items;
  for (const QVariant& v : rows) {
    const QVariantMap m = v.toMap();
    ui::DeviceItem d;
    d.current = m.value("current").toBool();
    d.removable = m.value("removable").toBool();
    d.platform = m.value("platform", "unknown").toString().toStdString();
    d.id = m.value("id").toString().toStdString();
    d.detail = m.value("detail").toString().toStdString();
    d.name = m.value("name").toString().toStdString();
    items.push_back(std::move(d));
  }
  return items;
}

}  // namespace

void Probe::set_devices(const QVariantList& rows) { facade_.set_devices(device_items(rows)); }

void Probe::set_settings_devices(const QVariantList& rows) { facade_.set_settings_devices(device_items(rows)); }

void Probe::handle_settings() {
  // Prints a flag as a single digit to keep the preference line short. The handler below captures
  // this lambda by value because it runs after this method has returned.
  auto b = [](bool v) { return std::string(v ? "1" : "0"); };
  // The callback carries no arguments, so the line lists the preferences as the facade holds them
  // at that moment, for example "prefs_changed() hdr=1 native=0 8bit=0 spatial=0 switching=1".
  // Tests compare the text, so changing a label or the order of the fields changes what they must
  // expect.
  facade_.on_prefs_changed([this, b] {
    log(QString::fromStdString("prefs_changed() hdr=" + b(facade_.preferred_hdr()) + " native=" +
                               b(facade_.preferred_native_hdr_off()) + " 8bit=" +
                               b(facade_.preferred_hdr_decode_8bit()) + " spatial=" +
                               b(facade_.preferred_spatial_audio_off()) + " switching=" +
                               b(facade_.preferred_switching())));
  });
  // The language is read back from the i18n object, unlike the other settings here, whose current
  // values come from the facade.
  facade_.on_lang_changed([this](const std::string& code) {
    log(QString::fromStdString("lang_changed(" + code + ") lang=" + i18n_.lang()));
  });
  facade_.on_sub_color_changed([this](const std::string& name) {
    log(QString::fromStdString("sub_color_changed(" + name + ") root=" + facade_.preferred_subtitle_color()));
  });
  facade_.on_font_cache_limit_changed([this](std::int32_t mb) {
    log(QString("font_cache_limit_changed(%1) root=%2").arg(mb).arg(facade_.preferred_font_cache_mb()));
  });
  facade_.on_font_cache_clear([this] { log("font_cache_clear()"); });
  facade_.on_graphics_changed([this](const std::string& api) {
    log(QString::fromStdString("graphics_changed(" + api + ") root=" + facade_.preferred_graphics()));
  });
  facade_.on_remove_settings_device(
      [this](const std::string& id) { log(QString::fromStdString("remove_settings_device(" + id + ")")); });
  facade_.on_check_updates([this] { log("check_updates()"); });
  facade_.on_apply_update([this] { log("apply_update()"); });
  facade_.on_logout([this] { log("logout()"); });
}

// Builds the handlers from small factories, one for each argument type, so a line has the form
// name(argument). The returned lambdas keep the bare `const char*`, which works because the names
// passed in are string literals and outlive this call.
void Probe::handle_player() {
  const auto plain = [this](const char* name) { return [this, name] { log(QString(name) + "()"); }; };
  const auto num = [this](const char* name) {
    // Nine significant digits are enough to tell any two floats apart, so rounding cannot hide a
    // wrong value. The cost is that inexact values show their float error: 0.5 prints as 0.5, but
    // 0.6 prints as 0.600000024.
    return [this, name](float v) { log(QString("%1(%2)").arg(name).arg(double(v), 0, 'g', 9)); };
  };
  const auto flag = [this](const char* name) {
    return [this, name](bool v) { log(QString("%1(%2)").arg(name, v ? "true" : "false")); };
  };
  const auto row = [this](const char* name) {
    return [this, name](std::int32_t id) { log(QString("%1(%2)").arg(name).arg(id)); };
  };
  facade_.on_toggle_play(plain("toggle_play"));
  facade_.on_seek_to(num("seek_to"));
  facade_.on_seek_rel(num("seek_rel"));
  facade_.on_set_volume(num("set_volume"));
  facade_.on_toggle_mute(plain("toggle_mute"));
  facade_.on_toggle_fullscreen(plain("toggle_fullscreen"));
  facade_.on_controls_visible_changed(flag("controls_visible_changed"));
  facade_.on_video_size_changed(
      [this](float w, float h) { log(QString("video_size_changed(%1,%2)").arg(double(w)).arg(double(h))); });
  facade_.on_select_audio(row("select_audio"));
  facade_.on_select_video(row("select_video"));
  facade_.on_select_subtitle(row("select_subtitle"));
  facade_.on_pick_subtitle_file(plain("pick_subtitle_file"));
  facade_.on_skip_marker(plain("skip_marker"));
  facade_.on_debug_hud_changed(flag("debug_hud_changed"));
  facade_.on_debug_save_json(plain("debug_save_json"));
  facade_.on_retry_playback(plain("retry_playback"));
  facade_.on_back(plain("back"));
  party_.on_react([this](const std::string& name) { log(QString::fromStdString("react(" + name + ")")); });
}

// The list name picks the target: "audio", "subs", and any other name means the video tracks. A
// row without an id gets 0, so a test that needs an "off" entry such as -1 has to pass that id
// itself.
void Probe::set_tracks(const QString& list, const QVariantList& rows) {
  std::vector<ui::TrackOpt> items;
  for (const QVariant& v : rows) {
    const QVariantMap m = v.toMap();
    items.push_back({m.value("id").toInt(), m.value("label").toString().toStdString()});
  }
  if (list == "audio") facade_.set_audio_tracks(std::move(items));
  else if (list == "subs") facade_.set_subtitle_tracks(std::move(items));
  else facade_.set_video_tracks(std::move(items));
}

// The tone is passed on as a plain number without a range check; a missing one becomes 0.
void Probe::set_hud_lines(const QVariantList& rows) {
  std::vector<ui::HudLine> items;
  for (const QVariant& v : rows) {
    const QVariantMap m = v.toMap();
    items.push_back({m.value("text").toString().toStdString(), m.value("tone").toInt()});
  }
  facade_.set_debug_lines(std::move(items));
}

// The `text` helper has no captures and is copied into each handler, so the handlers do not depend
// on this method's locals after it returns.
void Probe::handle_grids() {
  const auto text = [](const std::string& s) { return QString::fromStdString(s); };
  facade_.on_load_grid([this, text](const std::string& key, const std::string& category) {
    // With the shows properties the handler sees: the page writes them first.
    log("load_grid(" + text(key) + "," + text(category) + ") shows=" + text(facade_.show_category()) + "/" +
        QString::number(facade_.show_genre_id()) + "/" + text(facade_.show_genre_name()));
  });
  facade_.on_load_more([this, text](const std::string& key) { log("load_more(" + text(key) + ")"); });
  facade_.on_do_search([this, text](const std::string& t) { log("do_search(" + text(t) + ")"); });
  facade_.on_card_clicked([this, text](std::int32_t id, const std::string& kind) {
    log(QString("card_clicked(%1,%2)").arg(id).arg(text(kind)));
  });
  facade_.on_card_hovered([this, text](const std::string& path) { log("card_hovered(" + text(path) + ")"); });
}

// Maps a list name to the live model inside the facade. Any name other than "mylist", "search" or
// "movies" selects the shows, so a misspelt name fills the shows grid instead of failing.
ui::RowModel<ui::CatalogItem>& Probe::cards_of(const QString& list) {
  if (list == "mylist") return facade_.mylist_items_model();
  if (list == "search") return facade_.search_items_model();
  if (list == "movies") return facade_.movie_items_model();
  return facade_.show_items_model();
}

// Appending keeps the rows already in the model and adds these after them, as when a further page
// of a grid arrives; otherwise the new rows replace the old. A card without a kind counts as a
// "show".
void Probe::set_cards(const QString& list, const QVariantList& rows, bool append) {
  std::vector<ui::CatalogItem> items;
  for (const QVariant& v : rows) {
    const QVariantMap m = v.toMap();
    ui::CatalogItem c;
    c.id = m.value("id").toInt();
    c.kind = m.value("kind", "show").toString().toStdString();
    c.path = m.value("path").toString().toStdString();
    c.title = m.value("title").toString().toStdString();
    items.push_back(std::move(c));
  }
  if (append)
    cards_of(list).append_rows(std::move(items));
  else
    cards_of(list).set_rows(std::move(items));
}

void Probe::set_numbered_cards(const QString& list, int n) {
  // The count is clamped before the cast, because a negative int turned into size_t would ask for
  // an enormous vector. A count of 0 or less therefore empties the list.
  std::vector<ui::CatalogItem> items(static_cast<std::size_t>(std::max(0, n)));
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Numbering starts at 1 in the id, path and title alike: for n = 2 the last card has id 2,
    // path "/p2.jpg" and title "Title 2".
    items[i].id = static_cast<std::int32_t>(i + 1);
    items[i].kind = "show";
    items[i].path = "/p" + std::to_string(i + 1) + ".jpg";
    items[i].title = "Title " + std::to_string(i + 1);
  }
  cards_of(list).set_rows(std::move(items));
}

// A genre without a colour gets a fixed default, so tests that only care about ids and names can
// leave it out.
void Probe::set_show_genres(const QVariantList& rows) {
  std::vector<ui::GenreItem> items;
  for (const QVariant& v : rows) {
    const QVariantMap m = v.toMap();
    ui::GenreItem g;
    g.id = m.value("id").toInt();
    g.name = m.value("name").toString().toStdString();
    g.color = QColor(m.value("color", "#336699").toString());
    items.push_back(std::move(g));
  }
  facade_.set_show_genres(std::move(items));
}

// `remove_leaves` selects what happens after a progress removal: empty only logs the call,
// "catalog" switches the screen, and any other text stays on the detail page and resets it for
// another title. The string is captured by value, since the handler outlives the argument.
void Probe::handle_detail(const QString& remove_leaves) {
  const auto plain = [this](const char* name) { return [this, name] { log(QString(name) + "()"); }; };
  facade_.on_detail_back(plain("detail_back"));
  facade_.on_nav_home(plain("nav_home"));
  facade_.on_toggle_watchlist(plain("toggle_watchlist"));
  facade_.on_mark_watched(plain("mark_watched"));
  facade_.on_remove_progress([this, remove_leaves] {
    // Logged before any property changes, so whatever the page fires in response to those changes
    // lands after this line.
    log("remove_progress()");
    if (remove_leaves.isEmpty()) return;
    facade_.set_detail_has_progress(false);
    if (remove_leaves == "catalog") {
      facade_.set_screen("catalog");
    } else {
      // Changes the page underneath the action that is still running: loading is turned on, the
      // mark label emptied and the title replaced, all before the callback returns to the page.
      facade_.set_detail_loading(true);
      facade_.set_detail_mark_label("");
      facade_.set_detail_title("Previous");
    }
  });
  facade_.on_toggle_watch_history(plain("toggle_watch_history"));
  facade_.on_open([this](std::int32_t id, const std::string& kind) {
    log(QString("open(%1,%2)").arg(id).arg(QString::fromStdString(kind)));
  });
  facade_.on_open_detail([this](std::int32_t id, const std::string& kind) {
    log(QString("open_detail(%1,%2)").arg(id).arg(QString::fromStdString(kind)));
  });
  facade_.on_open_person([this](std::int32_t id) { log(QString("open_person(%1)").arg(id)); });
  facade_.on_select_season([this](std::int32_t id) { log(QString("select_season(%1)").arg(id)); });
  facade_.on_episodes_in_view(
      [this](std::int32_t first, std::int32_t last) { log(QString("episodes_in_view(%1,%2)").arg(first).arg(last)); });
  facade_.on_episode_watched_info([this](std::int32_t id) { log(QString("episode_watched_info(%1)").arg(id)); });
}

// The list name decides both the row type built from the maps and the facade setter that receives
// it. An unrecognised name ends in the last branch and fills the person's shows.
void Probe::set_rows(const QString& list, const QVariantList& rows) {
  // A missing key gives an invalid QVariant, which converts to an empty string, so tests need to
  // pass only the fields they check.
  const auto str = [](const QVariantMap& m, const char* k) { return m.value(k).toString().toStdString(); };
  if (list == "cast") {
    std::vector<ui::PersonItem> items;
    for (const QVariant& v : rows) {
      const QVariantMap m = v.toMap();
      ui::PersonItem p;
      p.id = m.value("id").toInt();
      p.name = str(m, "name");
      p.role = str(m, "role");
      p.female = m.value("female").toBool();
      items.push_back(std::move(p));
    }
    facade_.set_detail_cast(std::move(items));
  } else if (list == "episodes") {
    std::vector<ui::EpisodeItem> items;
    for (const QVariant& v : rows) {
      const QVariantMap m = v.toMap();
      ui::EpisodeItem e;
      e.id = m.value("id").toInt();
      e.progress = m.value("progress").toFloat();
      e.watched = m.value("watched").toBool();
      e.overview = str(m, "overview");
      e.runtime = str(m, "runtime");
      e.number = str(m, "number");
      e.title = str(m, "title");
      e.watched_text = str(m, "watched_text");
      items.push_back(std::move(e));
    }
    facade_.set_episodes(std::move(items));
  } else if (list == "seasons") {
    std::vector<ui::TrackOpt> items;
    for (const QVariant& v : rows) {
      const QVariantMap m = v.toMap();
      items.push_back({m.value("id").toInt(), str(m, "label")});
    }
    facade_.set_seasons(std::move(items));
  } else {
    // Four lists share this row type, so the rows are built once and the target is chosen
    // afterwards. Unlike in set_cards, a missing kind stays empty here.
    std::vector<ui::CatalogItem> items;
    for (const QVariant& v : rows) {
      const QVariantMap m = v.toMap();
      ui::CatalogItem c;
      c.id = m.value("id").toInt();
      c.kind = str(m, "kind");
      c.title = str(m, "title");
      items.push_back(std::move(c));
    }
    if (list == "collection") facade_.set_detail_collection(std::move(items));
    else if (list == "similar") facade_.set_detail_similar(std::move(items));
    else if (list == "person_movies") facade_.set_person_movies(std::move(items));
    else facade_.set_person_shows(std::move(items));
  }
}

void Probe::set_history(const QVariantList& rows) {
  std::vector<ui::WatchedRow> items;
  for (const QVariant& v : rows) {
    const QVariantMap m = v.toMap();
    items.push_back({m.value("text").toString().toStdString(), m.value("time").toString().toStdString()});
  }
  facade_.set_detail_history(std::move(items));
}

// Fills a section with rows that differ only by number, for tests about how many there are. Ids
// start at 1 but the numbers in names and titles start at 0: for "cast" with n = 2 the rows are id
// 1 "Person 0" and id 2 "Person 1". Episodes get ids only, and a name other than "cast",
// "episodes" or "collection" fills the similar titles.
void Probe::set_detail_rows(const QString& list, int n) {
  if (list == "cast") {
    std::vector<ui::PersonItem> rows(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      rows[i].id = i + 1;
      rows[i].name = "Person " + std::to_string(i);
    }
    facade_.set_detail_cast(std::move(rows));
  } else if (list == "episodes") {
    std::vector<ui::EpisodeItem> rows(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) rows[i].id = i + 1;
    facade_.set_episodes(std::move(rows));
  } else {
    std::vector<ui::CatalogItem> rows(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      rows[i].id = i + 1;
      rows[i].kind = "movie";
      rows[i].title = "Title " + std::to_string(i);
    }
    if (list == "collection") facade_.set_detail_collection(std::move(rows));
    else facade_.set_detail_similar(std::move(rows));
  }
}

// --- Party panel ---

namespace {

// Overrides the one virtual that QNetworkAccessManager uses to start its requests, so get, post
// and the rest are all noted and refused in the same place.
class RefusingManager : public QNetworkAccessManager {
 public:
  RefusingManager(QObject* parent, std::function<void(const QString&)> record)
      : QNetworkAccessManager(parent), record_(std::move(record)) {}

 protected:
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& req, QIODevice* data) override {
    // Records the URL as it was asked for, before the copy below gets a different one; otherwise
    // the log would show only the refused address.
    record_(req.url().toString());
    // An unsupported scheme fails at once, without touching the network.
    QNetworkRequest refused(req);
    // The base class still creates the reply, so the caller gets a real QNetworkReply that
    // finishes with an error and goes through its normal failure path instead of having to cope
    // with a null pointer.
    refused.setUrl(QUrl(QStringLiteral("refused:")));
    return QNetworkAccessManager::createRequest(op, refused, data);
  }

 private:
  std::function<void(const QString&)> record_;
};

}  // namespace

// The engine may call this from several threads, which is why the callback leads to the locked
// `record`. The manager belongs to the parent it is given, while the lambda points back to this
// factory, so the factory must outlive the managers it made.
QNetworkAccessManager* Probe::NetFactory::create(QObject* parent) {
  return new RefusingManager(parent, [this](const QString& url) { record(url); });
}

void Probe::NetFactory::record(const QString& url) {
  std::lock_guard guard(lock_);
  urls_.push_back(url);
}

// Returns a copy made while the lock is held, so the caller can read the list as other threads go
// on adding to it.
QStringList Probe::NetFactory::urls() const {
  std::lock_guard guard(lock_);
  return urls_;
}

// Holds all URLs since the Probe was created: `clear` empties the call log but not this list.
QStringList Probe::network_requests() const { return net_.urls(); }

// Reads the item through Qt's accessibility interface rather than its QML properties, so the
// result reflects what is exposed to assistive tools. A null item, or one with no valid interface,
// gives an empty map. The interface belongs to Qt and is not deleted here.
QVariantMap Probe::accessible(QObject* item) const {
  QAccessibleInterface* iface = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
  if (iface == nullptr || !iface->isValid()) return {};
  const QAccessible::State st = iface->state();
  QStringList actions;
  if (QAccessibleActionInterface* a = iface->actionInterface()) actions = a->actionNames();
  // The role is converted to int so that QML can compare it with the enum's numbers. The state
  // flags are single-bit fields, hence the bool conversions, and "enabled" is the inverse of the
  // `disabled` bit. An item without an action interface reports an empty action list.
  return {{QStringLiteral("role"), int(iface->role())},
          {QStringLiteral("name"), iface->text(QAccessible::Name)},
          {QStringLiteral("enabled"), !st.disabled},
          {QStringLiteral("checkable"), bool(st.checkable)},
          {QStringLiteral("checked"), bool(st.checked)},
          {QStringLiteral("focused"), bool(st.focused)},
          {QStringLiteral("actions"), actions}};
}

void Probe::handle_party() {
  const auto id = [this](const char* name) {
    // Passing both values to one `arg` call fills the placeholders in a single pass, so a code or
    // id that itself contains "%1" is logged unchanged.
    return [this, name](const std::string& v) { log(QString("%1(%2)").arg(name, QString::fromStdString(v))); };
  };
  const auto flag = [this](const char* name) {
    return [this, name](bool v) { log(QString("%1(%2)").arg(name, v ? "true" : "false")); };
  };
  party_.on_join(id("join"));
  party_.on_create([this] { log("create()"); });
  party_.on_leave(flag("leave"));
  party_.on_rotate([this] { log("rotate()"); });
  party_.on_set_locked(flag("set_locked"));
  party_.on_set_auto(flag("set_auto"));
  party_.on_approve(id("approve"));
  party_.on_deny(id("deny"));
  party_.on_kick(id("kick"));
}

// `connected` defaults to true while the other flags default to false, so a map with just an id
// and a name describes an ordinary guest who is online.
void Probe::set_members(const QVariantList& rows) {
  std::vector<ui::PartyMember> items;
  for (const QVariant& v : rows) {
    const QVariantMap m = v.toMap();
    ui::PartyMember p;
    p.connected = m.value("connected", true).toBool();
    p.is_host = m.value("is_host").toBool();
    p.is_you = m.value("is_you").toBool();
    p.id = m.value("id").toString().toStdString();
    p.name = m.value("name").toString().toStdString();
    p.status = m.value("status").toString().toStdString();
    items.push_back(std::move(p));
  }
  party_.set_members(std::move(items));
}

// ---- Party overlay

namespace {

// Used both for whole lists and for single pushed rows, so a map gives the same row either way.
// The key identifies the row later, when it is marked as fading or removed; a map without one gets
// key 0.
ui::PartyFeedItem feed_row(const QVariantMap& m) {
  ui::PartyFeedItem r;
  r.key = m.value("key").toInt();
  r.fading = m.value("fading").toBool();
  r.initial = m.value("initial").toString().toStdString();
  r.kind = m.value("kind").toString().toStdString();
  r.name = m.value("name").toString().toStdString();
  r.text = m.value("text").toString().toStdString();
  r.color = QColor(m.value("color", "#3D7BF5").toString());
  return r;
}

ui::PartyReactionItem reaction_row(const QVariantMap& m) {
  ui::PartyReactionItem r;
  r.key = m.value("key").toInt();
  r.reaction = m.value("reaction").toString().toStdString();
  r.name = m.value("name").toString().toStdString();
  return r;
}

}  // namespace

void Probe::handle_party_overlay() {
  party_.on_approve([this](const std::string& id) { log(QString::fromStdString("approve(" + id + ")")); });
  party_.on_deny([this](const std::string& id) { log(QString::fromStdString("deny(" + id + ")")); });
}

// Replaces the whole lobby, so an empty list clears it.
void Probe::set_lobby(const QVariantList& rows) {
  std::vector<ui::PartyLobbyEntry> items;
  for (const QVariant& v : rows) {
    const QVariantMap m = v.toMap();
    items.push_back({m.value("id").toString().toStdString(), m.value("name").toString().toStdString()});
  }
  party_.set_lobby(std::move(items));
}

void Probe::set_feed(const QVariantList& rows) {
  std::vector<ui::PartyFeedItem> items;
  for (const QVariant& v : rows) items.push_back(feed_row(v.toMap()));
  party_.set_feed(std::move(items));
}

// Adds one row at the end through the model instead of setting the whole list again, leaving the
// existing rows where they are.
void Probe::push_feed(const QVariantMap& row) { party_.feed_model().append(feed_row(row)); }

// Finds the row by key, because its position shifts as earlier rows go. Only the first match is
// changed, and an unknown key changes nothing.
void Probe::mark_feed_fading(int key) {
  auto& model = party_.feed_model();
  for (std::size_t i = 0; i < model.size(); ++i) {
    if (model.at(i).key != key) continue;
    // Works on a copy and puts it back with `replace`, so the change goes through the model and
    // not around it; the other fields of the row stay as they were.
    ui::PartyFeedItem r = model.at(i);
    r.fading = true;
    model.replace(i, std::move(r));
    return;
  }
}

// Matches on the key as well, so a test can remove a row without knowing how many came before it.
void Probe::remove_feed(int key) {
  party_.feed_model().remove_if_first([key](const ui::PartyFeedItem& r) { return r.key == key; });
}

// Sets the complete list in one step, whereas push_reaction adds a single row to what is already
// shown.
void Probe::set_reactions(const QVariantList& rows) {
  std::vector<ui::PartyReactionItem> items;
  for (const QVariant& v : rows) items.push_back(reaction_row(v.toMap()));
  party_.set_reactions(std::move(items));
}

void Probe::push_reaction(const QVariantMap& row) { party_.reactions_model().append(reaction_row(row)); }


}  // namespace ui_test
