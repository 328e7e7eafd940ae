/*
 * Fills the settings page, the profile and the volume controls after a sign-in, from the stored
 * state and a user-info request. The font-cache limit and size go first, since they need no answer
 * from the identity server; the rest follows in one post after the request. The state is copied
 * out under its lock, which is released before any waiting on the network or the window.
 */
#include "prefs/pref_handlers.h"

#include "auth/auth_client.h"
#include "rt/mutex.h"
#include "storage/app_state.h"

namespace prefs {

namespace {

// A copy that can travel to the event loop without the state lock. The two `_off` fields keep the
// stored sense and are inverted only when set on the window.
struct Stored {
  std::string username;
  bool hdr = false;
  bool decode_8bit = false;
  bool switching = false;
  bool native_hdr_off = false;
  bool spatial_audio_off = false;
  std::string subtitle_color;
  float volume = 1.0f;
  bool muted = false;
};

// An absent limit becomes 500, while a stored 0 stays 0 and means no disk cache.
player::rt::Task<std::uint32_t> stored_limit(backend::BackendPtr b) {
  auto st = co_await backend::lock_state(*b).lock();
  co_return st->subtitle_font_cache_mb.value_or(font_cache::kDefaultLimitMb);
}

player::rt::Task<Stored> copy_stored(backend::BackendPtr b) {
  auto st = co_await backend::lock_state(*b).lock();
  Stored out;
  out.username = st->username.value_or("");
  out.hdr = st->preferred_hdr;
  out.decode_8bit = st->preferred_hdr_decode_8bit;
  out.switching = st->preferred_switching;
  out.native_hdr_off = st->preferred_native_hdr_off;
  out.spatial_audio_off = st->preferred_spatial_audio_off;
  out.subtitle_color = st->preferred_subtitle_color.value_or("default");
  // Under the state lock, as every reader of both does.
  out.volume = b->audio_volume.get();
  out.muted = b->audio_muted.load();
  co_return out;
}

}  // namespace

player::rt::Task<void> push_profile_and_prefs(ui::WeakWindow window, backend::BackendPtr b,
                                              font_cache::Blocking blocking) {
  // Without a sign-in client there is nothing to compare, and current() is true throughout.
  const std::uint64_t gen = b->auth_client ? b->auth_client->generation() : 0;
  auto current = [b, gen] { return !b->auth_client || b->auth_client->generation() == gen; };

  auto reading = stored_limit(b);
  const std::uint32_t mb = co_await std::move(reading);
  window.post([mb](ui::AppWindow& w) { w.set_preferred_font_cache_mb(static_cast<std::int32_t>(mb)); });
  auto measuring = font_cache::push_font_cache_size(window, blocking);
  co_await std::move(measuring);

  auth::UserInfo info;
  if (b->auth_client) {
    auto asking = b->auth_client->userinfo();
    player::Result<auth::UserInfo> got = co_await std::move(asking);
    if (got) info = std::move(got).value();  // failures leave e-mail and name empty, unlogged
  }
  // Copied after the request: a switch flipped while it ran is saved by now
  // and must not be undone by this push.
  auto copying = copy_stored(b);
  Stored s = co_await std::move(copying);
  if (!current()) co_return;
  window.post([s = std::move(s), info = std::move(info), current](ui::AppWindow& w) {
    // Asked again on the event loop, because a newer sign-in may begin between the post and its
    // run.
    if (!current()) return;
    // The stored user name wins; the server's is used only when that is empty, and with neither
    // the field is blank.
    w.set_profile_username(!s.username.empty() ? s.username : info.preferred_username.value_or(""));
    w.set_profile_email(info.email.value_or(""));
    w.set_profile_name(info.name.value_or(""));
    w.set_preferred_hdr(s.hdr);
    w.set_preferred_switching(s.switching);
    w.set_preferred_hdr_decode_8bit(s.decode_8bit);
    // The page's switch is on while the feature is wanted, so a stored false shows as on.
    w.set_preferred_native_hdr_off(!s.native_hdr_off);
    w.set_preferred_spatial_audio_off(!s.spatial_audio_off);
    w.set_preferred_subtitle_color(s.subtitle_color);
    w.set_volume(s.volume);
    w.set_muted(s.muted);
  });
}

}  // namespace prefs
