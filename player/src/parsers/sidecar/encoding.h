// Character encodings as the Encoding Standard (WHATWG) names them: label
// lookup, decoding to UTF-8 and the detector's guess. Decoding never fails:
// malformed or truncated input becomes U+FFFD and the decoder resyncs.
// Thread-safe: every call uses its own converter.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace player::parsers::encoding {

// The Standard's name ("UTF-8", "windows-1250", "Shift_JIS", ...).
using Name = std::string_view;

// Labels compare case-insensitively with surrounding ASCII whitespace
// ignored; "latin1" and "ascii" are windows-1252.
std::optional<Name> from_label(std::string_view label);

struct Decoded {
  std::string text;  // UTF-8
  bool replaced = false;  // some malformed sequence became U+FFFD
};
// No byte-order-mark handling: a BOM decodes like any other bytes.
Decoded decode(Name encoding, std::span<const uint8_t> bytes);

// Bytes in a converter that glibc names ("CP932", "JOHAB"), for text outside
// the Standard's encodings such as font name tables; replacements as in decode.
Decoded decode_charset(const char* iconv_name, std::span<const uint8_t> bytes);

// The detector's guess over the whole input, mapped to the Standard's name;
// windows-1252 when it has no answer or one the Standard does not know.
Name detect(std::span<const uint8_t> bytes);

}  // namespace player::parsers::encoding
