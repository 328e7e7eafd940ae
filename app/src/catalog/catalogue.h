// The catalogue controllers' context: the shared back end (its services and
// the catalogue's state: loaded_grids, grid_pages, search_text, search_seq,
// home_stale, nav_history, ui_lang), the runtime's executor for the tasks,
// and the request generation of each grid key. One per process, shared by
// every handler and task through a std::shared_ptr.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "api/api_facade.h"
#include "backend/backend.h"
#include "catalog/detail_state.h"
#include "shell/text_format.h"
#include "window/app_window.h"

namespace catalog {

using backend::GridPage;

struct Catalogue {
  Catalogue(backend::BackendPtr backend, boost::asio::any_io_executor executor)
      : backend(std::move(backend)), executor(std::move(executor)) {}

  backend::BackendPtr backend;
  boost::asio::any_io_executor executor;

  // Bumped by every first-page load of a key (and every search started):
  // answers of an older generation belong to a grid no longer shown and are
  // dropped. Taken alone, never with a lock of the back end.
  std::uint64_t generation(const std::string& key) {
    std::lock_guard lock(generation_mu_);
    return generation_[key];
  }
  std::uint64_t next_generation(const std::string& key) {
    std::lock_guard lock(generation_mu_);
    return ++generation_[key];
  }

  // The title and person pages' generations and My List requests; shared
  // only by catalogues that serve one window.
  std::shared_ptr<DetailState> pages = std::make_shared<DetailState>();

  // Called when the settings tab is chosen (the device list's refresh); set
  // by registration before the handlers run. May be empty.
  std::function<void(ui::WeakWindow)> on_settings_tab;

  Api& api() const { return *backend->rest_api; }
  bool czech() const { return is_cs(*backend); }

 private:
  std::mutex generation_mu_;
  std::map<std::string, std::uint64_t> generation_;  // generation_mu_
};

}  // namespace catalog
