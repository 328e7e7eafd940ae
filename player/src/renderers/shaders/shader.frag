#version 450
// SDR display: limited-range BT.709 YCbCr to display-referred RGB, the exact
// inverse of the reference transcode's RGB-to-YUV stage. No clamp.
layout(set = 0, binding = 0) uniform texture2D y_tex;
layout(set = 0, binding = 1) uniform texture2D uv_tex;
layout(set = 0, binding = 2) uniform sampler samp;

layout(location = 0) in vec2 v_tex;
layout(location = 0) out vec4 out_color;

void main() {
  float y = texture(sampler2D(y_tex, samp), v_tex).r;
  vec2 c = texture(sampler2D(uv_tex, samp), v_tex).rg;
  float yy = (y * 255.0 - 16.0) / 219.0;
  float cb = (c.x * 255.0 - 128.0) / 224.0;
  float cr = (c.y * 255.0 - 128.0) / 224.0;
  out_color = vec4(yy + 1.5748 * cr, yy - 0.18733 * cb - 0.46813 * cr, yy + 1.8556 * cb, 1.0);
}
