// MPD reader and normaliser on arbitrary text; the scanners over the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "manifest/mpd.h"
#include "manifest/scanners.h"
#include "utils/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  player::log::set_filter([](player::log::Level, std::string_view) { return false; });
  std::string text(reinterpret_cast<const char*>(data), size);
  auto m = player::manifest::Manifest::from_download(text);
  if (m) {
    for (const auto& p : m->mpd.periods)
      for (const auto& set : p.adaptation_sets)
        if (auto slice = player::manifest::slice_adaptation_set(m->content, set.id)) {
          player::manifest::find_switchable_ids(*slice);
          for (const auto& r : set.representations) player::manifest::slice_representation(*slice, r.id);
        }
  }
  player::manifest::find_font_downloads(text);
  player::manifest::find_audio_channel_count(text);
  player::manifest::signals_eac3_joc(text);
  return 0;
}
