#include "renderers/subtitle/ass/context.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace player::renderers::subtitle::ass::context {
namespace {

namespace tag = parsers::ass::tag;

constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();

// Truncates towards zero, NaN gives 0, saturating.
int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return kI32Max;
  if (v <= -2147483648.0) return kI32Min;
  return static_cast<int32_t>(v);
}

// \k and \kt: NaN or a magnitude of 2^31 or more give -2^31.
int32_t karaoke_ms(double v) {
  const double x = v * 10;
  if (std::isnan(x) || std::fabs(x) >= 2147483648.0) return kI32Min;
  return static_cast<int32_t>(x);
}

int32_t saturate(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, kI32Min, kI32Max)); }

// lerp(old, new, t); a result that is not finite leaves the value as it was
// (\t with a hostile accel gives infinite factors).
double lerp(double old_value, double new_value, double t) {
  const double r = old_value * (1 - t) + new_value * t;
  return std::isfinite(r) ? r : old_value;
}

uint32_t byte_lerp(uint32_t old_byte, uint32_t new_byte, double t) {
  return static_cast<uint32_t>(to_i32(lerp(double(old_byte), double(new_byte), t))) & 0xFF;
}

uint32_t with_byte(uint32_t c, int shift, uint32_t b) { return (c & ~(0xFFu << shift)) | (b << shift); }

std::array<uint32_t, 4> style_colors(const AssStyle& s) {
  return {s.primary_colour, s.secondary_colour, s.outline_colour, s.back_colour};
}

int32_t numpad_to_legacy(int32_t v) {
  const int32_t h = (v - 1) % 3 + 1;
  return v <= 3 ? h : v <= 6 ? h + 8 : h + 4;
}

struct Applier {
  State& s;
  const fonts::FontDb& db;
  fonts::FontCache& cache;
  double t;
  bool nested;
  double elapsed;  // ms since the event start

  const AssStyle& st() const { return *s.style; }
  void resolve() {
    const int32_t weight = s.bold == 1 ? 700 : s.bold == 0 ? 400 : s.bold;
    s.resolve_font(weight, s.italic == 1 ? 100 : 0, db, cache);
  }

