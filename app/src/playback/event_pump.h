// The player event pump: the one task that turns the player's events into
// the player page's state, reports progress on errors and at the end of a
// title, and moves on at the end (next episode, the room's next step, or
// back out of the player).
//
// Thread: the pump runs on the runtime and handles events strictly in the
// order received; every window change is a closure posted to the UI thread
// (dropped when the window is gone). The stall watcher and the next-step
// task are tasks of their own on the pump's executor.
//
// Stale events: Position and EndOfStream are taken only while no open runs
// and after a Prepared seen while the open task had marked the current
// generation prepared (Backend::prepared_gen == open_gen), so what the
// previous title left queued never reaches the next one. The stall
// generation is Backend::stall_gen: every Buffering, Ready and Playing event
// and every open advance it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "backend/backend.h"
#include "player/events.h"
#include "rt/broadcast.h"
#include "rt/task.h"
#include "window/app_window.h"

namespace playback {

struct PumpOptions {
  std::chrono::milliseconds stall_notice{3000};  // a stall this long shows the network notice
  bool periodic = false;                         // progress::periodic_progress_save() in the program
  // Called on the UI thread when playback stops on an error or an early end;
  // keep_awake::set_keep_awake when empty.
  std::function<void(bool)> keep_awake;
};

// Whole milliseconds of a position or duration.
std::uint64_t whole_ms(std::chrono::nanoseconds d);
// The end of stream came early: no duration, or p not above 95 % of d.
bool ended_early(std::uint64_t p_ms, std::uint64_t d_ms);

// Runs until the bus closes. A lag (events overwritten before they were
// read) is skipped without any action.
player::rt::Task<void> player_event_pump(player::rt::BroadcastReceiver<player::player::PlayerEvent> rx,
                                         backend::BackendPtr b, ui::WeakWindow w, PumpOptions options = {});

// After a title ended outside a party: for an episode with a successor,
// opens it from its start; otherwise leaves the player. Either step runs only
// while the player page is shown, the same title is current and no open or
// leave happened since `gen` (Backend::open_gen when the title ended).
player::rt::Task<void> next_step(backend::BackendPtr b, ui::WeakWindow w, backend::PlayingItem item, std::uint64_t gen);

}  // namespace playback
