// Side-loaded subtitle files: reading the chosen file and making it the one
// side-loaded track of the playing title.
//
// One load at a time (later picks wait for the earlier load to finish), the
// file is checked by the subtitle parser before the previous side-loaded
// track is dropped, so a rejected file leaves the old track and menu in
// place; a load whose title is no longer playing when it is done changes
// nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "playback/track_menus.h"
#include "rt/mutex.h"
#include "rt/task.h"
#include "tracks/tracks.h"
#include "utils/result.h"

namespace sideload {

inline constexpr uint64_t kMaxFileBytes = 64ull << 20;

// The whole content of a regular file of at most 64 MiB. Errors: "cannot read
// {path}: {reason}" (missing, no permission, not a regular file such as a
// FIFO or a device) and "file is larger than 64 MiB". Never blocks on a FIFO.
player::Result<std::vector<uint8_t>> read_subtitle_file(const std::filesystem::path& path);

// What the load needs of the player (its side-loaded subtitle operations).
class SideloadPlayer {
 public:
  virtual ~SideloadPlayer() = default;
  virtual void clear_external_subtitle_tracks() = 0;
  // Parses and adds the track (language "TEST", label `name`, format and
  // encoding detected, no offset, not forced); the error is the parser's text.
  virtual player::Result<player::tracks::TextRepresenation> add_external_subtitle_track(std::vector<uint8_t> bytes,
                                                                                     const std::string& name) = 0;
  virtual void set_subtitle_track(const player::tracks::TextRepresenation& r) = 0;
  virtual player::Result<player::tracks::Tracks> get_tracks() = 0;
};

// What reaches the window: a new subtitle menu with its selection, and/or a
// notice ("" = none). Nothing at all for a stale load.
struct Outcome {
  std::optional<tracks::Opts> rows;
  int32_t selected = -1;
  std::string toast;
  std::optional<player::tracks::Tracks> tracks;  // for the back end's current_tracks
  bool stale = false;
};

struct Loader {
  player::rt::AsyncMutex one_at_a_time;
};

// The asynchronous part after the dialog: read (on `read_blocking`), check,
// replace the side-loaded track, rebuild the menu. `still_current` tells
// whether the title of the pick is still playing.
player::rt::Task<Outcome> load_file(
    std::shared_ptr<Loader> loader, SideloadPlayer& player, std::string name, std::filesystem::path path, bool cs,
    std::function<bool()> still_current,
    std::function<player::rt::Task<player::Result<std::vector<uint8_t>>>(std::filesystem::path)> read_blocking);

}  // namespace sideload
