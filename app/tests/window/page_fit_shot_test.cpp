// Long texts on the title and person pages in the real window on Vulkan
// (Mesa lavapipe) under Xvfb, at 1320 and 900 px wide, in English and Czech:
// a long episodes status, long tag rows, a long name, birthplace and
// biography wrap or end in an ellipsis inside their column, and nothing of
// the page's texts reaches past the window's right edge. Shots to QM_UI_SHOTS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "support/shot_support.h"
#include "window/app_window.h"

namespace {

using namespace shot_test;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The shown items below `from` that draw a text.
void text_items(QQuickItem* from, std::vector<QQuickItem*>& out) {
  if (from == nullptr || !from->isVisible()) return;
  const QVariant t = from->property("text");
  if (t.isValid() && !t.toString().isEmpty() && from->property("elide").isValid()) out.push_back(from);
  for (QQuickItem* c : from->childItems()) text_items(c, out);
}

class PageFit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { win_ = open_window("ui_page_fit_shots").release(); }
  static void TearDownTestSuite() {
    delete win_;
    win_ = nullptr;
  }
  static ui::AppWindow* win_;

  // What reaches past `right` among the shown texts under `within` (by their
  // drawn width: a wrapped or elided text's box; a one-line text's whole line).
  static std::string past(QQuickItem* within, qreal right) {
    std::vector<QQuickItem*> texts;
    text_items(within, texts);
    std::string out;
    for (QQuickItem* t : texts) {
      const qreal drawn = std::min<qreal>(t->width(), t->property("contentWidth").toReal());
      const qreal end = t->mapToScene(QPointF(drawn, 0)).x();
      if (end > right + 0.5)
        out += t->property("text").toString().left(40).toStdString() + " ends at " + std::to_string(end) + "; ";
    }
    return out;
  }
};
ui::AppWindow* PageFit::win_ = nullptr;

TEST_F(PageFit, TheTitlePageKeepsItsTextsInsideTheWindow) {
  ASSERT_NE(win_, nullptr);
  ui::AppWindow& w = *win_;
  for (const char* lang : {"en", "cs"}) {
    w.i18n().set_lang(lang);
    const bool cs = std::string(lang) == "cs";
    w.set_detail_loading(false);
    w.set_detail_status("");
    w.set_detail_id(7);
    w.set_detail_kind("show");
    w.set_detail_is_show(true);
    w.set_detail_title("Dlouhá noc");
    w.set_detail_meta(repeat(cs ? "2019  ·  8 řad  ·  Drama, Thriller, Krimi  ·  " : "2019  ·  8 seasons  ·  Drama  ·  ", 4));
    w.set_detail_description(repeat("A long night in a small town. ", 12));
    w.set_detail_quality("4K");
    w.set_detail_hdr(true);
    w.set_detail_audio_format("Dolby Digital+ 5.1");
    w.set_detail_audio_langs(repeat("English, Čeština, Deutsch, Français, ", 3) + "Polski");
    w.set_detail_subtitle_langs(repeat("English, Čeština, Slovenčina, Magyar, ", 3) + "Polski");
    w.set_detail_play_id(1001);
    w.set_detail_play_kind("episode");
    w.set_detail_play_label(cs ? "Přehrát S1 E1" : "Play S1 E1");
    w.set_seasons({{11, cs ? "Řada 1" : "Season 1"}});
    w.set_selected_season(11);
    w.set_episodes_status(
        (cs ? "Epizody se nepodařilo načíst: nečitelná odpověď u season/11/episodes: "
            : "Couldn't load the episodes: parsing JSON from season/11/episodes: ") +
        repeat("{\"items\": [ {\"id\": 5, \"name\": ", 6));
    w.set_screen("detail");
    for (int width : {1320, 900}) {
      SCOPED_TRACE(std::string(lang) + " at " + std::to_string(width));
      w.window()->resize(width, 720);
      QImage img = still_shot(w, "page_fit_detail_" + std::string(lang) + "_" + std::to_string(width));
      ASSERT_EQ(w.window()->width(), width);
      QQuickItem* flick = named(w, "detail_flick");
      ASSERT_NE(flick, nullptr);
      EXPECT_EQ(flick->property("contentWidth").toReal(), width) << "the page scrolls sideways";
      QQuickItem* column = named(w, "detail_text_column");
      ASSERT_NE(column, nullptr);
      const qreal right = column->mapToScene(QPointF(column->width(), 0)).x();
      EXPECT_LE(right, width - 54 + 0.5);
      EXPECT_EQ(past(column, right), "");
      // The column's parts follow one another: none is drawn over the next.
      std::vector<QRectF> parts;
      for (QQuickItem* c : column->childItems()) {
        if (!c->isVisible()) continue;
        QQuickItem* drawn = c->property("item").value<QQuickItem*>();
        QQuickItem* part = drawn ? drawn : c;
        parts.push_back(part->mapRectToScene(QRectF(0, 0, part->width(), part->height())));
      }
      for (std::size_t i = 1; i < parts.size(); ++i)
        EXPECT_GE(parts[i].top(), parts[i - 1].bottom() - 0.5) << "part " << i << " over the one before";
      // The status line is there, wrapped within the column.
      QQuickItem* status = named(w, "detail_status_line");
      ASSERT_NE(status, nullptr);
      QQuickItem* line = status->property("item").value<QQuickItem*>();
      ASSERT_NE(line, nullptr);
      EXPECT_GT(line->property("lineCount").toInt(), 1);
      // Every tag inside the column (the row wraps onto more lines).
      std::vector<QQuickItem*> tags;
      for (const char* t : {"tag_quality", "tag_hdr", "tag_audio_format", "tag_audio_langs", "tag_subtitle_langs"}) {
        QQuickItem* tag = named(w, t);
        ASSERT_NE(tag, nullptr) << t;
        const QRectF at = tag->mapRectToScene(QRectF(0, 0, tag->width(), tag->height()));
        EXPECT_LE(at.right(), right + 0.5) << t;
        EXPECT_GT(at.width(), 0) << t;
      }
      // The red status text is drawn, left of the window's edge.
      const QRect drawn = window_rect(line);
      EXPECT_TRUE(box_has(img, drawn, "#FF5C5C", 40));
    }
  }
}

