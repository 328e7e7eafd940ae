// The party panel with 50 members and 20 join requests: from creating the
// component to the first frame that shows it, against the same content
// built from the toolkit's stock controls (ScrollView, Label, Button,
// Switch) created the same way in the same process, on the software and the
// Vulkan scene graph (one process each: the graphics API is per process).
// Also the frame time after a reset of the 50 members. Medians over runs.
// usage: panel_bench [runs] [software|vulkan]; without an API it runs itself
// once per API and prints both.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "window_generated.h"
#include "window_module.h"

namespace {

// The same sections from stock controls: a scroll view with labels, buttons
// and a switch per host control, request and member.
constexpr const char* kStock = R"(
import QtQuick
import QtQuick.Controls
import Quellmont
ScrollView {
    width: 360; height: 640
    Column {
        width: 358; padding: 18; spacing: 10
        Label { text: I18n.party_title; font.pixelSize: 14; font.weight: 800; color: "#E50914" }
        Label { width: 322; text: PartyUi.room_status; wrapMode: Text.WordWrap }
        Label { text: PartyUi.code; font.pixelSize: 30 }
        Row { spacing: 8; Button { text: I18n.party_new_code } Button { text: I18n.party_lock } }
        Switch { text: I18n.party_auto_admit }
        Label { text: I18n.party_requests }
        Repeater { model: PartyUi.lobby
            Row { required property var model; spacing: 8
                Label { text: parent.model.name } Button { text: I18n.party_let_in } Button { text: I18n.party_decline } } }
        Label { text: I18n.party_members }
        Repeater { model: PartyUi.members
            Row { required property var model; spacing: 10
                Rectangle { width: 8; height: 8; radius: 4; color: "#3DDC84" }
                Column { Label { text: parent.parent.model.name } Label { text: parent.parent.model.status } }
                Button { text: "×" } } }
        Button { text: I18n.party_leave }
        Button { text: I18n.party_end_all }
    }
}
)";

constexpr const char* kPanel = R"(
import QtQuick
import Quellmont
PartyPanel { width: 360; height: Math.min(implicitHeight + 36, 640) }
)";

std::vector<ui::PartyMember> members(int n, int salt) {
  std::vector<ui::PartyMember> out;
  for (int i = 0; i < n; ++i)
    out.push_back({i % 5 != 0, i == 0, i == 0, "m" + std::to_string(i),
                   "Member " + std::to_string(i + salt), i % 2 ? "watching" : "paused"});
  return out;
}

// Milliseconds from creating `qml` under the window to the frame that shows it.
double create_to_frame(QQmlEngine& engine, QQuickWindow& win, const char* qml, QQuickItem** out) {
  QElapsedTimer t;
  bool swapped = false;
  auto c = QObject::connect(&win, &QQuickWindow::frameSwapped, [&] { swapped = true; });
  t.start();
  QQmlComponent comp(&engine);
  comp.setData(qml, QUrl(QStringLiteral("qrc:/bench.qml")));
  auto* item = qobject_cast<QQuickItem*>(comp.create());
  if (item == nullptr) {
    std::fprintf(stderr, "%s\n", qPrintable(comp.errorString()));
    std::exit(2);
  }
  item->setParentItem(win.contentItem());
  win.update();
  while (!swapped) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  const double ms = double(t.nsecsElapsed()) / 1e6;
  QObject::disconnect(c);
  *out = item;
  return ms;
}

double frame_after(QQuickWindow& win, const std::function<void()>& change) {
  QElapsedTimer t;
  bool swapped = false;
  auto c = QObject::connect(&win, &QQuickWindow::frameSwapped, [&] { swapped = true; });
  t.start();
  change();
  win.update();
  while (!swapped) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  QObject::disconnect(c);
  return double(t.nsecsElapsed()) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int run_api(int runs, const std::string& api) {
  static int argc = 1;
  static char name[] = "panel_bench";
  static char* argv[] = {name, nullptr};
  QQuickWindow::setGraphicsApi(api == "vulkan" ? QSGRendererInterface::Vulkan : QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  QQmlEngine engine;
  ui::prepare_engine(engine);
  ui::WindowInterface root;
  ui::I18n i18n;
  ui::PartyUi party;
  ui::install_globals(engine, root.qml_root(), i18n.qml_object(), party.qml_object());
  party.set_in_room(true);
  party.set_is_host(true);
  party.set_code("48213907");
  party.set_room_status("Connected · 50 watching");
  std::vector<ui::PartyLobbyEntry> lobby;
  for (int i = 0; i < 20; ++i) lobby.push_back({"r" + std::to_string(i), "Guest " + std::to_string(i)});
  party.set_lobby(std::move(lobby));
  party.set_members(members(50, 0));

  QQuickWindow win;
  win.resize(400, 700);
  win.show();
  while (!win.isExposed()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  std::vector<double> panel, stock, reset;
  for (int r = 0; r < runs + 1; ++r) {  // the first round warms the caches and is dropped
    QQuickItem* item = nullptr;
    const double p = create_to_frame(engine, win, kPanel, &item);
    const double rs = frame_after(win, [&] { party.set_members(members(50, r + 1)); });
    delete item;
    const double s = create_to_frame(engine, win, kStock, &item);
    delete item;
    if (r == 0) continue;
    panel.push_back(p);
    stock.push_back(s);
    reset.push_back(rs);
  }
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  std::printf("%-8s panel %.1f ms  stock controls %.1f ms  ratio %.2f  50-member reset frame %.1f ms  peak RSS %ld MiB  (%d runs)\n",
              api.c_str(), median(panel), median(stock), median(panel) / median(stock), median(reset),
              u.ru_maxrss / 1024, runs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  if (argc > 2) return run_api(runs, argv[2]);
  for (const char* api : {"software", "vulkan"}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int rc = run_api(runs, api);
      std::fflush(stdout);
      std::_Exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
