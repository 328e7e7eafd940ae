// Subtitle-track operations of the handle: selection with its playback
// hold, switching off, side-loaded files and the font cache directory.
#include <fmt/format.h>

#include "player/pipeline/track_info.h"
#include "player/player.h"
#include "player/text/text.h"
#include "player/text/text_play.h"
#include "utils/log.h"

namespace player::player {

namespace {

constexpr std::string_view kTarget = "player::player";

// The return after the switch covers values outside the enumerators.
const char* format_debug(parsers::sidecar::SubtitleFormat f) {
  switch (f) {
    case parsers::sidecar::SubtitleFormat::Auto:
      return "Auto";
    case parsers::sidecar::SubtitleFormat::WebVtt:
      return "WebVtt";
    case parsers::sidecar::SubtitleFormat::SubRip:
      return "SubRip";
    case parsers::sidecar::SubtitleFormat::Ass:
      return "Ass";
  }
  return "Auto";
}

// A label en is logged as Some("en"), a missing one as None.
std::string optional_debug(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

// Ends the selection's hold whatever way its task ends (done, failed,
// thrown, cancelled); a no-op when the task ended it already.
struct HoldRelease {
  std::function<void(uint64_t, std::string_view)> hold_end;
  uint64_t token;
  // The callback may throw, and an exception leaving a destructor would terminate the program, so
  // it is swallowed.
  ~HoldRelease() {
    try {
      hold_end(token, "subtitles failed, playing on without them");
    } catch (...) {
    }
  }
};

// Runs one selection's task and logs its failure instead of letting it escape. The hold guard is
// declared outside the try block, so it releases playback after the failure is logged, and also
// when the coroutine is destroyed midway.
rt::Task<void> text_task(TextPlayFn fn, TextPlayInputs in) {
  std::optional<HoldRelease> release;
  // Copies the callback and token now, because the inputs are moved into the task below.
  if (in.hold) release.emplace(in.hold_end, in.generation);
  try {
    auto task = fn(std::move(in));
    co_await std::move(task);
  } catch (const std::exception& e) {
    QM_ERROR(kTarget, "[subs] text task failed: {}", e.what());
  }
}

// The same text_generation counter is handed out as an atomic of uint64_t in default_text_play and
// of size_t in set_subtitle_track, which works only while the two are one type.
static_assert(std::is_same_v<size_t, uint64_t>, "the text generation doubles as the task's selection counter");

}  // namespace

// The shipped text-track task over the handle's own slots. Built at selection
// time: the task's inputs alias the slots it tests for currency.
TextPlayFn Player::default_text_play(const std::shared_ptr<Slots>& s, const tracks::TextRepresenation& rep,
                                     const std::optional<std::filesystem::path>& fonts, uint64_t generation,
                                     bool hold) {
  // The pointers built from s and a member's address share ownership of the whole Slots, so the
  // counters and the selected track stay alive as long as the task holds them.
  text::TextPlayInputs t;
  t.representation = rep;
  t.track_id = rep.id;
  t.font_cache_dir = fonts;
  t.stop_counter = std::shared_ptr<const std::atomic<uint64_t>>(s, &s->seek_epoch);
  t.selection_counter = std::shared_ptr<const std::atomic<uint64_t>>(s, &s->text_generation);
  t.selection = generation;
  t.selected = std::shared_ptr<text::SelectedSubtitle>(s, &s->subtitle_representation);
  t.position_ms = s->position_ms;
  t.http = s->http;
  t.video = s->video;
  t.runtime = s->runtime;
  t.bus = s->bus;
  t.hold = hold;
  t.hold_end = [p = Player(s)](uint64_t token, std::string_view reason) mutable { p.subtitle_hold_end(token, reason); };
  // Ignores the inputs it is called with, as everything needed was captured above; text_task fills
  // them for a replacement installed in text_play.
  return [t = std::move(t)](TextPlayInputs) -> rt::Task<void> { return text::run_text_selection(t); };
}

// Stores and announces the new track, bumps the generation so that tasks of earlier selections can
// see they are outdated, clears the overlay, takes a playback hold if needed and then spawns the
// task.
void Player::set_subtitle_track(const tracks::TextRepresenation& rep) {
  s_->subtitle_representation.set(rep);
  s_->bus->send(events::TrackSwitched{TrackKind::Subtitle, net_io::text_track_info(rep)});
  // fetch_add returns the old value, so a counter at 4 makes this selection generation 5.
  const uint64_t g = s_->text_generation.fetch_add(1) + 1;
  if (s_->video) s_->video->clear_subtitles();
  QM_INFO(kTarget, "[subs] selected representation id={} codecs={} mime={}", rep.id, rep.codecs, rep.mime_type);
  const auto fonts = s_->font_cache_dir.get();
  // Only an ASS track that still has to be downloaded holds playback. Without a hold the stored
  // token stays as it is, so an earlier selection's task can still end its own hold.
  const bool hold = rep.is_ass() && !rep.sideloaded_cues;
  if (hold) {
    // Replacing the token takes the hold away from an earlier selection: when its task ends, its
    // older token no longer matches and playback stays held for this one.
    s_->subtitle_hold.token.store(g);
    // If playback is held but not by a subtitle hold, someone else paused it. active then stays
    // false, so the end of this task does not resume a paused player. A hold left by an earlier
    // selection is taken over without pausing the audio again.
    if (!s_->hold.is_held() || s_->subtitle_hold.active.load()) {
      const bool was_held = s_->hold.is_held();
      s_->hold.set();
      if (!was_held && s_->audio) s_->audio->set_paused(true);
      s_->subtitle_hold.active.store(true);
      QM_INFO(kTarget, "[subs] holding playback while the subtitle track downloads");
      s_->bus->send(events::Buffering{BufferingReason::TrackSwitch});
    }
  }
  // A function installed in text_play takes the place of the shipped task.
  auto fn = s_->text_play.get();
  if (!fn) fn = default_text_play(s_, rep, fonts, g, hold);
  TextPlayInputs in;
  in.player_slots = s_;
  in.representation = rep;
  in.track_id = rep.id;
  in.font_cache_dir = fonts;
  in.seek_epoch = s_->seek_epoch.load();
  in.http = s_->http;
  in.video = s_->video;
  in.generation = g;
  in.position_ms = s_->position_ms;
  in.hold = hold;
  in.hold_end = [p = clone()](uint64_t token, std::string_view reason) mutable { p.subtitle_hold_end(token, reason); };
  in.current_generation = std::shared_ptr<const std::atomic<size_t>>(s_, &s_->text_generation);
  rt::spawn(s_->executor, text_task(std::move(fn), std::move(in)), kTarget);
}

// Resumes playback if the hold still belongs to this token. Callers are the task itself, its
// HoldRelease guard and clear_subtitle_track, in any order.
void Player::subtitle_hold_end(uint64_t token, std::string_view reason) {
  if (s_->subtitle_hold.token.load() != token) return;
  // With the member's pause ordered: it ends the hold, or this releases first.
  std::lock_guard lock(s_->control_m);
  bool active = true;
  // Only the caller that turns active from true to false goes on, so a second call for the same
  // token changes nothing.
  if (!s_->subtitle_hold.active.compare_exchange_strong(active, false)) return;
  QM_INFO(kTarget, "[subs] releasing playback: {}", reason);
  s_->stats->control_seq.fetch_add(1);
  if (s_->hold.is_held()) {
    s_->hold.clear();  // wakes everyone waiting for the resume
    if (s_->audio) s_->audio->set_paused(false);
  }
}

void Player::clear_subtitle_track() {
  // The value before the increment is the generation just ended, which is also the token a holding
  // selection stored. The bump outdates its task, and the next line releases its hold at once
  // instead of waiting for that task to finish.
  const uint64_t previous = s_->text_generation.fetch_add(1);
  subtitle_hold_end(previous, "subtitles off");
  s_->subtitle_representation.set(std::nullopt);
  if (s_->video) s_->video->clear_subtitles();
}

// Parses the bytes and lists the result as a new track, without selecting it: the caller passes
// the returned representation to set_subtitle_track. On a parse error no id is used and the list
// is unchanged.
Result<tracks::TextRepresenation, parsers::sidecar::SidecarError> Player::add_external_subtitle_track(
    std::span<const uint8_t> bytes, const ExternalSubtitleOptions& options) {
  std::optional<std::string_view> encoding;
  if (options.encoding) encoding = *options.encoding;
  auto parsed = parsers::sidecar::parse(bytes, options.format, encoding, options.offset_ms);
  if (!parsed.ok()) return Err(parsed.error());
  // Ids count downwards, and the atomic step gives concurrent callers different ones.
  const uint32_t id = s_->next_external_id.fetch_sub(1);
  QM_INFO(kTarget, "[subs] added external track id={} format={} encoding={} cues={} label={}", id,
          format_debug(parsed->format), parsed->encoding, parsed->cues.size(), optional_debug(options.label));
  text::ExternalSubtitleOptions opts{options.language, options.label,  options.encoding,
                                     options.offset_ms, options.forced, options.format};
  // Moves the parsed cues away, so the log above must read their count first.
  auto [adaptation, rep] = text::external_track(id, std::move(parsed).value(), opts);
  s_->external_subtitles.with([&](auto& list) { list.push_back(std::move(adaptation)); });
  return rep;
}

// The selection is switched off only if it carries side-loaded cues; a selected track from the
// stream keeps playing.
void Player::clear_external_subtitle_tracks() {
  const auto current = s_->subtitle_representation.get();
  const bool side_loaded = current && current->sideloaded_cues;
  s_->external_subtitles.set({});
  if (side_loaded) clear_subtitle_track();
}

// Takes effect at the next selection, because set_subtitle_track copies the directory into its
// task's inputs. A running task keeps the old one.
void Player::set_font_cache_dir(std::optional<std::filesystem::path> dir) {
  QM_INFO(kTarget, "[subs] font cache dir: {}",
          dir ? fmt::format("Some(\"{}\")", dir->string()) : std::string("None"));
  s_->font_cache_dir.set(std::move(dir));
}

}  // namespace player::player
