// The marker and next-episode lookups of a newly opened title.
#include "api/api_facade.h"
#include "playback/skip.h"
#include "utils/log.h"

namespace skip {

namespace {
constexpr const char* kTarget = "quellmont_desktop::skip";
}

player::rt::Task<void> load_skip(std::shared_ptr<Api> api, std::shared_ptr<SharedSkipState> state, std::string kind,
                                 int32_t id) {
  std::vector<SkipMarker> markers;
  {
    auto got = co_await api->markers(kind, id);
    if (got.ok())
      markers = markers_from_items(*got);
    else
      QM_INFO(kTarget, "{} {}: markers: {}", kind, id, got.error().full());
  }
  std::optional<int32_t> next;
  if (kind == "episode") {
    auto ep = co_await api->episode(id);
    if (ep.ok() && ep->parent_id && *ep->parent_id > 0) {
      const int32_t parent = *ep->parent_id;
      auto n = co_await api->next_episode(parent, id);
      if (n.ok()) next = n->id;
    }
  }
  QM_INFO(kTarget, "{} {}: {} skip marker(s), next episode {}", kind, id, markers.size(),
          next ? fmt::format("Some({})", *next) : std::string("None"));
  state->with([&](SkipState& s) {
    if (s.item == backend::PlayingItem{kind, id}) {
      s.markers = std::move(markers);
      s.next_episode = next;
    }
  });
}

}  // namespace skip
