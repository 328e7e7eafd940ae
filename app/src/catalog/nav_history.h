// The stack of title and person pages opened since the catalogue was left
// for them (the back end's nav_history), oldest first. No size limit, no
// de-duplication. Each operation takes the lock for itself alone and never
// while a page is opened or a task started.
#pragma once

#include <optional>

#include "backend/backend.h"

namespace catalog {

using backend::NavDetail;
using backend::NavEntry;
using backend::NavPerson;

inline void nav_push(backend::Backend& b, NavEntry entry) {
  b.nav_history.with([&](std::vector<NavEntry>& h) { h.push_back(std::move(entry)); });
}
// Removes the last entry when there is one; a copy of the new last entry.
inline std::optional<NavEntry> nav_pop_and_peek(backend::Backend& b) {
  return b.nav_history.with([](std::vector<NavEntry>& h) -> std::optional<NavEntry> {
    if (!h.empty()) h.pop_back();
    if (h.empty()) return std::nullopt;
    return h.back();
  });
}
inline std::optional<NavEntry> nav_peek(const backend::Backend& b) {
  return b.nav_history.with([](const std::vector<NavEntry>& h) -> std::optional<NavEntry> {
    if (h.empty()) return std::nullopt;
    return h.back();
  });
}
inline void nav_clear(backend::Backend& b) { (void)b.nav_history.take(); }

}  // namespace catalog