  void operator()(const tag::Border& g) {
    if (!g.value) s.border_x = s.border_y = st().outline;
    else s.border_x = std::max(0.0, lerp(s.border_x, *g.value, t)), s.border_y = std::max(0.0, lerp(s.border_y, *g.value, t));
  }
  void operator()(const tag::BorderX& g) { s.border_x = g.value ? std::max(0.0, lerp(s.border_x, *g.value, t)) : st().outline; }
  void operator()(const tag::BorderY& g) { s.border_y = g.value ? std::max(0.0, lerp(s.border_y, *g.value, t)) : st().outline; }
  void operator()(const tag::Shadow& g) {
    if (!g.value) s.shadow_x = s.shadow_y = st().shadow;
    else s.shadow_x = std::max(0.0, lerp(s.shadow_x, *g.value, t)), s.shadow_y = std::max(0.0, lerp(s.shadow_y, *g.value, t));
  }
  void operator()(const tag::ShadowX& g) { s.shadow_x = g.value ? lerp(s.shadow_x, *g.value, t) : st().shadow; }
  void operator()(const tag::ShadowY& g) { s.shadow_y = g.value ? lerp(s.shadow_y, *g.value, t) : st().shadow; }
  void operator()(const tag::ShearX& g) { s.shear_x = g.value ? lerp(s.shear_x, *g.value, t) : 0; }
  void operator()(const tag::ShearY& g) { s.shear_y = g.value ? lerp(s.shear_y, *g.value, t) : 0; }
  void operator()(const tag::Clip& g) {
    if (const auto* r = std::get_if<parsers::ass::ClipRect>(&g.shape)) {
      s.clip_rect = {to_i32(lerp(s.clip_rect[0], r->x1, t)), to_i32(lerp(s.clip_rect[1], r->y1, t)),
                     to_i32(lerp(s.clip_rect[2], r->x2, t)), to_i32(lerp(s.clip_rect[3], r->y2, t))};
      s.clip_rect_inverse = g.inverse;
    } else if (!s.vclip_drawing) {
      const auto& d = std::get<parsers::ass::ClipDrawing>(g.shape);
      s.vclip_drawing = d.commands;
      s.vclip_scale = d.scale;
      s.vclip_inverse = g.inverse;
    }
  }
  void operator()(const tag::Blur& g) { s.blur = g.value ? std::clamp(lerp(s.blur, *g.value, t), 0.0, 100.0) : 0; }
  void operator()(const tag::BlurEdges& g) {
    if (!g.value) {
      s.be = 0;
      return;
    }
    const double v = std::floor(lerp(s.be, *g.value, t) + 0.5);
    s.be = std::isnan(v) || std::fabs(v) >= 2147483648.0 ? 0 : std::clamp(static_cast<int32_t>(v), 0, 127);
  }
  void operator()(const tag::ScaleX& g) { s.scale_x = g.value ? std::max(0.0, lerp(s.scale_x, *g.value, t)) : st().scale_x; }
  void operator()(const tag::ScaleY& g) { s.scale_y = g.value ? std::max(0.0, lerp(s.scale_y, *g.value, t)) : st().scale_y; }
  void operator()(const tag::ScaleReset&) { s.scale_x = st().scale_x, s.scale_y = st().scale_y; }
  void operator()(const tag::Spacing& g) { s.spacing = g.value ? lerp(s.spacing, *g.value, t) : st().spacing; }
  void operator()(const tag::FontSize& g) {
    double v = st().font_size;
    if (g.mode == parsers::ass::FontSizeMode::Absolute) v = lerp(s.font_size, g.value, t);
    else if (g.mode == parsers::ass::FontSizeMode::Relative) v = lerp(s.font_size, s.font_size * (1 + g.value / 10), t);
    s.font_size = v > 0 ? v : st().font_size;
  }
  void operator()(const tag::FontName& g) {
    s.font_name = g.name ? *g.name : st().font_name;
    resolve();
  }
  void operator()(const tag::RotateX& g) { s.rot_x = g.value ? lerp(s.rot_x, *g.value, t) : 0; }
  void operator()(const tag::RotateY& g) { s.rot_y = g.value ? lerp(s.rot_y, *g.value, t) : 0; }
  void operator()(const tag::RotateZ& g) { s.rot_z = g.value ? lerp(s.rot_z, *g.value, t) : st().angle; }
  void operator()(const tag::Alignment& g) {
    if (s.seen_alignment) return;
    s.alignment = g.numpad >= 1 && g.numpad <= 9 ? numpad_to_legacy(g.numpad) : st().alignment;
    s.seen_alignment = true;
  }
  void operator()(const tag::LegacyAlignment& g) {
    if (s.seen_alignment) return;
    s.alignment = g.code >= 1 && g.code <= 11 ? (g.code == 4 || g.code == 8 ? 5 : g.code) : st().alignment;
    s.seen_alignment = true;
  }
  void operator()(const tag::Position& g) {
    if (s.positioned) return;
    s.pos_x = g.x, s.pos_y = g.y;
    s.positioned = true;
    s.detect_collisions = false;
  }
  void operator()(const tag::Move& g) {
    s.uses_time = true;
    double t1 = g.t1, t2 = g.t2;
    if (g.t1 <= 0 && g.t2 <= 0) t1 = 0, t2 = double(s.event->duration_ms);
    const double k = elapsed <= t1 ? 0 : elapsed >= t2 ? 1 : (elapsed - t1) / (t2 - t1);
    if (s.positioned) return;
    s.pos_x = g.x1 + k * (g.x2 - g.x1);
    s.pos_y = g.y1 + k * (g.y2 - g.y1);
    s.positioned = true;
    s.detect_collisions = false;
  }
  void operator()(const tag::Origin& g) {
    if (s.has_origin) return;
    s.org_x = g.x, s.org_y = g.y;
    s.has_origin = true;
    s.detect_collisions = false;
  }
  void operator()(const tag::Fade& g) {
    s.uses_time = true;
    if (s.seen_fade) return;
    s.seen_fade = true;
    double a1 = g.a1, a2 = g.a2, a3 = g.a3, t1 = g.t1, t2 = g.t2, t3 = g.t3, t4 = g.t4;
    if (g.t1 == -1 && g.t4 == -1) {  // \fad(in, out)
      const double d = double(s.event->duration_ms);
      a1 = 255, a2 = 0, a3 = 255, t1 = 0, t2 = g.t2, t3 = d - g.t3, t4 = d;
    }
    double a;
    if (elapsed < t1) a = a1;
    else if (elapsed < t2) a = a1 + (a2 - a1) * ((elapsed - t1) / (t2 - t1));
    else if (elapsed < t3) a = a2;
    else if (elapsed < t4) a = a2 + (a3 - a2) * ((elapsed - t3) / (t4 - t3));
    else a = a3;
    s.fade_alpha = to_i32(a);
  }
  void operator()(const tag::Transform& g) {
    s.uses_time = true;
    const double t1 = g.t1, t2 = g.t2 == 0 ? double(s.event->duration_ms) : double(g.t2);
    double k;
    if (elapsed < t1) k = 0;
    else if (elapsed >= t2) k = 1;
    else k = std::pow((elapsed - t1) / (t2 - t1), g.accel);
    s.apply_tags(g.tags, true, k, db, cache);
    s.detect_collisions = false;
    if (nested) t = k;
  }
  void operator()(const tag::Colour& g) {
    const int slot = g.slot & 3;
    uint32_t c = s.colors[slot];
    const uint32_t target = g.rgba ? *g.rgba : style_colors(st())[slot];
    if (!g.rgba) {
      s.colors[slot] = (target & 0xFFFFFF00u) | (c & 0xFF);
      return;
    }
    for (int shift : {24, 16, 8}) c = with_byte(c, shift, byte_lerp(c >> shift & 0xFF, target >> shift & 0xFF, t));
    s.colors[slot] = c;
  }
  void operator()(const tag::AlphaAll& g) {
    const auto sc = style_colors(st());
    for (int i = 0; i < 4; ++i)
      s.colors[i] = g.value ? with_byte(s.colors[i], 0, byte_lerp(s.colors[i] & 0xFF, uint32_t(*g.value), t))
                            : with_byte(s.colors[i], 0, sc[i] & 0xFF);
  }
  void operator()(const tag::Alpha& g) {
    const int i = g.slot & 3;
    s.colors[i] = g.value ? with_byte(s.colors[i], 0, byte_lerp(s.colors[i] & 0xFF, uint32_t(*g.value), t))
                          : with_byte(s.colors[i], 0, style_colors(st())[i] & 0xFF);
  }
  void operator()(const tag::Reset& g) {
    // The last style of that exact name, found through the reader's map.
    if (g.style)
      if (auto it = s.script->style_names.find(*g.style); it != s.script->style_names.end()) {
        s.reset(true, it->second, db, cache);
        return;
      }
    s.reset(false, 0, db, cache);
  }
  void operator()(const tag::Bold& g) {
    s.bold = g.value && (*g.value == 0 || *g.value == 1 || *g.value >= 100) ? *g.value : (st().bold ? 1 : 0);
    resolve();
  }
  void operator()(const tag::Italic& g) {
    s.italic = g.value && (*g.value == 0 || *g.value == 1) ? *g.value : (st().italic ? 1 : 0);
    resolve();
  }
  void operator()(const tag::Underline& g) {
    s.underline = g.value && *g.value == 0 ? false : g.value && *g.value == 1 ? true : st().underline;
  }
  void operator()(const tag::StrikeOut& g) {
    s.strikeout = g.value && *g.value == 0 ? false : g.value && *g.value == 1 ? true : st().strike_out;
  }
  void operator()(const tag::Karaoke& g) {
    using parsers::ass::KaraokeKind;
    s.karaoke_kind = g.kind == KaraokeKind::Basic ? 1 : g.kind == KaraokeKind::Fill ? 2 : 3;
    // Summed in 64 bits: a few large \k would wrap 32.
    s.karaoke_start_ms = saturate(int64_t{s.karaoke_start_ms} + s.karaoke_duration_ms);
    s.karaoke_duration_ms = g.duration ? karaoke_ms(*g.duration) : 1000;
  }
  void operator()(const tag::KaraokeStart& g) {
    s.karaoke_start_ms = g.value ? karaoke_ms(*g.value) : 0;
    s.karaoke_duration_ms = 0;
    s.karaoke_start_set = true;
  }
  void operator()(const tag::DrawMode& g) { s.drawing_scale = g.level; }
  void operator()(const tag::BaselineOffset& g) { s.baseline_offset = g.value; }
  void operator()(const tag::WrapStyle& g) {
    s.wrap_style = g.value && *g.value >= 0 && *g.value <= 3 ? *g.value : s.script->wrap_style;
  }
  void operator()(const tag::FontEncoding&) {}
};

}  // namespace

