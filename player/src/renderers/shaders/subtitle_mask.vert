// Mask-atlas vertices: position 0..1 inside the frame's box (y down), atlas
// coordinates, premultiplied colour.
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_uv;
layout(location = 2) in vec4 a_color;
layout(location = 0) out vec2 v_uv;
layout(location = 1) out vec4 v_color;

void main() {
  vec2 p = vec2(quad.transform.x + (a_pos.x * 2.0 - 1.0) * quad.transform.z,
                quad.transform.y - (a_pos.y * 2.0 - 1.0) * quad.transform.w);
  gl_Position = vec4(p.x, -p.y, 0.0, 1.0);
  v_uv = a_uv * quad.uv_scale.xy;
  v_color = a_color;
}
