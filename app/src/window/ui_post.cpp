#include "ui_post.h"

#include <QCoreApplication>
#include <QMetaObject>

#if __has_include("rt/ui_post.h")
#include "rt/ui_post.h"
#define QM_HAVE_RT_UI_POST 1
#endif

namespace ui {

bool post_to_ui(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || !fn) return false;
  return QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void install_ui_poster() {
#ifdef QM_HAVE_RT_UI_POST
  player::rt::set_ui_poster([](std::function<void()> fn) { post_to_ui(std::move(fn)); });
#endif
}

}  // namespace ui
