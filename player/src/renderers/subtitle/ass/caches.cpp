#include "renderers/subtitle/ass/caches.h"

namespace player::renderers::subtitle::ass {

const Caches::Drawing& Caches::drawing(const std::string& text) {
  if (auto it = drawings.find(text); it != drawings.end()) return it->second;
  if (drawings.size() > kMaxDrawings) drawings.clear();
  Drawing d;
  if (auto parsed = outline::parse_drawing(text))
    d.emplace(std::make_shared<const outline::Outline>(std::move(parsed->first)), parsed->second);
  return drawings.emplace(text, std::move(d)).first->second;
}

}  // namespace player::renderers::subtitle::ass
