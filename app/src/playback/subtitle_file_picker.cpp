#include "playback/subtitle_file_picker.h"

#include <QObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QUrl>

#include "utils/log.h"
#include "window/toolkit_texts.h"

namespace sideload {

namespace {

constexpr const char* kTarget = "quellmont_desktop";

const char* kDialogQml = R"(import QtQuick
import QtQuick.Dialogs
FileDialog { fileMode: FileDialog.OpenFile }
)";

// Receives the dialog's answer; owned by the dialog.
class Answer : public QObject {
  Q_OBJECT
 public:
  Answer(QObject* dialog, SubtitleFilePicker::Done done) : QObject(dialog), dialog_(dialog), done_(std::move(done)) {}

 public Q_SLOTS:
  void accepted() {
    const QUrl url = dialog_->property("selectedFile").toUrl();
    std::optional<PickedFile> picked;
    if (url.isLocalFile()) {
      const std::filesystem::path path = url.toLocalFile().toStdString();
      picked = PickedFile{path.filename().string(), path};
    }
    finish(std::move(picked));
  }
  void rejected() { finish(std::nullopt); }

 private:
  void finish(std::optional<PickedFile> picked) {
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    dialog_->deleteLater();
    done(std::move(picked));
  }
  QObject* dialog_;
  SubtitleFilePicker::Done done_;
};

// Qt's dialog draws the selected row's text in the palette's highlighted
// text colour (white) on a pale tint of the highlight: the row gets the
// palette's text colour, dark on that tint, as every other row has.
void readable_selection(QObject* dialog, QQuickWindow* parent) {
  QList<QObject*> all = dialog->findChildren<QObject*>();
  if (parent) all += parent->findChildren<QObject*>();
  for (QObject* o : all) {
    if (!o->inherits("QQuickFileDialogImpl")) continue;
    auto* palette = o->property("palette").value<QObject*>();
    if (palette == nullptr) continue;
    palette->setProperty("highlightedText", palette->property("text"));
  }
}

}  // namespace

QObject* SubtitleFilePicker::open(QQmlEngine& engine, QQuickWindow* parent, bool cs, Done done) {
  // The dialog's own buttons and labels in the interface language.
  ui::use_toolkit_language(cs ? "cs" : "en");
  QQmlComponent component(&engine);
  component.setData(kDialogQml, QUrl(QStringLiteral("qrc:/quellmont/SubtitleFileDialog.qml")));
  QObject* dialog = component.create();
  if (!dialog) {
    QM_WARN(kTarget, "subtitle file dialog: {}", component.errorString().toStdString());
    done(std::nullopt);
    return nullptr;
  }
  QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
  dialog->setProperty("title", cs ? QStringLiteral("P\u0159idat titulky") : QStringLiteral("Add subtitles"));
  dialog->setProperty("nameFilters", QStringList{cs ? QStringLiteral("Titulky (*.srt *.vtt *.ass *.ssa)")
                                                    : QStringLiteral("Subtitles (*.srt *.vtt *.ass *.ssa)")});
  if (parent) {
    dialog->setProperty("parentWindow", QVariant::fromValue(static_cast<QWindow*>(parent)));
    dialog->setProperty("modality", QVariant::fromValue(Qt::WindowModal));
  }
  auto* answer = new Answer(dialog, std::move(done));
  QObject::connect(dialog, SIGNAL(accepted()), answer, SLOT(accepted()));
  QObject::connect(dialog, SIGNAL(rejected()), answer, SLOT(rejected()));
  QMetaObject::invokeMethod(dialog, "open");
  readable_selection(dialog, parent);
  return dialog;
}

}  // namespace sideload

#include "subtitle_file_picker.moc"
