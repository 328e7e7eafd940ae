// The entry object of the ASS renderer: owns the face list and one cache set
// per render lane, picks the active events of a frame, lays them out (on the
// lanes when there are many), orders them by layer, moves colliding events
// apart and returns the frame's images in drawing order.
//
// Not thread-safe: the owner serialises every call behind its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "parsers/ass/ass.h"
#include "renderers/subtitle/ass/caches.h"
#include "renderers/subtitle/ass/fx_hash.h"
#include "renderers/subtitle/ass/image.h"
#include "renderers/subtitle/ass/records.h"

namespace player::renderers::subtitle::ass {

// One laid-out event: its images and the box collision fixing moves.
struct EventImages {
  std::vector<combine::Image> images;
  size_t read_order = 0;
  size_t event_index = 0;
  int32_t top = 0, height = 0, left = 0, width = 0;  // frame pixels
  int32_t shift_dir = -1;  // +1 top and middle alignments, -1 bottom
  int32_t layer = 0;
  bool detect_collisions = true;
  // The same images at every time of the event: nothing in it reads the
  // time, so the renderer may keep them for later frames.
  bool still = false;
};

// Remembered position of an event moved or kept by collision fixing; a
// height of 0 means none.
struct Fixed {
  int32_t top = 0, height = 0, left = 0, width = 0;
};
using FixedMap = std::unordered_map<size_t, Fixed, FxHashInt>;

// Lays out one event with a lane's caches; nullopt when it yields nothing.
// Must be callable from several threads at once with distinct caches.
using RenderEventFn = std::function<std::optional<EventImages>(
    Caches&, const parsers::ass::AssScript&, size_t event, int64_t time_ms, const RenderParams&)>;

inline constexpr size_t kCacheBudgetBytes = 50331648;
inline constexpr size_t kMaxLanes = 4;
inline constexpr size_t kParallelFromEvents = 8;
// Bitmap bytes the still events kept between frames may hold.
inline constexpr uint64_t kStillBudgetBytes = kCacheBudgetBytes;
// What a script's embedded fonts may bring: faces, and bytes of font files.
inline constexpr size_t kMaxScriptFaces = 256;
inline constexpr uint64_t kMaxScriptFontBytes = 64ull << 20;

// The parameters the player renders a frame of fw x fh pixels with, for video
// of video_w x video_h (0 x 0: not known): the storage size and the
// horizontal correction of a script whose layout or video size differs in
// shape from the frame.
RenderParams frame_params(const parsers::ass::AssScript& script, uint32_t fw, uint32_t fh, uint32_t video_w,
                          uint32_t video_h, double user_scale);

// min(max(n - 2, 0), 3) + 1 for n hardware threads.
size_t lane_count(size_t hardware_threads);
// Hardware threads available to this process (sched_getaffinity), at least 1.
size_t hardware_threads();

// Candidates that are valid and active at time_ms (start inclusive, end
// exclusive), ascending and without repeats.
std::vector<size_t> active_events(const parsers::ass::AssScript& script, std::span<const size_t> candidates,
                                  int64_t time_ms);

// Moves an entry's images down by d rows (up when negative), cutting rows that
// leave the frame; an image pushed fully out gets height 0. Sums are taken in
// 64 bits and saturated, so hostile positions cannot overflow.
void move_images(EventImages& e, int64_t d, int32_t frame_h);

// Boxes looked at while fixing collisions (tests: the work must grow with the
// boxes hit, not with every box at every step).
struct CollisionWork {
  uint64_t visits = 0;
};

// Collision fixing of one group of equal layer on the ordered boxes: keep
// remembered positions that still fit, then stack the rest below (+1) or
// above (-1) the kept ones. Entries of no or negative height stay put.
void fix_collisions(std::span<EventImages> group, FixedMap& fixed, int32_t frame_h, CollisionWork* work = nullptr);

// Layer sort, collision fixing per layer and the visible images in order.
std::vector<combine::Image> finish_frame(std::vector<EventImages> events, FixedMap& fixed, int32_t frame_h);

// The layout of one event into its images (the lanes' event function).
std::optional<EventImages> render_event(Caches& caches, const parsers::ass::AssScript& script, size_t event,
                                        int64_t time_ms, const RenderParams& params);

class LanePool;

class AssRenderer {
 public:
  AssRenderer();
  ~AssRenderer();
  AssRenderer(const AssRenderer&) = delete;
  AssRenderer& operator=(const AssRenderer&) = delete;

