// Forwards FFmpeg's own diagnostics into the process logger under the target
// "ffmpeg", so they land in the log file and obey its filter.
#pragma once

#include <cstdarg>
#include <optional>
#include <string_view>

#include "utils/log.h"

namespace player::ffmpeg_log {

// True for the decoder-GUID lists FFmpeg's DXVA code prints: after the
// "[component @ 0x…] " prefix, an empty line, a GUID in braces, the list's
// heading, or a short line of digits and blanks.
bool is_dxva_guid_dump(std::string_view line);

// FFmpeg level → logger level: <17 Error, ≤24 Warn, ≤32 Info, ≤40 Debug,
// above Trace.
log::Level level_for(int ffmpeg_level);

// The message text from a formatted buffer of `length` bytes (as
// av_log_format_line2 answers it) with at most `capacity - 1` bytes kept: a
// cut line ends at a UTF-8 boundary; trailing white space trimmed. None for
// an empty or non-UTF-8 line.
std::optional<std::string_view> line_text(const char* buffer, int length, size_t capacity);

namespace linux_forwarder {

// Installs `forward` as FFmpeg's log callback; later calls do nothing.
void install_once();

// The callback; runs on any FFmpeg thread. Never throws into FFmpeg: a
// failure drops the line. No heap use beyond what the logger does.
void forward(void* avcl, int level, const char* fmt, va_list args);

}  // namespace linux_forwarder

}  // namespace player::ffmpeg_log