TEST_F(PageFit, ThePersonPageKeepsItsTextsInsideTheWindow) {
  ASSERT_NE(win_, nullptr);
  ui::AppWindow& w = *win_;
  for (const char* lang : {"en", "cs"}) {
    w.i18n().set_lang(lang);
    w.set_person_loading(false);
    w.set_person_name("Maria Magdalena Eleonora Josefína Konstancie von Hohenberg-Lichtenštejnská");
    w.set_person_meta(repeat("Velké Meziříčí, Kraj Vysočina, Československo  ·  1950 – 2020  ·  ", 2));
    w.set_person_bio(repeat("She played in forty films and wrote three books about the theatre. ", 20));
    w.set_person_status("");
    w.set_screen("person");
    for (int width : {1320, 900}) {
      SCOPED_TRACE(std::string(lang) + " at " + std::to_string(width));
      w.window()->resize(width, 720);
      still_shot(w, "page_fit_person_" + std::string(lang) + "_" + std::to_string(width));
      ASSERT_EQ(w.window()->width(), width);
      QQuickItem* flick = named(w, "person_flick");
      ASSERT_NE(flick, nullptr);
      EXPECT_EQ(flick->property("contentWidth").toReal(), width) << "the page scrolls sideways";
      QQuickItem* info = named(w, "person_info");
      ASSERT_NE(info, nullptr);
      const qreal right = info->mapToScene(QPointF(info->width(), 0)).x();
      EXPECT_LE(right, width - 54 + 0.5);
      EXPECT_EQ(past(info, right), "");
      QQuickItem* name = named(w, "person_name");
      ASSERT_NE(name, nullptr);
      EXPECT_GT(name->property("lineCount").toInt(), 1) << "the name neither wrapped nor stayed inside";
      // The header's copy of the name ends before the home button.
      QQuickItem* bar = named(w, "detail_bar_title");
      ASSERT_NE(bar, nullptr);
      EXPECT_LE(bar->mapToScene(QPointF(bar->width(), 0)).x(), width - 68 + 0.5);
    }
  }
}

}  // namespace
