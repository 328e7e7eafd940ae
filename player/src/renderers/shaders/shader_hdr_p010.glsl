// HDR input: P010 planes (the 10-bit code in the high bits), bilinear chroma.

layout(set = 0, binding = 0) uniform texture2D y_tex;
layout(set = 0, binding = 1) uniform texture2D uv_tex;

layout(location = 0) in vec2 v_tex;
layout(location = 0) out vec4 out_color;

void main() {
  float y = texture(sampler2D(y_tex, samp), v_tex).r;
  vec2 c = texture(sampler2D(uv_tex, samp), v_tex).rg;
  out_color = tonemap_pq_rgb(yuv_limited_to_pq_rgb(y, c.x, c.y));
}
