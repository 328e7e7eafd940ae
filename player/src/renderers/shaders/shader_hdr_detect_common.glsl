// Per-frame peak and average detection, three passes run in this order
// before every HDR draw: publish (statistics of the previous frames only),
// accumulate (one invocation per UV texel), finalize (ring and scene cut).
// One pass per compiled module: exactly one of CS_PUBLISH, CS_ACCUMULATE,
// CS_FINALIZE is defined.

layout(std140, set = 0, binding = 2) uniform TonemapUniforms {
  float tone_param;
  float desat;
  float peak;
  float scene_threshold;
  uint num_wg;
  uint frame_w;
  uint frame_h;
  uint web_inverse;
} u;
layout(std430, set = 0, binding = 3) buffer DetectionBuf {
  uint avg_buf[64];
  uint peak_buf[64];
  uint max_total;
  uint avg_total;
  uint frame_idx;
  uint scene_frame_num;
  float out_peak;
  float out_average;
} d;

#ifdef CS_ACCUMULATE
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;
#else
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;
#endif

float block_sig(uvec2 g);

void cs_publish() {
  uint n = d.scene_frame_num;
  if (n > 0u) {
    d.out_peak = max(1.0, float(d.max_total) / (100.0 * float(n)));
    d.out_average = max(0.25, float(d.avg_total) / (100.0 * float(n)));
  } else {
    d.out_peak = u.peak;
    d.out_average = SDR_AVG;
  }
}

shared uint wg_sum;

void cs_accumulate() {
  if (gl_LocalInvocationIndex == 0u) wg_sum = 0u;
  memoryBarrierShared();
  barrier();
  float s = block_sig(gl_GlobalInvocationID.xy) * 100.0;
  atomicAdd(wg_sum, s > 0.0 ? uint(s) : 0u);
  memoryBarrierShared();
  barrier();
  if (gl_LocalInvocationIndex == 0u) {
    uint avg_wg = wg_sum / 256u;
    uint idx = d.frame_idx;
    atomicMax(d.peak_buf[idx], avg_wg);
    atomicAdd(d.avg_buf[idx], avg_wg);
  }
}

void cs_finalize() {
  uint idx = d.frame_idx;
  uint n = d.scene_frame_num;
  uint cur_avg = d.avg_buf[idx] / max(u.num_wg, 1u);
  d.avg_buf[idx] = cur_avg;
  if (u.scene_threshold > 0.0) {
    int diff = int(n * cur_avg) - int(d.avg_total);
    int limit = int(float(n) * u.scene_threshold * 100.0);
    if (abs(diff) > limit) {
      uint peak = d.peak_buf[idx];
      for (uint i = 0u; i < 64u; ++i) {
        d.avg_buf[i] = 0u;
        d.peak_buf[i] = 0u;
      }
      d.avg_total = 0u;
      d.max_total = 0u;
      d.scene_frame_num = 0u;
      d.avg_buf[idx] = cur_avg;
      d.peak_buf[idx] = peak;
    }
  }
  uint next = (idx + 1u) % 64u;
  d.max_total += d.peak_buf[idx] - d.peak_buf[next];
  d.avg_total += d.avg_buf[idx] - d.avg_buf[next];
  d.peak_buf[next] = 0u;
  d.avg_buf[next] = 0u;
  d.frame_idx = next;
  d.scene_frame_num = min(d.scene_frame_num + 1u, DETECTION_FRAMES);
}
