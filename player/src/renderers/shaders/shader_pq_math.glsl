#version 450
#extension GL_EXT_samplerless_texture_functions : require
// PQ math shared by the tonemap and the detection, so both see the same values.

const float REFERENCE_WHITE = 100.0;
const float SDR_AVG = 0.25;
const uint DETECTION_FRAMES = 63u;
const vec3 LUMA_DST = vec3(0.2126, 0.7152, 0.0722);

// SMPTE ST 2084; 1.0 = 100 nits, inputs above 1 are not clamped.
float eotf_st2084(float x) {
  const float m1 = 0.1593017578125;
  const float m2 = 78.84375;
  const float c1 = 0.8359375;
  const float c2 = 18.8515625;
  const float c3 = 18.6875;
  float p = pow(max(x, 0.0), 1.0 / m2);
  float c = pow(max(p - c1, 0.0) / max(c2 - c3 * p, 1e-6), 1.0 / m1);
  return x > 0.0 ? c * 10000.0 / REFERENCE_WHITE : 0.0;
}

vec3 bt2020_to_bt709(vec3 c) {
  return vec3(dot(vec3(1.6605, -0.5876, -0.0728), c),
              dot(vec3(-0.1246, 1.1329, -0.0083), c),
              dot(vec3(-0.0182, -0.1006, 1.1187), c));
}

// The 8-bit limited-range expansion on the normalised sample, whatever the
// bit depth, then BT.2020 non-constant luminance. No clamp.
vec3 yuv_limited_to_pq_rgb(float y, float cb, float cr) {
  float yy = (y * 255.0 - 16.0) / 219.0;
  float b = (cb * 255.0 - 128.0) / 224.0;
  float r = (cr * 255.0 - 128.0) / 224.0;
  return vec3(yy + 1.4746 * r, yy - 0.16455 * b - 0.57136 * r, yy + 1.8814 * b);
}

vec3 pq_rgb_to_dst_linear(vec3 pq) {
  return bt2020_to_bt709(vec3(eotf_st2084(pq.r), eotf_st2084(pq.g), eotf_st2084(pq.b)));
}

float pq_rgb_sig(vec3 pq) {
  vec3 l = pq_rgb_to_dst_linear(pq);
  return max(l.r, max(l.g, l.b));
}
