#version 450
// The quad: positions in the output's normalised space with +y up, as the
// vertex fit builds them; Vulkan's clip space has +y down.
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 tex_coords;
layout(location = 0) out vec2 v_tex;

void main() {
  gl_Position = vec4(position.x, -position.y, position.z, 1.0);
  v_tex = tex_coords;
}
