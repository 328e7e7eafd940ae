/*
 * Reads the account's device list from JSON and works out how a device should be shown. Callers
 * start at parse_devices with text or at read_devices with a parsed value; both end in
 * read_device, which hands the three enumeration fields to de_client, de_platform and de_type.
 * Those share read_code, so a number, a decimal text and a free word land on the same small codes.
 * Later, classify fills in what stayed Unknown and sort_devices orders the list. There is no
 * mutable shared state; sort_devices rewrites its argument in place.
 */
#include "api/models/api_models_device.h"

#include "utils/base64.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "api/models/api_models_fields.h"
#include "utils/rfc3339.h"

namespace api::models {

namespace json = player::json;
using json::Value;
using player::Err;
using player::Result;

namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The text must already be in the form normalize produces, and the code must lie below the
// caller's bound, because a matching synonym is returned without a range check.
struct Synonym {
  std::string_view text;
  uint8_t code;
};

// Shared procedure of the three enumeration readers: a code below bound, a
// decimal text, or a synonym; everything unknown is 0.
Result<uint8_t> read_code(const Value& v, int64_t bound, std::initializer_list<Synonym> synonyms) {
  // A null gives no value and reads as 0, the Unknown code of all three enumerations. JSON that is
  // neither text nor an integer fails here, and the error goes up to the caller.
  QM_TRY(std::optional<StrOrInt> raw, de_str_or_int(v));
  if (!raw) return uint8_t{0};
  // The range is checked before the cast: with a bound of 7, 257 would otherwise shrink to 1 in
  // uint8_t and pass for a real code. Here it gives 0.
  auto in_range = [bound](int64_t n) { return static_cast<uint8_t>(n >= 0 && n < bound ? n : 0); };
  if (const auto* n = std::get_if<int64_t>(&*raw)) return in_range(*n);
  std::string_view t = trim(std::get<std::string>(*raw));
  std::string_view digits = t;
  const bool negative = !t.empty() && t.front() == '-';
  // from_chars does not accept a leading '+', so "+2" is parsed from its digits as 2. "-2" keeps
  // its sign, parses as -2 and ends as 0. A lone sign leaves no digits and goes on to the
  // synonyms.
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // From the '-' itself so that INT64_MIN still fits.
    std::string_view number = negative ? t : digits;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    // Digits too large for int64_t fail this test and fall through to the synonyms, which hold no
    // purely numeric word, so the result is still 0.
    if (ec == std::errc{} && end == number.data() + number.size()) return in_range(n);
  }
  // The whole normalized text has to match: "Mac OS" becomes "macos" and is found, while "Windows
  // 11" becomes "windows11" and gives 0.
  const std::string norm = normalize(t);
  for (const auto& s : synonyms) {
    if (s.text == norm) return s.code;
  }
  return uint8_t{0};
}

// Valid UTF-8 made of printable characters only (no C0, DEL or C1).
bool printable_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    if (b < 0x80) { cp = b; len = 1; }
    else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; len = 2; }
    else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; len = 3; }
    else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; len = 4; }
    else return false;
    // Must come before the continuation bytes are read, since a sequence cut off at the end of the
    // text would otherwise be indexed past the view.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by sequence length, this is the smallest code point that needs so many bytes. It
    // rejects overlong forms: C0 AF yields 0x2F, which is below 0x80 and fails.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 32 || (cp >= 127 && cp < 160)) return false;
    i += len;
  }
  return true;
}

// Text that neither parser accepts gives no value, so a bad date changes where a device is sorted
// and does not fail the list.
std::optional<UtcTime> usage_time(std::string_view text) {
  std::string_view t = trim(text);
  if (auto r = player::rfc3339::parse(t); r.ok()) return r.value();
  if (auto r = player::rfc3339::parse_without_offset(t); r.ok()) return r.value();
  return std::nullopt;
}

// The order is the field order of the array form: read_device names element i after entry i, so
// moving an entry changes the meaning of positional answers.
constexpr std::array<std::string_view, 10> kDeviceKeys{"deviceId", "deviceName", "userAgent", "ip", "lastUsage",
                                                       "platform", "type",       "client",    "isCurrent",
                                                       "isProtected"};

}  // namespace

// The bound is one past Manager, so codes 0 to 6 cast straight to ClientKind; a new enumerator
// needs a higher bound. The word "desktop" gives Console, as code 3 does.
Result<ClientKind> de_client(const Value& v) {
  QM_TRY(uint8_t c, read_code(v, 7, {{"android", 1}, {"ios", 2}, {"desktop", 3}, {"console", 3},
                                     {"electron", 4}, {"web", 5}, {"manager", 6}}));
  return static_cast<ClientKind>(c);
}

