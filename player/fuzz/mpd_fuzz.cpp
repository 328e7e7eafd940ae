// MPD reader and normaliser on arbitrary text; the scanners over the same
// text; the track build's download-free steps over the model it gives (the
// presentation and set limits, each set's text index and fields, each
// representation's checks).
#include <cstddef>
#include <cstdint>
#include <string>

#include "manifest/mpd.h"
#include "manifest/scanners.h"
#include "tracks/build.h"
#include "utils/log.h"

namespace {

// Runs the build's steps on the first period only, choosing them by each set's content type; a set
// of another type gets none beyond the size check and the slice.
void build_steps(const player::manifest::Manifest& m) {
  namespace tracks = player::tracks;
  // front() on an empty list is undefined, so this test has to come first.
  if (m.mpd.periods.empty()) return;
  const auto& period = m.mpd.periods.front();
  // The build refuses these before any step below.
  if (tracks::oversized_presentation(period)) return;
  const std::string base = "https://media.test/t/";
  for (const auto& set : period.adaptation_sets) {
    // An oversized set is passed over alone; the sets after it still run.
    if (tracks::oversized_set(set)) continue;
    // The slice goes on without a test for whether the set was found, so the steps below also meet
    // the case where it was not.
    const auto slice = player::manifest::slice_adaptation_set(m.content, set.id);
    if (set.content_type == "video") {
      const tracks::SetText text(slice);
      tracks::video_set_fields(set);
      for (const auto& r : set.representations) {
        tracks::prepare_video_representation(r, base);
        tracks::video_hdr_flags(r.codecs.value_or(""), text);
        text.representation(r.id);
      }
    } else if (set.content_type == "audio") {
      const tracks::SetText text(slice);
      tracks::audio_set_fields(set);
      for (const auto& r : set.representations) {
        tracks::prepare_audio_representation(r, base);
        text.representation(r.id);
      }
    } else if (set.content_type == "text") {
      tracks::text_set_fields(set);
      tracks::resolve_font_downloads(slice, base);
      for (const auto& r : set.representations) tracks::prepare_text_representation(r, base);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Drops every log line, so that refusals of arbitrary text do not flood the run's output.
  player::log::set_filter([](player::log::Level, std::string_view) { return false; });
  std::string text(reinterpret_cast<const char*>(data), size);
  auto m = player::manifest::Manifest::from_download(text);
  if (m) {
    // Unlike build_steps, this covers every period. The model supplies the ids, and the slices are
    // cut from the content the manifest holds.
    for (const auto& p : m->mpd.periods)
      for (const auto& set : p.adaptation_sets)
        if (auto slice = player::manifest::slice_adaptation_set(m->content, set.id)) {
          player::manifest::find_switchable_ids(*slice);
          for (const auto& r : set.representations) player::manifest::slice_representation(*slice, r.id);
        }
    build_steps(*m);
  }
  // These take the raw input and run even when no manifest came out of it.
  player::manifest::find_font_downloads(text);
  player::manifest::find_audio_channel_count(text);
  player::manifest::signals_eac3_joc(text);
  return 0;
}
