// libFuzzer target for the strict JSON reader and writer.
// Properties: parse never crashes; whatever parses writes back to text that
// parses to an equal value, compact and pretty alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "utils/json.h"
#include "utils/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace player::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ParseOptions options;
  options.skip_bom = size > 0 && (data[0] & 1);
  auto v = parse(text, options);
  if (!v.ok()) return 0;
  for (bool pretty : {false, true}) {
    auto again = parse(to_string(*v, pretty));
    if (!again.ok() || !(*again == *v)) std::abort();
  }
  return 0;
}
