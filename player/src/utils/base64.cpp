/*
 * Converts bytes to base64 text and back for two alphabets that differ in their last two symbols.
 * The full encode and decode take the alphabet and padding policy as arguments and do the work,
 * and the short overloads and the base64url functions only fix those choices. Decoding settles
 * padding and length first, then maps symbols through a lookup table into a small bit accumulator,
 * and finally checks the bits left over.
 */
#include "utils/base64.h"

#include <array>

namespace player::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte value to its 6-bit symbol value, or -1 for a byte outside the alphabet. The cast
// to unsigned char keeps the index from going negative.
std::array<int8_t, 256> make_table(std::string_view symbols) {
  std::array<int8_t, 256> t;
  t.fill(-1);
  for (size_t i = 0; i < symbols.size(); ++i) t[static_cast<unsigned char>(symbols[i])] = static_cast<int8_t>(i);
  return t;
}

// Both tables are built once, on the first call, and their initialization is thread-safe.
const std::array<int8_t, 256>& table(Alphabet a) {
  static const auto standard = make_table(kStandard);
  static const auto url = make_table(kUrlSafe);
  return a == Alphabet::Standard ? standard : url;
}

std::string symbol_text(unsigned char c) {
  // Quotes visible ASCII only; a space or control byte is shown in hex, such as 0x20, so that it
  // stays readable in the message.
  if (c >= 0x21 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("0x{:02x}", c);
}

}  // namespace

std::string encode(std::span<const uint8_t> bytes, Alphabet alphabet, bool pad) {
  const std::string_view sym = alphabet == Alphabet::Standard ? kStandard : kUrlSafe;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit group, read as four 6-bit values from the top: "Man" is 0x4D616E
    // and gives "TWFu".
    uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(sym[(n >> 18) & 63]);
    out.push_back(sym[(n >> 12) & 63]);
    out.push_back(sym[(n >> 6) & 63]);
    out.push_back(sym[n & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: a lone "M" gives "TQ", then "==" if padded. Those zero
    // bits are what decode demands at the end.
    uint32_t n = uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= uint32_t{bytes[i + 1]} << 8;
    out.push_back(sym[(n >> 18) & 63]);
    out.push_back(sym[(n >> 12) & 63]);
    if (rest == 2) out.push_back(sym[(n >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::vector<uint8_t>> decode(std::string_view text, Alphabet alphabet, Padding padding) {
  const auto& t = table(alphabet);
  // Split off the padding and decide whether its presence is allowed.
  size_t pad = 0;
  while (pad < text.size() && pad < 3 && text[text.size() - 1 - pad] == '=') ++pad;
  // Counting stops at three, enough to reject the padding. Any "=" remaining in the body is no
  // alphabet symbol and would fail the lookup.
  const std::string_view body = text.substr(0, text.size() - pad);
  // With optional padding, a single "=" switches on the strict rules: "TQ" and "TQ==" pass, "TQ="
  // fails on its length.
  const bool padded = pad > 0 || (padding == Padding::Required);
  if (pad > 0 && padding == Padding::Forbidden) return Err(Error("invalid base64 padding"));
  if (padded) {
    if (text.size() % 4 != 0) return Err(Error::format("invalid base64 length {}", text.size()));
    // "=" may only fill the last quantum: 1 or 2 of them, after 3 or 2 symbols.
    if (pad > 2 || (pad > 0 && (body.size() % 4) != 4 - pad)) return Err(Error("invalid base64 padding"));
  }
  // A lone last symbol carries 6 bits, too few for a byte.
  if (body.size() % 4 == 1) return Err(Error::format("invalid base64 length {}", text.size()));

  std::vector<uint8_t> out;
  out.reserve(body.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    const int v = t[c];
    if (v < 0) return Err(Error::format("invalid base64 symbol {} at offset {}", symbol_text(c), i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Keeps only the bits not yet written, so the accumulator stays small and the final check
      // sees just the leftovers: "TQ" leaves 0, while "TR" leaves 1 and is refused.
      acc &= (1u << bits) - 1;
    }
  }
  // The last symbol's unused bits must be zero, else two texts would decode alike.
  if (bits > 0 && acc != 0) return Err(Error::format("invalid base64: non-zero trailing bits at offset {}", body.size() - 1));
  return out;
}

std::string encode(std::span<const uint8_t> bytes) { return encode(bytes, Alphabet::Standard, true); }

std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<uint8_t>> decode(std::string_view text) {
  return decode(text, Alphabet::Standard, Padding::Required);
}

}  // namespace player::base64

namespace player::base64url {

std::string encode_nopad(std::span<const uint8_t> bytes) {
  return base64::encode(bytes, base64::Alphabet::UrlSafe, false);
}

std::string encode_nopad(std::string_view bytes) {
  return encode_nopad(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Here "+" and "/" fail as invalid symbols, as "-" and "_" do in the standard alphabet.
Result<std::vector<uint8_t>> decode(std::string_view text) {
  return base64::decode(text, base64::Alphabet::UrlSafe, base64::Padding::Optional);
}

}  // namespace player::base64url