  // Adds the faces of one font file (searched before earlier ones) and
  // returns how many; 0 without a log for a file added before.
  size_t add_font(std::vector<uint8_t> bytes);

  // The images of one frame in drawing order. `candidates` index the
  // script's events, may repeat and may be out of range.
  std::vector<combine::Image> render(const std::shared_ptr<const parsers::ass::AssScript>& script,
                                     std::span<const size_t> candidates, int64_t time_ms, const RenderParams& params) {
    return render_with(script, candidates, time_ms, params, render_event);
  }

  // One frame of `script` with `render_event` as the event layout. `lanes`
  // overrides the lane count (tests and benchmarks); results do not depend
  // on it.
  std::vector<combine::Image> render_with(const std::shared_ptr<const parsers::ass::AssScript>& script,
                                          std::span<const size_t> candidates, int64_t time_ms,
                                          const RenderParams& params, const RenderEventFn& render_event);

  void set_lane_override(std::optional<size_t> lanes) { lane_override_ = lanes; script_id_.reset(); }
  FixedMap& fixed() { return fixed_; }
  const Caches& caches() const { return *caches_; }
  // Still events kept from earlier frames and how many frames took them.
  size_t still_events() const { return still_.size(); }
  uint64_t still_hits() const { return still_hits_; }
  size_t lane_sets() const { return lanes_.size(); }
  // Composite-cache lookups and hits over the caller's set and every lane's.
  std::pair<uint64_t, uint64_t> composite_counters() const {
    std::pair<uint64_t, uint64_t> t{caches_->composite_lookups, caches_->composite_hits};
    for (const auto& l : lanes_) t.first += l->composite_lookups, t.second += l->composite_hits;
    return t;
  }

 private:
  void use_script(const std::shared_ptr<const parsers::ass::AssScript>& script);
  std::vector<Caches*> all_caches() {
    std::vector<Caches*> out{caches_.get()};
    for (auto& l : lanes_) out.push_back(l.get());
    return out;
  }
  std::vector<EventImages> render_events(const parsers::ass::AssScript& script, std::span<const size_t> active,
                                         int64_t time_ms, const RenderParams& params,
                                         const RenderEventFn& render_event);
  // Bitmap budgets for this frame: the caller's whole budget when it renders
  // alone, an equal share per set when the lanes render too.
  void share_budget(bool parallel);
  // Keeps this frame's new still events and drops the ones no longer active.
  void keep_still(std::span<const size_t> active, std::vector<std::pair<size_t, EventImages>>& laid);

  // A still event's images as last laid out; valid for still_params_ only.
  struct Still {
    EventImages images;
    uint64_t bytes = 0;
  };

  std::shared_ptr<const parsers::ass::AssScript> script_id_;  // held, so its address cannot be reused
  std::vector<fonts::FaceRef> base_faces_;
  std::unique_ptr<Caches> caches_;
  std::vector<std::unique_ptr<Caches>> lanes_;  // extra threads' sets; the caller uses caches_
  std::unique_ptr<LanePool> pool_;  // started at the first parallel frame; stops before lanes_ go
  FixedMap fixed_;
  std::unordered_map<size_t, Still, FxHashInt> still_;  // by event index
  RenderParams still_params_;
  uint64_t still_bytes_ = 0, still_hits_ = 0;
  std::unordered_set<uint64_t> font_hashes_;
  int32_t frame_w_ = 0, frame_h_ = 0;
  std::optional<size_t> lane_override_;
  coverage::FrameCoverage coverage_;
  std::atomic<bool> complex_warned_{false};   // once per script
};

}  // namespace player::renderers::subtitle::ass
