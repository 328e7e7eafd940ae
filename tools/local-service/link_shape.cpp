/*
 * Keeps shaping rules for peers, works out piece sizes and finish times from them, and converts
 * the rules to and from JSON. piece and book both choose the rule through find and its rate
 * through rate_of: piece says how much to move at a time, book when those bytes are through. A
 * missing rate means no limit, while a rate of 0 is a case of its own in which piece gives no
 * size. free_at_ carries the bookings from one book call to the next.
 */
#include "link_shape.h"

#include <algorithm>

#include "utils/json.h"
#include "utils/json_writer.h"

namespace localsvc::server {
namespace json = player::json;
using player::Err;
using player::Error;
using player::Result;

void LinkShapes::set(LinkShape shape) {
  // Removing the old shape first keeps at most one per address. This must precede the move, since
  // the lambda reads shape.address.
  std::erase_if(shapes_, [&](const LinkShape& s) { return s.address == shape.address; });
  shapes_.push_back(std::move(shape));
}

void LinkShapes::clear() {
  shapes_.clear();
  free_at_.clear();
}

const LinkShape* LinkShapes::find(std::string_view peer) const {
  const LinkShape* any = nullptr;
  for (const auto& s : shapes_) {
    if (s.address == peer) return &s;
    // An empty address fits any peer, but the search goes on because an exact match further down
    // wins.
    if (s.address.empty()) any = &s;
  }
  return any;
}

namespace {

std::optional<uint64_t> rate_of(const LinkShape* s, Direction d) {
  if (!s) return std::nullopt;
  return d == Direction::Down ? s->down_bps : s->up_bps;
}

}  // namespace

std::optional<size_t> LinkShapes::piece(std::string_view peer, Direction d) const {
  const auto rate = rate_of(find(peer), d);
  if (!rate) return SIZE_MAX;
  if (*rate == 0) return std::nullopt;
  // A twentieth of a second's data, kept between 512 bytes and 64 KiB: a rate of 1,000,000 gives
  // 50,000, while 2,000 gives 100 and is raised to 512.
  return static_cast<size_t>(std::clamp<uint64_t>(*rate / 20, 512, 64 * 1024));
}

LinkShapes::Clock::time_point LinkShapes::book(std::string_view peer, Direction d, uint64_t bytes,
                                             Clock::time_point now) {
  const auto rate = rate_of(find(peer), d);
  if (!rate || *rate == 0) return now;
  // Keyed by the peer and not by the shape's address, so peers that share the empty-address shape
  // still queue separately.
  auto& free_at = free_at_[{std::string(peer), d}];
  // An idle link has no credit saved up: its next bytes start now.
  const auto from = std::max(free_at, now);
  // The rate counts bytes per second. At 1,000, 500 bytes booked at 0 s finish at 0.5 s; another
  // 500 booked at 0.1 s wait until 0.5 s and finish at 1.0 s.
  free_at = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                       static_cast<double>(bytes) / static_cast<double>(*rate)));
  return free_at;
}

namespace {

constexpr std::string_view kKeys[] = {"address", "down_bps", "up_bps", "delay_ms"};

Result<std::optional<uint64_t>> opt_u64(const json::Value& obj, std::string_view key) {
  const json::Value* m = obj.find(key);
  // Null reads as absent, which for a rate means no limit and is not the same as 0.
  if (!m || m->is_null()) return std::optional<uint64_t>{};
  QM_TRY(uint64_t v, json::read_u64(*m));
  return std::optional<uint64_t>(v);
}

void write_link(json::Writer& w, const LinkShape& s) {
  w.begin_object();
  w.key("address").write_string(s.address);
  // This tests whether the rate is set, not its value, so a rate of 0 is written out too.
  if (s.down_bps) w.key("down_bps").write_u64(*s.down_bps);
  if (s.up_bps) w.key("up_bps").write_u64(*s.up_bps);
  if (s.delay_ms) w.key("delay_ms").write_u64(s.delay_ms);
  w.end_object();
}

}  // namespace

Result<LinkShape> link_from_json(const json::Value& v) {
  if (!v.is_object()) return Err(json::invalid_type(v, "a link object"));
  for (const auto& [k, _] : v.as_object()) {
    // A misspelt member is refused; if it were ignored, the link would run without the limit that
    // was meant.
    if (std::find(std::begin(kKeys), std::end(kKeys), k) == std::end(kKeys))
      return Err(Error::format("unknown link member `{}`", k));
  }
  LinkShape s;
  if (const auto* a = v.find("address"); a && !a->is_null()) {
    QM_TRY(s.address, json::read_string(*a));
  }
  QM_TRY(s.down_bps, opt_u64(v, "down_bps"));
  QM_TRY(s.up_bps, opt_u64(v, "up_bps"));
  QM_TRY(auto delay, opt_u64(v, "delay_ms"));
  s.delay_ms = delay.value_or(0);
  // A delay of minutes is a typo, and would hold connections past any test.
  if (s.delay_ms > 60'000) return Err(Error::format("delay_ms {} is over a minute", s.delay_ms));
  return s;
}

Result<std::vector<LinkShape>> links_from_json_text(std::string_view text) {
  QM_TRY(json::Value v, json::parse(text));
  std::vector<LinkShape> out;
  if (v.is_array()) {
    for (const auto& e : v.as_array()) {
      QM_TRY(LinkShape s, link_from_json(e));
      out.push_back(std::move(s));
    }
  } else {
    // A single object is taken as a list of one.
    QM_TRY(LinkShape s, link_from_json(v));
    out.push_back(std::move(s));
  }
  return out;
}

std::string link_to_json(const LinkShape& shape) {
  json::Writer w;
  write_link(w, shape);
  return w.take();
}

std::string links_to_json(const std::vector<LinkShape>& shapes) {
  json::Writer w;
  w.begin_array();
  for (const auto& s : shapes) write_link(w, s);
  w.end_array();
  return w.take();
}

}  // namespace localsvc::server
