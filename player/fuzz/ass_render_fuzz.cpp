// A whole script from outside, rendered at three times on a small frame with
// one lane and the parameters the player uses for it: parsing, layout,
// shaping, combining and clipping together.
#include <cstdint>
#include <string_view>

#include "parsers/ass/ass.h"
#include "renderers/subtitle/ass/renderer.h"

namespace ass = player::renderers::subtitle::ass;
namespace pa = player::parsers::ass;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ass::AssRenderer* renderer = [] {
    auto* r = new ass::AssRenderer();
    r->set_lane_override(1);
    return r;
  }();
  auto parsed = pa::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  auto script = std::make_shared<const pa::AssScript>(std::move(*parsed));
  std::vector<size_t> all(std::min<size_t>(script->events.size(), 64));
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  // As the player renders a 640x360 frame of 16:9 video: storage size and
  // aspect correction from the script's layout or PlayRes.
  const ass::RenderParams params = ass::frame_params(*script, 640, 360, 1920, 1080, 1.0);
  for (int64_t t : {0, 1500, 4000}) renderer->render(script, all, t, params);
  return 0;
}
