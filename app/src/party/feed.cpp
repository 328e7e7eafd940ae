/*
 * Shows party events as short-lived rows in two models, one for feed lines and one for reactions.
 * Each event takes a fresh key, its row is appended through the animation clock when there is one,
 * and single-shot timers later look the row up by that key to fade or remove it. Keys are used
 * because indexes shift as older rows go. Delayed closures hold only a weak window handle, so they
 * do nothing once the window is gone.
 */
#include "party/feed.h"

#include <array>
#include <chrono>
#include <utility>

#include <QCoreApplication>
#include <QQuickWindow>
#include <QString>
#include <QTimer>
#include <QQmlEngine>
#include <fmt/format.h>

#include "animation_clock.h"

namespace party {

std::atomic<std::uint32_t> PARTY_ITEM_ID{0};

namespace {

using namespace std::chrono_literals;

constexpr auto kFade = 4200ms;
constexpr auto kFadeOut = 300ms;
constexpr auto kRise = 3100ms;

// The entry count must match the remainder of 6 in palette_index; with fewer entries, at() in
// palette_colour would throw for the highest index.
constexpr std::array<const char*, 6> kPalette{"#E50914", "#60A5FA", "#34D399", "#FBBF24", "#A78BFA", "#F472B6"};

struct Texts {
  const char* kind;
  const char* en;
  const char* cs;
};

Texts texts_of(MemberAction a) {
  switch (a) {
    case MemberAction::Paused:
      return {"paused", "paused", "pauza"};
    case MemberAction::Played:
      return {"played", "played", "přehrávání"};
    case MemberAction::Seeked:
      // Only this action's text is run through the formatter, with the clock text in place of the
      // braces; both languages need the placeholder.
      return {"seeked", "jumped to {}", "posun na {}"};
    case MemberAction::Next:
      return {"next", "next episode", "další díl"};
    case MemberAction::Joined:
      return {"joined", "joined", "připojení"};
    case MemberAction::Left:
      return {"left", "left", "odchod"};
  }
  return {"joined", "joined", "připojení"};
}

// What a timer closure may touch: the window through its weak handle (which
// is null off the UI thread) and the window as the timer's context, so a
// closed window takes its timers with it.
QObject* timer_context(ui::AppWindow& w) {
  if (QQuickWindow* q = w.window()) return q;
  return QCoreApplication::instance();
}

// The handle is upgraded when the timer fires, not when it is set, so the callback never receives
// a window that has since gone.
template <class F>
void after(ui::AppWindow& w, std::chrono::milliseconds delay, F&& f) {
  // Precise: a coarse timer may fire up to 5 % early.
  QTimer::singleShot(delay, Qt::PreciseTimer, timer_context(w),
                     [weak = w.as_weak(), f = std::forward<F>(f)]() mutable {
                       if (ui::AppWindow* win = weak.upgrade()) f(*win);
                     });
}

// May be null, in which case in_next_frame applies the change at once.
ui::AnimationClock* animation_clock(ui::AppWindow& w) {
  return w.engine().singletonInstance<ui::AnimationClock*>(qmlTypeId("Quellmont", 1, 0, "AnimationClock"));
}

// A row that comes or goes changes the page: on the player page that lands
// in the video's next frame rather than drawing one of its own.
template <class F>
void in_next_frame(ui::AppWindow& w, F&& f) {
  ui::AnimationClock* clock = animation_clock(w);
  if (clock == nullptr) {
    f(w);
    return;
  }
  // The party object passed here is the one party_forget_rows hands to forget, which ties queued
  // changes to that call.
  clock->with_next_frame(&w.party(), [weak = w.as_weak(), f = std::forward<F>(f)]() mutable {
    if (ui::AppWindow* win = weak.upgrade()) f(*win);
  });
}

void show_reaction(ui::AppWindow& w, std::int32_t key, PartyEvent::Reaction r) {
  in_next_frame(w, [key, r = std::move(r)](ui::AppWindow& win) mutable {
    auto* model = party_reaction_model(win);
    if (model == nullptr) return;
    while (model->size() > kReactionRows - 1) model->remove(0);
    // Older rows were dropped from the front down to 11, so this append ends at 12 at most.
    model->append(ui::PartyReactionItem{.key = key, .reaction = std::move(r.reaction), .name = std::move(r.name)});
  });
  // The delay counts from the event, not from the frame that shows the row. If the row limit has
  // already pushed the reaction out, no key matches and nothing is removed.
  after(w, kRise, [key](ui::AppWindow& win) {
    in_next_frame(win, [key](ui::AppWindow& w2) {
      if (auto* m = party_reaction_model(w2)) m->remove_if_first([key](const auto& row) { return row.key == key; });
    });
  });
}

void show_line(ui::AppWindow& w, std::int32_t key, std::string kind, std::string name, std::string text) {
  // The letter and colour must be taken before the name is moved into the row below.
  std::string initial = feed_initial(name);
  const QColor colour = palette_colour(palette_index(name));
  in_next_frame(w, [row = ui::PartyFeedItem{.key = key,
                                            .fading = false,
                                            .initial = std::move(initial),
                                            .kind = std::move(kind),
                                            .name = std::move(name),
                                            .text = std::move(text),
                                            .color = colour}](ui::AppWindow& win) mutable {
    auto* model = party_feed_model(win);
    if (model == nullptr) return;
    while (model->size() > kFeedLines - 1) model->remove(0);
    model->append(std::move(row));
  });
  after(w, kFade, [key](ui::AppWindow& win) {
    in_next_frame(win, [key](ui::AppWindow& w2) {
      auto* m = party_feed_model(w2);
      if (m == nullptr) return;
      for (std::size_t i = 0; i < m->size(); ++i) {
        // The line may have moved up or been dropped since it was added, so its index is looked up
        // afresh.
        if (m->at(i).key != key) continue;
        ui::PartyFeedItem fading = m->at(i);
        fading.fading = true;
        m->replace(i, std::move(fading));
        break;
      }
    });
    // Started by the fade timer itself rather than by the frame that applies the fade, so removal
    // is due at 4200 + 300 = 4500 ms even if that frame comes late.
    after(win, kFadeOut, [key](ui::AppWindow& w2) {
      in_next_frame(w2, [key](ui::AppWindow& w3) {
        if (auto* m = party_feed_model(w3)) m->remove_if_first([key](const auto& row) { return row.key == key; });
      });
    });
  });
}

}  // namespace

// 3725000 ms is 3725 s and gives 1:02:05, while 59999 ms gives 0:59. Hours are neither padded nor
// limited.
std::string clock_text(std::uint64_t ms) {
  const std::uint64_t s = ms / 1000;
  if (ms >= 3'600'000) return fmt::format("{}:{:02}:{:02}", ms / 3'600'000, (s % 3600) / 60, s % 60);
  return fmt::format("{}:{:02}", (s % 3600) / 60, s % 60);
}

std::string feed_initial(std::string_view name) {
  // The length is passed explicitly because a string_view need not end in a null character.
  const QString trimmed = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).trimmed();
  if (trimmed.isEmpty()) return {};
  // One character: both halves of a surrogate pair.
  const qsizetype len = trimmed.size() > 1 && trimmed.at(0).isHighSurrogate() && trimmed.at(1).isLowSurrogate() ? 2 : 1;
  return trimmed.left(len).toUpper().toStdString();
}

