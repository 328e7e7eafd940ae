// Building the track model from a loaded manifest.
//
// build_tracks is the whole step: it downloads every segment index through the
// IndexFetcher (up to 3 sets of each kind and 4 representations per set at
// once, so at most 36 fetches in flight), assembles results in manifest order,
// and fails as a whole on the first video/audio error (in manifest order within
// a kind; the first kind to fail cancels the others and their fetches).
//
// The steps below it are pure and synchronous: each representation is
// prepared from the model (checks that need no download), then finished with
// its downloaded index bytes. They are exposed for tests and tooling.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "manifest/mpd.h"
#include "tracks/index_fetcher.h"
#include "tracks/merge.h"
#include "tracks/tracks.h"

namespace player::tracks {

// The whole build. The manifest, base URL and fetcher outlive the returned task.
boost::asio::awaitable<Result<Tracks>> build_tracks(const manifest::Manifest& manifest, std::string base_url,
                                                    IndexFetcher& fetcher);

// @mediaPresentationDuration; logs "Failed to parse media presentation
// duration: {}" and fails with "Failed to parse media presentation duration".
Result<std::chrono::nanoseconds> parse_duration(std::string_view text);

// ---- pure steps -----------------------------------------------------------

// A representation whose model checks passed, waiting for its index bytes.
struct PendingIndex {
  Segment initialization;
  Segment index;
  uint64_t anchor = 0;  // first byte after the index box
};

using RepError = std::string;
using FetchResult = Result<SharedBytes, std::string>;

Result<PendingIndex, RepError> prepare_video_representation(const manifest::Representation& rep,
                                                            const std::string& base_url);
Result<VideoRepresenation, RepError> finish_video_representation(const manifest::Representation& rep,
                                                                 const std::string& base_url, PendingIndex pending,
                                                                 const FetchResult& index_bytes,
                                                                 std::optional<std::string_view> set_text);

Result<PendingIndex, RepError> prepare_audio_representation(const manifest::Representation& rep,
                                                            const std::string& base_url);
Result<AudioRepresentation, RepError> finish_audio_representation(const manifest::Representation& rep,
                                                                  const std::string& base_url, PendingIndex pending,
                                                                  const FetchResult& index_bytes,
                                                                  std::optional<std::string_view> set_text);

// nullopt: no SegmentBase, nothing to download.
Result<std::optional<PendingIndex>, RepError> prepare_text_representation(const manifest::Representation& rep,
                                                                          const std::string& base_url);
// index_bytes is ignored when pending is empty. Download and parse failures
// only empty the segment list (with a warning).
TextRepresenation finish_text_representation(const manifest::Representation& rep, const std::string& base_url,
                                             std::optional<PendingIndex> pending, const FetchResult* index_bytes,
                                             const std::vector<FontDownload>& fonts);

// Set-level fields; representations are filled by the caller.
VideoAdaptation video_set_fields(const manifest::AdaptationSet& set);
AudioAdaptation audio_set_fields(const manifest::AdaptationSet& set);
TextAdaptation text_set_fields(const manifest::AdaptationSet& set);
std::vector<std::string> role_values(const manifest::AdaptationSet& set);

// The set's font downloads with absolute URLs.
std::vector<FontDownload> resolve_font_downloads(std::optional<std::string_view> set_text,
                                                 const std::string& base_url);

// The hdr / dolby_vision rule over the set's and the representation's text.
std::pair<bool, bool> video_hdr_flags(std::string_view codecs, std::optional<std::string_view> set_text,
                                      std::string_view rep_id);

}  // namespace player::tracks
