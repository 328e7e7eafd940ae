// The pure steps of track building: model checks, index expansion, descriptor
// rules. Error texts travel unchanged up to the caller of build_tracks.
#include "tracks/build.h"

#include <fmt/format.h>

#include "manifest/iso8601.h"
#include "manifest/scanners.h"
#include "utils/log.h"

namespace player::tracks {
namespace {

constexpr const char* kTarget = "player::tracks";

Result<Segment, RepError> range_segment(const std::string& text, const std::string& base_url,
                                        const std::string& media_url) {
  QM_TRY(auto range, parse_range(text));
  return Segment::make(base_url, media_url, range.first, range.second);
}

// Steps shared by video and audio once codecs (and sampling rate) passed.
Result<PendingIndex, RepError> prepare_indexed(const manifest::Representation& rep, const std::string& base_url,
                                               std::string_view want_mime) {
  if (!rep.segment_base)
    return Err(fmt::format("Cannot get segmentBase from Representation Id: {}", rep.numeric_id));
  const auto& sb = *rep.segment_base;
  PendingIndex p;
  QM_TRY(p.initialization, range_segment(sb.initialization.range, base_url, rep.base_url.text));
  QM_TRY(p.index, range_segment(sb.index_range, base_url, rep.base_url.text));
  if (rep.mime_type != want_mime) return Err(fmt::format("Representation with type {} not supported", rep.mime_type));
  // range_end is inclusive, so the anchor is the first byte after the index, from which sidx
  // offsets count. An index at 800-1999 gives anchor 2000.
  p.anchor = p.index.range_end + 1;
  return p;
}

// The downloaded index, refused when its ranges or times pass 2^64.
Result<parsers::mp4::Sidx, RepError> read_index(const PendingIndex& p, const SharedBytes& bytes) {
  parsers::mp4::ByteCursor cursor;
  // A null buffer leaves the default cursor in place instead of being dereferenced, and parse_sidx
  // then decides the outcome.
  if (bytes) cursor = parsers::mp4::ByteCursor(bytes->data(), bytes->size());
  QM_TRY(auto sidx, parsers::mp4::parse_sidx(cursor));
  if (auto corrupt = sidx_overflow(sidx, p.index.range_end)) return Err(std::move(*corrupt));
  return sidx;
}

// Its media segments, once the presentation's budget has room for all its
// references (beyond what it was given before the download).
Result<SegmentList, RepError> expand_index(const manifest::Representation& rep, const std::string& base_url,
                                           const PendingIndex& p, parsers::mp4::Sidx sidx, SegmentBudget& budget) {
  const size_t refs = sidx.references.size();
  // charge_index has already paid for p.charged references, so just the excess is taken here: 150
  // references with 100 charged take 50 more. An index with fewer references than charged gives
  // nothing back. The count is read before sidx is moved from.
  if (refs > p.charged && !budget.take(refs - p.charged)) return Err(budget.refusal());
  return SegmentList(generate_segments_from_sidx(base_url, rep.base_url.text, std::move(sidx), p.anchor));
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

std::string describe_channels(std::optional<uint32_t> c) {
  return c ? fmt::format("Some({})", *c) : std::string("None");
}

}  // namespace

// Unparsable text and a duration that does not fit nanoseconds both return the same short error;
// the specific cause goes to the log alone.
Result<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  auto parsed = manifest::parse_iso8601_duration(text);
  if (!parsed) {
    QM_ERROR(kTarget, "Failed to parse media presentation duration: {}", parsed.error().describe());
    return Err(Error("Failed to parse media presentation duration"));
  }
  auto d = manifest::iso_to_std_duration(*parsed);
  if (!d) {
    QM_ERROR(kTarget, "Failed to parse media presentation duration: {}", "duration out of range");
    return Err(Error("Failed to parse media presentation duration"));
  }
  return *d;
}

// Descriptors without a value are skipped, so the result may be shorter than set.roles; order and
// duplicates are kept.
std::vector<std::string> role_values(const manifest::AdaptationSet& set) {
  std::vector<std::string> roles;
  for (const auto& r : set.roles)
    if (r.value) roles.push_back(*r.value);
  return roles;
}

VideoAdaptation video_set_fields(const manifest::AdaptationSet& set) {
  VideoAdaptation a;
  a.id = set.id;
  if (set.frame_rate) {
    a.frame_rate = *set.frame_rate;
  } else {
    const manifest::Representation* best = nullptr;
    // Without a set-level rate, the highest-bandwidth representation that declares one supplies
    // it, and >= lets the later one win a tie. With 1 Mbps at 25, 5 Mbps at 50 and 8 Mbps
    // undeclared, the result is 50. If none declares a rate, a.frame_rate keeps its default.
    for (const auto& r : set.representations)
      if (r.frame_rate && (!best || r.bandwidth >= best->bandwidth)) best = &r;
    if (best) a.frame_rate = *best->frame_rate;
  }
  // The set's own maximum wins even when a representation is larger. Otherwise the largest
  // declared value is used: widths 1280, absent and 1920 give 1920, and 0 means that nobody
  // declared one.
  auto largest = [&](std::optional<uint32_t> own, auto field) {
    if (own) return *own;
    uint32_t m = 0;
    for (const auto& r : set.representations)
      if (auto v = r.*field) m = std::max(m, *v);
    return m;
  };
  a.max_width = largest(set.max_width, &manifest::Representation::width);
  a.max_height = largest(set.max_height, &manifest::Representation::height);
  a.subsegment_alignment = set.subsegment_alignment.value_or(false);
  a.roles = role_values(set);
  return a;
}

AudioAdaptation audio_set_fields(const manifest::AdaptationSet& set) {
  AudioAdaptation a;
  a.id = set.id;
  a.lang = set.lang.value_or("");
  a.subsegment_alignment = set.subsegment_alignment.value_or(false);
  a.roles = role_values(set);
  return a;
}

TextAdaptation text_set_fields(const manifest::AdaptationSet& set) {
  TextAdaptation a;
  a.id = set.id;
  a.language = set.lang.value_or("");
  a.roles = role_values(set);
  return a;
}

// Without set text there are no fonts. Absolute URLs are kept, and others get base_url put in
// front by plain concatenation.
std::vector<FontDownload> resolve_font_downloads(std::optional<std::string_view> set_text,
                                                 const std::string& base_url) {
  if (!set_text) return {};
  auto fonts = manifest::find_font_downloads(*set_text);
  for (auto& f : fonts)
    if (!is_absolute_url(f.url)) f.url = base_url + f.url;
  return fonts;
}

// Returns the refusal text, or nullopt when the set is acceptable; a set of exactly
// kMaxRepresentationsPerSet passes.
std::optional<std::string> oversized_set(const manifest::AdaptationSet& set) {
  if (set.representations.size() <= kMaxRepresentationsPerSet) return std::nullopt;
  return fmt::format("AdaptationSet {} has {} representations; at most {} are supported", set.id,
                     set.representations.size(), kMaxRepresentationsPerSet);
}

// A refusal is final. With 10 left, take(4) leaves 6, take(7) fails without changing left_, and
// from then on even take(1) fails, because refused_ is tested first. One index too large therefore
// stops the later ones as well, whatever their size.
bool SegmentBudget::take(size_t n) {
  if (refused_ || n > left_) {
    refused_ = true;
    return false;
  }
  left_ -= n;
  return true;
}

std::optional<std::string> index_range_refusal(const Segment& index) {
  if (index.range_end < index.range_start)
    return fmt::format("index range {}-{} runs backwards", index.range_start, index.range_end);
  // Both ends are inclusive, so the length is the difference plus one; >= lets an index of exactly
  // kMaxIndexBytes through and refuses one byte more. The backwards check above must come first,
  // or this unsigned subtraction would wrap.
  if (index.range_end - index.range_start >= kMaxIndexBytes)
    return fmt::format("index range {}-{} is longer than the {} bytes an index may take", index.range_start,
                       index.range_end, kMaxIndexBytes);
  return std::nullopt;
}

// Reserves budget before the download for the most references the index range could hold: 1232
// bytes give (1232 - 32) / 12 = 100, and fewer than 32 bytes give 0. Needs a range that
// index_range_refusal accepts, since a backwards one would wrap. On refusal p.charged is left
// untouched.
bool charge_index(PendingIndex& p, SegmentBudget& budget) {
  // A box header of 32 bytes, then 12 bytes a reference.
  const uint64_t bytes = p.index.range_end - p.index.range_start + 1;
  const size_t can_hold = bytes < 32 ? 0 : static_cast<size_t>((bytes - 32) / 12);
  if (!budget.take(can_hold)) return false;
  p.charged = can_hold;
  return true;
}

std::string SegmentBudget::refusal() const {
  return fmt::format("the presentation has more segment references than the {} supported", cap_);
}

std::optional<std::string> oversized_presentation(const manifest::Period& period) {
  size_t total = 0;
  for (const auto& set : period.adaptation_sets) {
    // Sets of other content types do not count towards the limit. The sum covers the whole period,
    // so sets that each pass oversized_set can still be refused together.
    const auto& kind = set.content_type;
    if (kind == "video" || kind == "audio" || kind == "text") total += set.representations.size();
  }
  if (total <= kMaxRepresentationsPerPresentation) return std::nullopt;
  return fmt::format("the presentation has {} representations; at most {} are supported", total,
                     kMaxRepresentationsPerPresentation);
}

SetText::SetText(std::optional<std::string_view> text) : text_(text) {
  if (!text) return;
  const std::string_view t = *text;
  constexpr std::string_view kOpen = "<Representation id=\"";
  constexpr std::string_view kClose = "</Representation>";
  size_t close = t.find(kClose);
  // Cuts out the raw text of each representation, from its opening tag up to but not including the
  // closing tag, keyed by the id as written. An id without an ending quote, or no closing tag
  // left, ends the scan and keeps what was found so far.
  for (size_t at = t.find(kOpen); at != std::string_view::npos; at = t.find(kOpen, at + 1)) {
    const size_t id_from = at + kOpen.size();
    const size_t quote = t.find('"', id_from);
    if (quote == std::string_view::npos) break;
    while (close != std::string_view::npos && close < at) close = t.find(kClose, close + 1);
    if (close == std::string_view::npos) break;
    // try_emplace keeps the first entry when an id occurs twice.
    representations_.try_emplace(t.substr(id_from, quote - id_from), t.substr(at, close - at));
  }
  // The flags are or-ed over all descriptors in the set, so one matching value is enough, and it
  // then applies to every representation of the set through video_hdr_flags.
  for (const auto& v : manifest::find_descriptor_values(t, "TransferCharacteristics")) hdr_ = hdr_ || v == "16" || v == "18";
  for (const auto& v : manifest::find_descriptor_values(t, "ColourPrimaries")) hdr_ = hdr_ || v == "9";
  dolby_vision_ = !manifest::find_descriptor_values(t, "dolby_vision").empty();
  channels_ = manifest::find_audio_channel_count(t);
  // Looks at the part before the first representation, so that a JOC signal inside one
  // representation does not mark its siblings. With no representation find gives npos, and substr
  // takes the whole text.
  header_joc_ = manifest::signals_eac3_joc(t.substr(0, t.find("<Representation")));
}

std::optional<std::string_view> SetText::representation(std::string_view id) const {
  auto it = representations_.find(id);
  if (it == representations_.end()) return std::nullopt;
  return it->second;
}

// Returns HDR first, Dolby Vision second. Codec prefix and set signals each suffice:
// "hvc1.2.4.L153" is HDR without set text, and a set signal can add a flag but not clear one.
// "dvh1.05.06" alone gives {false, true}.
std::pair<bool, bool> video_hdr_flags(std::string_view codecs, const SetText& set_text) {
  bool ten_bit = codecs.size() >= 6 && starts_with_any(codecs, {"hvc1.2", "hev1.2", "vp09.2"});
  bool dv_codec = codecs.size() >= 4 && starts_with_any(codecs, {"dvh1", "dvhe", "dvav"});
  if (!set_text.text()) return {ten_bit, dv_codec};
  return {ten_bit || set_text.hdr_signalled(), dv_codec || set_text.dolby_vision_signalled()};
}

Result<PendingIndex, RepError> prepare_video_representation(const manifest::Representation& rep,
                                                            const std::string& base_url) {
  // finish_video_representation dereferences rep.codecs without a check, so it must be given a
  // representation that passed here.
  if (!rep.codecs) return Err(fmt::format("Cannot get codecs from Representation Id: {}", rep.numeric_id));
  return prepare_indexed(rep, base_url, "video/mp4");
}

Result<VideoRepresenation, RepError> finish_video_representation(const manifest::Representation& rep,
                                                                 const std::string& base_url, PendingIndex p,
                                                                 const FetchResult& bytes,
                                                                 const SetText& set_text, SegmentBudget& budget) {
  // The failures come first: download, then index, then budget. The segments of p are moved out
  // after read_index and expand_index have used its range, anchor and charge.
  if (!bytes) return Err(fmt::format("video sidx download: {}", bytes.error()));
  QM_TRY(auto sidx, read_index(p, *bytes));
  QM_TRY(auto segments, expand_index(rep, base_url, p, std::move(sidx), budget));
  VideoRepresenation v;
  v.id = rep.numeric_id;
  v.base_url = base_url;
  v.media_url = rep.base_url.text;
  v.initialization = std::move(p.initialization);
  v.index = std::move(p.index);
  v.segments = std::move(segments);
  v.bandwidth = rep.bandwidth;
  v.codecs = *rep.codecs;
  v.mime_type = rep.mime_type;
  v.width = rep.width.value_or(0);
  v.height = rep.height.value_or(0);
  v.sar = rep.sar.value_or("1:1");
  std::tie(v.hdr, v.dolby_vision) = video_hdr_flags(v.codecs, set_text);
  return v;
}

Result<PendingIndex, RepError> prepare_audio_representation(const manifest::Representation& rep,
                                                            const std::string& base_url) {
  if (!rep.codecs) return Err(fmt::format("Cannot get codecs from Representation Id: {}", rep.numeric_id));
  // Like codecs, the sampling rate is dereferenced unchecked in finish_audio_representation, which
  // relies on this test.
  if (!rep.audio_sampling_rate)
    return Err(fmt::format("Cannot get audioSamplingRate from Representation Id: {}", rep.numeric_id));
  return prepare_indexed(rep, base_url, "audio/mp4");
}

Result<AudioRepresentation, RepError> finish_audio_representation(const manifest::Representation& rep,
                                                                  const std::string& base_url, PendingIndex p,
                                                                  const FetchResult& bytes,
                                                                  const SetText& set_text, SegmentBudget& budget) {
  if (!bytes) return Err(fmt::format("audio sidx download: {}", bytes.error()));
  QM_TRY(auto sidx, read_index(p, *bytes));
  QM_TRY(auto segments, expand_index(rep, base_url, p, std::move(sidx), budget));
  AudioRepresentation a;
  a.id = rep.numeric_id;
  a.base_url = base_url;
  a.media_url = rep.base_url.text;
  a.initialization = std::move(p.initialization);
  a.index = std::move(p.index);
  a.segments = std::move(segments);
  a.bandwidth = rep.bandwidth;
  a.mime_type = rep.mime_type;
  a.audio_sampling_rate = *rep.audio_sampling_rate;

  std::optional<std::string_view> rep_text;
  if (set_text.text()) {
    // Looked up by the textual rep.id, not numeric_id, as SetText keys its slices by the id in the
    // manifest text. The representation's own channel count wins; the set-wide one fills in when
    // it has none.
    rep_text = set_text.representation(rep.id);
    if (rep_text) a.channels = manifest::find_audio_channel_count(*rep_text);
    if (!a.channels) a.channels = set_text.channels();
  }
  // JOC can be signalled by the codec string "ec+3", by the representation's own text or by the
  // set header. The codec is normalised to "ec-3" before is_plausible_atmos sees it, so the test
  // on the original spelling has to use *rep.codecs.
  bool joc = *rep.codecs == "ec+3" || (rep_text && manifest::signals_eac3_joc(*rep_text));
  if (!joc && set_text.text()) joc = set_text.header_joc();
  a.codecs = *rep.codecs == "ec+3" ? std::string("ec-3") : *rep.codecs;
  a.atmos = is_plausible_atmos(joc, a.codecs, a.channels);
  // An implausible signal does not fail the representation: it stays usable with atmos false, and
  // the log tells why the label is missing.
  if (joc && !a.atmos)
    QM_WARN(kTarget, "[tracks] audio rep {} signals Atmos (JOC) but is {} {}ch; not labelled Atmos", a.id, a.codecs,
            describe_channels(a.channels));
  return a;
}

Result<std::optional<PendingIndex>, RepError> prepare_text_representation(const manifest::Representation& rep,
                                                                          const std::string& base_url) {
  // A missing segmentBase is a success holding nullopt, not an error: the subtitle is then one
  // plain file with no index to download. Unlike prepare_indexed, this path checks neither codecs
  // nor MIME type.
  if (!rep.segment_base) return std::optional<PendingIndex>{};
  const auto& sb = *rep.segment_base;
  PendingIndex p;
  QM_TRY(p.initialization, range_segment(sb.initialization.range, base_url, rep.base_url.text));
  QM_TRY(p.index, range_segment(sb.index_range, base_url, rep.base_url.text));
  p.anchor = p.index.range_end + 1;
  return std::optional<PendingIndex>(std::move(p));
}

// The three inputs depend on each other: without pending, bytes is ignored and the result is a
// single file; with pending, a null bytes means that the index was not fetched.
Result<TextRepresenation, RepError> finish_text_representation(const manifest::Representation& rep,
                                                               const std::string& base_url,
                                                               std::optional<PendingIndex> pending,
                                                               const FetchResult* bytes,
                                                               const std::vector<FontDownload>& fonts,
                                                               SegmentBudget& budget) {
  TextRepresenation t;
  t.id = rep.numeric_id;
  t.codecs = rep.codecs.value_or("");
  t.mime_type = rep.mime_type;
  t.bandwidth = rep.bandwidth;
  t.base_url = base_url;
  t.relative_url = rep.base_url.text;
  t.font_downloads = fonts;
  if (!pending) {
    if (!t.relative_url.empty()) t.single_file_url = join_url(t.base_url, t.relative_url);
    return t;
  }
  // A failed download or an unreadable index is just logged, and the representation is returned
  // with its segments left empty. A budget refusal below is different: QM_TRY returns it as an
  // error.
  if (!bytes || !*bytes) {
    QM_WARN(kTarget, "[text] sidx download failed for repr {}: {}", t.id,
            bytes ? bytes->error() : std::string("not fetched"));
  } else if (auto sidx = read_index(*pending, bytes->value()); !sidx) {
    QM_WARN(kTarget, "[text] sidx parse failed for repr {}: {}", t.id, sidx.error());
  } else {
    // Subtitle segments count against the presentation's budget as any others.
    QM_TRY(t.segments, expand_index(rep, base_url, *pending, std::move(sidx).value(), budget));
  }
  // Moved last because read_index still needs the index range. Both segments are filled in even
  // when the index could not be used.
  t.init_segment = std::move(pending->initialization);
  t.index_segment = std::move(pending->index);
  return t;
}

}  // namespace player::tracks