// For "AB" the hash is 65 * 31 + 66 = 2081, and 2081 % 6 gives 5. The remainder in C++ takes the
// sign of the dividend, so a hash that reads as -1 gives -1 and is shifted to 5.
int palette_index(std::string_view name) {
  const QString s = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
  std::uint32_t h = 0;  // unsigned: the wrap-around is defined
  for (QChar u : s) h = h * 31u + u.unicode();
  const auto v = static_cast<std::int32_t>(h);
  const int r = static_cast<int>(v % 6);
  return r < 0 ? r + 6 : r;
}

QColor palette_colour(int index) { return QColor(kPalette.at(static_cast<std::size_t>(index))); }

ui::RowModel<ui::PartyFeedItem>* party_feed_model(ui::AppWindow& window) { return &window.party().feed_model(); }

ui::RowModel<ui::PartyReactionItem>* party_reaction_model(ui::AppWindow& window) {
  return &window.party().reactions_model();
}

void party_forget_rows(ui::AppWindow& window) {
  // Without this, rows still queued for the next frame would appear after the models were cleared.
  // Timers already running are left alone; they find no matching key.
  if (ui::AnimationClock* clock = animation_clock(window)) clock->forget(&window.party());
  window.party().feed_model().clear();
  window.party().reactions_model().clear();
}

void party_show_event(ui::AppWindow& window, PartyEvent event, bool cs) {
  const auto key = static_cast<std::int32_t>(PARTY_ITEM_ID.fetch_add(1));
  if (auto* r = std::get_if<PartyEvent::Reaction>(&event.value)) {
    show_reaction(window, key, std::move(*r));
    return;
  }
  if (auto* n = std::get_if<PartyEvent::Notice>(&event.value)) {
    // The empty name gives a notice no avatar letter and, with a hash of 0, the first palette
    // colour.
    show_line(window, key, "notice", {}, std::move(n->text));
    return;
  }
  // Throws if the event holds neither of the kinds handled above nor a member action, so a new
  // kind needs its own branch before this line.
  auto& m = std::get<PartyEvent::Member>(event.value);
  const Texts t = texts_of(m.action);
  std::string text = cs ? t.cs : t.en;
  // The format string is chosen at run time, hence the runtime wrapper. A seek without a position
  // shows as 0:00.
  if (m.action == MemberAction::Seeked) text = fmt::format(fmt::runtime(text), clock_text(m.position_ms.value_or(0)));
  show_line(window, key, t.kind, std::move(m.name), std::move(text));
}

}  // namespace party
