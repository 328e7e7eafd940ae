// One quad of six vertices, no vertex buffer.
layout(location = 0) out vec2 v_uv;

const vec2 CORNERS[6] = vec2[](vec2(-1, -1), vec2(1, -1), vec2(-1, 1), vec2(-1, 1), vec2(1, -1), vec2(1, 1));
const vec2 UVS[6] = vec2[](vec2(0, 1), vec2(1, 1), vec2(0, 0), vec2(0, 0), vec2(1, 1), vec2(1, 0));

void main() {
  vec2 c = CORNERS[gl_VertexIndex];
  // Up is positive in the quad; Vulkan's clip space points down.
  vec2 p = vec2(quad.transform.x + c.x * quad.transform.z, quad.transform.y + c.y * quad.transform.w);
  gl_Position = vec4(p.x, -p.y, 0.0, 1.0);
  v_uv = UVS[gl_VertexIndex] * quad.uv_scale.xy;
}
