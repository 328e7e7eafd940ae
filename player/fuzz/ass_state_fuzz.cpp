// Override tags from outside through the style state: any block, any time.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "parsers/ass/ass.h"
#include "renderers/subtitle/ass/context.h"

namespace ass = player::renderers::subtitle::ass;
namespace pa = player::parsers::ass;

namespace {
// Applies the input as an override block to one small fixed script with two styles and the
// built-in fonts. Script and fonts are built once and reused for later inputs, while the font
// cache, the event copy and the style state are new each time.
struct World {
  pa::AssScript script;
  ass::fonts::FontDb db;
  World() {
    script = *pa::parse("[Script Info]\nScriptType: v4.00+\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\n"
                        "Style: Default,Roboto,20\nStyle: Other,@DejaVu Sans,30\n[Events]\n"
                        "Format: Layer, Start, End, Style, Text\nDialogue: 0,0:00:01.00,0:00:05.00,Default,x\n");
    for (auto& f : ass::fonts::builtin_faces()) db.faces.push_back(std::make_shared<const ass::fonts::Face>(std::move(f)));
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (size < 2) return 0;
  // Reaches at most 255 * 40 + 255 * 10 = 12750 ms, so times fall before, inside and after the
  // event's 1000 to 5000 ms.
  const int64_t time_ms = int64_t(data[0]) * 40 + int64_t(data[1]) * 10;
  std::string_view block(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<pa::Tag> tags;
  pa::tags::parse_into(block, tags);
  ass::fonts::FontCache cache;
  // A copy, so the shared script keeps its own text.
  auto event = w.script.events.at(0);
  event.text = std::string(block);
  auto s = ass::context::State::create(w.script, event, time_ms, {1.0, 1.0, 1920, 1080, false, 0, 0}, w.db, cache);
  s.apply_tags(tags, false, 1.0, w.db, cache);
  // The second pass starts from the state the first one left.
  s.apply_tags(tags, false, 1.0, w.db, cache);
  return 0;
}
