#include "quick_probe.h"

#include <QQmlEngine>

#include "window_module.h"

namespace ui_test {

Probe::Probe(QObject* parent) : QObject(parent) {}

void Probe::install(QQmlEngine& engine) {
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

}  // namespace ui_test
