// Track selection and the once-a-second bitrate tick.
#include <fmt/format.h>

#include "player/pipeline/track_info.h"
#include "player/player.h"
#include "utils/log.h"

namespace player::player {

namespace {
constexpr std::string_view kTarget = "player::player";
// Below this many bytes in total the estimate is not used for a choice, except in a rescue.
constexpr uint64_t kMinBytes = 128'000;
constexpr int64_t kUpSwitchBufferMs = 4000;
// Least time between two switches; a freshly lowered pixel cap and a rescue do not wait for it.
constexpr auto kHoldOff = std::chrono::seconds(8);
}  // namespace

void Player::set_video_track(const tracks::VideoAdaptation& adaptation, const tracks::VideoRepresenation& rep) {
  s_->video_adaptation.set(std::make_shared<const tracks::VideoAdaptation>(adaptation));
  s_->video_representation.set(rep);
  change_frame_size(rep.width, rep.height);
  s_->bus->send(events::TrackSwitched{TrackKind::Video, net_io::video_track_info(rep)});
}

void Player::set_audio_track(const tracks::AudioAdaptation& adaptation, const tracks::AudioRepresentation& rep) {
  s_->audio_adaptation.set(adaptation);
  s_->audio_representation.set(rep);
  s_->bus->send(events::TrackSwitched{TrackKind::Audio, net_io::audio_track_info(adaptation, rep)});
}

// Compare and replace run inside one with() call, so a second call with the same id finds it in
// place and returns without a resize or an event.
void Player::apply_video_representation_soft(const tracks::VideoRepresenation& rep) {
  const bool same = s_->video_representation.with([&](auto& cur) {
    if (cur && cur->id == rep.id) return true;
    cur = rep;
    return false;
  });
  if (same) return;
  change_frame_size(rep.width, rep.height);
  // With a cell present the new representation goes into it and no TrackSwitched is sent from
  // here; without one the event is sent at once.
  if (auto cell = s_->representation_cell.get()) {
    cell->set(rep);
  } else {
    s_->bus->send(events::TrackSwitched{TrackKind::Video, net_io::video_track_info(rep)});
  }
}

void Player::abr_tick() {
  const auto strategy = s_->strategy.load();
  // Manual choice ends the tick here, so the overload check below does not run either.
  if (strategy->kind() == abr::AbrStrategy::Kind::Manual) return;
  const float safety = strategy->safety_factor();
  // Before the first frame only a start the link cannot carry is acted on,
  // and only downwards.
  const bool rescue = !s_->video_ready_flag.load() && s_->stats->start_too_slow.load();
  if (!s_->video_ready_flag.load() && !rescue) return;
  const auto current = s_->video_representation.get();
  bool cap_changed = false;

  if (current) {
    const uint64_t d = s_->stats->frames_decoded.load();
    const uint64_t x = s_->stats->frames_dropped.load();
    const bool overload = s_->overload.with([&](DecodeOverloadDetector& o) {
      // The counters are compared with those of the previous tick. The first tick, another
      // representation or a decoded count that went backwards only sets a new baseline, since
      // differences across such a break mean nothing.
      if (!o.tracking || o.repr_id != current->id || d < o.decoded_seen) {
        o = DecodeOverloadDetector{true, current->id, d, x, 0};
        return false;
      }
      const uint64_t dd = d - o.decoded_seen;
      const uint64_t dx = x > o.dropped_seen ? x - o.dropped_seen : 0;
      o.decoded_seen = d;
      o.dropped_seen = x;
      // Under 8 newly decoded frames is too little to judge and breaks the streak. From there a
      // quarter dropped counts as overload: 24 decoded and 6 dropped does, 24 and 5 does not.
      if (dd < 8) {
        o.streak = 0;
      } else if (static_cast<double>(dx) >= 0.25 * static_cast<double>(dd)) {
        ++o.streak;
      } else {
        o.streak = 0;
      }
      // Three overloaded ticks in a row are needed, so a single hiccup does not lower the cap for
      // good.
      if (o.streak >= 3) {
        o.streak = 0;
        return true;
      }
      return false;
    });
    if (overload) {
      if (const auto rep = s_->video_representation.get()) {
        const size_t pixels = size_t{rep->width} * rep->height;
        // The cap only ever goes down here, and an unknown size (0 pixels) leaves it alone. After
        // 1920x1080 it is 2,073,600.
        if (pixels > 0 && pixels < s_->pixel_cap.load()) {
          s_->pixel_cap.store(pixels);
          cap_changed = true;
          // The 25 and 3 printed here repeat the 0.25 and the streak limit above, and "3 s" holds
          // for one tick a second; change them together.
          QM_WARN(kTarget,
                  "[abr] this device cannot keep up with repr {} ({}x{}): ≥{}% of its frames dropped as late for {} s "
                  "— representations of {}x{} or more are out for this stream",
                  rep->id, rep->width, rep->height, 25, 3, rep->width, rep->height);
        }
      }
    }
  }

  const uint64_t bps = s_->stats->bandwidth_bps.load();
  if (bps == 0 || (!rescue && s_->stats->bytes_total.load() < kMinBytes)) return;
  if (const auto last = s_->last_switch.get(); last && !cap_changed && !rescue) {
    if (std::chrono::steady_clock::now() - *last < kHoldOff) return;
  }
  const auto set = s_->video_adaptation.get();
  if (!set || set->representations.size() < 2) return;
  const auto& reps = set->representations;
  std::vector<size_t> allowed = s_->profile.load()->filter_indices(reps);
  // The largest size_t stands for no cap. The comparison is strict, so the size that overloaded
  // the device is itself excluded.
  if (const size_t cap = s_->pixel_cap.load(); cap != std::numeric_limits<size_t>::max()) {
    std::vector<size_t> under;
    for (size_t i : allowed)
      if (size_t{reps[i].width} * reps[i].height < cap) under.push_back(i);
    // When nothing lies under the cap the profile's list stays, as an empty list would end all
    // switching.
    if (!under.empty()) allowed = std::move(under);
  }
  if (allowed.empty()) return;
  std::vector<uint64_t> rates;
  std::optional<size_t> at;
  // rates runs parallel to allowed, so the pick is an index into allowed and not into reps. at
  // stays empty when the filters removed the current representation.
  for (size_t k = 0; k < allowed.size(); ++k) {
    rates.push_back(reps[allowed[k]].bandwidth);
    if (current && reps[allowed[k]].id == current->id) at = k;
  }
  const auto pick = abr::pick_representation(rates, bps, at, safety);
  if (!pick) return;
  const auto& chosen = reps[allowed[*pick]];
  if (current && chosen.id == current->id) return;
  if (rescue && (!current || chosen.bandwidth >= current->bandwidth)) return;
  // With no current representation its rate counts as 0, so any nonzero rate is an up-switch and
  // needs the buffer.
  if (chosen.bandwidth > (current ? current->bandwidth : 0)) {
    const int64_t buffer = s_->stats->video_buffered_to_ms.load() -
                           static_cast<int64_t>(s_->stats->origin_ms.load() + s_->position_ms->load());
    // Returning before last_switch is set leaves the hold-off untouched, so the next tick may try
    // again.
    if (buffer < kUpSwitchBufferMs) {
      QM_DEBUG(kTarget, "[abr] up-switch to {} deferred: buffer {}ms < {}ms", chosen.id, std::max<int64_t>(buffer, 0),
               kUpSwitchBufferMs);
      return;
    }
  }
  QM_INFO(kTarget, "[abr] switch repr {} -> {} (ewma={}bps safety={} profile={})",
          current ? fmt::format("Some({})", current->id) : std::string("None"), chosen.id, bps, safety,
          s_->profile.load()->to_string());
  s_->last_switch.set(std::chrono::steady_clock::now());
  // Clearing the flag makes the rescue a single step; another needs the flag to be set again.
  if (rescue) s_->stats->start_too_slow.store(false);
  apply_video_representation_soft(chosen);
}

}  // namespace player::player
