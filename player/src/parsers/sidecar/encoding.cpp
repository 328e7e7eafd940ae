/*
 * Turns bytes in a legacy or Unicode encoding into UTF-8 text. One table ties each encoding's name
 * to its converter and labels: from_label searches the labels, decode searches the names and then
 * picks a decoder written here or iconv, and detect maps uchardet's answer back through
 * from_label. The names handed out are views of string literals, so they outlive the call. Calls
 * share nothing but read-only tables.
 */
#include "parsers/sidecar/encoding.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <iconv.h>
#include <uchardet.h>

#include "utils/utf8.h"

namespace player::parsers::encoding {
namespace {

// Labels must be written in lower case, because from_label folds only the label it is given and
// then compares exactly. ISO-8859-8-I shares its converter with ISO-8859-8 but keeps its own
// entry, so callers can still tell the two apart.
struct Encoding {
  std::string_view name;
  const char* iconv;  // glibc name; nullptr for the decoders done here
  std::vector<std::string_view> labels;
};

// The Standard's encodings with their labels. GBK decodes as gb18030, Big5
// as Big5-HKSCS, EUC-KR as windows-949, Shift_JIS as windows-31j, as the
// Standard's decoders do.
const std::array<Encoding, 40> kEncodings{{
    {"UTF-8", "UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {"IBM866", "IBM866", {"866", "cp866", "csibm866", "ibm866"}},
    {"ISO-8859-2", "ISO-8859-2",
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
      "latin2"}},
    {"ISO-8859-3", "ISO-8859-3",
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
      "latin3"}},
    {"ISO-8859-4", "ISO-8859-4",
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
      "latin4"}},
    {"ISO-8859-5", "ISO-8859-5",
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
      "iso_8859-5:1988"}},
    {"ISO-8859-6", "ISO-8859-6",
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
      "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
    {"ISO-8859-7", "ISO-8859-7",
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
      "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {"ISO-8859-8", "ISO-8859-8",
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
      "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
    {"ISO-8859-8-I", "ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
    {"ISO-8859-10", "ISO-8859-10",
     {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {"ISO-8859-13", "ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
    {"ISO-8859-14", "ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
    {"ISO-8859-15", "ISO-8859-15",
     {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {"ISO-8859-16", "ISO-8859-16", {"iso-8859-16"}},
    {"KOI8-R", "KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {"KOI8-U", "KOI8-U", {"koi8-ru", "koi8-u"}},
    {"macintosh", "MACINTOSH", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {"windows-874", "CP874",
     {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {"windows-1250", "CP1250", {"cp1250", "windows-1250", "x-cp1250"}},
    {"windows-1251", "CP1251", {"cp1251", "windows-1251", "x-cp1251"}},
    {"windows-1252", nullptr,
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
      "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
      "x-cp1252"}},
    {"windows-1253", "CP1253", {"cp1253", "windows-1253", "x-cp1253"}},
    {"windows-1254", "CP1254",
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
      "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
    {"windows-1255", "CP1255", {"cp1255", "windows-1255", "x-cp1255"}},
    {"windows-1256", "CP1256", {"cp1256", "windows-1256", "x-cp1256"}},
    {"windows-1257", "CP1257", {"cp1257", "windows-1257", "x-cp1257"}},
    {"windows-1258", "CP1258", {"cp1258", "windows-1258", "x-cp1258"}},
    {"x-mac-cyrillic", "MAC-CYRILLIC", {"x-mac-cyrillic", "x-mac-ukrainian"}},
    {"GBK", "GB18030",
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
    {"gb18030", "GB18030", {"gb18030"}},
    {"Big5", "BIG5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {"EUC-JP", "EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {"ISO-2022-JP", "ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
    {"Shift_JIS", "CP932",
     {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
    {"EUC-KR", "CP949",
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
      "ksc_5601", "windows-949"}},
    {"replacement", nullptr,
     {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
    {"UTF-16BE", "UTF-16BE", {"unicodefffe", "utf-16be"}},
    {"UTF-16LE", "UTF-16LE",
     {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
    {"x-user-defined", nullptr, {"x-user-defined"}},
}};

// Matches exactly, case included: "UTF-8" is found, "utf-8" is not, and decode then falls back to
// windows-1252. Pass names that came from from_label or detect.
const Encoding* find_by_name(Name name) {
  for (const auto& e : kEncodings)
    if (e.name == name) return &e;
  return nullptr;
}

// Lower-cases A to Z only, whatever the locale, and leaves other bytes alone: " UTF-8\n" becomes
// "utf-8".
std::string fold(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// windows-1252 0x80-0x9F; the five holes of the vendor table decode to the C1 controls.
constexpr std::array<char16_t, 32> kWin1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Every byte has a character, so replaced stays false and this can serve as the fallback for
// unknown encodings. Byte 0x80 goes through the table to U+20AC (three UTF-8 bytes); 0xE9 is its
// own code point, U+00E9 (two bytes).
Decoded decode_1252(std::span<const uint8_t> b) {
  Decoded d;
  d.text.reserve(b.size() + b.size() / 4);
  for (uint8_t c : b) {
    if (c < 0x80) d.text.push_back(static_cast<char>(c));
    else if (c < 0xA0) utf8::append(d.text, kWin1252High[c - 0x80]);
    else utf8::append(d.text, c);
  }
  return d;
}

// High bytes land in the private use range U+F780 to U+F7FF, so each stays distinct: 0xFF gives
// 0xF780 + 0x7F = U+F7FF.
Decoded decode_user_defined(std::span<const uint8_t> b) {
  Decoded d;
  for (uint8_t c : b) {
    if (c < 0x80) d.text.push_back(static_cast<char>(c));
    else utf8::append(d.text, 0xF780 + (c - 0x80));
  }
  return d;
}

// Valid input is copied unchanged; only invalid input takes the lossy path, which is also what
// sets replaced.
Decoded decode_utf8(std::span<const uint8_t> b) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  if (utf8::valid(s)) return {std::string(s), false};
  return {utf8::lossy(s), true};
}

void append_replacement(Decoded& d) {
  d.text.append("\xEF\xBF\xBD");
  d.replaced = true;
}

// An output buffer that grows without zero-filling.
class OutBuffer {
 public:
  explicit OutBuffer(size_t n) : data_(static_cast<char*>(std::malloc(n))), cap_(n) {
    // malloc(0) may return null and would throw here, so n has to be above zero; decode_iconv adds
    // 64 for that and for short inputs.
    if (!data_) throw std::bad_alloc();
  }
  ~OutBuffer() { std::free(data_); }
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;
  // Makes at least room bytes free after size_, at least doubling when it grows: with capacity
  // 100, 90 used and 64 wanted, the new capacity is max(200, 154) = 200. Growing may move the
  // block, so pointers from end() must be fetched again afterwards.
  void ensure(size_t room) {
    if (cap_ - size_ >= room) return;
    size_t cap = std::max(cap_ * 2, size_ + room);
    char* p = static_cast<char*>(std::realloc(data_, cap));
    // data_ still owns the old block when realloc fails, so the destructor frees it as the
    // exception unwinds.
    if (!p) throw std::bad_alloc();
    data_ = p;
    cap_ = cap;
  }
  char* end() { return data_ + size_; }
  size_t room() const { return cap_ - size_; }
  // Counts bytes already written at end() from outside; n must not exceed room().
  void grow_by(size_t n) { size_ += n; }
  void append(std::string_view s) {
    ensure(s.size());
    std::memcpy(end(), s.data(), s.size());
    size_ += s.size();
  }
  std::string take() const { return std::string(data_, size_); }

 private:
  char* data_;
  size_t cap_;
  size_t size_ = 0;
};

// Runs iconv in rounds until the input is used up, then one more to flush. Each round ends in
// success, a full buffer or a malformed sequence, and iconv has by then moved in, in_left and o
// past what it converted, so the next round resumes there. The parameter unit is the number of
// bytes to skip after a malformed sequence.
Decoded decode_iconv(const char* from, std::span<const uint8_t> b, size_t unit) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return decode_1252(b);  // glibc has every converter named here
  // Closes the converter on every way out, including a bad_alloc from the buffer.
  std::unique_ptr<void, int (*)(iconv_t)> hold(cd, iconv_close);
  Decoded d;
  OutBuffer out(b.size() + b.size() / 2 + 64);
  auto* in = const_cast<char*>(reinterpret_cast<const char*>(b.data()));
  size_t in_left = b.size();
  // in == nullptr on the last round flushes a stateful encoding (ISO-2022-JP).
  for (bool flushing = false;;) {
    // The pointers below are taken after this call, as it may move the buffer.
    out.ensure(64);
    char* o = out.end();
    size_t o_left = out.room();
    size_t r = flushing ? iconv(cd, nullptr, nullptr, &o, &o_left) : iconv(cd, &in, &in_left, &o, &o_left);
    // Saved at once, before a later call can overwrite errno.
    int err = errno;
    // Output made before an error counts too, so the good text ahead of a malformed sequence is
    // kept.
    out.grow_by(static_cast<size_t>(o - out.end()));
    if (r != static_cast<size_t>(-1)) {
      if (flushing) break;
      flushing = true;
      continue;
    }
    if (err == E2BIG) {
      // Asking for more than the present room forces growth even if some bytes are still free, so
      // the retry cannot stall on the same full buffer.
      out.ensure(out.room() + 4096);
      continue;
    }
    if (flushing) break;
    // EILSEQ: one U+FFFD, skip a unit and start afresh; EINVAL: a ragged end, one U+FFFD.
    out.append("\xEF\xBF\xBD");
    d.replaced = true;
    if (err == EINVAL) {
      // Drops the incomplete tail; the next round then has no input, succeeds and moves on to the
      // flush.
      in_left = 0;
    } else {
      // UTF-16 must skip two bytes to stay aligned. In UTF-16LE 00 D8 41 00, the lone surrogate 00
      // D8 is skipped and 41 00 reads as "A"; skipping one byte would pair D8 with 41.
      size_t skip = std::min(unit, in_left);
      in += skip;
      in_left -= skip;
    }
    // Puts the converter back in its initial shift state, so nothing left over from the malformed
    // sequence affects the bytes after it.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  d.text = out.take();
  return d;
}

}  // namespace

// Scans the table in order, and the first entry holding the folded label wins: " Latin1 " folds to
// "latin1" and gives "windows-1252". An empty label matches nothing.
std::optional<Name> from_label(std::string_view label) {
  std::string l = fold(label);
  for (const auto& e : kEncodings)
    for (auto lab : e.labels)
      if (lab == l) return e.name;
  return std::nullopt;
}

Decoded decode(Name encoding, std::span<const uint8_t> bytes) {
  const Encoding* e = find_by_name(encoding);
  // The entries without an iconv name are all dealt with before decode_iconv, which would
  // otherwise pass null to iconv_open. A new entry with a null name needs its own branch here.
  if (!e || e->name == "windows-1252") return decode_1252(bytes);
  if (e->name == "x-user-defined") return decode_user_defined(bytes);
  if (e->name == "replacement") {
    Decoded d;
    // The input is not decoded at all: however long it is, the result is a single U+FFFD, and
    // empty input gives empty text.
    if (!bytes.empty()) append_replacement(d);
    return d;
  }
  // UTF-8 is checked and repaired by the project's own helpers, although the table names a
  // converter for it.
  if (e->name == "UTF-8") return decode_utf8(bytes);
  size_t unit = e->name.starts_with("UTF-16") ? 2 : 1;
  return decode_iconv(e->iconv, bytes, unit);
}

// The name goes straight to iconv_open without the label table, so labels are not resolved here. A
// name iconv does not know decodes as windows-1252, and decoding resumes one byte after a
// malformed sequence.
Decoded decode_charset(const char* iconv_name, std::span<const uint8_t> bytes) {
  return decode_iconv(iconv_name, bytes, 1);
}

// Each failure gives windows-1252, which can decode any bytes, so the result can go to decode
// without a check.
Name detect(std::span<const uint8_t> bytes) {
  uchardet_t ud = uchardet_new();
  if (!ud) return "windows-1252";
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> hold(ud, uchardet_delete);
  if (uchardet_handle_data(ud, reinterpret_cast<const char*>(bytes.data()), bytes.size()) != 0)
    return "windows-1252";
  // Ends the input, which lets the detector settle on an answer before it is asked for one.
  uchardet_data_end(ud);
  const char* guess = uchardet_get_charset(ud);
  if (!guess || !*guess) return "windows-1252";
  // Copies the answer in lower case, so the spellings below must be lower case as well.
  std::string g = fold(guess);
  // The detector's own spellings that are no label of the Standard.
  if (g == "mac-cyrillic") return "x-mac-cyrillic";
  if (g == "uhc" || g == "cp949") return "EUC-KR";
  if (g == "cp932") return "Shift_JIS";
  // Plain ASCII input shows the mapping: the answer "ASCII" folds to "ascii", a label of
  // windows-1252.
  if (auto n = from_label(g)) return *n;
  return "windows-1252";
}

}  // namespace player::parsers::encoding
