// The party's event feed and rising reactions on the player page: one
// PartyEvent becomes a feed line or a reaction row in PartyUi's models, and
// single-shot timers take it away again (a line fades at 4.2 s and goes at
// 4.5 s, a reaction goes at 3.1 s). At most 3 lines and 12 reactions. On
// the player page each change waits for the video's next frame
// (AnimationClock::with_next_frame), so none draws a frame of its own.
//
// Thread: everything here runs on the UI thread, except PARTY_ITEM_ID and
// the pure text helpers, which any thread may use.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "party/records.h"
#include "window/app_window.h"

namespace party {

// The keys of feed lines and reactions: one process-wide counter, taken
// (fetch-add) by every party_show_event, shown or not. Wraps after 2^32.
extern std::atomic<std::uint32_t> PARTY_ITEM_ID;

inline constexpr std::size_t kFeedLines = 3;
inline constexpr std::size_t kReactionRows = 12;

// H:MM:SS from one hour on, else M:SS; whole seconds, truncated.
std::string clock_text(std::uint64_t ms);
// The avatar letter: the first character of the trimmed name, upper-cased
// with the full mapping (so "ß" gives "SS"); empty for a blank name.
std::string feed_initial(std::string_view name);
// The avatar colour's index 0-5: h = h * 31 + u over the UTF-16 units of
// the untrimmed name, wrapping in 32 bits, Euclidean remainder of the
// signed value.
int palette_index(std::string_view name);
// "#E50914" ... "#F472B6".
QColor palette_colour(int index);

// The installed models (PartyUi owns them for the window's life).
ui::RowModel<ui::PartyFeedItem>* party_feed_model(ui::AppWindow& window);
ui::RowModel<ui::PartyReactionItem>* party_reaction_model(ui::AppWindow& window);

// Clears the lines and reactions, with those still on their way to the
// page (which, on the player page, wait for the video's next frame).
void party_forget_rows(ui::AppWindow& window);

// Shows one event: a member action or notice as a feed line, a reaction as
// a rising reaction. `cs`: the interface is Czech. UI thread only.
void party_show_event(ui::AppWindow& window, PartyEvent event, bool cs);

}  // namespace party
