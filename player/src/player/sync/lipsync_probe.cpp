/*
 * Measures the offset between picture and sound by detecting beeps in the output samples and
 * flashes by frame position. on_pcm records beep onsets in output time; on_frame converts those
 * already played into monotonic times and queues flashes in the same time base. After a second
 * each flash is paired with the nearest beep, and the offset feeds hud. Audio and video callers
 * share this state under one mutex.
 */
#include "player/sync/lipsync_probe.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "player/sync/media_clock.h"
#include "utils/log.h"

namespace player::sync::lipsync_probe {

namespace {
constexpr const char* kTarget = "player::lipsync_probe";
}

bool enabled_by(const char* value) { return value && std::strcmp(value, "1") == 0; }

// The static is initialised once, even with concurrent first calls, so changing the variable later
// has no effect. Callers must handle null.
std::shared_ptr<Probe> probe() {
  static const std::shared_ptr<Probe> instance = [] {
    if (!enabled_by(std::getenv("PLAYER_LIPSYNC"))) return std::shared_ptr<Probe>();
    QM_INFO(kTarget, "[lipsync] probe ON (beep/flash test asset expected)");
    return std::make_shared<Probe>();
  }();
  return instance;
}

void Probe::on_pcm(std::span<const float> samples, uint16_t channels, uint32_t sample_rate) {
  std::lock_guard lk(m_);
  const size_t ch = std::max<uint16_t>(channels, 1);
  const uint32_t rate = std::max<uint32_t>(sample_rate, 1);
  const size_t per_ms = std::max<size_t>(1, rate / 1000);
  // One block is about 1 ms of interleaved audio, 48 frames at 48000 Hz, which is why the block
  // index i serves as a millisecond offset below. Level is measured on the first two channels at
  // most.
  const size_t block = per_ms * ch;
  const size_t used = std::min<size_t>(ch, 2);
  for (size_t i = 0, at = 0; at < samples.size(); ++i, at += block) {
    const size_t end = std::min(samples.size(), at + block);
    double sum = 0;
    size_t n = 0;
    for (size_t f = at; f + used <= end; f += ch)
      for (size_t c = 0; c < used; ++c, ++n) sum += static_cast<double>(samples[f + c]) * samples[f + c];
    const double level = std::sqrt(sum / static_cast<double>(std::max<size_t>(n, 1)));
    // Two thresholds keep a level wavering between 0.005 and 0.02 from counting as several beeps.
    // in_beep_ outlives the call, so a beep split across chunks gives one onset.
    if (!in_beep_ && level > 0.02) {
      in_beep_ = true;
      beep_onsets_.push_back(sample_pos_ms_ + static_cast<double>(i));
    } else if (in_beep_ && level < 0.005) {
      in_beep_ = false;
    }
  }
  sample_pos_ms_ += static_cast<double>(samples.size() / ch) * 1000.0 / rate;
}

// Sample positions restart at zero, so onsets from before the flush can no longer be compared with
// played_ms. Beeps already converted to monotonic time, pending flashes and collected offsets stay
// valid and are kept.
void Probe::on_flush() {
  std::lock_guard lk(m_);
  sample_pos_ms_ = 0;
  beep_onsets_.clear();
  in_beep_ = false;
}

void Probe::on_frame(uint64_t position_ms, std::optional<int64_t> shown_at_ns, std::optional<uint64_t> played_ms,
                     uint64_t latency_ms) {
  // Takes no lock here: the overload locks the same non-recursive mutex, and holding it already
  // would deadlock.
  on_frame(position_ms, shown_at_ns, played_ms, latency_ms, static_cast<int64_t>(clock::clock_monotonic_ns()));
}

void Probe::on_frame(uint64_t position_ms, std::optional<int64_t> shown_at_ns, std::optional<uint64_t> played_ms,
                     uint64_t latency_ms, int64_t now) {
  std::lock_guard lk(m_);
  if (played_ms) {
    const double p = static_cast<double>(*played_ms);
    while (!beep_onsets_.empty() && beep_onsets_.front() <= p) {
      // An onset at 1000 ms with 1040 ms played is 40 ms old; with 100 ms latency it is heard 60
      // ms from now. The age is capped at 500 ms.
      const double age = std::min(p - beep_onsets_.front(), 500.0);
      beep_onsets_.pop_front();
      audible_.push_back(now + static_cast<int64_t>((static_cast<double>(latency_ms) - age) * 1'000'000.0));
    }
  }
  const uint64_t period = position_ms / 2000;
  // A flash is due every 2000 ms, and the 42 ms window tolerates frames that miss the exact mark.
  // Positions 4010 and 4030 both belong to period 2, so just the first is queued. The start of the
  // title is excluded.
  if (position_ms >= 42 && position_ms % 2000 < 42 && last_flash_period_ != period) {
    last_flash_period_ = period;
    pending_.emplace_back(position_ms, shown_at_ns.value_or(now));
  }
  // Pairing waits a full second after the flash so that a beep heard later than the picture can
  // still be the nearest one.
  while (!pending_.empty() && now - pending_.front().second > 999'999'999) {
    auto [pos, shown] = pending_.front();
    pending_.pop_front();
    std::optional<int64_t> best;
    for (int64_t beep : audible_) {
      const int64_t off = (shown - beep) / 1'000'000;
      if (!best || std::llabs(off) < std::llabs(*best)) best = off;
    }
    // A flash without a close beep is logged but leaves the offsets and the last result alone, so
    // it does not distort the statistics.
    if (!best || std::llabs(*best) > 999) {
      QM_INFO(kTarget, "[lipsync] flash@{}s: no beep within ±1 s", pos / 1000);
      continue;
    }
    offsets_.push_back(*best);
    last_result_ = std::make_pair(pos / 1000, *best);
    QM_INFO(kTarget, "[lipsync] flash@{}s: {:+} ms (+ = picture late)", pos / 1000, *best);
  }
  while (!audible_.empty() && audible_.front() < now - 5'000'000'000) audible_.pop_front();
}

std::string Probe::hud() {
  std::lock_guard lk(m_);
  if (!last_result_) return "lipsync -";
  std::vector<int64_t> sorted = offsets_;
  std::sort(sorted.begin(), sorted.end());
  // offsets_ cannot be empty here, because last_result_ is set together with it under the lock.
  // For an even count this picks the upper middle value: −10 and 20 give 20.
  const int64_t median = sorted[sorted.size() / 2];
  int64_t max = 0;
  for (int64_t o : sorted) max = std::max<int64_t>(max, std::llabs(o));
  return fmt::format("lipsync {:+} ms (median {:+}, max {}, n={})", last_result_->second, median, max, sorted.size());
}

std::vector<int64_t> Probe::offsets() {
  std::lock_guard lk(m_);
  return offsets_;
}

std::vector<double> Probe::beep_onsets() {
  std::lock_guard lk(m_);
  return {beep_onsets_.begin(), beep_onsets_.end()};
}

}  // namespace player::sync::lipsync_probe
