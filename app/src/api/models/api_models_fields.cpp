/*
 * Small stateless helpers for talking to the service: escaping text for URLs, reading JSON fields
 * that come in more than one shape, and turning codes into display text. The field readers return
 * a Result, so a wrong JSON type reaches the caller as an error. normalize and has provide the
 * loose text matching that the device code relies on: normalize for comparing whole words, has for
 * finding a marker inside a longer text.
 */
#include "api/models/api_models_fields.h"

#include <QList>
#include <QString>

#include "utils/rfc3339.h"

namespace api {

namespace json = player::json;
using player::Err;
using player::Error;
using player::Result;

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works on bytes, so a multi-byte character becomes several escapes: "a é" gives "a%20%C3%A9".
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index outside kHex.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The dot is unreserved, so url_encode would pass "." and ".." through unchanged, and these have a
// special meaning as path segments. Longer runs such as "..." are ordinary names.
std::string path_segment(std::string_view text) {
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return url_encode(text);
}

namespace models {
namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<UtcTime> read_time(std::string_view text) {
  std::string_view t = trim(text);
  if (auto r = player::rfc3339::parse(t); r.ok()) return r.value();
  if (auto r = player::rfc3339::parse_without_offset(t); r.ok()) return r.value();
  return std::nullopt;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The strict reader: text that is not a timestamp is an error that quotes the text. de_utc_or_null
// treats the same text as absent.
Result<UtcTime> de_utc(const json::Value& v) {
  QM_TRY(std::string text, json::read_string(v));
  if (auto t = read_time(text)) return *t;
  return Err(json::error_after(v, "bad timestamp " + json::debug_quote(text)));
}

// Null and unreadable text both give an empty optional, so the caller cannot tell them apart; a
// value of another JSON type still fails.
Result<std::optional<UtcTime>> de_utc_or_null(const json::Value& v) {
  if (v.is_null()) return std::optional<UtcTime>{};
  QM_TRY(std::string text, json::read_string(v));
  return read_time(text);
}

// Text stays text even when it looks like a number: "3" comes back as a string, and read_code does
// the conversion itself.
Result<std::optional<StrOrInt>> de_str_or_int(const json::Value& v) {
  if (v.is_null()) return std::optional<StrOrInt>{};
  if (v.is_string()) return std::optional<StrOrInt>(StrOrInt(v.as_string()));
  if (v.is_int()) return std::optional<StrOrInt>(StrOrInt(v.as_int()));
  return Err(json::error_after(v, "data did not match any variant of untagged enum StrOrInt"));
}

std::string normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Invalid UTF-8 turns into replacement characters, which are not letters and are dropped below.
  const QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  for (uint cp32 : s.toUcs4()) {
    const char32_t cp = cp32;
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out.push_back(c);
      else if (c >= 'A' && c <= 'Z') out.push_back(ascii_lower(c));
      continue;
    }
    // No code point from 0x80 to 0xA9 is a letter or number, so the lookup starts at 0xAA.
    if (cp < 0xAA || !QChar::isLetterOrNumber(cp)) continue;
    // Full lower-case mapping: QString applies the multi-character ones.
    out += QString::fromUcs4(&cp, 1).toLower().toStdString();
  }
  return out;
}

// Folds ASCII case only and compares other bytes exactly. An empty marker is found in any text,
// even an empty one.
bool has(std::string_view text, std::string_view marker) {
  if (marker.size() > text.size()) return false;
  for (size_t i = 0; i + marker.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < marker.size() && ascii_lower(text[i + j]) == ascii_lower(marker[j])) ++j;
    if (j == marker.size()) return true;
  }
  return false;
}

std::string audio_format_label(std::string_view code) {
  if (code == "CH2") return "2.0";
  if (code == "CH6") return "5.1";
  return std::string(code);
}

// Codes outside the table come back unchanged, and matching is case-sensitive: "P1080" gives "Full
// HD", "p1080" stays "p1080".
std::string video_format_label(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"K2", "2K"}, {"K4", "4K"}, {"K8", "8K"}, {"P480", "SD"}, {"P720", "HD"}, {"P1080", "Full HD"},
  };
  for (const auto& [c, label] : kLabels) {
    if (c == code) return std::string(label);
  }
  return std::string(code);
}

// Accepts the integer 1, the text "1" and "female" in any ASCII case. A null pointer, other types
// and padded text such as " female" give false.
bool is_female(const json::Value* gender) {
  if (!gender) return false;
  if (gender->is_int()) return gender->as_int() == 1;
  if (!gender->is_string()) return false;
  const std::string& s = gender->as_string();
  if (s == "1") return true;
  // Fixes the length first, so the loop below can index both strings up to 5.
  if (s.size() != 6) return false;
  for (size_t i = 0; i < 6; ++i) {
    if (ascii_lower(s[i]) != "female"[i]) return false;
  }
  return true;
}

}  // namespace models
}  // namespace api
