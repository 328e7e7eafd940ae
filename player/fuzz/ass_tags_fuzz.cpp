// Override blocks on arbitrary text, deep \t nesting included: bounded time
// and stack, and every text run lies inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "parsers/ass/tags.h"

namespace {

int depth(const std::vector<player::parsers::ass::Tag>& tags) {
  int d = 0;
  for (const auto& t : tags)
    if (const auto* tr = std::get_if<player::parsers::ass::tag::Transform>(&t.v)) d = std::max(d, 1 + depth(tr->tags));
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ass = player::parsers::ass;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t total = 0;
  for (const auto& item : ass::tags::parse_event_text(text)) {
    if (const auto* t = std::get_if<ass::item::Text>(&item.v)) total += t->text.size();
    else if (depth(std::get<ass::item::Tags>(item.v).tags) > ass::tags::kMaxTransformDepth + 1) std::abort();
  }
  if (total > size) std::abort();
  std::vector<ass::Tag> out;
  ass::tags::parse_into(text, out);
  if (depth(out) > ass::tags::kMaxTransformDepth + 1) std::abort();
  return 0;
}
