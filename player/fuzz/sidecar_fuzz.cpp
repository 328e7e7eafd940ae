// Side-loaded files on arbitrary bytes: detection, decoding and every format,
// with and without an encoding label.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "parsers/sidecar/sidecar.h"
#include "utils/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sc = player::parsers::sidecar;
  if (size == 0) return 0;
  // The first byte picks the label and the offset; the rest is the file.
  static constexpr const char* kLabels[] = {nullptr, "utf-8", "windows-1250", "shift_jis", "gb18030",
                                            "utf-16le", "iso-2022-jp", "x-user-defined"};
  uint8_t pick = data[0];
  std::span<const uint8_t> bytes(data + 1, size - 1);
  const char* label = kLabels[pick & 7];
  int64_t offset = (pick & 8) ? -5000 : 0;
  std::optional<std::string_view> l = label ? std::optional<std::string_view>(label) : std::nullopt;
  auto r = sc::parse(bytes, sc::SubtitleFormat::Auto, l, offset);
  if (r) {
    if (r->cues.empty() || r->format == sc::SubtitleFormat::Auto) std::abort();
    for (const auto& c : r->cues)
      if (!player::utf8::valid(c.text)) std::abort();
  }
  (void)sc::parse(bytes, sc::SubtitleFormat::Ass, l, 0);
  return 0;
}
