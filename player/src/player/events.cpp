/*
 * Gives events, their reasons and their errors a short text form. log_text() visits the event with
 * one overload per type; those that carry a reason, kind or error use the name functions above it.
 * Texts that come from outside, such as messages, codecs and languages, are made valid UTF-8
 * before they enter a line.
 */
#include "player/events.h"

#include <fmt/format.h>

#include "utils/utf8.h"

namespace player::player {

const char* to_string(BufferingReason r) {
  switch (r) {
    case BufferingReason::Initial: return "Initial";
    case BufferingReason::Stall: return "Stall";
    case BufferingReason::Seek: return "Seek";
    case BufferingReason::TrackSwitch: return "TrackSwitch";
  }
  // Reached only by a value outside the enumerators, since each of them returns in the switch.
  return "Initial";
}

const char* to_string(TrackKind k) {
  switch (k) {
    case TrackKind::Video: return "Video";
    case TrackKind::Audio: return "Audio";
    case TrackKind::Subtitle: return "Subtitle";
  }
  return "Video";
}

std::string PlayerErrorKind::to_string() const {
  switch (kind_) {
    case Kind::Network: return "Network";
    // Doubled braces print as single ones: status 404 gives "Http { status: 404 }".
    case Kind::Http: return fmt::format("Http {{ status: {} }}", status_);
    case Kind::Interceptor: return "Interceptor";
    case Kind::ManifestParse: return "ManifestParse";
    case Kind::Decoder: return "Decoder";
    case Kind::AudioOutput: return "AudioOutput";
    case Kind::UnsupportedGpu: return "UnsupportedGpu";
    case Kind::Other: return "Other";
  }
  return "Other";
}

namespace {

double seconds_of(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

std::string track_switched_text(const events::TrackSwitched& e) {
  const TrackInfo& i = e.info;
  // The size appears only when width and height are both known. Size and language each bring their
  // leading space, so a missing one leaves no gap.
  std::string size = (i.width && i.height) ? fmt::format(" {}x{}", *i.width, *i.height) : std::string();
  std::string lang = i.language ? fmt::format(" [{}]", utf8::lossy(*i.language)) : std::string();
  return fmt::format("{} -> repr {}{} {} {:.1f} Mb/s{}", to_string(e.kind), i.id, size, utf8::lossy(i.codec),
                     static_cast<double>(i.bandwidth) / 1'000'000.0, lang);
}

// std::visit needs a matching overload for every event type, so a new type without one does not
// compile.
struct TextOf {
  std::optional<std::string> operator()(const events::Idle&) const { return "idle"; }
  std::optional<std::string> operator()(const events::ManifestLoaded& e) const {
    // Both steps round down: 119 s prints as "1 min", and anything under a minute as "0 min".
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(e.duration).count();
    return fmt::format("manifest {} min, {} video / {} audio / {} text", secs / 60, e.video, e.audio, e.text);
  }
  std::optional<std::string> operator()(const events::Prepared&) const { return "prepared"; }
  std::optional<std::string> operator()(const events::Buffering& e) const {
    return fmt::format("buffering ({})", to_string(e.reason));
  }
  std::optional<std::string> operator()(const events::Ready& e) const {
    return fmt::format("ready at {:.1f} s", seconds_of(e.at));
  }
  std::optional<std::string> operator()(const events::Playing&) const { return "playing"; }
  std::optional<std::string> operator()(const events::Paused&) const { return "paused"; }
  // No text means the event is broadcast but not logged, which keeps position updates from pushing
  // other entries out of the ring; Stats is treated alike.
  std::optional<std::string> operator()(const events::Position&) const { return std::nullopt; }
  std::optional<std::string> operator()(const events::TrackSwitched& e) const { return track_switched_text(e); }
  std::optional<std::string> operator()(const events::Recovered& e) const {
    return "recovered: " + utf8::lossy(e.message);
  }
  std::optional<std::string> operator()(const events::SubtitleTrackFailed& e) const {
    return fmt::format("subtitle track {} failed ({}): {}", e.track_id, e.kind.to_string(), utf8::lossy(e.message));
  }
  std::optional<std::string> operator()(const events::Stats&) const { return std::nullopt; }
  std::optional<std::string> operator()(const events::EndOfStream&) const { return "end of stream"; }
  std::optional<std::string> operator()(const events::Error& e) const {
    return fmt::format("ERROR {}: {}", e.kind.to_string(), utf8::lossy(e.message));
  }
};

}  // namespace

std::optional<std::string> log_text(const PlayerEvent& event) { return std::visit(TextOf{}, event); }

}  // namespace player::player
