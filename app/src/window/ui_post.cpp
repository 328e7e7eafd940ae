#include "ui_post.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <mutex>

#if __has_include("rt/ui_post.h")
#include "rt/ui_post.h"
#define QM_HAVE_RT_UI_POST 1
#endif

namespace ui {
namespace {

// Posting and closing exclude each other, so nothing is queued after the
// queue was emptied.
std::mutex g_gate;
bool g_closed = false;

}  // namespace

bool post_to_ui(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || !fn) return false;
  {
    std::lock_guard lock(g_gate);
    if (!g_closed) return QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
  }
  // Dropped outside the gate: what it holds may post in its destructor.
  fn = nullptr;
  return false;
}

void close_ui_posting() {
  {
    std::lock_guard lock(g_gate);
    g_closed = true;
  }
  if (QCoreApplication* app = QCoreApplication::instance())
    QCoreApplication::removePostedEvents(app, QEvent::MetaCall);
}

void install_ui_poster() {
  {
    std::lock_guard lock(g_gate);
    g_closed = false;
  }
#ifdef QM_HAVE_RT_UI_POST
  player::rt::set_ui_poster([](std::function<void()> fn) { post_to_ui(std::move(fn)); });
#endif
}

}  // namespace ui
