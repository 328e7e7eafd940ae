// Test side of the window globals: a facade like the window's, whose handlers
// write what they receive into `calls` for the QML tests to compare.
#pragma once

#include <memory>
#include <mutex>

#include <QNetworkAccessManager>
#include <QQmlNetworkAccessManagerFactory>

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

  // Grid tabs: logging handlers for load_grid, load_more, do_search,
  // card_clicked and card_hovered; cards from maps with the fields of a
  // CatalogItem into show_items, mylist_items or search_items ("shows",
  // "mylist", "search"), replacing or appended; n numbered cards; genre
  // tiles for show_genres from maps with id and name.
  Q_INVOKABLE void handle_grids();
  Q_INVOKABLE void set_cards(const QString& list, const QVariantList& rows, bool append = false);
  Q_INVOKABLE void set_numbered_cards(const QString& list, int n);
  Q_INVOKABLE void set_show_genres(const QVariantList& rows);

  // Title detail page: logging handlers for its callbacks, history rows from
  // maps {text, time}, and n placeholder rows for "cast", "collection",
  // "similar" or "episodes". With `remove_leaves`, remove_progress does what
  // the application's handler does to the page at once: it clears the
  // progress flag and leaves for the catalogue, or, with a history entry,
  // for the previous title (reset as for a new load).
  Q_INVOKABLE void handle_detail(const QString& remove_leaves = QString());
  Q_INVOKABLE void set_history(const QVariantList& rows);
  Q_INVOKABLE void set_detail_rows(const QString& list, int n);
  // Lower sections and the person page: rows from maps with the fields of
  // the row type ("cast": PersonItem; "episodes": EpisodeItem; "seasons":
  // TrackOpt; "collection", "similar", "person_movies", "person_shows":
  // CatalogItem).
  Q_INVOKABLE void set_rows(const QString& list, const QVariantList& rows);

  // Settings page: logging handlers (each with the root value it owns as
  // the handler sees it) and the settings device rows.
  Q_INVOKABLE void handle_settings();
  Q_INVOKABLE void set_settings_devices(const QVariantList& rows);

  // Party panel: logging handlers for the party callbacks, member and
  // lobby rows from maps with the rows' fields, and every URL the engine
  // was asked to fetch (no markup of the panel may fetch anything).
  Q_INVOKABLE void handle_party();
  Q_INVOKABLE void set_members(const QVariantList& rows);
  Q_INVOKABLE void set_lobby(const QVariantList& rows);
  Q_INVOKABLE QStringList network_requests() const;

  // Party overlay: logging handlers for approve/deny, and the lobby, feed and
  // reaction rows filled through the facade as the application does (rows
  // are maps with the row's fields). `network_requests` (above) lists what
  // the engine asked the network for.
  Q_INVOKABLE void handle_party_overlay();
  Q_INVOKABLE void set_feed(const QVariantList& rows);
  Q_INVOKABLE void push_feed(const QVariantMap& row);
  Q_INVOKABLE void mark_feed_fading(int key);
  Q_INVOKABLE void remove_feed(int key);
  Q_INVOKABLE void set_reactions(const QVariantList& rows);
  Q_INVOKABLE void push_reaction(const QVariantMap& row);

  // What assistive technology is told of an item: {role, name, enabled,
  // checkable, checked, focused, actions}; an empty map when it has no
  // accessible interface.
  Q_INVOKABLE QVariantMap accessible(QObject* item) const;

 Q_SIGNALS:
  void calls_changed();

 private:
  void log(const QString& line);
  ui::RowModel<ui::CatalogItem>& cards_of(const QString& list);
  ui::WindowInterface facade_;
  ui::I18n i18n_;
  ui::PartyUi party_;
  QStringList calls_;

  // The engine's network access: records each request and refuses it.
  class NetFactory : public QQmlNetworkAccessManagerFactory {
   public:
    QNetworkAccessManager* create(QObject* parent) override;
    void record(const QString& url);
    QStringList urls() const;

   private:
    mutable std::mutex lock_;
    QStringList urls_;  // guarded by lock_; managers live on loader threads
  };
  NetFactory net_;
};

}  // namespace ui_test
