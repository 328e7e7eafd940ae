// The session's view, its sync line, the title checks, close codes and the
// display texts.
#include <algorithm>

#include <fmt/format.h>

#include "party/sat.h"
#include "party/session.h"
#include "party/watch_party.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/utf8.h"

namespace party {

namespace utf8 = player::utf8;
using control::ControlPhase;

namespace {

// The 0x7F range takes DEL together with C1. Tab and newline fall under 0x20, so a cleaned name
// stays on one line.
bool hidden(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Must end with a space: NameCounts::with_device replaces that last byte to get the upper bound of
// its prefix search.
constexpr std::string_view kSep = " \u00b7 ";

}  // namespace

std::string clean_text(std::string_view text) {
  std::string out;
  out.reserve(std::min<std::size_t>(text.size(), 4 * Session::kNameScalars));
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decode_next(text, pos);
    pos += d.length;
    if (hidden(d.code_point)) continue;
    // Tested after the hidden check, so only visible scalars count and the cut waits for a 65th
    // one. 64 letters and a newline come out whole; 65 letters become 63 and the mark. Stopping
    // here also bounds the work on a very long text.
    if (n == Session::kNameScalars) {
      // One more scalar than fits: cut to leave room for the mark.
      out.resize(utf8::truncate_chars(out, Session::kNameScalars - 1).size());
      out += "\u2026";
      return out;
    }
    utf8::append(out, d.code_point);
    ++n;
  }
  return out;
}

std::string log_quote(std::string_view text) {
  // Cut before quoting, so the closing quote is never lost; escapes can make the result longer
  // than the limit.
  return player::json::debug_quote(utf8::truncate_chars(text, Session::kLogScalars));
}

std::string log_word(std::string_view text) {
  // The size is in bytes, which equals scalars for the ASCII accepted here. An empty text passes
  // as plain and logs as nothing.
  const bool plain = text.size() <= Session::kLogScalars && std::all_of(text.begin(), text.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                              c == '-';
                     });
  return plain ? std::string(text) : log_quote(text);
}

std::string member_status(bool connected, std::optional<proto::StatusState> state, bool cs) {
  if (!connected) return "offline";
  if (!state) return cs ? "připojuje se" : "joining";
  switch (*state) {
    case proto::StatusState::Ready: return cs ? "připraven(a)" : "ready";
    case proto::StatusState::Buffering: return cs ? "načítá" : "buffering";
    case proto::StatusState::Playing: return cs ? "sleduje" : "watching";
    case proto::StatusState::Paused: return cs ? "pozastaveno" : "paused";
  }
  return "offline";
}

// sorted_ holds views into the caller's strings, so names must outlive this object and stay
// unchanged while it is used.
NameCounts::NameCounts(const std::vector<std::string>& names) : sorted_(names.begin(), names.end()) {
  std::sort(sorted_.begin(), sorted_.end());
}

// Counts exact matches first, then names that already carry a suffix; the two sets cannot overlap,
// since the latter are longer. With "Eva", "Eva · TV" and "Jan" in the list, "Eva" counts 1 + 1
// and gets its device, while "Jan" counts 1 and stays bare.
std::string NameCounts::with_device(std::string_view name, const std::optional<std::string>& device) const {
  if (!device || device->empty()) return std::string(name);
  const auto [lo, hi] = std::equal_range(sorted_.begin(), sorted_.end(), name);
  std::size_t count = static_cast<std::size_t>(hi - lo);
  if (count < 2) {
    // Names beginning with "{name} · " sort together, below "{name} ·!".
    std::string from = fmt::format("{}{}", name, kSep);
    std::string to = from;
    // The space is 0x20 and '!' is 0x21, the next byte value, so the half-open range from..to
    // holds exactly the strings that begin with from.
    to.back() = '!';
    count += static_cast<std::size_t>(std::lower_bound(sorted_.begin(), sorted_.end(), std::string_view(to)) -
                                      std::lower_bound(sorted_.begin(), sorted_.end(), std::string_view(from)));
  }
  if (count < 2) return std::string(name);
  return fmt::format("{}{}{}", name, kSep, *device);
}

std::string with_device(std::string_view name, const std::optional<std::string>& device,
                        const std::vector<std::string>& names) {
  return NameCounts(names).with_device(name, device);
}

