#version 450
// The subtitle quad: centre x, y (NDC, up positive), half width, half height;
// uv_scale.xy the share of the texture the content covers.
layout(push_constant) uniform Quad {
  vec4 transform;
  vec4 uv_scale;
} quad;
