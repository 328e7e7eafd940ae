// The settings page's preference callbacks: lang_changed, graphics_changed,
// sub_color_changed, prefs_changed, font_cache_limit_changed and
// font_cache_clear, and the push of the profile and stored preferences after
// each sign-in.
//
// Every stored change goes through the one PrefWriter, so changes are saved
// in the order the user made them; a failed save is logged as a warning and
// the change stays in memory for the next save.
//
// Threads: registration and the handlers' first parts on the event loop;
// the rest on the runtime (file-system work in the blocking pool) and back
// on the event loop by posting. Log target "quellmont_desktop".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "backend/backend.h"
#include "prefs/font_cache.h"
#include "prefs/pref_writer.h"
#include "rt/task.h"
#include "subtitle_style.h"
#include "window/app_window.h"

namespace prefs {

struct Deps {
  backend::BackendPtr backend;
  boost::asio::any_io_executor executor;
  font_cache::Blocking blocking;
  std::shared_ptr<prefs_io::PrefWriter> writer;  // empty: one of its own
  // On the event loop once a new interface language is in the back end: the
  // rows the application built in the old one are labelled again. May be empty.
  std::function<void(ui::AppWindow&)> relabel;
};

// Shared by the handlers and their tasks.
struct Context {
  explicit Context(Deps d) : deps(std::move(d)) {}
  Deps deps;
  std::atomic<std::uint64_t> limit_gen{0};  // the newest font-cache limit's number
};

// Registers the six callbacks; the context is kept by the handlers.
std::shared_ptr<Context> register_pref_handlers(ui::AppWindow& window, Deps deps);

// The subtitle look of a colour name: text colour from the name, opaque black
// second colour, size 1.0, the first placement; sanitised.
player::renderers::SubtitleStyle subtitle_style_for(const std::string& name);

// Fills the profile and the preference properties from the stored state and
// the identity server. Never fails: a failed user-info request leaves e-mail
// and name empty. Nothing is posted when a newer sign-in began meanwhile
// (`generation` no longer matches the sign-in client's).
player::rt::Task<void> push_profile_and_prefs(ui::WeakWindow window, backend::BackendPtr backend,
                                              font_cache::Blocking blocking);

}  // namespace prefs
