// Test side of the window globals: a facade like the window's, whose handlers
// write what they receive into `calls` for the QML tests to compare.
#pragma once

#include <memory>

#include <QObject>
#include <QStringList>
#include <QVariantList>

#include "window_generated.h"

class QQmlEngine;

namespace ui_test {

class Probe : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList calls READ calls NOTIFY calls_changed)

 public:
  explicit Probe(QObject* parent);
  void install(QQmlEngine& engine);
  QStringList calls() const { return calls_; }

  // Logging handlers for the callbacks the shell fires.
  Q_INVOKABLE void handle_shell();
  // `open` fires itself again (dropped) and `open_detail` (runs).
  Q_INVOKABLE void handle_reentrant_open();
  Q_INVOKABLE void clear();
  // Fills a list property through the facade, as the application does.
  Q_INVOKABLE void set_movie_titles(const QStringList& titles);

  // Sign-in pages: logging handlers for their callbacks, and device rows
  // from maps with the fields of a device row.
  Q_INVOKABLE void handle_sign_in_pages();
  Q_INVOKABLE void set_devices(const QVariantList& rows);

  // Player page: logging handlers for every callback it fires (floats
  // printed with %g), and the track and debug-line models.
  Q_INVOKABLE void handle_player();
  Q_INVOKABLE void set_tracks(const QString& list, const QVariantList& rows);
  Q_INVOKABLE void set_hud_lines(const QVariantList& rows);

  // Party overlay: logging handlers for approve/deny, and the lobby, feed and
  // reaction rows filled through the facade as the application does (rows
  // are maps with the row's fields). `network_requests` counts what the
  // engine asked the network for; every such request fails.
  Q_INVOKABLE void handle_party_overlay();
  Q_INVOKABLE void set_lobby(const QVariantList& rows);
  Q_INVOKABLE void set_feed(const QVariantList& rows);
  Q_INVOKABLE void push_feed(const QVariantMap& row);
  Q_INVOKABLE void mark_feed_fading(int key);
  Q_INVOKABLE void remove_feed(int key);
  Q_INVOKABLE void set_reactions(const QVariantList& rows);
  Q_INVOKABLE void push_reaction(const QVariantMap& row);
  Q_INVOKABLE int network_requests() const;

 Q_SIGNALS:
  void calls_changed();

 private:
  void log(const QString& line);
  ui::WindowInterface facade_;
  ui::I18n i18n_;
  ui::PartyUi party_;
  QStringList calls_;
};

}  // namespace ui_test
