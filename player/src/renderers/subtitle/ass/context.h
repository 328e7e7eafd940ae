// The running style and placement state of one ASS event while it is laid
// out: starts from the event's style, follows override tags, transitions,
// fades and effects. Owned by one render lane for one event at one time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "parsers/ass/ass.h"
#include "renderers/subtitle/ass/fonts.h"
#include "renderers/subtitle/ass/records.h"

namespace player::renderers::subtitle::ass::context {

using parsers::ass::AssEvent;
using parsers::ass::AssScript;
using parsers::ass::AssStyle;
using parsers::ass::Tag;

struct State {
  std::optional<size_t> font;  // lane font cache index
  std::string font_name;       // with the vertical marker '@' when written
  std::optional<std::string> vclip_drawing;
  int32_t vclip_scale = 1;
  bool vclip_inverse = false;
  RenderParams params;
  // Borrowed for the event's lifetime.
  const AssScript* script = nullptr;
  const AssEvent* event = nullptr;
  const AssStyle* style = nullptr;
  int64_t time_ms = 0;
  double font_size = 0;  // script pixels
  double rot_x = 0, rot_y = 0, rot_z = 0;  // degrees
  double shear_x = 0, shear_y = 0;
  double pos_x = 0, pos_y = 0;
  double org_x = 0, org_y = 0;
  double scale_x = 1, scale_y = 1;
  double spacing = 0;
  double border_x = 0, border_y = 0;
  std::array<uint32_t, 4> colors{};  // 0xRRGGBBAA, AA 0 opaque
  double blur = 0;
  double shadow_x = 0, shadow_y = 0;
  double baseline_offset = 0;
  double scroll_shift = 0;
  std::array<double, 2> play_scale{1, 1}, border_scale{1, 1}, layout_scale{1, 1};
  int32_t alignment = 2;  // legacy SSA code
  int32_t border_style = 1;
  std::array<int32_t, 4> clip_rect{};  // x1, y1, x2, y2
  bool clip_rect_inverse = false;
  int32_t be = 0;
  int32_t fade_alpha = 0;
  int32_t drawing_scale = 0;
  uint8_t karaoke_kind = 0;  // 0 none, 1 \k, 2 \kf/\K, 3 \ko
  int32_t karaoke_duration_ms = 0, karaoke_start_ms = 0;
  bool karaoke_start_set = false;
  int32_t scroll_top = 0, scroll_bottom = 0;
  uint8_t scroll_direction = 0;  // 0 left to right, 1 right to left, 2 down, 3 up
  int32_t bold = 0, italic = 0;
  int32_t wrap_style = 0;
  bool has_origin = false;
  bool detect_collisions = true;
  bool hard_overrides = false;
  bool seen_alignment = false, seen_fade = false;
  bool underline = false, strikeout = false;
  bool positioned = false;
  bool hscroll = false, vscroll = false;
  // Set once anything read the time: \t, \move, \fad/\fade or a scrolling
  // effect (karaoke is read from the glyphs).
  bool uses_time = false;
  double layout_w = 0, layout_h = 0;  // layout resolution

  // A fresh state for `event` at `time_ms` (the constructor the layout uses).
  static State create(const AssScript& script, const AssEvent& event, int64_t time_ms, const RenderParams& params,
                      const fonts::FontDb& db, fonts::FontCache& cache);
  // Applies one override block in order; `t` is the animation factor.
  void apply_tags(std::span<const Tag> tags, bool nested, double t, const fonts::FontDb& db, fonts::FontCache& cache);
  // Style-derived fields back to `style_index` (use_given) or the event's style.
  void reset(bool use_given, size_t style_index, const fonts::FontDb& db, fonts::FontCache& cache);

  // Border and shadow as the glyphs take them: bounded to what can still show
  // on the frame (script pixels, like the fields).
  struct Effects {
    double border_x, border_y, shadow_x, shadow_y;
  };
  Effects visible_effects() const;

  // The font for font_name with this weight and italic value.
  void resolve_font(int32_t weight, int32_t italic_value, const fonts::FontDb& db, fonts::FontCache& cache);
};

// Frame pixels past which a border or a shadow offset shows nothing more, M
// being the frame's larger side. A border of 2M covers the frame, and the
// eighth of it around that a border's bitmap may take, from any glyph on the
// frame: the border of such a line is the frame, made once (a border of M
// reached only from the middle, so one in a corner was made glyph by glyph).
// Every bitmap a shadow is made of
// lies within 2M (and a little) of the frame: the window reaches M past it and
// a blur, whose variance is capped at (M / 4)², spreads it by M more; so an
// offset of 5M + 256 on either axis moves all of it off the frame, and offsets
// are bounded one side above that.
double max_visible_border(int32_t frame_w, int32_t frame_h);
double shadow_off_frame(int32_t frame_w, int32_t frame_h);
double max_visible_shadow(int32_t frame_w, int32_t frame_h);

// Integer fields of an Effect text after its first ';' (at most four).
std::vector<int32_t> effect_params(std::string_view effect);
// Whether the event text positions or clips itself (\p..., \move, \clip, \iclip, \org).
bool has_hard_overrides(std::string_view text);

}  // namespace player::renderers::subtitle::ass::context
