// The stack of title and person pages opened since the catalogue was left
// for them, oldest first. No size limit, no de-duplication. Each operation
// takes the lock for itself alone; never hold it across a page change.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace catalog {

struct NavDetail {
  std::string kind;  // as open_detail received it
  std::int32_t id = 0;
  friend bool operator==(const NavDetail&, const NavDetail&) = default;
};
struct NavPerson {
  std::int32_t person_id = 0;
  friend bool operator==(const NavPerson&, const NavPerson&) = default;
};
using NavEntry = std::variant<NavDetail, NavPerson>;

class NavHistory {
 public:
  void push(NavEntry entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  // Removes the last entry when there is one; returns the new last entry.
  std::optional<NavEntry> pop_and_peek() {
    std::lock_guard lock(mu_);
    if (!entries_.empty()) entries_.pop_back();
    return last_locked();
  }
  std::optional<NavEntry> peek() const {
    std::lock_guard lock(mu_);
    return last_locked();
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  std::optional<NavEntry> last_locked() const {
    if (entries_.empty()) return std::nullopt;
    return entries_.back();
  }
  mutable std::mutex mu_;
  std::vector<NavEntry> entries_;  // mu_
};

}  // namespace catalog