Result<DevicePlatform> de_platform(const Value& v) {
  QM_TRY(uint8_t c, read_code(v, 6, {{"win", 1}, {"win32", 1}, {"windows", 1}, {"linux", 2}, {"mac", 3},
                                     {"osx", 3}, {"macos", 3}, {"darwin", 3}, {"macintosh", 3}, {"ios", 4},
                                     {"ipad", 4}, {"ipados", 4}, {"iphone", 4}, {"android", 5}}));
  return static_cast<DevicePlatform>(c);
}

// Tablets have no value of their own and count as Mobile, like phones.
Result<FormFactor> de_type(const Value& v) {
  QM_TRY(uint8_t c, read_code(v, 4, {{"phone", 1}, {"mobile", 1}, {"tablet", 1}, {"pc", 2}, {"desktop", 2},
                                     {"computer", 2}, {"tv", 3}, {"television", 3}}));
  return static_cast<FormFactor>(c);
}

Result<DeviceResponse> read_device(const Value& v) {
  // Declared at function level because o may point to it for as long as the reader is in use.
  Value scratch;
  const Value* o = &v;
  if (v.is_array()) {
    const auto& arr = v.as_array();
    if (arr.empty()) return Err(json::invalid_length(v, 0, "struct DeviceResponse with 10 elements"));
    if (arr.size() > kDeviceKeys.size()) return Err(json::invalid_length(v, arr.size(), "fewer elements in array"));
    json::Object obj;
    // A short array is accepted, and its missing tail behaves like absent keys: ["a1", "TV"]
    // becomes deviceId "a1" and deviceName "TV", with defaults for the rest.
    for (size_t i = 0; i < arr.size(); ++i) obj.emplace_back(std::string(kDeviceKeys[i]), arr[i]);
    scratch = Value(std::move(obj));
    // The rebuilt object has no place in the text, so it takes over the array's positions for
    // error reports.
    scratch.set_positions(v.position(), v.end_position());
    o = &scratch;
  }
  json::ObjectReader r(*o, "struct DeviceResponse");
  DeviceResponse d;
  QM_TRY(d.device_id, r.required<std::string>("deviceId"));
  // QM_TRY in here returns from the lambda; the QM_TRY around each call is what ends read_device
  // on an error. Absent text becomes an empty string.
  auto text = [&r](std::string_view key) -> Result<std::string> {
    QM_TRY(std::optional<std::string> s, r.optional<std::string>(key));
    return s.value_or("");
  };
  QM_TRY(d.device_name, text("deviceName"));
  QM_TRY(d.user_agent, text("userAgent"));
  QM_TRY(d.ip, text("ip"));
  QM_TRY(d.last_usage, text("lastUsage"));
  // For these three fields an absent key and a null both end as Unknown, which classify can fill
  // in later.
  if (const Value* p = r.find("platform")) { QM_TRY(d.platform, de_platform(*p)); }
  if (const Value* t = r.find("type")) { QM_TRY(d.type, de_type(*t)); }
  if (const Value* c = r.find("client")) { QM_TRY(d.client, de_client(*c)); }
  QM_TRY(std::optional<bool> current, r.optional<bool>("isCurrent"));
  QM_TRY(std::optional<bool> prot, r.optional<bool>("isProtected"));
  d.is_current = current.value_or(false);
  d.is_protected = prot.value_or(false);
  return d;
}

Result<std::vector<DeviceResponse>> parse_devices(std::string_view body) {
  QM_TRY(Value v, json::parse(body));
  return read_devices(v);
}

Result<std::vector<DeviceResponse>> read_devices(const Value& v) {
  if (!v.is_array()) return Err(json::invalid_type(v, "a sequence"));
  std::vector<DeviceResponse> out;
  for (const auto& e : v.as_array()) {
    // One unreadable device fails the whole list; the entries read so far are dropped.
    QM_TRY(DeviceResponse d, read_device(e));
    out.push_back(std::move(d));
  }
  return out;
}