// Rebuilds the status and sync lines from current state, then hands over the whole view. A
// replaced session returns before changing anything.
void Session::push_view() {
  PartyHost* h = host();
  if (!h) return;
  const bool cs = h->cs();
  if (view.pending) {
    view.room_status = cs ? "Čekáte na schválení hostitelem…" : "Waiting for the host to let you in…";
  } else if (view.connected) {
    const auto rtt = clock.best_rtt();
    const std::string ms = rtt ? fmt::format(" · {} ms", *rtt) : std::string();
    view.room_status = cs ? fmt::format("Připojeno · diváků: {}{}", view.members.size(), ms)
                          : fmt::format("Connected · {} watching{}", view.members.size(), ms);
  } else {
    view.room_status = cs ? "Připojování…" : "Connecting…";
  }
  // Stored in the view before it is sent, because refresh_sync compares against this value to
  // decide whether a push is due.
  view.sync = compute_sync();
  h->view(view);
}

// Nullopt means no sync line. One is shown only for an admitted, connected member whose player has
// the room's title open and who has received a timeline.
std::optional<PartySync> Session::compute_sync() const {
  if (view.pending || !view.connected || !ctl.timeline || !attached()) return std::nullopt;
  const control::Timeline& t = *ctl.timeline;
  const auto waiting = [&]() -> PartySync {
    PartySync::Waiting w;
    for (const MemberView& m : view.members)
      if (!m.is_you && m.connected && m.state != proto::StatusState::Ready) w.names.push_back(m.name);
    // Nobody else is holding the room up, yet it is still preparing, so the line falls back to
    // catching up rather than an empty list of names.
    if (w.names.empty()) return PartySync{PartySync::Catching{}};
    return PartySync{std::move(w)};
  };
  const PartySync catching{PartySync::Catching{}};
  switch (t.state) {
    case TimelineState::Paused:
      return PartySync{PartySync::Paused{paused_by ? std::optional(clean_text(*paused_by)) : std::nullopt,
                                         sat::to_u64(t.position_ms)}};
    case TimelineState::Playing:
      switch (ctl.phase) {
        case ControlPhase::Idle: return std::nullopt;
        case ControlPhase::Holding: return ctl.reported ? std::nullopt : std::optional(catching);
        case ControlPhase::Seeking: return catching;
        case ControlPhase::Running: return attached()->paused ? std::optional(catching) : std::nullopt;
      }
      return std::nullopt;
    case TimelineState::Preparing:
      switch (ctl.phase) {
        // This member's own loading comes first: only once readiness is reported does the line
        // name the others.
        case ControlPhase::Holding: return ctl.reported ? waiting() : catching;
        case ControlPhase::Seeking: return catching;
        case ControlPhase::Idle:
        case ControlPhase::Running: return waiting();
      }
  }
  return std::nullopt;
}

void Session::refresh_sync() {
  if (compute_sync() != view.sync) push_view();
}

// Opens the room's title at most once per media. Until a timeline is known and the member is
// admitted and connected it returns without setting title_ensured, so a later call tries again.
void Session::ensure_title() {
  if (title_ensured || view.pending || !view.connected || !ctl.timeline) return;
  PartyHost* h = host();
  if (!h) return;
  const auto open = h->open_title_now();
  // The title is already open: controller state is left alone and nothing is reopened.
  if (open && open->first == media.media_type && open->second == media.media_id) {
    title_ensured = true;
    return;
  }
  const std::int64_t now = server_now();
  const control::Timeline t = *ctl.timeline;
  ctl.ready_pos.reset();
  ctl.rate = 1.0;
  ctl.steering = false;
  std::int64_t start = std::max<std::int64_t>(t.position_ms, 0);
  // The room is not running, so the controller holds at the room's position, with reported cleared
  // because this member is not ready there yet.
  if (t.state != TimelineState::Playing) {
    start = ctl.cap(start);
    ctl.phase = ControlPhase::Holding;
    ctl.reported = false;
    ctl.target_ms = start;
  } else {
    std::int64_t resume = t.at_server_ms;
    // Aims ahead of the room to leave time for opening. Position 60000 at server time 100000, now
    // 105000, lead 2000: ahead is 3000 + 5000, start 68000, resume 108000, three seconds from now.
    // Resume is derived after the cap, so a start cut to 66000 resumes at 106000 and still lies on
    // the timeline.
    if (now >= t.at_server_ms) {
      const std::int64_t ahead = sat::add(std::max<std::int64_t>(ctl.lead_ms, 3000), sat::sub(now, t.at_server_ms));
      start = std::max<std::int64_t>(sat::add(t.position_ms, ahead), 0);
      start = ctl.cap(start);
      resume = sat::add(t.at_server_ms, sat::sub(start, t.position_ms));
    } else {
      // The timeline begins in the future: start at its own position and resume at its own time.
      start = ctl.cap(start);
    }
    ctl.phase = ControlPhase::Seeking;
    ctl.target_ms = start;
    ctl.resume_at_ms = resume;
    ctl.seek_at_ms = now;
  }
  title_ensured = true;
  deferred_plan = t.seq;
  QM_INFO(kLogTarget, "watch party: opening {}/{} at {} ms", log_word(media.media_type), media.media_id, start);
  h->open_title(media.media_type, media.media_id, sat::to_u64(start));
}

