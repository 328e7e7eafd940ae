/*
 * Turns the settings record and the keyring record into JSON text and back. Each parse function
 * reads the text into a document, wraps it in an ObjectReader and fills the fields one by one; the
 * first failure ends the parse, so no partial record comes out. Each serialiser drives a
 * json::Writer key by key and returns its text. Both parsers share the token and revoke-list
 * readers, so these fields follow the same rules in either record. Key names are spelled out
 * separately for reading and writing, so a renamed key has to change on both sides.
 */
#include "storage/app_state.h"

#include <cmath>

#include "storage/secrets.h"
#include "utils/json.h"
#include "utils/json_writer.h"

// The keyring record's text lives here too: both share the StoredToken form.
namespace storage {
namespace json = player::json;
using player::Err;
using player::Result;

namespace {

// All four members are required: a token object lacking one, say refresh_expires_at, fails the
// whole record instead of yielding a token with a zero expiry.
Result<StoredToken> read_token(const json::Value& v) {
  json::ObjectReader r(v, "struct StoredToken");
  StoredToken t;
  QM_TRY(t.access_token, r.required<std::string>("access_token"));
  QM_TRY(t.refresh_token, r.required<std::string>("refresh_token"));
  QM_TRY(t.access_expires_at, r.required<int64_t>("access_expires_at"));
  QM_TRY(t.refresh_expires_at, r.required<int64_t>("refresh_expires_at"));
  return t;
}

// A missing key and an explicit null both give an empty optional, while a token that is present
// but malformed is an error.
Result<std::optional<StoredToken>> read_optional_token(const json::ObjectReader& r) {
  // find can only hand back a pointer, so an error the reader already holds has to be returned
  // first, or it would pass for a missing token.
  QM_TRY_STATUS(r.status());
  const json::Value* m = r.find("token");
  if (!m || m->is_null()) return std::optional<StoredToken>();
  QM_TRY(auto t, read_token(*m));
  return std::optional<StoredToken>(std::move(t));
}

// A missing or null list is empty: nothing is lost by reading it so.
Result<std::vector<std::string>> read_revoke_list(const json::ObjectReader& r) {
  QM_TRY(auto list, r.optional<std::vector<std::string>>("pending_revoke"));
  return list.value_or(std::vector<std::string>{});
}

// An absent value becomes null rather than a left-out key, so the set of keys is the same whatever
// the record holds.
void write_opt_string(json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.write_string(*s);
  } else {
    w.write_null();
  }
}

// Zero is a value of its own here: 0 is written as 0, and only an absent value becomes null.
void write_opt_u32(json::Writer& w, const std::optional<uint32_t>& v) {
  if (v) {
    w.write_u64(*v);
  } else {
    w.write_null();
  }
}

// The four keys are the ones read_token requires; dropping one here would make the next parse of
// the text fail.
void write_token(json::Writer& w, const std::optional<StoredToken>& t) {
  if (!t) {
    w.write_null();
    return;
  }
  w.begin_object();
  w.key("access_token").write_string(t->access_token);
  w.key("refresh_token").write_string(t->refresh_token);
  w.key("access_expires_at").write_i64(t->access_expires_at);
  w.key("refresh_expires_at").write_i64(t->refresh_expires_at);
  w.end_object();
}

}  // namespace

