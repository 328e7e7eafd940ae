/*
 * Finds manifest details by searching the raw text, without an XML parser and without state
 * between calls. The slice functions cut out one adaptation set or representation, and such a
 * slice can be passed on to the search functions. Most of these walk the tags, keep the
 * descriptors that contain a wanted scheme and read their quoted attributes; the audio channel
 * search has its own loop over a different tag. Entries that cannot be read are left out, not
 * reported as errors.
 */
#include "manifest/scanners.h"

#include <fmt/format.h>

#include "manifest/text_util.h"

namespace player::manifest {
namespace {

constexpr auto npos = std::string_view::npos;

std::optional<std::string_view> slice_between(std::string_view text, std::string_view open,
                                              std::string_view close) {
  size_t start = text.find(open);
  if (start == npos) return std::nullopt;
  // Searching from start passes over closing tags of earlier elements. Without a closing tag the
  // result is nullopt, not the rest of the text.
  size_t end = text.find(close, start);
  if (end == npos) return std::nullopt;
  return text.substr(start, end - start);
}

// Calls f(tag_text) for every "<...>" of text, the brackets excluded.
template <typename F>
void for_each_tag(std::string_view text, F&& f) {
  size_t pos = 0;
  while (true) {
    size_t lt = text.find('<', pos);
    if (lt == npos) return;
    size_t gt = text.find('>', lt + 1);
    if (gt == npos) return;
    f(text.substr(lt + 1, gt - lt - 1));
    pos = gt + 1;
  }
}

bool is_descriptor_tag(std::string_view tag) {
  return tag.starts_with("SupplementalProperty") || tag.starts_with("EssentialProperty");
}

// The double-quoted value after the first `key="` in tag, or nullopt when the
// key is missing or its closing quote is not inside the tag.
std::optional<std::string_view> quoted_after(std::string_view tag, size_t key_end) {
  size_t close = tag.find('"', key_end);
  if (close == npos) return std::nullopt;
  return tag.substr(key_end, close - key_end);
}

std::optional<std::string_view> value_attribute(std::string_view tag) {
  size_t at = tag.find("value=\"");
  if (at == npos) return std::nullopt;
  // 7 is the length of the key with its opening quote, so the view begins at the first character
  // of the value.
  return quoted_after(tag, at + 7);
}

// Attribute rule of font downloads: name="..." preceded by blank or ':'.
std::optional<std::string_view> font_attribute(std::string_view tag, std::string_view name) {
  std::string key = fmt::format("{}=\"", name);
  size_t from = 0;
  while (true) {
    size_t at = tag.find(key, from);
    if (at == npos) return std::nullopt;
    if (at > 0) {
      // The character in front shows whether the whole name matched: for "url", baseurl=" is
      // passed over and the search goes on, while x:url=" counts.
      char c = tag[at - 1];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':') return quoted_after(tag, at + key.size());
    }
    from = at + 1;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A Dolby 16-bit channel mask, exactly four characters ("+" counts among them).
std::optional<uint32_t> dolby_mask_channels(std::string_view v) {
  if (v.size() != 4) return std::nullopt;
  // The length was tested with the sign included, so "+801" is read as the digits 801, while
  // "+F801" is refused.
  std::string_view digits = v.front() == '+' ? v.substr(1) : v;
  uint32_t mask = 0;
  for (char c : digits) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    mask = (mask << 4) | static_cast<uint32_t>(d);
  }
  uint32_t count = 0;
  // Bits 2, 4, 5, 6, 9 and 10 add two channels, the others one. F801 sets bits 15 to 11 and bit 0,
  // which gives 6; FA01 sets bits 15 to 11, 9 and 0, which gives 5 + 2 + 1 = 8.
  for (int bit = 0; bit < 16; ++bit) {
    if (!(mask & (1u << bit))) continue;
    bool pair = bit == 10 || bit == 9 || bit == 6 || bit == 5 || bit == 4 || bit == 2;
    count += pair ? 2 : 1;
  }
  if (count == 0) return std::nullopt;
  return count;
}

}  // namespace

std::optional<std::string_view> slice_adaptation_set(std::string_view text, uint32_t id) {
  // The closing quote is part of the search text, so id 1 does not match id="12". The result views
  // text, not the temporary search string.
  return slice_between(text, fmt::format("<AdaptationSet id=\"{}\"", id), "</AdaptationSet>");
}

std::optional<std::string_view> slice_representation(std::string_view text, std::string_view id) {
  return slice_between(text, fmt::format("<Representation id=\"{}\"", id), "</Representation>");
}

std::vector<std::string> find_descriptor_values(std::string_view text, std::string_view scheme) {
  std::vector<std::string> out;
  for_each_tag(text, [&](std::string_view tag) {
    if (!is_descriptor_tag(tag) || tag.find(scheme) == npos) return;
    // A matching tag without a quoted value adds nothing.
    if (auto v = value_attribute(tag)) out.emplace_back(*v);
  });
  return out;
}

std::vector<uint32_t> find_switchable_ids(std::string_view text) {
  std::vector<uint32_t> ids;
  for (const auto& value : find_descriptor_values(text, "adaptation-set-switching:2016")) {
    std::string_view rest = value;
    while (true) {
      size_t comma = rest.find(',');
      // For the last item comma is npos, and substr then takes all that is left.
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (is_xml_space(item.front()) || item.front() == '\f' || item.front() == '\v'))
        item.remove_prefix(1);
      while (!item.empty() && (is_xml_space(item.back()) || item.back() == '\f' || item.back() == '\v'))
        item.remove_suffix(1);
      // Unreadable items are dropped singly: "2, x,3" gives 2 and 3. Order and repeats are kept.
      if (auto id = parse_plain_unsigned(item, UINT32_MAX)) ids.push_back(static_cast<uint32_t>(*id));
      if (comma == npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return ids;
}

bool signals_eac3_joc(std::string_view text) {
  for (const auto& v : find_descriptor_values(text, "EC3_ExtensionType")) {
    // Setting bit 0x20 turns an ASCII capital into its small letter, as 'J' (0x4A) into 'j'
    // (0x6A).
    if (v.size() == 3 && (v[0] | 0x20) == 'j' && (v[1] | 0x20) == 'o' && (v[2] | 0x20) == 'c') return true;
  }
  return false;
}

std::optional<uint32_t> find_audio_channel_count(std::string_view text) {
  constexpr std::string_view kTag = "<AudioChannelConfiguration";
  size_t at = text.find(kTag);
  while (at != npos) {
    size_t gt = text.find('>', at);
    if (gt == npos) return std::nullopt;
    std::string_view tag = text.substr(at, gt - at);
    if (auto v = value_attribute(tag)) {
      // This word anywhere in the tag selects the mask reading, with no second try as decimal.
      // "0006" then sets bits 1 and 2 and means 3 channels; in other tags it means 6.
      if (tag.find("dolby") != npos) {
        if (auto n = dolby_mask_channels(*v)) return n;
      } else if (auto n = parse_plain_unsigned(*v, UINT32_MAX)) {
        return static_cast<uint32_t>(*n);
      }
    }
    // Reached when this tag gave no count; the search resumes behind it.
    at = text.find(kTag, gt + 1);
  }
  return std::nullopt;
}

std::vector<FontDownload> find_font_downloads(std::string_view text) {
  std::vector<FontDownload> out;
  for_each_tag(text, [&](std::string_view tag) {
    if (!is_descriptor_tag(tag) || tag.find("urn:dvb:dash:fontdownload:2014") == npos) return;
    auto url = font_attribute(tag, "url");
    // Only the url is required; a missing family or type leaves its field empty.
    if (!url) return;
    FontDownload fd;
    fd.url = std::string(*url);
    if (auto f = font_attribute(tag, "fontFamily")) fd.font_family = std::string(*f);
    if (auto m = font_attribute(tag, "mimeType")) fd.mime_type = std::string(*m);
    fd.essential = tag.starts_with("EssentialProperty");
    out.push_back(std::move(fd));
  });
  return out;
}

}  // namespace player::manifest