std::vector<int32_t> effect_params(std::string_view effect) {
  std::vector<int32_t> out;
  const size_t semi = effect.find(';');
  if (semi == std::string_view::npos) return out;
  std::string_view rest = effect.substr(semi + 1);
  while (out.size() < 4) {
    const size_t next = rest.find(';');
    std::string_view field = rest.substr(0, next);
    size_t i = 0;
    while (i < field.size() && (field[i] == ' ' || (field[i] >= 9 && field[i] <= 13))) ++i;
    if (i < field.size() || next != std::string_view::npos) {
      bool neg = false;
      if (i < field.size() && (field[i] == '+' || field[i] == '-')) neg = field[i++] == '-';
      int64_t mag = 0;
      for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i)
        mag = std::min<int64_t>(mag * 10 + (field[i] - '0'), int64_t{1} << 31);
      out.push_back(saturate(neg ? -mag : mag));
    }
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return out;
}

bool has_hard_overrides(std::string_view text) {
  bool in_block = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_block) {
      if (c == '\\') ++i;
      else if (c == '{') in_block = true;
      continue;
    }
    if (c == '}') {
      in_block = false;
    } else if (c == '\\') {
      const std::string_view name = text.substr(i + 1);
      if (name.starts_with("p") || name.starts_with("move") || name.starts_with("clip") || name.starts_with("iclip") ||
          name.starts_with("org"))
        return true;
    }
  }
  return false;
}

