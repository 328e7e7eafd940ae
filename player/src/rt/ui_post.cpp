#include "rt/ui_post.h"

#include <memory>
#include <mutex>

namespace player::rt {

namespace {

std::mutex poster_m;
std::shared_ptr<const UiPoster> poster;  // poster_m

}  // namespace

void set_ui_poster(UiPoster p) {
  auto next = p ? std::make_shared<const UiPoster>(std::move(p)) : nullptr;
  std::lock_guard lock(poster_m);
  poster.swap(next);
}

bool post_to_ui(std::function<void()> fn) {
  std::shared_ptr<const UiPoster> p;
  {
    std::lock_guard lock(poster_m);
    p = poster;
  }
  // Called outside the lock: a poster may post again or reinstall itself.
  if (!p) return false;
  (*p)(std::move(fn));
  return true;
}

}  // namespace player::rt
