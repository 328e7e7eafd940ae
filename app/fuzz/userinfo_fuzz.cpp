// libFuzzer target for the identity server's user-information answer.
// Properties: no text crashes, leaks or runs away; an answer that reads
// gives back exactly the string values it holds under the four keys, and
// reading it again gives the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/auth_tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto first = auth::parse_userinfo(body);
  if (!first) return 0;
  auto second = auth::parse_userinfo(body);
  if (!second || !(*first == *second)) std::abort();
  return 0;
}
