// Base64 (RFC 4648): standard alphabet (section 4) and URL-safe alphabet
// (section 5). Decoding is strict: only the alphabet's symbols, no
// whitespace, "=" only as final padding, and the unused low bits of the last
// symbol must be zero, so every text has at most one accepted spelling.
// Error texts: "invalid base64 symbol {} at offset {}", "invalid base64
// length {}", "invalid base64 padding", "invalid base64: non-zero trailing
// bits at offset {}". Pure functions, any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace player::base64 {

enum class Alphabet { Standard, UrlSafe };
enum class Padding {
  Required,   // length a multiple of 4, "=" filling the last quantum
  Forbidden,  // no "=" at all
  Optional,   // either form; a padded text must be padded correctly
};

std::string encode(std::span<const uint8_t> bytes, Alphabet alphabet, bool pad);
Result<std::vector<uint8_t>> decode(std::string_view text, Alphabet alphabet, Padding padding);

// Standard alphabet with padding.
std::string encode(std::span<const uint8_t> bytes);
std::string encode(std::string_view bytes);
Result<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace player::base64

namespace player::base64url {

// URL-safe alphabet ("-" and "_"), without padding.
std::string encode_nopad(std::span<const uint8_t> bytes);
std::string encode_nopad(std::string_view bytes);
// URL-safe alphabet; padding optional.
Result<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace player::base64url
