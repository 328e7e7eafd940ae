// Joining video sets linked by adaptation-set-switching descriptors, and the
// Atmos plausibility test. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tracks/video.h"

namespace player::tracks {

// (set, ids named by its switching descriptor), in manifest order.
using SwitchableSet = std::pair<video::VideoAdaptation, std::vector<uint32_t>>;

// Sets linked directly or through others become one entry at the place of the
// group's first member; unknown ids are logged and ignored. Infallible.
std::vector<video::VideoAdaptation> merge_switchable_adaptations(std::vector<SwitchableSet> sets);

// One set from a non-empty group, representations in stable bandwidth order.
video::VideoAdaptation merge_video_adaptation_group(std::vector<video::VideoAdaptation> group);

// Signalled JOC, codecs exactly "ec-3", and no channel count or at least 6.
bool is_plausible_atmos(bool signalled, std::string_view codecs, std::optional<uint32_t> channels);

}  // namespace player::tracks
