#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "renderers/subtitle/ass/renderer.h"

namespace ass = player::renderers::subtitle::ass;
using ass::EventImages;
using player::parsers::ass::AssEvent;
using player::parsers::ass::AssScript;

namespace {

std::shared_ptr<const ass::bitmap::Bitmap> blank() { return std::make_shared<const ass::bitmap::Bitmap>(); }

EventImages box(size_t event, int32_t top, int32_t height, int32_t shift_dir = -1, int32_t layer = 0) {
  EventImages e;
  e.event_index = e.read_order = event;
  e.top = top;
  e.height = height;
  e.left = 0;
  e.width = 100;
  e.shift_dir = shift_dir;
  e.layer = layer;
  e.images.push_back({blank(), 0, 0, 100, height, 0, top, 0xFFFFFF00});
  return e;
}

std::shared_ptr<AssScript> script_with(size_t n) {
  auto s = std::make_shared<AssScript>();
  for (size_t i = 0; i < n; ++i) {
    AssEvent e;
    e.index = i;
    e.start_ms = 1000;
    e.duration_ms = 500;
    e.layer = int32_t(i % 3);
    s->events.push_back(e);
  }
  return s;
}

ass::RenderParams frame(int32_t w = 640, int32_t h = 360) {
  ass::RenderParams p;
  p.frame_w = w;
  p.frame_h = h;
  return p;
}

TEST(Renderer, ActiveEventsAndLanes) {
  auto s = script_with(6);
  EXPECT_EQ(ass::active_events(*s, std::vector<size_t>{5, 2, 5, 99}, 1000), (std::vector<size_t>{2, 5}));
  EXPECT_EQ(ass::active_events(*s, std::vector<size_t>{0}, 1499).size(), 1u);
  EXPECT_TRUE(ass::active_events(*s, std::vector<size_t>{0}, 1500).empty());
  EXPECT_TRUE(ass::active_events(*s, std::vector<size_t>{0}, 999).empty());
  s->events[1].start_ms = INT64_MAX - 10;  // end beyond the 64-bit range
  s->events[1].duration_ms = 100;
  EXPECT_EQ(ass::active_events(*s, std::vector<size_t>{1}, INT64_MAX - 5).size(), 1u);
  s->events[2].duration_ms = 0;
  EXPECT_TRUE(ass::active_events(*s, std::vector<size_t>{2}, 1000).empty());

  const size_t lanes[][2] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {64, 4}};
  for (auto [n, want] : lanes) EXPECT_EQ(ass::lane_count(n), want) << n;
}

TEST(Renderer, CollisionsStackKeepAndReplace) {
  ass::FixedMap fixed;
  // Three bottom events at the same place stack upwards, the first stays.
  std::vector<EventImages> g{box(0, 300, 40), box(1, 300, 40), box(2, 300, 40)};
  ass::fix_collisions(g, fixed, 360);
  EXPECT_EQ(g[0].top, 300);
  EXPECT_EQ(g[1].top, 260);
  EXPECT_EQ(g[2].top, 220);
  EXPECT_EQ(g[2].images[0].y, 220);
  // Next frame, unchanged heights: each keeps where it was placed.
  std::vector<EventImages> next{box(0, 300, 40), box(1, 300, 40), box(2, 300, 40)};
  ass::fix_collisions(next, fixed, 360);
  EXPECT_EQ(next[1].top, 260);
  EXPECT_EQ(next[2].top, 220);
  // Event 1 grows a line: placed afresh, above the kept ones.
  std::vector<EventImages> grown{box(0, 300, 40), box(1, 280, 60), box(2, 300, 40)};
  ass::fix_collisions(grown, fixed, 360);
  EXPECT_EQ(grown[2].top, 220);
  EXPECT_EQ(grown[1].top, 220 - 60);
  // An entry of negative height (the layout makes none) stays where it is
  // and takes no room: the others stack as without it.
  ass::FixedMap fixed3;
  std::vector<EventImages> odd{box(0, 300, 40), box(1, 300, -40), box(2, 300, 40)};
  ass::fix_collisions(odd, fixed3, 360);
  EXPECT_EQ(odd[1].top, 300);
  EXPECT_EQ(odd[2].top, 260);
  EXPECT_EQ(fixed3.count(1), 0u);
  // Top events go downwards.
  ass::FixedMap fixed2;
  std::vector<EventImages> top{box(0, 10, 30, 1), box(1, 10, 30, 1)};
  ass::fix_collisions(top, fixed2, 360);
  EXPECT_EQ(top[1].top, 40);
}

