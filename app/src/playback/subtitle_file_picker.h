// The file dialog of side-loaded subtitles: QtQuick.Dialogs' FileDialog with
// one filter, made a window-modal child of the player window.
//
// UI thread only. open() returns at once; `done` runs once on the UI thread
// with the chosen file, or nothing when the dialog was cancelled (or could
// not be created). The dialog deletes itself after answering.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QObject;
class QQmlEngine;
class QQuickWindow;

namespace sideload {

struct PickedFile {
  std::string name;  // last path component
  std::filesystem::path path;
};

class SubtitleFilePicker {
 public:
  using Done = std::function<void(std::optional<PickedFile>)>;
  // Title "Add subtitles" / "Přidat titulky", filter
  // "Subtitles (*.srt *.vtt *.ass *.ssa)" / "Titulky (...)". `parent` may be
  // null (no parent window). Returns the dialog (tests drive it), or null.
  static QObject* open(QQmlEngine& engine, QQuickWindow* parent, bool cs, Done done);
};

}  // namespace sideload
