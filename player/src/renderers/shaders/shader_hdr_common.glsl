// HDR tonemap: a port of the reference transcode's Mobius tonemap.

layout(set = 0, binding = 2) uniform sampler samp;
layout(std140, set = 0, binding = 3) uniform TonemapUniforms {
  float tone_param;
  float desat;
  float peak;
  float scene_threshold;
  uint num_wg;
  uint frame_w;
  uint frame_h;
  uint web_inverse;
} u;
layout(std430, set = 1, binding = 0) readonly buffer DetectionResult {
  uint skipped[132];
  float out_peak;
  float out_average;
} det;

float mobius(float s, float peak) {
  float j = u.tone_param;
  if (s <= j) return s;
  float a = -j * j * (peak - 1.0) / (j * j - 2.0 * j + peak);
  float b = (j * j - 2.0 * j * peak + peak) / max(peak - 1.0, 1e-6);
  return (b * b + 2.0 * b * j + j * j) / (b - a) * (s + a) / (s + b);
}

vec3 map_one_pixel_rgb(vec3 rgb, float peak_in, float average) {
  float sig = max(max(rgb.r, max(rgb.g, rgb.b)), 1e-6);
  float sig_old = sig;
  float slope = min(1.0, SDR_AVG / average);
  sig *= slope;
  float peak = peak_in * slope;
  if (u.desat > 0.0) {
    float luma = dot(LUMA_DST, rgb);
    float coeff = pow(max(sig - 0.18, 1e-6) / max(sig, 1e-6), 10.0 / u.desat);
    rgb = mix(rgb, vec3(luma), coeff);
    sig = mix(sig, luma * slope, coeff);
  }
  sig = min(mobius(sig, peak), 1.0);
  return rgb * sig / sig_old;
}

// A pure power, neither the BT.709 OETF nor sRGB.
vec3 inverse_eotf_bt1886(vec3 c) { return pow(max(c, vec3(0.0)), vec3(1.0 / 2.4)); }

vec4 tonemap_pq_rgb(vec3 pq) {
  return vec4(inverse_eotf_bt1886(map_one_pixel_rgb(pq_rgb_to_dst_linear(pq), det.out_peak, det.out_average)), 1.0);
}