// Stacking as written out: keep pass over the boxes kept so far, then each
// event moved past every box it hits, visiting the boxes by their tops.
void stack_by_scan(std::vector<EventImages>& group, ass::FixedMap& fixed) {
  struct B {
    int64_t top, bottom, left, right;
  };
  const auto over = [](const B& u, const B& r) {
    return !(u.top >= r.bottom || r.top >= u.bottom || r.left >= u.right || u.left >= r.right);
  };
  const auto by_top = [](std::vector<B>& v) {
    std::stable_sort(v.begin(), v.end(), [](const B& a, const B& b) { return a.top < b.top; });
  };
  std::vector<B> occupied;
  for (auto& e : group) {
    if (!e.detect_collisions || e.height == 0 || e.width == 0) continue;
    auto& f = fixed[e.event_index];
    if (f.height <= 0) continue;
    if (f.height != e.height) {
      f = {};
      continue;
    }
    const B r{f.top, int64_t(f.top) + f.height, f.left, int64_t(f.left) + f.width};
    if (std::any_of(occupied.begin(), occupied.end(), [&](const B& u) { return over(u, r); })) {
      f = {};
      continue;
    }
    occupied.push_back(r);
    e.top = f.top;
  }
  by_top(occupied);
  for (auto& e : group) {
    if (!e.detect_collisions || e.height == 0 || e.width == 0) continue;
    auto& f = fixed[e.event_index];
    if (f.height != 0) continue;
    const int64_t t = e.top, b = t + e.height, l = e.left, r = l + e.width;
    int64_t a = 0;
    const auto hits = [&](const B& u) { return b + a > u.top && t + a < u.bottom && r > u.left && l < u.right; };
    if (e.shift_dir == 1) {
      for (const auto& u : occupied)
        if (hits(u)) a = u.bottom - t;
    } else {
      for (auto it = occupied.rbegin(); it != occupied.rend(); ++it)
        if (hits(*it)) a = it->top - b;
    }
    occupied.push_back({t + a, b + a, l, r});
    by_top(occupied);
    e.top = int32_t(t + a);
    f = {e.top, e.height, e.left, e.width};
  }
}

// Ordered boxes place every event where stacking box by box does, over
// frames that keep, drop and replace remembered positions.
TEST(Renderer, CollisionsMatchStackingBoxByBox) {
  std::mt19937 rng(62);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 300; ++round) {
    ass::FixedMap fixed, fixed_ref;
    const int n = pick(1, 40);
    std::vector<EventImages> base;
    for (int i = 0; i < n; ++i) {
      auto e = box(size_t(i), pick(0, 12) * 10 + pick(0, 2), pick(1, 6) * 10, pick(0, 1) ? 1 : -1);
      e.left = pick(0, 8) * 20 - 40;
      e.width = pick(0, 5) ? pick(1, 8) * 20 : -pick(1, 3) * 20;  // text-less events have negative widths
      e.detect_collisions = pick(0, 9) != 0;
      base.push_back(e);
    }
    for (int frame_no = 0; frame_no < 3; ++frame_no) {
      auto ours = base, ref = base;
      ass::fix_collisions(ours, fixed, 100000);
      stack_by_scan(ref, fixed_ref);
      for (size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i].top, ref[i].top) << round << " " << frame_no << " " << i;
      ASSERT_EQ(fixed.size(), fixed_ref.size());
      for (const auto& [k, f] : fixed_ref) {
        const auto& g = fixed.at(k);
        ASSERT_TRUE(g.top == f.top && g.height == f.height && g.left == f.left && g.width == f.width) << round << " " << k;
      }
      // Some events change height or go, so that kept places are dropped.
      for (auto& e : base)
        if (pick(0, 4) == 0) e.height += 10;
      if (pick(0, 2) == 0) base.erase(base.begin() + pick(0, int(base.size()) - 1));
      if (base.empty()) break;
    }
  }
}

