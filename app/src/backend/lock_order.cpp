/*
 * Keeps one bit mask per thread of the lock ranks it holds and compares it with each new request.
 * Guarded calls acquire before locking its mutex and release after unlocking, so a wrong order is
 * reported before the thread can block on it. The checking switch and the handler are atomics
 * shared by all threads.
 */
#include "utils/log.h"

#include "backend/guarded.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>

namespace backend {
namespace {

#ifdef NDEBUG
constexpr bool kCheckByDefault = false;
#else
constexpr bool kCheckByDefault = true;
#endif

std::atomic<bool> g_checking{kCheckByDefault};
std::atomic<lock_order::ViolationHandler> g_handler{nullptr};
thread_local std::uint32_t t_held = 0;  // bit per LockRank held by this thread

// Indexed by rank, so the names must stand in enum order; a missing one would read as empty text.
constexpr std::array<std::string_view, static_cast<size_t>(LockRank::Leaf) + 1> kNames{
    "skip_state",    "current_tracks", "playing_item", "open_started", "last_progress", "open_task",
    "pending_start", "search_text",    "audio_lang",   "loaded_grids", "pending_update", "nav_history",
    "grid_pages",    "audio_volume",   "party_cell",   "leaf"};
static_assert(static_cast<size_t>(LockRank::Leaf) < 32);

std::uint32_t bit(LockRank r) { return std::uint32_t{1} << static_cast<unsigned>(r); }

void report(const std::string& text) {
  if (auto h = g_handler.load(std::memory_order_acquire)) {
    h(text);
    return;
  }
  QM_ERROR("quellmont_desktop", "lock order: {}", text);
  std::abort();
}

std::string held_names() {
  std::string out;
  for (size_t i = 0; i < kNames.size(); ++i) {
    if ((t_held & (std::uint32_t{1} << i)) == 0) continue;
    if (!out.empty()) out += ", ";
    out += kNames[i];
  }
  return out;
}

}  // namespace

std::string_view lock_name(LockRank rank) { return kNames[static_cast<size_t>(rank)]; }

namespace lock_order {

bool checking() { return g_checking.load(std::memory_order_relaxed); }
void set_checking(bool on) { g_checking.store(on, std::memory_order_relaxed); }

ViolationHandler set_violation_handler(ViolationHandler handler) { return g_handler.exchange(handler); }

void acquire(LockRank rank) {
  // Shifting leaves the bits of this rank and higher. With OpenTask (5) held the mask is 32:
  // AudioVolume (13) gives 0 and passes, LastProgress (4) gives 2 and OpenTask itself gives 1,
  // both reported.
  if (checking() && (t_held >> static_cast<unsigned>(rank)) != 0) {
    report(fmt::format("{} taken while holding {}", lock_name(rank), held_names()));
  }
  // Recorded even with checking off, so switching it on later finds a true mask.
  t_held |= bit(rank);
}

void release(LockRank rank) { t_held &= ~bit(rank); }

void expect_none_held(std::string_view what) {
  if (checking() && t_held != 0) report(fmt::format("{} awaited while holding {}", what, held_names()));
}

std::uint32_t held_mask() { return t_held; }

}  // namespace lock_order
}  // namespace backend
