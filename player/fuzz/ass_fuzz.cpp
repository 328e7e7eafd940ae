// The ASS/SSA script reader and the plain-cue conversion on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "parsers/ass/ass.h"
#include "parsers/ass/plain.h"
#include "utils/utf8.h"

// Parses the input as a script and aborts if the play resolution is below 1 or an event's style
// index is out of range. The script is then turned into cues, whose text must be valid UTF-8 and
// whose position, if set, must lie within 0 to 1.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ass = player::parsers::ass;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto script = ass::parse(text);
  if (!script) return 0;
  if (script->play_res_x < 1 || script->play_res_y < 1) std::abort();
  for (const auto& e : script->events)
    if (e.style >= script->styles.size()) std::abort();
  // Moves the script away, so the checks on it have to come before.
  auto shared = std::make_shared<const ass::AssScript>(std::move(*script));
  for (const auto& c : ass::plain::to_cues(shared)) {
    if (!player::utf8::valid(c.text)) std::abort();
    if (c.layout.position && (*c.layout.position < 0.0f || *c.layout.position > 1.0f)) std::abort();
  }
  return 0;
}
