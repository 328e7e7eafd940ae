// Row models and single-handler callback slots of the window interface.
//
// Thread: everything here lives on the event-loop thread; other threads post
// closures (ui_post.h) that touch models there.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QJSEngine>
#include <QVariant>

namespace ui {

// Specialised by the generated code for each row structure: role names (the
// field names) and the value of one field as a QML value.
template <class Row>
struct RowTraits;

// Which rows of a list its views show, as the views tell it (ModelRows'
// shown_first / shown_count): rows far from every view need not keep their
// pictures. A list no view has told about counts as shown whole; once views
// have told, only their rows count, and none when the last view is gone.
class ShownRows {
 public:
  virtual ~ShownRows() = default;

  // `view` shows rows [first, first + count); it replaces what the same view
  // said before.
  void set_shown(const void* view, int first, int count) {
    const std::pair<int, int> span{std::max(0, first), std::max(0, count)};
    told_ = true;
    auto it = views_.find(view);
    if (it != views_.end() && it->second == span) return;
    views_[view] = span;
    changed();
  }
  void forget_view(const void* view) {
    if (views_.erase(view) > 0) changed();
  }
  // [first, end) covering every view's rows; nothing while no view has told.
  std::optional<std::pair<std::size_t, std::size_t>> shown() const {
    if (!told_) return std::nullopt;
    std::size_t first = SIZE_MAX, end = 0;
    for (const auto& [view, span] : views_) {
      if (span.second == 0) continue;
      first = std::min(first, static_cast<std::size_t>(span.first));
      end = std::max(end, static_cast<std::size_t>(span.first + span.second));
    }
    if (first >= end) return std::pair<std::size_t, std::size_t>{0, 0};
    return std::pair{first, end};
  }
  bool shows(std::size_t row) const {
    const auto s = shown();
    return !s || (row >= s->first && row < s->second);
  }
  // Within half the shown span either side of the shown rows: a picture
  // there stays, so a short scroll back finds it; farther ones may go.
  bool keeps(std::size_t row) const {
    const auto s = shown();
    if (!s) return true;
    const std::size_t margin = (s->second - s->first) / 2;
    return row + margin >= s->first && row < s->second + margin;
  }
  // Called on the event loop after each change of shown(); one listener.
  void on_shown_changed(std::function<void()> fn) { listener_ = std::move(fn); }

 private:
  void changed() {
    if (listener_) listener_();
  }
  std::map<const void*, std::pair<int, int>> views_;
  bool told_ = false;
  std::function<void()> listener_;
};

// A list of rows shown by a repeater. Owned by the application; QML only reads.
// Every change notifies the views: set_rows resets, the others insert, remove
// or change single rows so bound repeaters keep their other delegates.
template <class Row>
class RowModel final : public QAbstractListModel, public ShownRows {
 public:
  RowModel() { QJSEngine::setObjectOwnership(this, QJSEngine::CppOwnership); }

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    return RowTraits<Row>::get(rows_[static_cast<std::size_t>(index.row())], role);
  }
  QHash<int, QByteArray> roleNames() const override { return RowTraits<Row>::roles(); }

  const std::vector<Row>& rows() const { return rows_; }
  std::size_t size() const { return rows_.size(); }
  const Row& at(std::size_t i) const { return rows_.at(i); }

  void set_rows(std::vector<Row> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
  }
  void clear() { set_rows({}); }
  void append(Row row) {
    const int n = rowCount();
    beginInsertRows({}, n, n);
    rows_.push_back(std::move(row));
    endInsertRows();
  }
  void append_rows(std::vector<Row> more) {
    if (more.empty()) return;
    const int n = rowCount();
    beginInsertRows({}, n, n + static_cast<int>(more.size()) - 1);
    for (auto& r : more) rows_.push_back(std::move(r));
    endInsertRows();
  }
  // Out-of-range indices are ignored: a late update for a row that a newer
  // list already replaced must not crash.
  void replace(std::size_t i, Row row) {
    if (i >= rows_.size()) return;
    rows_[i] = std::move(row);
    const QModelIndex at = index(static_cast<int>(i));
    Q_EMIT dataChanged(at, at);
  }
  void remove(std::size_t i) {
    if (i >= rows_.size()) return;
    beginRemoveRows({}, static_cast<int>(i), static_cast<int>(i));
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i));
    endRemoveRows();
  }
  // Removes the first row for which pred is true; false when none matched.
  template <class Pred>
  bool remove_if_first(Pred pred) {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (pred(rows_[i])) {
        remove(i);
        return true;
      }
    }
    return false;
  }

 private:
  std::vector<Row> rows_;
};

// A nested list inside a row (the cards of a home row). Shared so rows stay
// copyable values; deleted with deleteLater because a delegate may still hold
// it until the event loop runs again.
template <class Row>
using RowList = std::shared_ptr<RowModel<Row>>;

template <class Row>
RowList<Row> make_row_list(std::vector<Row> rows = {}) {
  RowList<Row> list(new RowModel<Row>(), [](RowModel<Row>* m) { m->deleteLater(); });
  list->set_rows(std::move(rows));
  return list;
}

// A callback slot with at most one handler. Registering replaces the handler;
// firing without one does nothing; firing from inside the running handler
// finds the slot empty and does nothing.
template <class... Args>
class CallbackSlot {
 public:
  using Handler = std::function<void(Args...)>;

  void set(Handler handler) { handler_ = std::move(handler); }
  bool has_handler() const { return static_cast<bool>(handler_); }

  void fire(Args... args) {
    if (!handler_) return;
    Handler running = std::move(handler_);
    handler_ = nullptr;
    struct PutBack {
      CallbackSlot* slot;
      Handler* h;
      // A handler registered while this one ran wins over the running one.
      ~PutBack() {
        if (!slot->handler_) slot->handler_ = std::move(*h);
      }
    } put_back{this, &running};
    running(args...);
  }

 private:
  Handler handler_;
};

}  // namespace ui
