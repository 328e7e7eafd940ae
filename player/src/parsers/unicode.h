// Unicode helpers of the subtitle readers. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace player::parsers::unicode {

// The White_Space property.
bool is_white_space(char32_t cp);
// Drops White_Space code points at the start, the end, or both.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);
// A cheap check: valid UTF-8 made only of code points that NFC leaves alone
// and that never combine (false means "maybe").
bool is_nfc(std::string_view s);
// Normalisation Form C; invalid UTF-8 sequences become U+FFFD first.
std::string nfc(std::string_view s);

}  // namespace player::parsers::unicode
