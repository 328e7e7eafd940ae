// The subtitle file dialog over the real window (Qt's QML dialog under Xvfb):
// its texts and parent, a chosen file, a cancel.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <QDeadlineTimer>
#include <QQmlEngine>
#include <QStringList>
#include <QUrl>
#include <QWindow>

#include "playback/subtitle_file_picker.h"
#include "window/ui_test_app.h"

namespace {

TEST(SubtitleFilePicker, ChosenFileAndCancel) {
  auto w = ui_test::make_window();
  ASSERT_TRUE(w);
  w->window()->show();
  ui_test::settle();

  // Two levels: the outer optional tells whether the callback ran at all, the inner one whether it
  // brought a file or a cancel.
  std::optional<std::optional<sideload::PickedFile>> answer;
  QObject* dlg = sideload::SubtitleFilePicker::open(w->engine(), w->window(), false,
                                                    [&](std::optional<sideload::PickedFile> f) { answer = std::move(f); });
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(dlg->property("title").toString(), "Add subtitles");
  EXPECT_EQ(dlg->property("nameFilters").toStringList(), QStringList{"Subtitles (*.srt *.vtt *.ass *.ssa)"});
  EXPECT_EQ(dlg->property("parentWindow").value<QWindow*>(), w->window());
  EXPECT_EQ(dlg->property("modality").value<Qt::WindowModality>(), Qt::WindowModal);
  ui_test::settle();
  char tmpl[] = "/tmp/qm-picker-XXXXXX";
  // The space in the folder's name checks that the path survives the trip through a URL and back.
  const std::filesystem::path dir = std::string(mkdtemp(tmpl)) + "/some dir";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "movie.srt") << "1\n00:00:01,000 --> 00:00:02,000\nHi\n";
  const QUrl want = QUrl::fromLocalFile(QString::fromStdString((dir / "movie.srt").string()));
  dlg->setProperty("currentFolder", QUrl::fromLocalFile(QString::fromStdString(dir.string())));
  dlg->setProperty("selectedFile", want);
  // Qt's own QML dialog takes the file chosen in its list: choose it there.
  QList<QObject*> all = w->window()->findChildren<QObject*>();
  all += dlg->findChildren<QObject*>();
  int impls = 0;
  for (QObject* o : all)
    if (o->inherits("QQuickFileDialogImpl")) {
      o->setProperty("selectedFile", want);
      ++impls;
    }
  // Exactly one is required: with none, the choice above would have reached no dialog list.
  ASSERT_EQ(impls, 1);
  // The dialog lists the folder in the background and then selects the file.
  QDeadlineTimer until(5000);
  while (dlg->property("selectedFile").toUrl() != want && !until.hasExpired()) QTest::qWait(20);
  // Called by name because `dlg` is held as a plain QObject; this acts as the dialog's accept
  // button.
  QMetaObject::invokeMethod(dlg, "accept");
  ui_test::settle();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer);
  EXPECT_EQ((*answer)->name, "movie.srt");
  EXPECT_EQ((*answer)->path, dir / "movie.srt");
  // The parent is the folder mkdtemp made; removing only `dir` would leave it behind.
  std::filesystem::remove_all(dir.parent_path());

  // Empties the outer level, so the answer checked at the end can only come from the second
  // dialog.
  answer.reset();
  dlg = sideload::SubtitleFilePicker::open(w->engine(), w->window(), true,
                                           [&](std::optional<sideload::PickedFile> f) { answer = std::move(f); });
  ASSERT_NE(dlg, nullptr);
  // The third argument of open() was true this time, which gives the Czech title and filter name;
  // the file patterns stay the same.
  EXPECT_EQ(dlg->property("title").toString(), QString::fromUtf8("P\u0159idat titulky"));
  EXPECT_EQ(dlg->property("nameFilters").toStringList(), QStringList{"Titulky (*.srt *.vtt *.ass *.ssa)"});
  ui_test::settle();
  QMetaObject::invokeMethod(dlg, "reject");
  ui_test::settle();
  ASSERT_TRUE(answer);
  // A cancel still runs the callback, but with an empty inner optional, so a caller can tell it
  // from a dialog that has not answered yet.
  EXPECT_FALSE(*answer);
}

}  // namespace
