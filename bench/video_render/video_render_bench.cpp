// GPU time per frame of the video renderer (timestamp queries, the CPU-frame
// upload apart) against ffmpeg's CPU conversion of the same frames, in
// alternating rounds: 300 frames of 1920x1080 yuv420p (SDR: BT.709 limited to
// full-range RGBA) and yuv420p10le (HDR: PQ tonemap to BT.709 RGBA).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "renderers/video_renderer.h"
#include "rt/runtime.h"

namespace {

using namespace player::renderers;
// Has ffmpeg write 30 test-pattern frames per format to raw files, then loads each file into
// AVFrames for our renderer and gives the same file to an ffmpeg child. Each case runs three
// rounds, ours first and ffmpeg after it, never both at once, so they do not compete for the
// machine. Results are brought to milliseconds per frame and then to medians over the rounds. One
// device, runtime and renderer serve both cases, so leftover GPU timings are dropped before each
// run.
constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr int kDistinct = 30;  // distinct frames, looped to 300
constexpr int kFrames = 300;
constexpr int kRounds = 3;

// Owns the instance and the logical device. The shared wrapper is released first, then the device,
// then the instance, because Vulkan wants children destroyed before their parent. Null handles are
// skipped, so a Device that make_device filled only halfway can still be destroyed.
struct Device {
  VkInstance instance = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  GpuDevicePtr dev;
  ~Device() {
    dev.reset();
    if (device) vkDestroyDevice(device, nullptr);
    if (instance) vkDestroyInstance(instance, nullptr);
  }
};

bool make_device(Device& d) {
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ci.pApplicationInfo = &app;
  if (vkCreateInstance(&ci, nullptr, &d.instance) != VK_SUCCESS) return false;
  // Room for one device: with several present the call returns VK_INCOMPLETE, a positive code, so
  // only negative results count as errors and the first device is used.
  uint32_t n = 1;
  VkPhysicalDevice pd = VK_NULL_HANDLE;
  if (vkEnumeratePhysicalDevices(d.instance, &n, &pd) < 0 || n == 0) return false;
  const float prio = 1.0f;
  VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qci.queueFamilyIndex = 0;
  qci.queueCount = 1;
  qci.pQueuePriorities = &prio;
  VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  if (vkCreateDevice(pd, &dci, nullptr, &d.device) != VK_SUCCESS) return false;
  VkPhysicalDeviceProperties props{};
  vkGetPhysicalDeviceProperties(pd, &props);
  // The wrapper gets copies of the handles; Device still destroys the originals.
  auto g = std::make_shared<GpuDevice>();
  g->instance = d.instance;
  g->physical = pd;
  g->device = d.device;
  g->max_texture_2d = props.limits.maxImageDimension2D;
  vkGetDeviceQueue(d.device, 0, 0, &g->queue);
  d.dev = g;
  std::printf("device: %s\n", props.deviceName);
  return true;
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Totals for a whole child run, which main divides by the frame count. All zero if the child could
// not be started.
struct Sample {
  double wall_ms;
  double cpu_ms;
  long rss_kb;
};

// ffmpeg as a child: wall time, its CPU time and peak RSS. The peak comes
// from /usr/bin/time: a child's own maximum would start from ours (exec
// keeps the parent's high-water mark).
Sample run_ffmpeg(const std::vector<std::string>& ffmpeg_args, const std::string& rss_file) {
  std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", rss_file};
  args.insert(args.end(), ffmpeg_args.begin(), ffmpeg_args.end());
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must stay unchanged until the spawn; the
  // closing null marks the end of the list.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {0, 0, 0};
  int status = 0;
  rusage ru{};
  // The usage covers the child and the descendants it has waited for, so ffmpeg's CPU time arrives
  // through the time wrapper.
  wait4(pid, &status, 0, &ru);
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // Seconds times 1e3 plus microseconds over 1e3: 2 s and 250000 us make 2250 ms. With several
  // threads this can exceed the wall time.
  const double cpu = ru.ru_utime.tv_sec * 1e3 + ru.ru_utime.tv_usec / 1e3 + ru.ru_stime.tv_sec * 1e3 +
                     ru.ru_stime.tv_usec / 1e3;
  long rss_kb = 0;
  // Without -a the wrapper rewrites the file on each run, so the number belongs to this run; it
  // stays 0 if it cannot be read.
  std::ifstream(rss_file) >> rss_kb;
  return {wall, cpu, rss_kb};
}

// Counts from process start over all threads, so only the difference of two readings is useful.
double cpu_ms_self() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec * 1e3 + ru.ru_utime.tv_usec / 1e3 + ru.ru_stime.tv_sec * 1e3 + ru.ru_stime.tv_usec / 1e3;
}

std::vector<std::shared_ptr<AVFrame>> load_frames(const std::string& path, int format, int bytes_per_sample) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::shared_ptr<AVFrame>> frames;
  for (int i = 0; i < kDistinct; ++i) {
    std::shared_ptr<AVFrame> f(av_frame_alloc(), [](AVFrame* p) { av_frame_free(&p); });
    // Format and size must be set before av_frame_get_buffer, which works out the planes from
    // them.
    f->format = format;
    f->width = kW;
    f->height = kH;
    av_frame_get_buffer(f.get(), 0);
    for (int p = 0; p < 3; ++p) {
      // Row length in bytes: 10-bit luma takes 1920 * 2 = 3840, its chroma 1920. The file packs
      // rows tightly while linesize may add padding, hence the read row by row.
      const int w = (p == 0 ? kW : kW / 2) * bytes_per_sample;
      const int h = p == 0 ? kH : kH / 2;
      for (int y = 0; y < h; ++y) in.read(reinterpret_cast<char*>(f->data[p] + y * f->linesize[p]), w);
    }
    frames.push_back(f);
  }
  return frames;
}

