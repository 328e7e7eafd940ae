// The catalogue's share of the back end: the services its controllers call
// and the state they keep between window callbacks. One per process, shared
// by every handler and task through a std::shared_ptr.
//
// Locks: each guards its own member for one lookup or update, never two at
// once and never across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "api/api_facade.h"
#include "api/token_source.h"
#include "catalog/nav_history.h"
#include "net/balancer.h"

namespace catalog {

// Paging state of one grid key.
struct GridPage {
  std::int32_t page = 1;  // last page loaded
  bool done = false;      // the last page came back empty
  bool busy = false;      // a further page is being fetched
  friend bool operator==(const GridPage&, const GridPage&) = default;
};

struct Catalogue {
  Catalogue(std::shared_ptr<Api> api, std::shared_ptr<TokenSource> tokens, balancer::Balancer balancer,
            boost::asio::any_io_executor executor, std::function<bool()> is_cs)
      : api(std::move(api)),
        tokens(std::move(tokens)),
        balancer(std::move(balancer)),
        executor(std::move(executor)),
        is_cs(std::move(is_cs)) {}

  std::shared_ptr<Api> api;
  std::shared_ptr<TokenSource> tokens;  // the access token's roles (anime)
  balancer::Balancer balancer;          // the API host's, for pictures
  boost::asio::any_io_executor executor;
  std::function<bool()> is_cs;  // empty: English

  std::mutex grids_mu;
  std::set<std::string> loaded_grids;  // grids_mu; "{key}:{category}"
  std::mutex pages_mu;
  std::map<std::string, GridPage> grid_pages;  // pages_mu
  // Bumped by every first-page load of a key: answers of an older
  // generation belong to a grid no longer shown and are dropped.
  std::map<std::string, std::uint64_t> grid_generation;  // pages_mu
  std::mutex search_mu;
  std::string search_query;  // search_mu
  std::atomic<std::uint64_t> search_seq{0};
  std::atomic<bool> home_stale{false};
  NavHistory history;

  bool czech() const { return is_cs && is_cs(); }
};

}  // namespace catalog
