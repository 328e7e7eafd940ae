// Block signal from exact P010 loads, clamped to the visible frame so the
// decoder's alignment padding stays out of the statistics.

layout(set = 0, binding = 0) uniform texture2D y_tex;
layout(set = 0, binding = 1) uniform texture2D uv_tex;

float pixel_sig(uvec2 p, vec2 uv) {
  uvec2 q = min(p, uvec2(u.frame_w - 1u, u.frame_h - 1u));
  float y = texelFetch(y_tex, ivec2(q), 0).r;
  return pq_rgb_sig(yuv_limited_to_pq_rgb(y, uv.x, uv.y));
}

float block_sig(uvec2 g) {
  uvec2 c = min(g, uvec2((u.frame_w + 1u) / 2u - 1u, (u.frame_h + 1u) / 2u - 1u));
  vec2 uv = texelFetch(uv_tex, ivec2(c), 0).rg;
  uvec2 p = 2u * g;
  return max(max(pixel_sig(p, uv), pixel_sig(p + uvec2(1u, 0u), uv)),
             max(pixel_sig(p + uvec2(0u, 1u), uv), pixel_sig(p + uvec2(1u, 1u), uv)));
}

void main() {
#if defined(CS_PUBLISH)
  cs_publish();
#elif defined(CS_ACCUMULATE)
  cs_accumulate();
#else
  cs_finalize();
#endif
}