// Three rounds give index 1, the true middle. Empty input gives 0, which covers a run that
// returned no GPU times.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Ours {
  double gpu_ms;     // median render time per frame
  double upload_ms;  // median upload copy time per frame
  double wall_ms;    // whole run
  // A whole-run total like wall_ms, unlike the two per-frame medians above.
  double cpu_ms;
};

Ours run_ours(VideoRenderer& r, const std::vector<std::shared_ptr<AVFrame>>& frames, bool pq) {
  r.enable_gpu_timing(true);
  // Throws away timings left by an earlier run, so the medians below cover this one alone.
  r.take_gpu_times();
  const double cpu0 = cpu_ms_self();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) r.render_frame({frames[i % kDistinct], pq});
  // Lets the GPU finish before the clock stops and the timings are collected, so frames still in
  // flight are counted.
  r.wait_idle();
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const auto times = r.take_gpu_times();
  return {median(times.render_ms), median(times.upload_ms), wall, cpu_ms_self() - cpu0};
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  const std::string sdr = dir + "/video_render_sdr.yuv";
  const std::string hdr = dir + "/video_render_hdr.yuv";
  const std::string gen = "ffmpeg -v error -y -f lavfi -i testsrc2=s=1920x1080:r=30 -frames " +
                          std::to_string(kDistinct) + " -f rawvideo -pix_fmt ";
  if (run(gen + "yuv420p " + sdr) != 0 || run(gen + "yuv420p10le " + hdr) != 0) return 1;

  // Declared before the runtime and the renderer, so it is destroyed after them; the VkDevice must
  // outlive what was made from it.
  Device d;
  if (!make_device(d)) {
    std::fprintf(stderr, "no Vulkan device\n");
    return 1;
  }
  player::rt::Runtime rt(1, 1);
  auto made = VideoRenderer::new_offscreen(d.dev, rt.executor(), kW, kH);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().full().c_str());
    return 1;
  }
  auto renderer = *made;

  struct Case {
    const char* name;
    std::string file;
    int format;
    // Bytes per sample: 10-bit values are stored in 2.
    int bps;
    bool pq;
    std::string in_fmt;
    std::string filter;
    // Highest wanted ratio of our GPU time to ffmpeg's wall time. It is only printed and does not
    // affect the exit status.
    double target;
  };
  const std::vector<Case> cases = {
      {"SDR yuv420p", sdr, AV_PIX_FMT_YUV420P, 1, false, "yuv420p",
       "scale=in_color_matrix=bt709:in_range=tv:out_range=pc,format=rgba", 2.0},
      {"HDR yuv420p10le", hdr, AV_PIX_FMT_YUV420P10LE, 2, true, "yuv420p10le",
       // The raw input carries no colour tags: setparams gives the PQ / BT.2020 ones.
       "setparams=color_trc=smpte2084:color_primaries=bt2020:colorspace=bt2020nc:range=tv,"
       "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
       "tonemap=mobius:param=0.01:desat=0,zscale=t=bt709:m=bt709:r=tv,format=rgba",
       1.5},
  };
  for (const auto& c : cases) {
    const auto frames = load_frames(c.file, c.format, c.bps);
    std::vector<double> gpu, upload, ours_wall, ours_cpu, ff_wall, ff_cpu;
    long ff_rss = 0;
    for (int round = 0; round < kRounds; ++round) {
      const auto o = run_ours(*renderer, frames, c.pq);
      gpu.push_back(o.gpu_ms);
      upload.push_back(o.upload_ms);
      ours_wall.push_back(o.wall_ms / kFrames);
      ours_cpu.push_back(o.cpu_ms / kFrames);
      // -stream_loop counts the extra passes: 300 / 30 - 1 = 9 repeats after the first give 300
      // frames. The null output discards the converted frames.
      const auto f = run_ffmpeg({"ffmpeg", "-v", "error", "-benchmark", "-stream_loop",
                                 std::to_string(kFrames / kDistinct - 1), "-f", "rawvideo", "-pix_fmt", c.in_fmt, "-s",
                                 "1920x1080", "-i", c.file, "-vf", c.filter, "-f", "null", "-"},
                                dir + "/ffmpeg_rss.txt");
      ff_wall.push_back(f.wall_ms / kFrames);
      ff_cpu.push_back(f.cpu_ms / kFrames);
      ff_rss = std::max(ff_rss, f.rss_kb);
    }
    // This peak never falls during the process, so the second case's figure includes the first
    // case.
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    // Below 1 means our GPU time is shorter: 0.5 ms against 5 ms gives 0.10. Upload time is left
    // out.
    const double ratio = median(gpu) / median(ff_wall);
    std::printf(
        "%s: ours GPU %.2f ms/frame (upload %.2f apart), wall %.2f, CPU %.2f ms/frame, peak RSS %ld MiB | "
        "ffmpeg wall %.2f, CPU %.2f ms/frame, peak RSS %ld MiB | ratio %.2fx (target <= %.1fx)\n",
        c.name, median(gpu), median(upload), median(ours_wall), median(ours_cpu), self.ru_maxrss / 1024,
        median(ff_wall), median(ff_cpu), ff_rss / 1024, ratio, c.target);
  }
  renderer.reset();
  return 0;
}
