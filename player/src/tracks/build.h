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
#include <unordered_map>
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
  uint64_t anchor = 0;   // first byte after the index box
  size_t charged = 0;    // references the budget gave it before its download
};

using RepError = std::string;
using FetchResult = Result<SharedBytes, std::string>;

// A set with more representations than this is refused as a whole.
inline constexpr size_t kMaxRepresentationsPerSet = 4096;
// The refusal text for a set above the limit, nothing for one within it.
std::optional<std::string> oversized_set(const manifest::AdaptationSet& set);

// The same over every set the build reads (video, audio and text): twice a
// full set, so one set at its own limit still leaves room for the others,
// while many sets within theirs cannot multiply the build's time and memory.
inline constexpr size_t kMaxRepresentationsPerPresentation = 2 * kMaxRepresentationsPerSet;
// The refusal text for a period whose video, audio and text sets hold more
// representations than that, nothing otherwise.
std::optional<std::string> oversized_presentation(const manifest::Period& period);

// The media segments a presentation's indexes may give, over all its
// representations: the representation cap bounds how many indexes are read,
// this bounds what they keep (some 50 MiB of segments). A 3-hour title of
// 2-second segments in 36 representations needs a fifth of it.
inline constexpr size_t kMaxSegmentsPerPresentation = size_t{1} << 20;

// What is left of that cap during one build. Every reference counts, those
// to a nested index too: before an index is downloaded the budget gives it
// the references its byte range can hold, and once read, any more it holds.
// Used from the build's strand alone.
class SegmentBudget {
 public:
  explicit SegmentBudget(size_t cap = kMaxSegmentsPerPresentation) : left_(cap), cap_(cap) {}
  // Takes n references; false, taking nothing, when fewer are left. Once it
  // has refused it refuses everything, so no more indexes are downloaded.
  bool take(size_t n);
  // "the presentation has more segment references than the {} supported"
  std::string refusal() const;

 private:
  size_t left_, cap_;
  bool refused_ = false;
};

// An index's byte range is at most this long: the largest index box (65,535
// references, 64-bit fields and size) is 786,468 bytes.
inline constexpr uint64_t kMaxIndexBytes = uint64_t{1} << 20;

// Why the index range is not downloaded: "index range {}-{} runs backwards",
// "index range {}-{} is longer than the 1048576 bytes an index may take";
// nothing when it may be. Stands for the download's error.
std::optional<std::string> index_range_refusal(const Segment& index);

// The references the index's range can hold, taken from the budget before
// its download (kept in `charged`); false, taking nothing, past the budget.
bool charge_index(PendingIndex& pending, SegmentBudget& budget);

// One set's raw text, scanned once: each representation's own text by its
// id and what the set's descriptors signal. Representations then look only
// at their own text, so a set costs time linear in its size.
class SetText {
 public:
  SetText() = default;
  explicit SetText(std::optional<std::string_view> text);

  const std::optional<std::string_view>& text() const { return text_; }
  // From `<Representation id="{id}"` (its first occurrence) up to the next
  // "</Representation>"; nothing when either is missing.
  std::optional<std::string_view> representation(std::string_view id) const;
  // TransferCharacteristics 16 or 18, or ColourPrimaries 9, anywhere in the set.
  bool hdr_signalled() const { return hdr_; }
  bool dolby_vision_signalled() const { return dolby_vision_; }
  // The first channel count that reads anywhere in the set.
  std::optional<uint32_t> channels() const { return channels_; }
  // JOC in the set's header (its text before the first "<Representation").
  bool header_joc() const { return header_joc_; }

 private:
  std::optional<std::string_view> text_;
  std::unordered_map<std::string_view, std::string_view> representations_;
  bool hdr_ = false;
  bool dolby_vision_ = false;
  std::optional<uint32_t> channels_;
  bool header_joc_ = false;
};

Result<PendingIndex, RepError> prepare_video_representation(const manifest::Representation& rep,
                                                            const std::string& base_url);
Result<VideoRepresenation, RepError> finish_video_representation(const manifest::Representation& rep,
                                                                 const std::string& base_url, PendingIndex pending,
                                                                 const FetchResult& index_bytes,
                                                                 const SetText& set_text, SegmentBudget& budget);

Result<PendingIndex, RepError> prepare_audio_representation(const manifest::Representation& rep,
                                                            const std::string& base_url);
Result<AudioRepresentation, RepError> finish_audio_representation(const manifest::Representation& rep,
                                                                  const std::string& base_url, PendingIndex pending,
                                                                  const FetchResult& index_bytes,
                                                                  const SetText& set_text, SegmentBudget& budget);

// nullopt: no SegmentBase, nothing to download.
Result<std::optional<PendingIndex>, RepError> prepare_text_representation(const manifest::Representation& rep,
                                                                          const std::string& base_url);
// index_bytes is ignored when pending is empty. Download and parse failures
// (a corrupt index too) only empty the segment list, with a warning; only an
// index past the presentation's segment budget fails.
Result<TextRepresenation, RepError> finish_text_representation(const manifest::Representation& rep,
                                                               const std::string& base_url,
                                                               std::optional<PendingIndex> pending,
                                                               const FetchResult* index_bytes,
                                                               const std::vector<FontDownload>& fonts,
                                                               SegmentBudget& budget);

// Set-level fields; representations are filled by the caller.
VideoAdaptation video_set_fields(const manifest::AdaptationSet& set);
AudioAdaptation audio_set_fields(const manifest::AdaptationSet& set);
TextAdaptation text_set_fields(const manifest::AdaptationSet& set);
std::vector<std::string> role_values(const manifest::AdaptationSet& set);

// The set's font downloads with absolute URLs.
std::vector<FontDownload> resolve_font_downloads(std::optional<std::string_view> set_text,
                                                 const std::string& base_url);

// The hdr / dolby_vision rule: the codec, then the set's descriptors (which
// include every representation's own).
std::pair<bool, bool> video_hdr_flags(std::string_view codecs, const SetText& set_text);

}  // namespace player::tracks
