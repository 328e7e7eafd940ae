/*
 * Receives FFmpeg's log lines through its process-wide callback and passes them to the logger.
 * Each line is level-mapped, formatted into a stack buffer, cut to valid UTF-8 and trimmed, then
 * lowered to Trace if it looks like part of a GUID listing.
 */
#include "decoders/ffmpeg_log.h"

#include <cctype>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "utils/utf8.h"

namespace player::ffmpeg_log {

namespace {

constexpr std::string_view kTarget = "ffmpeg";
constexpr size_t kLineBytes = 2048;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The cast matters: a negative char passed to isxdigit is undefined behaviour.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool is_dxva_guid_dump(std::string_view line) {
  if (auto p = line.find("] "); p != std::string_view::npos) line = line.substr(p + 2);
  line = trim(line);
  if (line.empty()) return true;
  // A braced GUID is 36 characters plus two braces; only the character set is checked, not where
  // the dashes stand.
  if (line.size() == 38) {
    if (line.front() != '{' || line.back() != '}') return false;
    for (char c : line.substr(1, 36))
      if (!is_hex(c) && c != '-') return false;
    return true;
  }
  if (line.size() == 36) return line == "Decoder GUIDs reported as supported:";
  if (line.size() <= 32) {
    for (char c : line)
      if (!(c >= '0' && c <= '9') && c != ' ') return false;
    return true;
  }
  return false;
}

log::Level level_for(int ffmpeg_level) {
  if (ffmpeg_level < 17) return log::Level::Error;
  if (ffmpeg_level <= 24) return log::Level::Warn;
  if (ffmpeg_level <= 32) return log::Level::Info;
  if (ffmpeg_level <= 40) return log::Level::Debug;
  return log::Level::Trace;
}

std::optional<std::string_view> line_text(const char* buffer, int length, size_t capacity) {
  if (length <= 0 || capacity == 0) return std::nullopt;
  // The reported length is that of the full message and may exceed the buffer. With a length of
  // 3000 and a capacity of 2048, 2047 bytes are kept, leaving out the terminator.
  size_t n = std::min(static_cast<size_t>(length), capacity - 1);
  if (static_cast<size_t>(length) > n && n > 0) {
    // Cut: drop a last sequence the cut left incomplete.
    size_t lead = n - 1;
    while (lead > 0 && (static_cast<unsigned char>(buffer[lead]) & 0xC0) == 0x80) --lead;
    const auto b = static_cast<unsigned char>(buffer[lead]);
    // The lead byte tells how long its sequence should be. If the cut kept two bytes of a
    // three-byte character, lead is n - 2 and lead + 3 passes n, so the text ends before that
    // character.
    const size_t want = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (lead + want > n) n = lead;
  }
  std::string_view text(buffer, n);
  if (!utf8::valid(text)) return std::nullopt;
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // The view points into the caller's buffer and must not outlive it.
  return text;
}

namespace linux_forwarder {

void install_once() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(&forward); });
}

void forward(void* avcl, int level, const char* fmt, va_list args) {
  try {
    // Demotion only ever lowers a line to Trace, so a level the filter
    // refuses needs no formatting at all.
    const log::Level mapped = level_for(level);
    if (!log::enabled(mapped, kTarget)) return;
    char buffer[kLineBytes] = {};
    // Reset for every call, so each line asks for its component prefix, which the GUID check
    // skips.
    int print_prefix = 1;
    va_list copy;
    // Formatting consumes the list, so a copy is used and the caller's stays intact.
    va_copy(copy, args);
    const int length = av_log_format_line2(avcl, level, fmt, copy, buffer, sizeof buffer, &print_prefix);
    va_end(copy);
    auto text = line_text(buffer, length, sizeof buffer);
    if (!text) return;
    const log::Level final_level = is_dxva_guid_dump(*text) ? log::Level::Trace : mapped;
    // The first check covered the mapped level; a demoted line must pass again as Trace.
    if (!log::enabled(final_level, kTarget)) return;
    log::emit_record(final_level, kTarget, *text);
  } catch (...) {
    // Nothing may unwind into FFmpeg's C frames; the line is lost.
  }
}

}  // namespace linux_forwarder

}  // namespace player::ffmpeg_log
