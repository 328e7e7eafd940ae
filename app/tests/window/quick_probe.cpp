#include "quick_probe.h"

#include <functional>

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QQmlEngine>
#include <QUrl>

#include "window_module.h"

namespace ui_test {

Probe::Probe(QObject* parent) : QObject(parent) {}

void Probe::install(QQmlEngine& engine) {
  ui::prepare_engine(engine);
  ui::install_globals(engine, facade_.qml_root(), i18n_.qml_object(), party_.qml_object());
  engine.setNetworkAccessManagerFactory(&net_);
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

// --- Party panel ---

namespace {

class RefusingManager : public QNetworkAccessManager {
 public:
  RefusingManager(QObject* parent, std::function<void(const QString&)> record)
      : QNetworkAccessManager(parent), record_(std::move(record)) {}

 protected:
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& req, QIODevice* data) override {
    record_(req.url().toString());
    // An unsupported scheme fails at once, without touching the network.
    QNetworkRequest refused(req);
    refused.setUrl(QUrl(QStringLiteral("refused:")));
    return QNetworkAccessManager::createRequest(op, refused, data);
  }

 private:
  std::function<void(const QString&)> record_;
};

}  // namespace

QNetworkAccessManager* Probe::NetFactory::create(QObject* parent) {
  return new RefusingManager(parent, [this](const QString& url) { record(url); });
}

void Probe::NetFactory::record(const QString& url) {
  std::lock_guard guard(lock_);
  urls_.push_back(url);
}

QStringList Probe::NetFactory::urls() const {
  std::lock_guard guard(lock_);
  return urls_;
}

QStringList Probe::network_requests() const { return net_.urls(); }

void Probe::handle_party() {
  const auto id = [this](const char* name) {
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

void Probe::set_lobby(const QVariantList& rows) {
  std::vector<ui::PartyLobbyEntry> items;
  for (const QVariant& v : rows) {
    const QVariantMap m = v.toMap();
    items.push_back({m.value("id").toString().toStdString(), m.value("name").toString().toStdString()});
  }
  party_.set_lobby(std::move(items));
}

}  // namespace ui_test