// Works in a fixed order, because the platform and form factor steps use the client found first.
// Values the service did send are kept, and the object itself is not changed.
std::tuple<ClientKind, DevicePlatform, FormFactor> DeviceResponse::classify() const {
  const std::string_view ua = user_agent;
  auto ua_has = [ua](std::string_view m) { return has(ua, m); };

  ClientKind c = client;
  if (c == ClientKind::Unknown) {
    // The name is decoded first, so "TWFuYWdlcg==" counts as "Manager" too. This comparison is
    // exact, unlike the user agent tests, which ignore ASCII case.
    if (device_id == "Manager" || decode_device_name(device_name) == "Manager") c = ClientKind::Manager;
    else if (ua_has("Quellmont-iOS")) c = ClientKind::Ios;
    else if (ua_has("QuellmontConsole")) c = ClientKind::Console;
    else if (ua_has("Electron")) c = ClientKind::Electron;
    else if (ua_has("okhttp")) c = ClientKind::Android;
  }

  // The order of the agent tests matters: Android browsers also say "Linux" and iPhone browsers
  // also say "Mac OS X", so the narrower markers are tested first.
  DevicePlatform p = platform;
  if (p == DevicePlatform::Unknown) {
    if (c == ClientKind::Android) p = DevicePlatform::Android;
    else if (c == ClientKind::Ios) p = DevicePlatform::Ios;
    else if (c == ClientKind::Electron) {
      p = ua_has("Windows") ? DevicePlatform::Windows
          : ua_has("Linux") ? DevicePlatform::Linux
                            : DevicePlatform::MacOs;
    } else if (ua_has("Android")) p = DevicePlatform::Android;
    else if (ua_has("iPhone") || ua_has("iPad") || ua_has("iPod")) p = DevicePlatform::Ios;
    else if (ua_has("Windows")) p = DevicePlatform::Windows;
    else if (ua_has("Macintosh") || ua_has("Mac OS X")) p = DevicePlatform::MacOs;
    else if (ua_has("Linux") || ua_has("X11")) p = DevicePlatform::Linux;
  }

  // The TV markers come before "Mozilla", which TV browsers send as well. An agent matching none
  // of the tests leaves the form factor Unknown.
  FormFactor f = type;
  if (f == FormFactor::Unknown) {
    if (c == ClientKind::Console || c == ClientKind::Electron) f = FormFactor::Desktop;
    else if (c == ClientKind::Android) {
      f = ua_has("Television") ? FormFactor::Tv : ua_has("Mobile") ? FormFactor::Mobile : FormFactor::Unknown;
    } else if (c == ClientKind::Ios) f = FormFactor::Mobile;
    else if (ua.empty()) f = FormFactor::Unknown;
    else if (ua_has("Mobi") || ua_has("iPhone") || ua_has("iPad") || ua_has("Android")) f = FormFactor::Mobile;
    else if (ua_has("SmartTV") || ua_has("Tizen") || ua_has("Web0S")) f = FormFactor::Tv;
    else if (ua_has("Mozilla")) f = FormFactor::Desktop;
  }
  return {c, p, f};
}

std::string decode_device_name(std::string_view name) {
  const std::string_view t = trim(name);
  using player::base64::Alphabet;
  using player::base64::Padding;
  static constexpr std::pair<Alphabet, Padding> kVariants[] = {{Alphabet::Standard, Padding::Required},
                                                               {Alphabet::Standard, Padding::Forbidden},
                                                               {Alphabet::UrlSafe, Padding::Required},
                                                               {Alphabet::UrlSafe, Padding::Forbidden}};
  // The first variant that decodes to non-empty printable text wins. That test keeps plain names
  // intact: "Manager" is made of base64 letters, but its second decoded byte is 0xA9, which cannot
  // start a UTF-8 character, so the name is returned as it is.
  for (auto [alphabet, padding] : kVariants) {
    auto bytes = player::base64::decode(t, alphabet, padding);
    if (!bytes || bytes->empty()) continue;
    std::string text(bytes->begin(), bytes->end());
    if (printable_utf8(text)) return text;
  }
  return std::string(t);
}

void sort_devices(std::vector<DeviceResponse>& devices) {
  std::vector<std::pair<std::optional<UtcTime>, DeviceResponse>> keyed;
  keyed.reserve(devices.size());
  // The date is parsed once per device, not at each comparison. Reading last_usage next to
  // std::move(d) is fine, as the move itself happens inside emplace_back, after both arguments are
  // evaluated.
  for (auto& d : devices) keyed.emplace_back(usage_time(d.last_usage), std::move(d));
  // Two readable dates compare newest first, a readable one goes before an unreadable one, and two
  // unreadable ones compare as text in descending order. Full ties keep their incoming order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first && b.first) return *a.first > *b.first;
    if (a.first || b.first) return a.first.has_value();
    return a.second.last_usage > b.second.last_usage;
  });
  devices.clear();
  for (auto& [_, d] : keyed) devices.push_back(std::move(d));
}

}  // namespace api::models
