// The update download and the apply-time check against the command line.
//
// A 100 MB random payload over loopback TLS from the local service. Rounds
// alternate which side goes first:
//   download: ours (stream, hash while writing, fsync, rename) against
//             `curl --cacert CA -o f URL && sha256sum f`;
//   verify:   ours (size, SHA-256, Ed25519 over the statement) against
//             `sha256sum f && openssl pkeyutl -verify -pubin -rawin ...`.
// Medians of QM_BENCH_ROUNDS (default 10) rounds, the throughput ratio, and
// peak RSS (ours: this process; theirs: the largest child, curl or sha256sum).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <openssl/pem.h>

#include "local_service.h"
#include "net/net_context.h"
#include "rt/runtime.h"
#include "test_keys.h"
#include "update/download.h"
#include "update/staging.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a seeded random package in a scratch directory, signs a release record for it with a test
// key and serves it from a local HTTPS service. Each round times a download pair and then a verify
// pair; the verify pair reads the file our own download has just staged, so the downloads must
// come first. The processes on the curl side append their memory peaks to one text file, which is
// read after the last round. A failed step in either pair ends the whole run.
constexpr std::size_t kPayload = 100u * 1000 * 1000;

// Being [[noreturn]], it lets callers use a result straight after its failed-check branch, as main
// does with svc.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "update_bench: %s\n", why.c_str());
  std::exit(1);
}

// Sorts its own copy, so the caller's values stay in round order. An even count gives the upper of
// the two middle values: 10 rounds pick index 5, the sixth smallest. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

long rss_kib(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_maxrss;
}

}  // namespace

