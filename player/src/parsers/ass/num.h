// Lenient number readers of the ASS/SSA script and override-tag readers.
// Each takes the longest acceptable prefix of a byte string (not terminated)
// and falls back to zero; none ever fails. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace player::parsers::ass::num {

// Leading spaces/tabs, then "yes" (any case, anything may follow) or a
// decimal integer greater than zero.
bool parse_bool(std::string_view s);

// Skips spaces/tabs, one sign, "0x" in base 16; digits accumulate modulo
// 2^32 and "-" negates modulo 2^32 ("-1" is 0xFFFFFFFF, "4294967297" is 1).
uint32_t strtou32_modulo(std::string_view s, unsigned base);

// Decimal float: sign, digits, optional fraction and exponent; no hex, inf
// or nan. Overflow gives the infinities, nothing readable gives 0.0.
double strtod(std::string_view s);

// Skips 0x09-0x0D/0x20, one sign, "0x" before a hex digit in base 16;
// saturates at the signed 32-bit limits ("4294967295" is 2147483647).
int32_t strtoi32(std::string_view s, unsigned base);

}  // namespace player::parsers::ass::num
