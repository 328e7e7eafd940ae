#include "quick_probe.h"

#include <atomic>

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QQmlEngine>
#include <QQmlNetworkAccessManagerFactory>

#include "window_module.h"

namespace ui_test {

Probe::Probe(QObject* parent) : QObject(parent) {}

namespace {

// Counts the engine's network requests and fails every one of them.
std::atomic<int> network_count{0};

class FailingNetwork : public QNetworkAccessManager {
 protected:
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* data) override {
    (void)request;
    ++network_count;
    return QNetworkAccessManager::createRequest(op, QNetworkRequest(QUrl()), data);
  }
};

class FailingNetworkFactory : public QQmlNetworkAccessManagerFactory {
 public:
  QNetworkAccessManager* create(QObject* parent) override {
    auto* nam = new FailingNetwork;
    nam->setParent(parent);
    return nam;
  }
};

}  // namespace

void Probe::install(QQmlEngine& engine) {
  static FailingNetworkFactory network_factory;
  engine.setNetworkAccessManagerFactory(&network_factory);
  ui::prepare_engine(engine);
  ui::install_globals(engine, facade_.qml_root(), i18n_.qml_object(), party_.qml_object());
}

void Probe::log(const QString& line) {
  calls_.push_back(line);
  Q_EMIT calls_changed();
}

void Probe::clear() {
  calls_.clear();
  Q_EMIT calls_changed();
}

void Probe::handle_shell() {
  facade_.on_tab_changed([this](const std::string& key) {
    log(QString::fromStdString("tab_changed(" + key + ") tab=" + facade_.tab()));
  });
  facade_.on_apply_update([this] { log("apply_update()"); });
  facade_.on_login([this] { log(QString::fromStdString("login() user=" + facade_.get_username())); });
  party_.on_join([this](const std::string& code) { log(QString::fromStdString("join(" + code + ")")); });
}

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

void Probe::set_devices(const QVariantList& rows) {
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
  facade_.set_devices(std::move(items));
}

void Probe::handle_player() {
  const auto plain = [this](const char* name) { return [this, name] { log(QString(name) + "()"); }; };
  const auto num = [this](const char* name) {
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

void Probe::set_hud_lines(const QVariantList& rows) {
  std::vector<ui::HudLine> items;
  for (const QVariant& v : rows) {
    const QVariantMap m = v.toMap();
    items.push_back({m.value("text").toString().toStdString(), m.value("tone").toInt()});
  }
  facade_.set_debug_lines(std::move(items));
}

// ---- Party overlay

namespace {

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

void Probe::push_feed(const QVariantMap& row) { party_.feed_model().append(feed_row(row)); }

void Probe::mark_feed_fading(int key) {
  auto& model = party_.feed_model();
  for (std::size_t i = 0; i < model.size(); ++i) {
    if (model.at(i).key != key) continue;
    ui::PartyFeedItem r = model.at(i);
    r.fading = true;
    model.replace(i, std::move(r));
    return;
  }
}

void Probe::remove_feed(int key) {
  party_.feed_model().remove_if_first([key](const ui::PartyFeedItem& r) { return r.key == key; });
}

void Probe::set_reactions(const QVariantList& rows) {
  std::vector<ui::PartyReactionItem> items;
  for (const QVariant& v : rows) items.push_back(reaction_row(v.toMap()));
  party_.set_reactions(std::move(items));
}

void Probe::push_reaction(const QVariantMap& row) { party_.reactions_model().append(reaction_row(row)); }

int Probe::network_requests() const { return network_count.load(); }

}  // namespace ui_test
