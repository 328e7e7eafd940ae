#include "renderers/subtitle/ass/sfnt.h"

#include <iconv.h>

#include <cerrno>

#include <algorithm>
#include <vector>

#include "parsers/sidecar/encoding.h"

namespace player::renderers::subtitle::ass::fonts::sfnt {
namespace {

void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Mac Roman 0x80..0xFF.
constexpr uint16_t kMacRoman[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};

struct Record {
  uint16_t platform, encoding, language, name_id;
  std::span<const uint8_t> text;  // empty when unreadable
};

// glibc's converter for a legacy multi-byte or Mac encoding; nullptr for none.
const char* legacy_charset(uint16_t platform, uint16_t encoding) {
  if (platform == 3) {
    switch (encoding) {
      case 2: return "CP932";  // ShiftJIS
      case 3: return "GBK";    // PRC
      case 4: return "CP950";  // Big5
      case 5: return "CP949";  // Wansung
      case 6: return "JOHAB";
    }
  } else if (platform == 1) {
    switch (encoding) {
      case 1: return "CP932";  // Japanese
      case 2: return "CP950";  // Traditional Chinese
      case 3: return "CP949";  // Korean
      case 7: return "MAC-CYRILLIC";
      case 25: return "GBK";  // Simplified Chinese
      case 29: return "MAC-CENTRALEUROPE";
    }
  }
  return nullptr;
}

// Mac Roman records of these languages often hold the language's own legacy
// encoding: Roman cannot write it.
const char* mac_roman_stand_in(uint16_t language) {
  switch (language) {
    case 11: return "CP932";  // Japanese
    case 19: return "CP950";  // Traditional Chinese
    case 23: return "CP949";  // Korean
    case 33: return "GBK";    // Simplified Chinese
  }
  return nullptr;
}

bool control(uint32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// Nothing replaced and no control character (C1 ones are U+0080..U+009F: C2 80..C2 9F in UTF-8).
bool clean(const parsers::encoding::Decoded& d) {
  if (d.replaced) return false;
  const std::string& t = d.text;
  for (size_t i = 0; i < t.size(); ++i) {
    const auto c = uint8_t(t[i]);
    if (c < 0x20 || c == 0x7F || (c == 0xC2 && i + 1 < t.size() && uint8_t(t[i + 1]) < 0xA0)) return false;
  }
  return true;
}

// Whole units, surrogates paired, no control character or non-character.
bool clean_utf16be(std::span<const uint8_t> b) {
  if (b.size() % 2) return false;
  for (size_t i = 0; i < b.size(); i += 2) {
    const uint32_t u = uint32_t{b[i]} << 8 | b[i + 1];
    if (control(u) || u == 0xFFFE || u == 0xFFFF || (u >= 0xDC00 && u < 0xE000)) return false;
    if (u >= 0xD800 && u < 0xDC00) {
      if (i + 3 >= b.size()) return false;
      const uint32_t lo = uint32_t{b[i + 2]} << 8 | b[i + 3];
      if (lo < 0xDC00 || lo >= 0xE000) return false;
      i += 2;
    }
  }
  return true;
}

// Whether the UTF-8 text can be written in glibc's `charset` at all.
bool encodable(const char* charset, const std::string& utf8) {
  iconv_t cd = iconv_open(charset, "UTF-8");
  if (cd == iconv_t(-1)) return false;
  std::string in = utf8;
  char* src = in.data();
  size_t left = in.size();
  char buf[256];
  bool ok = true;
  while (ok && left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    if (iconv(cd, &src, &left, &dst, &room) == size_t(-1) && errno != E2BIG) ok = false;
  }
  iconv_close(cd);
  return ok;
}

// The common core of a legacy double-byte encoding: what names in it are
// written in (JIS X 0208, GB 2312, Big5 proper, KS X 1001).
const char* core_charset(const char* cs) {
  const std::string_view c = cs;
  if (c == "CP932") return "SHIFT_JIS";
  if (c == "GBK") return "GB2312";
  if (c == "CP950") return "BIG5";
  return "EUC-KR";  // CP949, JOHAB
}

bool ascii(uint8_t c) { return c < 0x80; }

// Whether a Windows record that reads cleanly in its legacy encoding reads
// like that encoding: 16-bit units holding whole characters when any unit
// holds a single-byte one, no single-byte character packed in between
// double-byte ones, and only characters of the encoding's common core.
bool legacy_plausible(std::span<const uint8_t> raw, const char* cs, const std::string& text) {
  if (raw.size() % 2 == 0) {
    bool units = false;
    for (size_t i = 0; i < raw.size(); i += 2) units = units || raw[i] == 0;
    if (units)
      for (size_t i = 0; i < raw.size(); i += 2) {
        if (raw[i] == 0) continue;
        const uint8_t pair[2] = {raw[i], raw[i + 1]};
        const auto d = parsers::encoding::decode_charset(cs, pair);
        // One character of two bytes: three UTF-8 bytes or more, no ASCII.
        if (d.replaced || d.text.empty() || ascii(uint8_t(d.text[0])) || d.text.size() < 2) return false;
      }
  }
  // ASCII between two non-ASCII characters of the reading.
  bool seen_wide = false, ascii_after_wide = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = uint8_t(text[i]);
    if (ascii(c)) {
      ascii_after_wide = ascii_after_wide || seen_wide;
    } else if ((c & 0xC0) != 0x80) {
      if (ascii_after_wide) return false;
      seen_wide = true;
    }
  }
  return encodable(core_charset(cs), text);
}

// Shift-JIS bytes in a Mac Roman record of another language: clean in
// Shift-JIS, only JIS X 0208 characters and no half-width kana, and two
// non-ASCII bytes in a row somewhere, which Roman names almost never have.
bool shift_jis_in_roman(std::span<const uint8_t> b) {
  bool pair = false;
  for (size_t i = 0; i + 1 < b.size(); ++i) pair = pair || (!ascii(b[i]) && !ascii(b[i + 1]));
  if (!pair) return false;
  const auto d = parsers::encoding::decode_charset("CP932", b);
  if (!clean(d)) return false;
  // U+FF61..U+FF9F: EF BD A1..EF BE 9F.
  if (d.text.find("\xEF\xBD") != std::string::npos || d.text.find("\xEF\xBE") != std::string::npos) return false;
  return encodable("SHIFT_JIS", d.text);
}

std::optional<std::string> decode(const Record& r) {
  if (r.text.empty()) return std::nullopt;
  std::string s;
  if (r.platform == 0 || (r.platform == 3 && (r.encoding == 0 || r.encoding == 1 || r.encoding == 10))) {
    s = utf16be_to_utf8(r.text);
  } else if (r.platform == 1 && r.encoding == 0) {
    const char* cs = mac_roman_stand_in(r.language);
    const bool plain = std::all_of(r.text.begin(), r.text.end(), [](uint8_t c) { return c < 0x80; });
    if (cs && !plain) {
      auto d = parsers::encoding::decode_charset(cs, r.text);
      if (!d.replaced) s = std::move(d.text);
    } else if (!plain && shift_jis_in_roman(r.text)) {
      s = parsers::encoding::decode_charset("CP932", r.text).text;
    }
    if (s.empty()) s = mac_roman_to_utf8(r.text);
  } else if (const char* cs = legacy_charset(r.platform, r.encoding)) {
    if (r.platform == 3) {
      // Windows keeps 16-bit units: a single-byte character has a zero high byte.
      std::vector<uint8_t> bytes;
      bytes.reserve(r.text.size());
      for (uint8_t c : r.text)
        if (c != 0) bytes.push_back(c);
      auto d = parsers::encoding::decode_charset(cs, bytes);
      // Many fonts label UTF-16BE names with a legacy encoding. Text that is
      // clean both ways is read as UTF-16BE when that reading can be written
      // in the labelled encoding and the legacy one does not look like it.
      const bool utf16 =
          clean_utf16be(r.text) &&
          (!clean(d) || (!legacy_plausible(r.text, cs, d.text) && encodable(cs, utf16be_to_utf8(r.text))));
      s = utf16 ? utf16be_to_utf8(r.text) : std::move(d.text);
    } else {
      s = parsers::encoding::decode_charset(cs, r.text).text;
    }
  } else {
    return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  return s;
}

void push_distinct(std::vector<std::string>& list, std::string s) {
  if (list.size() >= 10 || std::find(list.begin(), list.end(), s) != list.end()) return;
  list.push_back(std::move(s));
}

}  // namespace

std::string utf16be_to_utf8(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    uint32_t u = uint32_t{b[i]} << 8 | b[i + 1];
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
      uint32_t lo = uint32_t{b[i + 2]} << 8 | b[i + 3];
      if (lo >= 0xDC00 && lo < 0xE000) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    append_utf8(out, u);
  }
  return out;
}

std::string mac_roman_to_utf8(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  for (uint8_t c : b) append_utf8(out, c < 0x80 ? c : kMacRoman[c - 0x80]);
  return out;
}

Names read_names(std::span<const uint8_t> t) {
  Names n;
  if (t.size() < 6) return n;
  size_t count = u16(t, 2);
  size_t storage = u16(t, 4);
  std::vector<Record> records;
  for (size_t k = 0; k < count && 6 + 12 * (k + 1) <= t.size(); ++k) {
    size_t at = 6 + 12 * k;
    Record r{u16(t, at), u16(t, at + 2), u16(t, at + 4), u16(t, at + 6), {}};
    size_t len = u16(t, at + 8), off = u16(t, at + 10);
    if (storage <= t.size() && off + len <= t.size() - storage) r.text = t.subspan(storage + off, len);
    records.push_back(r);
  }
  for (const Record& r : records) {
    if (r.platform != 3) continue;
    if (r.name_id != 1 && r.name_id != 4 && r.name_id != 6) continue;
    auto s = decode(r);
    if (!s) continue;
    if (r.name_id == 1) push_distinct(n.families, std::move(*s));
    else if (r.name_id == 4) push_distinct(n.full_names, std::move(*s));
    else if (!n.postscript_name) n.postscript_name = std::move(*s);
  }
  auto first_any = [&](uint16_t id) -> std::optional<std::string> {
    for (const Record& r : records)
      if (r.name_id == id)
        if (auto s = decode(r)) return s;
    return std::nullopt;
  };
  if (!n.postscript_name) n.postscript_name = first_any(6);
  if (n.families.empty())
    if (auto s = first_any(1)) n.families.push_back(std::move(*s));
  return n;
}

}  // namespace player::renderers::subtitle::ass::fonts::sfnt
