/*
 * Switches Qt's own texts between Czech and built-in English by installing or removing two
 * translators. One static state remembers the current language and owns both translators, so a
 * repeated call returns early and a change first removes the old pair.
 */
#include "utils/log.h"

#include "window/toolkit_texts.h"

#include <memory>
#include <string>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace ui {

namespace {

constexpr const char* kTarget = "quellmont_desktop::window";

// The Qt Quick file dialog's own lines (its markup's qsTr, context
// "FileDialog") that the Debian package lacks in Czech.
class DialogLines final : public QTranslator {
 public:
  QString translate(const char* context, const char* source, const char* /*disambiguation*/,
                    int /*n*/) const override {
    // An empty result lets Qt go on to the next translator.
    if (context == nullptr || source == nullptr || std::string_view(context) != "FileDialog") return {};
    const std::string_view s(source);
    if (s == "Filter") return QStringLiteral("Filtr");
    if (s == "File name") return QStringLiteral("Název souboru");
    return {};
  }
  // The base class reports empty when no catalogue is loaded; the lines here live in code.
  bool isEmpty() const override { return false; }
};

struct Installed {
  std::string lang = "en";
  std::unique_ptr<QTranslator> qt;
  std::unique_ptr<QTranslator> lines;
  bool warned = false;
};

Installed& installed() {
  static Installed state;
  return state;
}

// The application keeps plain pointers to installed translators, so they are removed before being
// freed.
void remove_all(Installed& s) {
  if (s.qt) QCoreApplication::removeTranslator(s.qt.get());
  if (s.lines) QCoreApplication::removeTranslator(s.lines.get());
  s.qt.reset();
  s.lines.reset();
}

}  // namespace

void use_toolkit_language(std::string_view lang) {
  if (QCoreApplication::instance() == nullptr) return;
  Installed& s = installed();
  const std::string wanted = lang == "cs" ? "cs" : "en";
  if (wanted == s.lang) return;
  remove_all(s);
  // Set before loading, so a missing catalogue is not tried again until the language has changed
  // away and back.
  s.lang = wanted;
  if (wanted != "cs") return;
  // Qt asks the latest installed translator first, so these lines serve only what the catalogue
  // installed after them lacks.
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
