/*
 * Decides whether the bytes of a ranged answer that broke off can be joined to those of a later
 * one. A Content-Range value is parsed into numbers, keepable_origin turns an acceptable answer
 * into a RangeOrigin, and continues puts the follow-up answer through the same check before
 * comparing the two origins. PartialRange matches held bytes against a new request. Whatever
 * doesn't parse or match gives nullopt or false.
 */
#include "net/range_resume.h"

#include <cctype>

namespace player::net {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Takes decimal digits with optional whitespace around them; a sign, an empty text or a value
// beyond 64 bits gives nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap unnoticed. With v at
    // 1844674407370955161, a 5 still fits and gives UINT64_MAX, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim(value);
  if (value.size() < 6 || !iequals(value.substr(0, 5), "bytes") || !std::isspace(static_cast<unsigned char>(value[5])))
    return std::nullopt;
  value = trim(value.substr(6));
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view span = value.substr(0, slash);
  const std::string_view total = trim(value.substr(slash + 1));
  const auto dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  ContentRange r;
  auto first = number(span.substr(0, dash));
  auto last = number(span.substr(dash + 1));
  if (!first || !last || *last < *first) return std::nullopt;
  r.first = *first;
  r.last = *last;
  if (total != "*") {
    auto t = number(total);
    // Positions count from 0, so the total must exceed last: 0-99/100 passes, 0-99/99 does not.
    if (!t || *t <= r.last) return std::nullopt;
    r.total = *t;
  }
  return r;
}

std::optional<RangeOrigin> keepable_origin(std::string_view url, std::uint64_t first, std::uint64_t last,
                                           const RangeAnswer& answer) {
  if (answer.status != 206 || answer.redirected || !answer.headers) return std::nullopt;
  const Headers& h = *answer.headers;
  const auto header = find_header(h, "content-range");
  if (!header) return std::nullopt;
  const auto range = parse_content_range(*header);
  // A total of "*" is refused here, because continues needs a known length to compare.
  if (!range || range->first != first || range->last != last || !range->total) return std::nullopt;
  if (auto coding = find_header(h, "content-encoding"); coding && !trim(*coding).empty() && !iequals(trim(*coding), "identity"))
    return std::nullopt;
  RangeOrigin o;
  o.url = std::string(url);
  o.first = first;
  o.last = last;
  o.total = *range->total;
  if (auto etag = find_header(h, "etag")) {
    const std::string_view e = trim(*etag);
    // A weak tag rules the answer out even when it also has a Last-Modified.
    if (e.size() >= 2 && (e[0] == 'W' || e[0] == 'w') && e[1] == '/') return std::nullopt;
    o.etag = std::string(e);
  }
  if (auto modified = find_header(h, "last-modified")) o.last_modified = std::string(trim(*modified));
  return o;
}

bool continues(const RangeOrigin& kept, std::uint64_t from, std::string_view url, const RangeAnswer& answer) {
  // `from` must leave at least one byte kept and one to fetch. With 0..99 kept and 40 bytes held,
  // `from` is 40 and the answer must cover 40-99.
  if (from <= kept.first || from > kept.last || url != kept.url) return false;
  const auto rest = keepable_origin(url, from, kept.last, answer);
  // A validator that only one of the two answers carries also fails, since a missing one is an
  // empty string.
  return rest && rest->total == kept.total && rest->etag == kept.etag && rest->last_modified == kept.last_modified;
}

bool PartialRange::holds_start_of(std::string_view url, std::uint64_t first, std::uint64_t last) const {
  // last >= first is checked before the subtraction, which would otherwise wrap. For 0..99, 99
  // held bytes match and 100 do not.
  return !bytes.empty() && origin.url == url && origin.first == first && origin.last == last && last >= first &&
         bytes.size() < last - first + 1;
}

}  // namespace player::net
