// The session's room state: server messages, player events, the tick, and
// carrying out the controller's actions.
#include "party/session.h"

#include <algorithm>

#include <fmt/format.h>

#include "party/sat.h"
#include "party/watch_party.h"
#include "utils/log.h"

namespace party {

namespace events = player::player::events;
using control::ControlPhase;
using player::Status;
using player::Unit;
using player::rt::Task;
using proto::ClientMsg;
using proto::ServerMsg;
using proto::StatusState;

namespace {

// Reach of the repeat check in status(): Buffering sent at 1000 drops another Buffering at 1400,
// while one at 1500 goes out again.
constexpr std::int64_t kDedupMs = 500;
// Least session time between two periodic statuses sent by tick() while Running.
constexpr std::int64_t kPeriodMs = 2000;
constexpr std::size_t kFeedPerMessage = 3;  // the feed shows the newest three anyway

// Derives the feed's verb from two neighbouring states. Preparing after Paused is a start, after
// anything else a jump; Paused after Paused is a jump within a paused room. Playing after
// Preparing gives none, because the start or jump was already told when the room began to prepare.
std::optional<MemberAction> state_action(TimelineState now, TimelineState before) {
  switch (now) {
    case TimelineState::Preparing:
      return before == TimelineState::Paused ? MemberAction::Played : MemberAction::Seeked;
    case TimelineState::Paused:
      return before == TimelineState::Paused ? MemberAction::Seeked : MemberAction::Paused;
    case TimelineState::Playing:
      if (before == TimelineState::Paused) return MemberAction::Played;
      return std::nullopt;
  }
  return std::nullopt;
}

std::int64_t ns_to_ms(std::chrono::nanoseconds ns) { return ns.count() / 1'000'000; }

}  // namespace

// ctl is built from the member room and not from r, which has been moved from by then, so room
// must stay declared before ctl in the class.
Session::Session(SessionParts parts, Room r, std::optional<InitialCmd> initial,
                 std::shared_ptr<SharedCell<bool>> host_cell,
                 std::shared_ptr<SharedCell<std::optional<control::Timeline>>> timeline)
    : room(std::move(r)),
      initial_cmd(initial),
      host_flag(std::move(host_cell)),
      timeline_cell(std::move(timeline)),
      ctl(room.duration_ms),
      parts_(std::move(parts)) {
  // The default clock has to be in place before epoch is read from it; epoch is the zero point of
  // session time.
  if (!parts_.now) parts_.now = [] { return std::chrono::steady_clock::now(); };
  epoch = parts_.now();
  media = RoomMedia{room.duration_ms, room.media_type, room.media_id};
  self_id = room.member_id;
  view.code = room.join_code.value_or("");
  for (const proto::LobbyEntry& e : room.pending) view.lobby.push_back(LobbyView{e.id, clean_text(e.name)});
  // connected stays false here; a Welcome or a Pending message turns it on.
  view.in_room = true;
  view.pending = room.status == "pending";
  view.is_host = room.is_host;
  view.locked = room.locked.value_or(false);
  view.auto_approve = room.auto_approve.value_or(false);
}

// Without a current callback the session counts as live. The answer can change across a co_await,
// so it is asked for again rather than kept.
bool Session::live() const { return !parts_.current || parts_.current(); }

// Null once the session is no longer live, so callers must test it; that test keeps an outdated
// session from reporting to the application.
PartyHost* Session::host() const { return live() ? parts_.host : nullptr; }

void Session::notice(std::string_view en, std::string_view cs) {
  if (PartyHost* h = host()) h->notice_in(std::string(en), std::string(cs));
}

std::int64_t Session::session_now_ms() const { return clock::session_ms(epoch, parts_.now()); }

// Session time plus the clock's offset: 5000 with an offset of 1,000,000 is 1,005,000. The sum
// saturates, since the offset comes from the server's readings.
std::int64_t Session::server_now() const { return sat::add(session_now_ms(), clock.offset()); }

// Restarts the period, so that the first periodic status comes 2000 ms or more into the new
// connection and not at once after a long gap.
void Session::begin_connection() { period_from_ms_ = session_now_ms(); }

// Members, lobby and connected_ids are kept, so the next member list is compared with the one from
// before the break and still tells who came or went.
void Session::disconnected() {
  view.connected = false;
  push_view();
}

Task<Status> Session::on_server(const ServerMsg& msg, Link& link) {
  PartyHost* h = host();
  const bool cs = h && h->cs();
  if (const auto* w = std::get_if<ServerMsg::Welcome>(&msg.value)) {
    // The room may have moved to another title while this client was away; a reconnect to the same
    // title does not go through change_media.
    if (w->media_type != media.media_type || w->media_id != media.media_id)
      change_media(RoomMedia{w->duration_ms, w->media_type, w->media_id});
    // Seeded only while the clock has no sample, so a reconnect keeps the offset already measured.
    if (clock.size() == 0) clock.seed(w->server_ms, session_now_ms());
    self_id = w->member_id;
    view.pending = false;
    view.connected = true;
    // A Welcome without a duration leaves the known one in place.
    if (w->duration_ms) ctl.duration_ms = w->duration_ms;
    // A report made over an earlier connection must not count for this one.
    if (ctl.phase == ControlPhase::Holding) ctl.reported = false;
    push_view();
  } else if (const auto* s = std::get_if<ServerMsg::State>(&msg.value)) {
    // s points into msg, so the caller must keep the message alive until this task is done.
    auto t = on_state(*s, link);
    Status r = co_await std::move(t);
    co_return r;
  } else if (const auto* m = std::get_if<ServerMsg::Members>(&msg.value)) {
    on_members(*m, cs);
  } else if (const auto* hi = std::get_if<ServerMsg::HostInfo>(&msg.value)) {
    // Set without a notice: the next member list that marks this member as host finds no change
    // and stays silent too.
    view.is_host = true;
    if (host_flag) host_flag->set(true);
    view.code = hi->join_code;
    view.locked = hi->locked;
    view.auto_approve = hi->auto_approve;
    push_view();
  } else if (const auto* l = std::get_if<ServerMsg::Lobby>(&msg.value)) {
    on_lobby(*l, cs);
  } else if (std::holds_alternative<ServerMsg::Pending>(msg.value)) {
    view.pending = true;
    view.connected = true;
    push_view();
  } else if (std::holds_alternative<ServerMsg::Approved>(msg.value)) {
    view.pending = false;
    push_view();
    notice("The host let you in", "Hostitel vás pustil dovnitř");
  } else if (const auto* e = std::get_if<ServerMsg::Error>(&msg.value)) {
    // Logged only; neither the view nor the connection changes because of it.
    QM_WARN(kLogTarget, "watch party error {}: {}", log_quote(e->code), log_quote(e->message.value_or("")));
  } else if (const auto* md = std::get_if<ServerMsg::Media>(&msg.value)) {
    change_media(RoomMedia{md->duration_ms, md->media_type, md->media_id});
    if (md->by && *md->by != self_name && h)
      if (PartyHost* hh = host()) hh->event(PartyEvent{PartyEvent::Member{MemberAction::Next, clean_text(*md->by), {}}});
    push_view();
  } else if (const auto* re = std::get_if<ServerMsg::Reaction>(&msg.value)) {
    if (proto::reaction_emoji(re->emoji)) {
      std::string name;
      const auto row = std::find_if(view.members.begin(), view.members.end(),
                                    [&](const MemberView& v) { return v.id == re->member_id; });
      // A listed sender is shown with the text of their row, so the feed and the member list
      // agree; one who is not listed is shown by the name in the message.
      name = row != view.members.end() ? row->name : clean_text(re->name);
      if (PartyHost* hh = host()) hh->event(PartyEvent{PartyEvent::Reaction{std::move(name), re->emoji}});
    }
  }
  co_return Unit{};
}

Task<Status> Session::on_state(const ServerMsg::State& s, Link& link) {
  const control::Timeline t{s.seq, sat::to_i64(s.position_ms), s.at_server_ms, s.state};
  // The handle's cell takes each state as it comes, whether or not the controller goes on to
  // follow it.
  if (timeline_cell) timeline_cell->set(t);
  const bool is_newer = newer(s.seq);
  // A created room's first state is answered with the player's own position and is not planned
  // from, which would steer the player to the room instead. The exchange empties the command
  // before the send, so it goes out at most once, even when the send fails.
  if (initial_cmd) {
    const InitialCmd cmd = *std::exchange(initial_cmd, std::nullopt);
    if (is_newer) ctl.timeline = t;
    ClientMsg out{ClientMsg::Cmd{cmd.first ? CmdOp::Play : CmdOp::Seek, cmd.second, media.media_id}};
    auto send = link.send(std::move(out));
    Status r = co_await std::move(send);
    co_return r;
  }
  bool end_of_episode = false;
  if (is_newer) {
    // Assigned even when empty, so a newer state without a name clears the old one.
    paused_by = s.by;
    // Compares with the previous timeline, so ctl.timeline must not be replaced before this block;
    // the first state has nothing to compare with and gives no event.
    if (s.by && ctl.timeline && *s.by != self_name) {
      if (const auto action = state_action(s.state, ctl.timeline->state))
        if (PartyHost* h = host()) h->event(PartyEvent{PartyEvent::Member{*action, clean_text(*s.by), s.position_ms}});
    }
    end_of_episode = is_end_of_episode(s.state, t.position_ms, s.by.has_value());
  }
  const std::optional<Attached> at = attached();
  const std::int64_t now = server_now();
  control::Actions actions;
  if (is_newer) {
    ctl.timeline = t;
    // While the player is not on the room's title the timeline is only stored; tick() works from
    // it once the player is attached.
    if (at) actions = ctl.plan(now, at->position_ms, at->paused);
  }
  auto run = exec(actions, link);
  Status r = co_await std::move(run);
  if (!r) co_return r;
  push_view();
  // Comes last, after the actions have run and the view is out. live() is asked again because exec
  // may have suspended.
  if (end_of_episode && live() && parts_.next_episode) parts_.next_episode(media.media_id);
  co_return Unit{};
}

void Session::on_members(const ServerMsg::Members& m, bool cs) {
  self_id = m.self_id;
  std::vector<std::string> names;
  names.reserve(m.members.size());
  // self_name is kept as sent, not cleaned, because on_state and the Media branch compare it with
  // the raw name in by.
  for (const proto::MemberStatus& x : m.members) {
    names.push_back(x.name);
    if (x.id == self_id) self_name = x.name;
  }
  // Takes the names of the full list, so it must be built before the first row.
  const NameCounts counts(names);
  // The own id is left out, so the feed does not announce this member to themselves.
  std::set<std::string> now_connected;
  for (const proto::MemberStatus& x : m.members)
    if (x.connected && x.id != self_id) now_connected.insert(x.id);

  std::vector<MemberView> rows;
  rows.reserve(m.members.size());
  for (const proto::MemberStatus& x : m.members)
    rows.push_back(MemberView{x.id, clean_text(counts.with_device(x.name, x.device)), member_status(x.connected, x.status, cs),
                              x.is_host, x.id == self_id, x.connected, x.status});

  // The first list of a session is only the baseline and announces no one. After that, {A, B}
  // followed by {B, C} gives Joined for C, then Left for A. Left names come from the old rows, as
  // someone who is gone may have no new one, so view.members is replaced only afterwards.
  if (connected_ids) {
    std::vector<PartyEvent> feed;
    for (const MemberView& r : rows)
      if (now_connected.count(r.id) && !connected_ids->count(r.id))
        feed.push_back(PartyEvent{PartyEvent::Member{MemberAction::Joined, r.name, {}}});
    for (const MemberView& r : view.members)
      if (connected_ids->count(r.id) && !now_connected.count(r.id))
        feed.push_back(PartyEvent{PartyEvent::Member{MemberAction::Left, r.name, {}}});
    // Five events give a skip of 2 and the last three go out. Joins are queued ahead of leaves, so
    // they are the first to be dropped.
    const std::size_t skip = feed.size() > kFeedPerMessage ? feed.size() - kFeedPerMessage : 0;
    for (std::size_t i = skip; i < feed.size(); ++i)
      if (PartyHost* h = host()) h->event(std::move(feed[i]));
  }
  connected_ids = std::move(now_connected);
  view.members = std::move(rows);

  const auto me = std::find_if(m.members.begin(), m.members.end(),
                               [&](const proto::MemberStatus& x) { return x.id == self_id; });
  // An own id that is not in the list counts as not being host.
  const bool is_host = me != m.members.end() && me->is_host;
  // Gaining the role gives a notice; losing it changes only the view and the shared flag.
  if (is_host != view.is_host) {
    view.is_host = is_host;
    if (host_flag) host_flag->set(is_host);
    if (is_host) notice("You are the host now", "Jste hostitelem místnosti");
  }
  push_view();
}

void Session::on_lobby(const ServerMsg::Lobby& m, bool /*cs*/) {
  const std::size_t before = view.lobby.size();
  view.lobby.clear();
  for (const proto::LobbyEntry& e : m.pending) {
    std::string name = e.device && !e.device->empty() ? fmt::format("{} \u00b7 {}", e.name, *e.device) : e.name;
    view.lobby.push_back(LobbyView{e.id, clean_text(name)});
  }
  push_view();
  // Only growth is announced; an entry that goes away gives no notice.
  if (view.lobby.size() > before) notice("Someone wants to join", "Někdo se chce připojit");
}

Task<Status> Session::on_player(const player::player::PlayerEvent& ev, Link& link) {
  const std::optional<Attached> at = attached();
  if (!at) {
    // The position is kept for the first tick that finds the player attached; a later Ready
    // overwrites it. Other events are dropped while detached.
    if (const auto* r = std::get_if<events::Ready>(&ev)) deferred_ready = ns_to_ms(r->at);
    co_return Unit{};
  }
  if (const auto* b = std::get_if<events::Buffering>(&ev)) {
    // Applies in every phase: any buffering but a stall makes the remembered ready position void.
    if (b->reason != player::player::BufferingReason::Stall) ctl.ready_pos.reset();
    if (ctl.phase == ControlPhase::Running) {
      auto t = status(StatusState::Buffering, at->position_ms, link);
      Status r = co_await std::move(t);
      co_return r;
    }
  } else if (const auto* r = std::get_if<events::Ready>(&ev)) {
    auto t = ready(*at, ns_to_ms(r->at), link);
    Status s = co_await std::move(t);
    co_return s;
  } else if (std::holds_alternative<events::Playing>(ev)) {
    // Outside Running the player's Buffering and Playing events send nothing; what the room hears
    // then comes from the controller's Report actions.
    if (ctl.phase == ControlPhase::Running) {
      auto t = status(StatusState::Playing, at->position_ms, link);
      Status s = co_await std::move(t);
      co_return s;
    }
  }
  co_return Unit{};
}

Task<Status> Session::tick(Link& link) {
  // These two run before the attached test, so the sync line and the title are looked after even
  // while the player shows something else.
  refresh_sync();
  ensure_title();
  const std::optional<Attached> at = attached();
  if (!at) co_return Unit{};
  // Handled ahead of ctl.tick, so that the controller has seen the Ready when it plans. It is
  // cleared first and so is not repeated if the send fails.
  if (deferred_ready) {
    const std::int64_t pos = *std::exchange(deferred_ready, std::nullopt);
    auto t = ready(*at, pos, link);
    Status r = co_await std::move(t);
    if (!r) co_return r;
  }
  const control::Actions actions = ctl.tick(server_now(), *at);
  auto run = exec(actions, link);
  Status r = co_await std::move(run);
  if (!r) co_return r;
  const std::int64_t now = session_now_ms();
  // Sent past status() and send_status(): the repeat check does not hold this back, and
  // last_report stays as it was.
  if (ctl.phase == ControlPhase::Running && sat::sub(now, period_from_ms_) >= kPeriodMs) {
    // Set to now and not moved on by one period, so a late tick does not catch up: after 2000, a
    // tick at 7000 sends one status and the next is due at 9000.
    period_from_ms_ = now;
    ClientMsg out{ClientMsg::Status{at->running ? StatusState::Playing : StatusState::Buffering,
                                    sat::to_u64(at->position_ms), media.media_id}};
    auto send = link.send(std::move(out));
    Status s = co_await std::move(send);
    co_return s;
  }
  co_return Unit{};
}

Task<Status> Session::ready(const Attached& at, std::int64_t position_ms, Link& link) {
  const std::int64_t now = server_now();
  // Each Ready uses up the deferred plan. If it was noted for seq 7 and the timeline is now at 9,
  // a fresh plan from the player's present position replaces on_ready's actions; if it is still 7,
  // those stand. on_ready itself runs either way.
  const std::optional<std::uint64_t> plan_seq = std::exchange(deferred_plan, std::nullopt);
  const bool replan = plan_seq && ctl.timeline && ctl.timeline->seq != *plan_seq;
  control::Actions actions = ctl.on_ready(position_ms, now, at);
  if (replan) actions = ctl.plan(now, at.position_ms, at.paused);
  auto run = exec(actions, link);
  Status r = co_await std::move(run);
  co_return r;
}

Task<Status> Session::status(StatusState state, std::int64_t position_ms, Link& link) {
  const std::int64_t now = session_now_ms();
  // Only the last state is compared, so a change of state goes out at once however soon it comes.
  if (last_report && last_report->first == state && sat::sub(now, last_report->second) < kDedupMs)
    co_return Unit{};
  auto t = send_status(state, position_ms, link);
  Status r = co_await std::move(t);
  co_return r;
}

Task<Status> Session::send_status(StatusState state, std::int64_t position_ms, Link& link) {
  // Recorded for the controller's reports too, so that a player event repeating one shortly
  // afterwards is dropped by status().
  last_report = std::pair(state, session_now_ms());
  ClientMsg out{ClientMsg::Status{state, sat::to_u64(position_ms), media.media_id}};
  auto send = link.send(std::move(out));
  Status r = co_await std::move(send);
  co_return r;
}

// A flood of server states would otherwise log every plan: the first
// kPlanLines actions of a kPlanWindow are logged, the rest only counted and
// summed up once the window is over.
void Session::log_action(const control::Action& a) {
  // The summary of dropped lines is written before the new line, as it speaks of what came
  // earlier.
  const LogWindow::Pass p = plan_log_.pass(session_now_ms());
  if (p.left_out > 0) QM_INFO(kLogTarget, "watch party: {} more planned actions not logged", p.left_out);
  if (p.log) QM_INFO(kLogTarget, "watch party: {}", a.debug());
}

void Session::bad_frame(const player::Error& e) {
  // Has a window of its own, so a flood of bad frames does not use up the lines meant for planned
  // actions.
  const LogWindow::Pass p = bad_frame_log_.pass(session_now_ms());
  if (p.left_out > 0) QM_WARN(kLogTarget, "watch party: {} more bad frames not logged", p.left_out);
  if (p.log) QM_WARN(kLogTarget, "watch party: bad frame: {}", log_quote(e.what()));
}

// Carries out the actions in order and stops at the first report that fails, leaving the rest
// undone. actions is a reference, so the caller must hold it until this task ends.
Task<Status> Session::exec(const control::Actions& actions, Link& link) {
  if (actions.empty() || !live()) co_return Unit{};
  // Preparing counts as playing here; only Paused gives false.
  if (ctl.timeline)
    if (PartyHost* h = host()) h->playing_changed(ctl.timeline->state != TimelineState::Paused);
  for (const control::Action& a : actions) {
    // Asked before each action, because a report suspends and the session may have ended by the
    // time it resumes. The rest must then not touch the player, and the result is still success.
    if (!live()) co_return Unit{};
    log_action(a);
    // May be null: player actions are then logged and skipped, while reports still go out.
    PlayerPort* p = parts_.player;
    switch (a.kind) {
      case control::Action::Kind::Pause:
        if (p) p->pause_by_user();
        break;
      case control::Action::Kind::Seek:
        if (p) p->seek(a.ms);
        break;
      case control::Action::Kind::ResumeAfter:
        if (p) p->resume_after(a.ms);
        break;
      case control::Action::Kind::SetRate: {
        // In passthrough the player is held at 1.0. If the plan wanted 1.05, the controller's
        // rate, steering and rate_allowed are set back as well, or it would reckon with a speed
        // the player does not run at.
        const bool passthrough = p && p->is_passthrough();
        if (p) p->set_rate(passthrough ? 1.0 : a.rate);
        if (passthrough && a.rate != 1.0) {
          ctl.rate = 1.0;
          ctl.steering = false;
          ctl.rate_allowed = false;
        }
        break;
      }
      case control::Action::Kind::Report: {
        auto t = send_status(a.state, a.ms, link);
        Status r = co_await std::move(t);
        if (!r) co_return r;
        break;
      }
    }
  }
  co_return Unit{};
}

}  // namespace party
