// The title and person pages' own bookkeeping: which load is the newest of
// each page, and the My List requests of each title.
//
// Threads: the generations are atomics, read by the loading tasks between
// their requests; my_list belongs to the event-loop thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace catalog {

// My List of one title: what the service last confirmed, what the user wants
// now, and whether a request is on its way (one at a time per title).
struct ListState {
  bool confirmed = false;
  bool wanted = false;
  bool busy = false;
};

struct DetailState {
  // Raised by every title page opened and every reload; a load whose value
  // is no longer the newest applies nothing and stops before its next request.
  std::atomic<std::uint64_t> page_gen{0};
  // Raised by every person page opened.
  std::atomic<std::uint64_t> person_gen{0};
  std::map<std::string, ListState> my_list;  // event loop; key "kind:id"
};

}  // namespace catalog