// The title is matched before the clock is read, so a position from some other title is never
// taken for the room's.
std::optional<Attached> Session::attached() const {
  PartyHost* h = host();
  if (!h || !parts_.player) return std::nullopt;
  const auto open = h->open_title_now();
  if (!open || open->first != media.media_type || open->second != media.media_id) return std::nullopt;
  const PlayerPort::Clock c = parts_.player->clock_position();
  return Attached{c.position_ms, c.running, parts_.player->paused()};
}

void Session::change_media(const RoomMedia& m) {
  // A repeat of the same media must not clear title_ensured, or the title would be checked and
  // possibly opened again.
  if (m == media) return;
  QM_INFO(kLogTarget, "watch party: room moved to {}/{}", log_word(m.media_type), m.media_id);
  ctl.duration_ms = m.duration_ms;
  ctl.phase = ControlPhase::Idle;
  ctl.ready_pos.reset();
  ctl.steering = false;
  media = m;
  title_ensured = false;
  // Both deferred values belong to the previous title and must not be acted on for the new one.
  deferred_plan.reset();
  deferred_ready.reset();
}

// Takes a pause with no author within the last second of an episode as its end. With a duration of
// 1500000, a pause at 1499000 counts and one at 1498999 does not. An unknown duration never
// counts.
bool Session::is_end_of_episode(TimelineState state, std::int64_t position_ms, bool author_present) const {
  if (!media.duration_ms || media.media_type != "episode" || state != TimelineState::Paused || author_present)
    return false;
  const std::uint64_t pos = sat::to_u64(position_ms);
  const std::uint64_t end = pos > UINT64_MAX - 1000 ? UINT64_MAX : pos + 1000;
  return end >= *media.duration_ms;
}

ConnectOutcome Session::on_close(std::optional<std::uint16_t> code) {
  PartyHost* h = host();
  const bool cs = h && h->cs();
  const auto end = [&](std::string_view en, std::string_view cz, bool gone) {
    // run_session reads room_gone after its loop to call room_ended. A declined or unanswered
    // request ends the session without it.
    if (gone) room_gone = true;
    return ConnectOutcome{ConnectOutcome::End{std::string(cs ? cz : en)}};
  };
  // A missing code becomes 0 and, like an unlisted one, reaches the reconnect at the bottom; only
  // the codes listed with an End finish the session.
  switch (code.value_or(0)) {
    case 4001: return end("The host removed you from the room", "Hostitel vás z místnosti odebral", true);
    case 4002: return end("The room was closed", "Místnost byla ukončena", true);
    case 4003: return ConnectOutcome{ConnectOutcome::End{}};
    case 4005: return end("The room expired", "Místnost vypršela", true);
    case 4006: return end("The host declined your request", "Hostitel žádost zamítl", false);
    case 4007: return end("The host did not answer", "Hostitel neodpověděl", false);
    case 4008:
      QM_WARN(kLogTarget, "watch party: socket token expired before a renew, reconnecting");
      return ConnectOutcome{ConnectOutcome::Reconnect{}};
    default: break;
  }
  if (code)
    QM_INFO(kLogTarget, "watch party: socket closed (Some({})), reconnecting", *code);
  else
    QM_INFO(kLogTarget, "watch party: socket closed (None), reconnecting");
  return ConnectOutcome{ConnectOutcome::Reconnect{}};
}

}  // namespace party