void State::resolve_font(int32_t weight, int32_t italic_value, const fonts::FontDb& db, fonts::FontCache& cache) {
  fonts::FontDesc d;
  d.vertical = !font_name.empty() && font_name[0] == '@';
  d.family = d.vertical ? font_name.substr(1) : font_name;
  d.weight = weight;
  d.italic = italic_value;
  font = cache.get(db, d);
}

State State::create(const AssScript& script, const AssEvent& event, int64_t time_ms, const RenderParams& params,
                    const fonts::FontDb& db, fonts::FontCache& cache) {
  State s;
  s.script = &script;
  s.event = &event;
  s.style = &script.styles.at(event.style);
  s.time_ms = time_ms;
  s.params = params;
  s.wrap_style = script.wrap_style;
  if (script.layout_res_x > 0 && script.layout_res_y > 0) {
    s.layout_w = script.layout_res_x, s.layout_h = script.layout_res_y;
  } else if (params.storage_set && params.storage_w > 0 && params.storage_h > 0) {
    s.layout_w = params.storage_w, s.layout_h = params.storage_h;
  } else {
    s.layout_w = script.play_res_x, s.layout_h = script.play_res_y;
  }
  const double elapsed = double(time_ms) - double(event.start_ms);
  auto shift = [&](double delay, double k) { return elapsed / (std::trunc(std::max(delay / k, 1.0)) * k); };
  const auto p = effect_params(event.effect);
  const std::string_view effect = event.effect;
  if (effect.starts_with("Banner;") && !p.empty()) {
    s.scroll_shift = shift(p[0], s.layout_w / script.play_res_x);
    s.scroll_direction = p.size() < 2 || p[1] == 0 ? 1 : 0;
    s.hscroll = true;
    s.detect_collisions = false;
    s.wrap_style = 2;
  } else if ((effect.starts_with("Scroll up;") || effect.starts_with("Scroll down;")) && p.size() >= 3) {
    s.scroll_top = std::min(p[0], p[1]);
    s.scroll_bottom = std::max(p[0], p[1]);
    s.scroll_shift = shift(p[2], s.layout_h / script.play_res_y);
    s.scroll_direction = effect.starts_with("Scroll up;") ? 3 : 2;
    s.vscroll = true;
    s.detect_collisions = false;
  }
  s.uses_time = s.hscroll || s.vscroll;
  s.hard_overrides = s.hscroll || s.vscroll || has_hard_overrides(event.text);
  s.clip_rect = {0, 0, script.play_res_x, script.play_res_y};
  s.reset(false, 0, db, cache);
  s.alignment = s.style->alignment;
  return s;
}

