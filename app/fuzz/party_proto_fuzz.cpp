// libFuzzer target for the party's socket messages: any text is one frame.
// Properties: no crash, leak or runaway on any text; a refused frame gives
// one line of error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "party/proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = party::proto::read(text);
  if (!msg.ok() && msg.error().what().find('\n') != std::string::npos) std::abort();
  // The code and reaction look-ups take any typed text.
  if (auto code = party::proto::normalize_code(text); code && code->size() != 8) std::abort();
  (void)party::proto::reaction_emoji(text);
  return 0;
}