// 20,000 events at one place stack into one column: each is placed past the
// whole column at once, not past every box in turn.
TEST(Renderer, CollisionWorkGrowsWithTheBoxesHit) {
  for (int dir : {-1, 1}) {
    std::vector<EventImages> g;
    for (size_t i = 0; i < 20000; ++i) g.push_back(box(i, 300, 40, dir));
    ass::FixedMap fixed;
    ass::CollisionWork work;
    ass::fix_collisions(g, fixed, 360, &work);
    EXPECT_EQ(g.back().top, 300 + dir * 40 * 19999);
    EXPECT_LT(work.visits, 10u * g.size()) << dir;
    // The next frame keeps them all, looking at a few boxes per event.
    ass::CollisionWork kept;
    ass::fix_collisions(g, fixed, 360, &kept);
    EXPECT_LT(kept.visits, 10u * g.size()) << dir;
  }
}

TEST(Renderer, ImageMovesCutAtFrameEdges) {
  auto e = box(0, 10, 40);
  ass::move_images(e, -20, 360);
  EXPECT_EQ(e.images[0].y, 0);
  EXPECT_EQ(e.images[0].h, 30);
  EXPECT_EQ(e.images[0].src_y, 10);
  e = box(0, 340, 40);
  ass::move_images(e, 0, 360);
  EXPECT_EQ(e.images[0].h, 20);
  e = box(0, 10, 40);
  ass::move_images(e, 1000, 360);
  EXPECT_EQ(e.images[0].h, 0);
  EXPECT_EQ(e.images[0].y, 0);
  // Hostile distances saturate instead of wrapping.
  e = box(0, 2000000000, 40);
  ass::move_images(e, 2000000000, 360);
  EXPECT_EQ(e.images[0].h, 0);
  ass::FixedMap fixed;
  std::vector<EventImages> far{box(0, 2147483000, 2000), box(1, 2147483000, 2000)};
  ass::fix_collisions(far, fixed, 360);
  EXPECT_EQ(far[1].top, 2147483000 - 2000);
}

TEST(Renderer, FrameOrderLayersAndTransparency) {
  std::vector<EventImages> ev{box(0, 0, 10, -1, 1), box(1, 100, 10, -1, 0), box(2, 200, 10, -1, 0)};
  ev[2].images[0].color = 0x000000FF;
  ev[0].images.push_back({blank(), 0, 0, 0, 10, 0, 0, 0});
  ass::FixedMap fixed;
  auto out = ass::finish_frame(std::move(ev), fixed, 360);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].y, 100);  // layer 0 first
  EXPECT_EQ(out[1].y, 0);
}

// A stand-in layout: a box per event from its index, recording which caches ran it.
struct FakeLayout {
  std::mutex m;
  std::set<const ass::Caches*> sets;
  std::optional<EventImages> operator()(ass::Caches& c, const AssScript& s, size_t i, int64_t, const ass::RenderParams&) {
    {
      std::lock_guard lock(m);
      sets.insert(&c);
    }
    if (i == 4) return std::nullopt;
    if (i == 7) throw std::runtime_error("boom");
    auto e = box(i, int32_t(300 - i % 4 * 5), 20, -1, s.events[i].layer);
    e.images[0].color = uint32_t(i) << 8;
    return e;
  }
};

