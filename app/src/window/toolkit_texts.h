// The toolkit's own texts (the buttons and labels of its dialogs, such as the
// subtitle file dialog) in the interface language: Qt's catalogues from the
// translations package, and the few lines of the Qt Quick file dialog the
// package has no Czech for.
//
// UI thread only. "cs" installs the Czech texts; anything else goes back to
// the toolkit's English. Calling it again with the same language changes
// nothing. A catalogue that cannot be found is logged once; the texts stay
// English.
#pragma once

#include "utils/log.h"

#include <memory>
#include <string>
#include <string_view>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace ui {

namespace toolkit_texts_detail {

inline constexpr const char* kTarget = "quellmont_desktop::window";

// The Qt Quick file dialog's own lines (its markup's qsTr, context
// "FileDialog") that the Debian package lacks in Czech.
class DialogLines final : public QTranslator {
 public:
  QString translate(const char* context, const char* source, const char* /*disambiguation*/,
                    int /*n*/) const override {
    if (context == nullptr || source == nullptr || std::string_view(context) != "FileDialog") return {};
    const std::string_view s(source);
    if (s == "Filter") return QStringLiteral("Filtr");
    if (s == "File name") return QStringLiteral("Název souboru");
    return {};
  }
  bool isEmpty() const override { return false; }
};

struct Installed {
  std::string lang = "en";
  std::unique_ptr<QTranslator> qt;
  std::unique_ptr<QTranslator> lines;
  bool warned = false;
};

inline Installed& installed() {
  static Installed state;
  return state;
}

inline void remove_all(Installed& s) {
  if (s.qt) QCoreApplication::removeTranslator(s.qt.get());
  if (s.lines) QCoreApplication::removeTranslator(s.lines.get());
  s.qt.reset();
  s.lines.reset();
}

}  // namespace toolkit_texts_detail

inline void use_toolkit_language(std::string_view lang) {
  if (QCoreApplication::instance() == nullptr) return;
  using namespace toolkit_texts_detail;
  Installed& s = installed();
  const std::string wanted = lang == "cs" ? "cs" : "en";
  if (wanted == s.lang) return;
  remove_all(s);
  s.lang = wanted;
  if (wanted != "cs") return;
  s.lines = std::make_unique<DialogLines>();
  QCoreApplication::installTranslator(s.lines.get());
  // qt_cs names the modules' catalogues (qtbase_cs and the rest) beside it.
  const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  auto qt = std::make_unique<QTranslator>();
  if (qt->load(QStringLiteral("qt_cs"), dir)) {
    QCoreApplication::installTranslator(qt.get());
    s.qt = std::move(qt);
  } else if (!s.warned) {
    s.warned = true;
    QM_WARN(kTarget, "the toolkit's Czech texts are not installed in {} (package qt6-translations-l10n)",
            dir.toStdString());
  }
}

}  // namespace ui
