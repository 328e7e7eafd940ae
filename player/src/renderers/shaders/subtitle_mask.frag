// Composed after the PQ math: colour × atlas coverage.
layout(set = 0, binding = 0) uniform sampler2D t_tex;
layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_color;
layout(location = 0) out vec4 out_color;

void main() {
  vec4 c = v_color * texture(t_tex, v_uv).r;
#ifdef PQ_OUTPUT
  out_color = c.a <= 0.0 ? vec4(0.0) : vec4(sdr_display_rgb_to_pq(c.rgb / c.a) * c.a, c.a);
#else
  out_color = c;
#endif
}
