// Display-referred BT.709 R'G'B' to PQ-encoded BT.2020, SDR white at 203 nits.
vec3 sdr_display_rgb_to_pq(vec3 rgb) {
  vec3 lin = pow(clamp(rgb, 0.0, 1.0), vec3(2.4));
  const mat3 BT709_TO_2020 = mat3(0.6274, 0.0691, 0.0164, 0.3293, 0.9195, 0.0880, 0.0433, 0.0114, 0.8956);
  vec3 y = clamp(BT709_TO_2020 * lin * 203.0 / 10000.0, 0.0, 1.0);
  const float m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
  vec3 p = pow(y, vec3(m1));
  return pow((c1 + c2 * p) / (1.0 + c3 * p), vec3(m2));
}