// Accepts username, token and pending_revoke although serialize_state leaves them out: a text that
// has them delivers them to the caller, and a text written from that record has them no longer.
Result<AppState> parse_state(std::string_view text) {
  QM_TRY(auto doc, json::parse(text, json::ParseOptions{.skip_bom = true}));
  json::ObjectReader r(doc, "struct AppState");
  AppState s;
  QM_TRY(s.username, r.optional<std::string>("username"));
  QM_TRY(s.device_id, r.optional<std::string>("device_id"));
  QM_TRY(s.token, read_optional_token(r));
  QM_TRY(s.pending_revoke, read_revoke_list(r));
  QM_TRY(s.language, r.optional<std::string>("language"));
  QM_TRY(s.preferred_audio_lang, r.optional<std::string>("preferred_audio_lang"));
  QM_TRY(s.preferred_audio_channels, r.optional<uint32_t>("preferred_audio_channels"));
  QM_TRY(s.preferred_video_height, r.optional<uint32_t>("preferred_video_height"));
  // The fallbacks given to with_default repeat the member initialisers of AppState, true for
  // prefer_abr and preferred_hdr, so a text without these keys gives the same values as a fresh
  // record. Change both together.
  QM_TRY(s.prefer_subtitles_off, r.with_default<bool>("prefer_subtitles_off", false));
  QM_TRY(s.preferred_subtitle_lang, r.optional<std::string>("preferred_subtitle_lang"));
  QM_TRY(s.preferred_subtitle_forced, r.with_default<bool>("preferred_subtitle_forced", false));
  QM_TRY(s.prefer_abr, r.with_default<bool>("prefer_abr", true));
  QM_TRY(s.ui_language, r.optional<std::string>("ui_language"));
  QM_TRY(s.preferred_volume, r.optional<float>("preferred_volume"));
  QM_TRY(s.preferred_muted, r.with_default<bool>("preferred_muted", false));
  QM_TRY(s.preferred_hdr, r.with_default<bool>("preferred_hdr", true));
  QM_TRY(s.preferred_hdr_tonemap, r.optional<std::string>("preferred_hdr_tonemap"));
  QM_TRY(s.preferred_hdr_decode_8bit, r.with_default<bool>("preferred_hdr_decode_8bit", false));
  QM_TRY(s.preferred_native_hdr_off, r.with_default<bool>("preferred_native_hdr_off", false));
  QM_TRY(s.preferred_spatial_audio_off, r.with_default<bool>("preferred_spatial_audio_off", false));
  QM_TRY(s.graphics_backend, r.optional<std::string>("graphics_backend"));
  QM_TRY(s.preferred_subtitle_color, r.optional<std::string>("preferred_subtitle_color"));
  QM_TRY(s.subtitle_font_cache_mb, r.optional<uint32_t>("subtitle_font_cache_mb"));
  QM_TRY(s.preferred_switching, r.with_default<bool>("preferred_switching", false));
  return s;
}

// Parsing the result gives back the same settings, except that a volume that is not finite comes
// back absent.
std::string serialize_state(const AppState& s) {
  json::Writer w(true);
  w.begin_object();
  w.key("device_id");
  write_opt_string(w, s.device_id);
  w.key("language");
  write_opt_string(w, s.language);
  w.key("preferred_audio_lang");
  write_opt_string(w, s.preferred_audio_lang);
  w.key("preferred_audio_channels");
  write_opt_u32(w, s.preferred_audio_channels);
  w.key("preferred_video_height");
  write_opt_u32(w, s.preferred_video_height);
  w.key("prefer_subtitles_off").write_bool(s.prefer_subtitles_off);
  w.key("preferred_subtitle_lang");
  write_opt_string(w, s.preferred_subtitle_lang);
  w.key("preferred_subtitle_forced").write_bool(s.preferred_subtitle_forced);
  w.key("prefer_abr").write_bool(s.prefer_abr);
  w.key("ui_language");
  write_opt_string(w, s.ui_language);
  w.key("preferred_volume");
  // Not finite has no JSON spelling; null reads back as absent (full volume).
  if (s.preferred_volume && std::isfinite(*s.preferred_volume)) {
    w.write_f32(*s.preferred_volume);
  } else {
    w.write_null();
  }
  w.key("preferred_muted").write_bool(s.preferred_muted);
  w.key("preferred_hdr").write_bool(s.preferred_hdr);
  w.key("preferred_hdr_tonemap");
  write_opt_string(w, s.preferred_hdr_tonemap);
  w.key("preferred_hdr_decode_8bit").write_bool(s.preferred_hdr_decode_8bit);
  w.key("preferred_native_hdr_off").write_bool(s.preferred_native_hdr_off);
  w.key("preferred_spatial_audio_off").write_bool(s.preferred_spatial_audio_off);
  w.key("graphics_backend");
  write_opt_string(w, s.graphics_backend);
  w.key("preferred_subtitle_color");
  write_opt_string(w, s.preferred_subtitle_color);
  w.key("subtitle_font_cache_mb");
  write_opt_u32(w, s.subtitle_font_cache_mb);
  w.key("preferred_switching").write_bool(s.preferred_switching);
  w.end_object();
  return w.take();
}

// The password is only read: serialize_secrets has no key for it, so it is gone once the record is
// written again.
Result<Secrets> parse_secrets(std::string_view text) {
  QM_TRY(auto doc, json::parse(text));
  json::ObjectReader r(doc, "struct Secrets");
  Secrets s;
  QM_TRY(s.username, r.optional<std::string>("username"));
  QM_TRY(s.password, r.optional<std::string>("password"));
  QM_TRY(s.token, read_optional_token(r));
  QM_TRY(s.pending_revoke, read_revoke_list(r));
  return s;
}

// An empty record still gives a complete object, with null for username and token and an empty
// array for pending_revoke.
std::string serialize_secrets(const Secrets& s) {
  json::Writer w(false);
  w.begin_object();
  w.key("username");
  write_opt_string(w, s.username);
  w.key("token");
  write_token(w, s.token);
  w.key("pending_revoke");
  w.begin_array();
  for (const auto& t : s.pending_revoke) w.write_string(t);
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace storage