void State::reset(bool use_given, size_t style_index, const fonts::FontDb& db, fonts::FontCache& cache) {
  style = &script->styles.at(use_given ? style_index : event->style);
  const double fw = params.frame_w, fh = params.frame_h;
  play_scale = {fw / script->play_res_x, fh / script->play_res_y};
  layout_scale = {fw / layout_w, fh / layout_h};
  border_scale = script->scaled_border_and_shadow ? play_scale : layout_scale;
  if (!hard_overrides)
    for (auto* pair : {&play_scale, &layout_scale, &border_scale}) (*pair)[0] *= params.user_scale, (*pair)[1] *= params.user_scale;
  colors = style_colors(*style);
  underline = style->underline;
  strikeout = style->strike_out;
  font_size = style->font_size;
  font_name = style->font_name;
  bold = style->bold ? 1 : 0;
  italic = style->italic ? 1 : 0;
  border_style = style->border_style;
  border_x = border_y = style->outline;
  scale_x = style->scale_x, scale_y = style->scale_y;
  spacing = style->spacing;
  shadow_x = shadow_y = style->shadow;
  rot_z = style->angle;
  be = 0, blur = 0, rot_x = rot_y = 0, shear_x = shear_y = 0;
  resolve_font(style->bold ? 700 : 400, style->italic ? 100 : 0, db, cache);
}

void State::apply_tags(std::span<const Tag> tags, bool nested, double t, const fonts::FontDb& db,
                       fonts::FontCache& cache) {
  Applier a{*this, db, cache, t, nested, double(time_ms) - double(event->start_ms)};
  for (const Tag& tag : tags) std::visit(a, tag.v);
}

double max_visible_border(int32_t frame_w, int32_t frame_h) { return 2.0 * std::max({frame_w, frame_h, 0}); }

double shadow_off_frame(int32_t frame_w, int32_t frame_h) { return 5.0 * std::max({frame_w, frame_h, 0}) + 256; }

double max_visible_shadow(int32_t frame_w, int32_t frame_h) { return 6.0 * std::max({frame_w, frame_h, 0}) + 256; }

State::Effects State::visible_effects() const {
  // Per axis in script pixels; a zero scale bounds nothing. NaN passes as it is.
  const auto bound = [](double v, double limit_px, double scale) {
    const double limit = limit_px / std::abs(scale);
    return v > limit ? limit : v < -limit ? -limit : v;
  };
  const double b = max_visible_border(params.frame_w, params.frame_h);
  const double sh = max_visible_shadow(params.frame_w, params.frame_h);
  return {bound(border_x, b, border_scale[0]), bound(border_y, b, border_scale[1]),
          bound(shadow_x, sh, border_scale[0]), bound(shadow_y, sh, border_scale[1])};
}

}  // namespace player::renderers::subtitle::ass::context
