// Skip markers of the playing title and the skip prompt they yield.
//
// The rules (markers_from_items, skip_at, update_prompt, take_prompt) are
// pure over the back end's SkipState; the caller holds its lock around them.
// load_skip fetches the markers and the next episode and stores them only
// while the state still belongs to the same title.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/models/api_models.h"
#include "backend/backend.h"
#include "rt/task.h"

class Api;

namespace skip {

// At most this many markers are kept per title.
inline constexpr size_t kMaxMarkers = 256;

using SkipMarker = backend::SkipMarker;
using SkipState = backend::SkipState;
using StoredPrompt = backend::SkipPromptState;
using SharedSkipState = backend::Guarded<SkipState>;

struct SkipPrompt {
  using Kind = StoredPrompt::Kind;
  Kind kind = Kind::None;
  std::string label;
  int32_t episode = 0;  // Next only
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;  // a Skip's target; never beyond the duration
  friend bool operator==(const SkipPrompt&, const SkipPrompt&) = default;
};

// Keeps items with a type of intro/recap/credits/preview (any ASCII case),
// non-negative bounds and at least 3000 ms long; sorted by start (stable);
// at most kMaxMarkers.
std::vector<SkipMarker> markers_from_items(std::span<const api::models::MarkerItem> items);

// The prompt at position p of a title of duration d (ms).
SkipPrompt skip_at(const SkipState& s, uint64_t p, uint64_t d, bool cs);

// The prompt update of one position report: None while a skip's target is
// more than 2 s ahead, else skip_at; stores it in s.prompt.
SkipPrompt update_prompt(SkipState& s, uint64_t p, uint64_t d, bool cs);

// The skip button: takes the stored prompt (leaving None); a Skip also sets
// skipped_to to its target.
StoredPrompt take_prompt(SkipState& s);

// A new title: markers, prompt and next episode cleared.
void reset(SkipState& s, std::string kind, int32_t id);

// GET the markers of (kind, id) and, for an episode, its successor; stores
// them only while `state` still belongs to (kind, id). Failures mean fewer
// prompts (logged at info level, target "quellmont_desktop::skip").
player::rt::Task<void> load_skip(std::shared_ptr<Api> api, std::shared_ptr<SharedSkipState> state, std::string kind,
                                 int32_t id);

}  // namespace skip
