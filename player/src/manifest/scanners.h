// Plain text searches over the manifest text, for the descriptors the MPD
// model does not keep. They see the text exactly as written: no entity
// decoding, no namespaces. Views returned point into the input, which must
// outlive them. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace player::manifest {

// One DVB font-download descriptor of a subtitle adaptation set.
struct FontDownload {
  std::string url;  // as written; the track builder makes it absolute
  std::optional<std::string> font_family;
  std::optional<std::string> mime_type;
  bool essential = false;  // EssentialProperty (true) or SupplementalProperty

  friend bool operator==(const FontDownload&, const FontDownload&) = default;
};

// The text of `<AdaptationSet id="N"` ... up to (excluding) the next
// "</AdaptationSet>". Found only when id is the first attribute, after one space.
std::optional<std::string_view> slice_adaptation_set(std::string_view text, uint32_t id);

// The same for `<Representation id="ID"` and "</Representation>".
std::optional<std::string_view> slice_representation(std::string_view text, std::string_view id);

// The double-quoted value= of every descriptor tag whose text contains `scheme`.
std::vector<std::string> find_descriptor_values(std::string_view text, std::string_view scheme);

// Adaptation-set ids named by adaptation-set-switching descriptors.
std::vector<uint32_t> find_switchable_ids(std::string_view text);

// An EC3_ExtensionType descriptor with the value "JOC" (any ASCII case).
bool signals_eac3_joc(std::string_view text);

// The channel count of the first AudioChannelConfiguration that reads.
std::optional<uint32_t> find_audio_channel_count(std::string_view text);

// Every "urn:dvb:dash:fontdownload:2014" descriptor with a url attribute.
std::vector<FontDownload> find_font_downloads(std::string_view text);

}  // namespace player::manifest
