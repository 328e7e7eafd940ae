// The lip-sync probe: on the beep/flash test title it pairs each flash frame
// with the beep heard nearest to it and logs picture time − sound time.
// Off unless PLAYER_LIPSYNC is exactly "1" at the first ask; one process-wide
// instance, every operation under its mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace player::sync::lipsync_probe {

class Probe {
 public:
  void on_pcm(std::span<const float> samples, uint16_t channels, uint32_t sample_rate);
  void on_flush();
  // now_ns: the monotonic time of the call (clock::clock_monotonic_ns()).
  void on_frame(uint64_t position_ms, std::optional<int64_t> shown_at_ns, std::optional<uint64_t> played_ms,
                uint64_t latency_ms, int64_t now_ns);
  void on_frame(uint64_t position_ms, std::optional<int64_t> shown_at_ns, std::optional<uint64_t> played_ms,
                uint64_t latency_ms);
  std::string hud();
  std::vector<int64_t> offsets();
  std::vector<double> beep_onsets();

 private:
  std::mutex m_;
  std::optional<uint64_t> last_flash_period_;
  std::optional<std::pair<uint64_t, int64_t>> last_result_;
  std::deque<double> beep_onsets_;
  std::deque<int64_t> audible_;
  std::deque<std::pair<uint64_t, int64_t>> pending_;
  std::vector<int64_t> offsets_;
  double sample_pos_ms_ = 0;
  bool in_beep_ = false;
};

// The probe when PLAYER_LIPSYNC was exactly "1" at the first call, else null.
std::shared_ptr<Probe> probe();
// The switch rule itself.
bool enabled_by(const char* value);

}  // namespace player::sync::lipsync_probe