int main() {
  // atoi gives 0 for text that is not a number; the lower bound of 1 keeps the medians from
  // indexing an empty vector.
  const int rounds = std::max(1, std::atoi(std::getenv("QM_BENCH_ROUNDS") ? std::getenv("QM_BENCH_ROUNDS") : "10"));
  const fs::path root = fs::temp_directory_path() / ("qm-update-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "channel");
  // Written in pieces, so the payload never sits in this process's memory.
  const std::string file = "quellmont-0.3.22.AppImage";
  update::Sha256 hash;
  {
    std::ofstream out(root / "channel" / file, std::ios::binary);
    std::mt19937_64 gen(42);
    std::vector<std::uint64_t> piece(1 << 17);
    // A piece is 131072 words of 8 bytes, 1048576 bytes, so the loop runs 96 times and the last
    // pass writes only the remaining 385280 bytes.
    for (std::size_t done = 0; done < kPayload; done += piece.size() * 8) {
      for (auto& v : piece) v = gen();
      const std::size_t n = std::min(piece.size() * 8, kPayload - done);
      out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
      hash.update(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), n));
    }
  }
  update_test::TestKey key;
  // The signature starts empty and is made over the statement of the other fields. The statement
  // is built again below with the signature filled in, so it must not depend on it, or openssl
  // would check different bytes.
  update::Release r{{0, 3, 22}, file, kPayload, hash.finish(), {}};
  r.sig = key.sign(update::statement(r));
  // The public half as PEM and the statement and signature for openssl.
  {
    EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.pub().data(), key.pub().size());
    FILE* f = std::fopen((root / "pub.pem").c_str(), "w");
    PEM_write_PUBKEY(f, pk);
    // Closing flushes the PEM to disk, where the openssl child reads it.
    std::fclose(f);
    EVP_PKEY_free(pk);
    std::ofstream(root / "stmt", std::ios::binary) << update::statement(r);
    std::ofstream(root / "sig", std::ios::binary).write(reinterpret_cast<const char*>(r.sig.data()), 64);
  }

  auto svc = localsvc::LocalService::start({.media_dir = (root / "channel").string(), .media_prefix = "/desktop/linux/"});
  if (!svc.ok()) die(svc.error().full());
  const std::string feed = svc->url("127.0.0.1", "/desktop/linux/");
  const std::string ca = localsvc::LocalService::ca_file();
  player::rt::Runtime rt(2, 2);
  player::net::NetScope net(rt.executor());
  auto o = player::net::client_builder(std::chrono::seconds(10), ca);
  o.max_body_bytes = update::kMaxPackageBytes;
  auto client = player::net::Client::build(net.context(), o).value();

  std::vector<double> ours_dl, curl_dl, ours_vf, cli_vf;
  // GNU time appends the side's peak RSS (KiB) to rss.txt.
  const std::string rss_file = (root / "rss.txt").string();
  // With -a both children add a line each round, so 10 rounds leave 20 numbers; && starts the hash
  // only after curl has succeeded.
  const std::string curl_cmd = "/usr/bin/time -a -o '" + rss_file + "' -f %M curl -s --cacert '" + ca + "' -o '" + (root / "curl.bin").string() + "' '" +
                               feed + file + "' && /usr/bin/time -a -o '" + rss_file + "' -f %M sha256sum '" + (root / "curl.bin").string() + "' >/dev/null";
  const fs::path staged = update::staged_path(root / "updates", r.version);
  const std::string cli_verify = "sha256sum '" + staged.string() + "' >/dev/null && openssl pkeyutl -verify -pubin -inkey '" +
                                 (root / "pub.pem").string() + "' -rawin -in '" + (root / "stmt").string() +
                                 "' -sigfile '" + (root / "sig").string() + "' >/dev/null";
  for (int i = 0; i < rounds; ++i) {
    auto ours = [&] {
      // Starts each round without the previous staged file; the deletion counts towards our time.
      fs::remove_all(root / "updates");
      update::DownloadEnv env{client, rt.blocking_executor(), root / "updates", {}};
      // Blocks until the coroutine has finished, so the timer covers the whole download.
      auto got = rt.block_on(update::download_release(env, r, feed, std::nullopt));
      if (!got) die(got.error().full());
    };
    auto theirs = [&] {
      if (std::system(curl_cmd.c_str()) != 0) die("curl failed");
    };
    // With 10 rounds each side leads five times, which evens out what the first run leaves warm
    // for the second.
    if (i % 2 == 0) {
      ours_dl.push_back(seconds_of(ours));
      curl_dl.push_back(seconds_of(theirs));
    } else {
      curl_dl.push_back(seconds_of(theirs));
      ours_dl.push_back(seconds_of(ours));
    }
    auto verify_ours = [&] {
      if (!update::verify_file(staged, r) || !update::verify_release(key.pub(), r)) die("verification failed");
    };
    auto verify_cli = [&] {
      if (std::system(cli_verify.c_str()) != 0) die("openssl verification failed");
    };
    if (i % 2 == 0) {
      ours_vf.push_back(seconds_of(verify_ours));
      cli_vf.push_back(seconds_of(verify_cli));
    } else {
      cli_vf.push_back(seconds_of(verify_cli));
      ours_vf.push_back(seconds_of(verify_ours));
    }
  }
  long child_rss = 0;
  {
    std::ifstream in(rss_file);
    // Keeps the largest number and stops when no further one can be read.
    for (long v; in >> v;) child_rss = std::max(child_rss, v);
  }
  const double mb = kPayload / 1e6;
  // The ratio is their time over ours, so above 1 means ours is faster: 0.6 s against 0.4 s prints
  // 1.50.
  std::printf("download %d rounds: ours %.3f s (%.1f MB/s), curl+sha256sum %.3f s (%.1f MB/s), ratio %.2f\n", rounds,
              median(ours_dl), mb / median(ours_dl), median(curl_dl), mb / median(curl_dl),
              median(curl_dl) / median(ours_dl));
  std::printf("verify   %d rounds: ours %.3f s, sha256sum+openssl %.3f s, ratio %.2f\n", rounds, median(ours_vf),
              median(cli_vf), median(cli_vf) / median(ours_vf));
  std::printf("peak RSS: ours %ld KiB (whole bench process), curl / sha256sum at most %ld KiB\n", rss_kib(RUSAGE_SELF), child_rss);
  (void)svc.value().stop();
  // Comes after the service has stopped, since it serves files from below this directory.
  fs::remove_all(root);
  return 0;
}
