// What the audio output costs while nothing is heard: the player's
// AudioRenderer on the default device, in two states, each a fresh renderer:
//   never played  created and left alone, as on the home page before any title;
//   paused        1 s queued, 0.5 s played, then paused by the user (measured
//                 from 1 s after the pause, as the page benchmark does),
//                 then resumed: how long until the device takes a new sample.
// Over SECONDS per round: CPU seconds per second of this process, its
// wake-ups per second (voluntary context switches) per thread name, and the
// same of the sound server qm-env started. Rounds alternate which state goes
// first; medians.
//
//   qm-env --audio-null -- audio_idle_bench [ROUNDS] [SECONDS]   (defaults 3, 8)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "renderers/audio/audio_renderer.h"
#include "rt/runtime.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using player::renderers::audio::AudioRenderer;
using namespace std::chrono_literals;

struct Thread {
  std::string name;
  double cpu_s = 0;
  long long wakeups = 0;
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// utime + stime of a stat line, seconds; -1 when unreadable.
double stat_cpu(const std::string& s) {
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) in >> skip;
  unsigned long long u = 0, k = 0;
  if (!(in >> u >> k)) return -1;
  return double(u + k) / double(sysconf(_SC_CLK_TCK));
}

long long voluntary(const std::string& status) {
  const size_t at = status.find("\nvoluntary_ctxt_switches:");
  return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + 25);
}

// Threads of a live process by id.
std::map<std::string, Thread> threads_of(const std::string& pid) {
  std::map<std::string, Thread> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + pid + "/task", ec)) {
    Thread th;
    th.name = slurp(t.path() / "comm");
    if (!th.name.empty() && th.name.back() == '\n') th.name.pop_back();
    th.cpu_s = stat_cpu(slurp(t.path() / "stat"));
    th.wakeups = voluntary(slurp(t.path() / "status"));
    if (th.cpu_s >= 0 && th.wakeups >= 0) out[t.path().filename().string()] = th;
  }
  return out;
}

// The sound server qm-env started: the pulseaudio whose command line names
// the socket of PULSE_SERVER.
std::string pulse_pid() {
  const char* server = std::getenv("PULSE_SERVER");
  if (!server || std::string(server).rfind("unix:", 0) != 0) return {};
  const std::string socket = std::string(server).substr(5);
  std::error_code ec;
  for (const auto& p : fs::directory_iterator("/proc", ec)) {
    const std::string pid = p.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (slurp(p.path() / "comm") != "pulseaudio\n") continue;
    std::string cmd = slurp(p.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find("socket=" + socket) != std::string::npos) return pid;
  }
  return {};
}

struct Sample {
  double cpu = 0, wakeups = 0, server_cpu = 0, server_wakeups = 0;
  double resume_ms = 0;  // paused only
  std::map<std::string, std::pair<double, double>> by_name;  // cpu share, wake-ups/s
};

// Over `seconds`: threads alive at the end, counted from zero when new.
Sample measure(int seconds) {
  const std::string server = pulse_pid();
  const auto a0 = threads_of("self"), s0 = server.empty() ? decltype(a0){} : threads_of(server);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto a1 = threads_of("self"), s1 = server.empty() ? decltype(a1){} : threads_of(server);
  Sample out;
  auto add = [&](const auto& before, const auto& after, bool ours) {
    for (const auto& [tid, t] : after) {
      const auto b = before.find(tid);
      const double c = (t.cpu_s - (b == before.end() ? 0 : b->second.cpu_s)) / wall;
      const double w = double(t.wakeups - (b == before.end() ? 0 : b->second.wakeups)) / wall;
      if (ours) {
        out.cpu += c, out.wakeups += w;
        out.by_name[t.name].first += c, out.by_name[t.name].second += w;
      } else {
        out.server_cpu += c, out.server_wakeups += w;
      }
    }
  };
  add(a0, a1, true);
  add(s0, s1, false);
  return out;
}

std::vector<float> tone(size_t frames, uint16_t ch) { return std::vector<float>(frames * ch, 0.1f); }

Sample never_played(int seconds) {
  auto r = AudioRenderer::create();
  std::this_thread::sleep_for(1s);  // past its start
  return measure(seconds);
}

Sample paused(player::rt::Runtime& rt, int seconds) {
  auto r = AudioRenderer::create();
  const size_t frames = r->sample_rate() / 50;
  for (int i = 0; i < 50; ++i) rt.block_on(r->put_samples_raw(tone(frames, r->channels())));
  r->set_paused(false);
  const auto until = Clock::now() + 10s;
  while (r->played_ms().value_or(0) < 500 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  r->set_paused(true);
  std::this_thread::sleep_for(1s);
  Sample s = measure(seconds);
  // What the user waits for on resume: the first new sample taken by the device.
  const uint64_t held = r->played_ms().value_or(0);
  const auto t0 = Clock::now();
  r->set_paused(false);
  while (r->played_ms().value_or(0) == held && Clock::now() < t0 + 10s) std::this_thread::sleep_for(1ms);
  s.resume_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void report(const char* what, const std::vector<Sample>& s) {
  auto med = [&](auto key) {
    std::vector<double> v;
    for (const auto& x : s) v.push_back(key(x));
    return median(v);
  };
  std::printf("%-13s process %.4f CPU-s/s (%.2f %% of a core), %.1f wake-ups/s; sound server %.4f CPU-s/s, %.1f wake-ups/s\n",
              what, med([](const Sample& x) { return x.cpu; }), 100 * med([](const Sample& x) { return x.cpu; }),
              med([](const Sample& x) { return x.wakeups; }), med([](const Sample& x) { return x.server_cpu; }),
              med([](const Sample& x) { return x.server_wakeups; }));
  std::map<std::string, bool> names;
  for (const auto& x : s)
    for (const auto& [n, v] : x.by_name) names[n] = true;
  for (const auto& [n, _] : names) {
    const double c = med([&](const Sample& x) { auto i = x.by_name.find(n); return i == x.by_name.end() ? 0 : i->second.first; });
    const double w = med([&](const Sample& x) { auto i = x.by_name.find(n); return i == x.by_name.end() ? 0 : i->second.second; });
    if (c >= 0.0001 || w >= 0.5) std::printf("    %-16s %6.3f %%  %6.1f wake-ups/s\n", n.c_str(), 100 * c, w);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  player::rt::Runtime rt(1);
  std::vector<Sample> idle, held;
  for (int i = 0; i < rounds; ++i) {
    for (int k = 0; k < 2; ++k) {
      if ((i + k) % 2 == 0)
        idle.push_back(never_played(seconds));
      else
        held.push_back(paused(rt, seconds));
    }
    std::printf("round %d: never played %.4f, paused %.4f CPU-s/s\n", i + 1, idle.back().cpu, held.back().cpu);
    std::fflush(stdout);
  }
  std::printf("audio output, %d rounds of %d s, medians\n", rounds, seconds);
  report("never played", idle);
  report("paused", held);
  std::vector<double> resume;
  for (const auto& x : held) resume.push_back(x.resume_ms);
  std::printf("resume after the pause: first sample taken after %.1f ms (median)\n", median(resume));
  std::printf("load average %s", slurp("/proc/loadavg").c_str());
  return 0;
}