TEST(Renderer, SerialEqualsParallel) {
  auto script = script_with(30);
  std::vector<size_t> all(30);
  for (size_t i = 0; i < 30; ++i) all[i] = 29 - i;
  std::vector<std::vector<std::tuple<int32_t, int32_t, uint32_t>>> runs;
  for (size_t lanes = 1; lanes <= 4; ++lanes) {
    ass::AssRenderer r;
    r.set_lane_override(lanes);
    FakeLayout layout;
    auto fn = [&](ass::Caches& c, const AssScript& s, size_t i, int64_t t, const ass::RenderParams& p) {
      return layout(c, s, i, t, p);
    };
    std::vector<std::tuple<int32_t, int32_t, uint32_t>> got;
    for (int k = 0; k < 2; ++k)
      for (const auto& img : r.render_with(script, all, 1200, frame(), fn)) got.emplace_back(img.y, img.h, img.color);
    EXPECT_EQ(r.lane_sets(), lanes - 1);
    EXPECT_LE(layout.sets.size(), lanes);  // each worker keeps to its own cache set
    runs.push_back(std::move(got));
  }
  ASSERT_EQ(runs[0].size(), 2 * 28u);  // event 4 yields nothing, event 7 fails
  for (size_t k = 1; k < runs.size(); ++k) EXPECT_EQ(runs[k], runs[0]) << k + 1 << " lanes";
  // Seven active events stay on the calling thread.
  ass::AssRenderer r;
  r.set_lane_override(4);
  FakeLayout layout;
  auto fn = [&](ass::Caches& c, const AssScript& s, size_t i, int64_t t, const ass::RenderParams& p) {
    return layout(c, s, i, t, p);
  };
  r.render_with(script, std::vector<size_t>{0, 1, 2, 3, 5, 6, 8}, 1200, frame(), fn);
  EXPECT_EQ(layout.sets.size(), 1u);
  // Alone, the caller has the whole budget; with the lanes, a share each.
  EXPECT_EQ(r.caches().budget_bytes, ass::kCacheBudgetBytes);
  r.render_with(script, all, 1200, frame(), fn);
  EXPECT_EQ(r.caches().budget_bytes, ass::kCacheBudgetBytes / 4);
  r.render_with(script, std::vector<size_t>{0, 1}, 1200, frame(), fn);
  EXPECT_EQ(r.caches().budget_bytes, ass::kCacheBudgetBytes);
}

// Below the parallel threshold the caller renders alone with the whole
// budget: four events' bitmaps that one lane's share could not hold all stay
// cached at four lanes, as at one.
TEST(Renderer, CallerAloneKeepsTheWholeBudget) {
  auto script = script_with(4);
  const std::vector<size_t> all{0, 1, 2, 3};
  for (size_t lanes : {size_t{1}, size_t{4}}) {
    ass::AssRenderer r;
    r.set_lane_override(lanes);
    size_t hits = 0;
    auto fn = [&](ass::Caches& c, const AssScript&, size_t i, int64_t, const ass::RenderParams&) {
      ass::Caches::BitmapKey key;
      key.frac_x = int32_t(i);
      if (c.bitmap(key)) {
        ++hits;
      } else {
        auto b = std::make_shared<ass::bitmap::Bitmap>();
        b->width = 4 << 20, b->height = 1;
        b->data.assign(size_t(4) << 20, 1);
        c.put_bitmap(key, {nullptr, std::move(b)});
      }
      return std::optional<EventImages>(box(i, int32_t(i) * 30, 20));
    };
    for (int frame_no = 0; frame_no < 3; ++frame_no) r.render_with(script, all, 1200, frame(), fn);
    EXPECT_EQ(hits, 8u) << lanes << " lanes";
  }
}

TEST(Renderer, AddFontOnceAndFaceOrder) {
  ass::AssRenderer r;
  const size_t builtin = r.caches().db.faces.size();
  auto b = ass::fonts::builtin_dejavu_bytes();
  std::vector<uint8_t> bytes(b.begin(), b.end());
  EXPECT_EQ(r.add_font(bytes), 1u);
  EXPECT_EQ(r.add_font(bytes), 0u);
  EXPECT_EQ(r.add_font({1, 2, 3}), 0u);
  auto script = script_with(1);
  auto s = std::make_shared<AssScript>(*script);
  s->fonts.push_back({"x.ttf", bytes});
  FakeLayout layout;
  auto fn = [&](ass::Caches& c, const AssScript& sc, size_t i, int64_t t, const ass::RenderParams& p) {
    return layout(c, sc, i, t, p);
  };
  r.render_with(s, std::vector<size_t>{0}, 1200, frame(), fn);
  const auto& faces = r.caches().db.faces;
  ASSERT_EQ(faces.size(), builtin + 2);
  EXPECT_EQ(faces[0]->origin, ass::fonts::kScript);
  EXPECT_EQ(faces[1]->origin, ass::fonts::kAdded);
  EXPECT_EQ(faces[2]->origin, ass::fonts::kBuiltin);
}

}  // namespace
