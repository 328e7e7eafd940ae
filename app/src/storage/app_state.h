// The persisted settings and session record, and its "state.json" form.
// Plain values: no locking here (the back end keeps the live copy behind its mutex).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

struct StoredToken {
  std::string access_token;
  std::string refresh_token;
  int64_t access_expires_at = 0;   // seconds since the Unix epoch, UTC
  int64_t refresh_expires_at = 0;  // INT64_MAX when the refresh lifetime was not positive
  friend bool operator==(const StoredToken&, const StoredToken&) = default;
};

// Field order is the key order of "state.json". `username`, `token` and
// `pending_revoke` live in the keyring and are never written to the file.
struct AppState {
  std::optional<std::string> username;
  std::optional<std::string> device_id;  // UUID v4, hyphenated lower case
  std::optional<StoredToken> token;
  std::vector<std::string> pending_revoke;  // refresh tokens still to revoke
  std::optional<std::string> language;
  std::optional<std::string> preferred_audio_lang;
  std::optional<uint32_t> preferred_audio_channels;
  std::optional<uint32_t> preferred_video_height;  // pixels
  bool prefer_subtitles_off = false;
  std::optional<std::string> preferred_subtitle_lang;
  bool preferred_subtitle_forced = false;
  bool prefer_abr = true;
  std::optional<std::string> ui_language;
  std::optional<float> preferred_volume;  // absent reads as 1.0
  bool preferred_muted = false;
  bool preferred_hdr = true;
  std::optional<std::string> preferred_hdr_tonemap;
  bool preferred_hdr_decode_8bit = false;
  bool preferred_native_hdr_off = false;
  bool preferred_spatial_audio_off = false;
  std::optional<std::string> graphics_backend;  // "vulkan" or "dx12"
  std::optional<std::string> preferred_subtitle_color;  // absent reads as "default"
  std::optional<uint32_t> subtitle_font_cache_mb;       // absent reads as 500
  bool preferred_switching = false;

  friend bool operator==(const AppState&, const AppState&) = default;
};

namespace storage {

// Reads the "state.json" text. Leading U+FEFF marks are skipped, unknown keys
// ignored, null means absent for optional fields; a duplicate key, a wrong
// type or malformed JSON is an error naming "struct AppState"/"struct StoredToken"
// where a record was expected.
player::Result<AppState> parse_state(std::string_view text);

// The 21 file keys in declaration order, two-space indented, no final newline.
std::string serialize_state(const AppState& state);
}  // namespace storage
