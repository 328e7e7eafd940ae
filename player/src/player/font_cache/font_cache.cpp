/*
 * Serves a font from disk when a usable file is held, and otherwise downloads it and stores it for
 * the next time. fetch_fonts runs fetch_font tasks in a sliding window; each one hashes its URL to
 * a path, tries disk::load on the blocking pool, downloads on a miss and hands the body to
 * disk::store. Disk errors count as a miss or are logged, so what fails a font is its download.
 * The tasks share the client and, inside store, a counter that keeps temporary names apart.
 */
#include "player/font_cache/font_cache.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "net/http_client.h"
#include "rt/blocking.h"
#include "rt/join_handle.h"
#include "utils/log.h"

namespace player::font_cache {
namespace {

constexpr std::string_view kTarget = "player::player::font_cache";
constexpr std::string_view kDiskTarget = "player::player::font_cache::disk";
constexpr size_t kParallel = 4;

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

// Without a "?" or "#" the search gives npos, and substr then returns the whole URL. The result is
// a view into the argument, so it must not outlive that text.
std::string_view strip_query(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

std::string cache_key(std::string_view url) {
  std::string_view base = strip_query(url);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(base.data(), base.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(2 * len);
  // Two digits per byte keep leading zeros (0x0a becomes "0a"), so the 32 digest bytes give a name
  // of fixed length.
  for (unsigned i = 0; i < len; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

bool has_font_signature(std::span<const uint8_t> b) {
  if (b.size() < 4) return false;
  std::string_view head(reinterpret_cast<const char*>(b.data()), 4);
  // The first signature needs its explicit length: built from a plain literal, the view would end
  // at the leading NUL byte and be empty.
  return head == std::string_view("\x00\x01\x00\x00", 4) || head == "OTTO" || head == "true" || head == "ttcf" ||
         head == "wOFF" || head == "wOF2";
}

namespace disk {

std::filesystem::path path_for(const std::filesystem::path& dir, std::string_view url) {
  return dir / (cache_key(url) + ".font");
}

std::optional<std::vector<uint8_t>> load(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> data;
  struct stat st {};
  // A file known to be too large is not read at all. Exactly kMaxFontBytes is still accepted.
  bool too_big = ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxFontBytes;
  if (!too_big) {
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return std::nullopt;
      }
      if (n == 0) break;
      data.insert(data.end(), buf, buf + n);
      // Checked again while reading, because fstat may have failed or the file may have grown
      // since. At most one buffer is held past the limit.
      if (data.size() > kMaxFontBytes) {
        too_big = true;
        break;
      }
    }
  }
  ::close(fd);
  if (!too_big && has_font_signature(data)) {
    // Pruning goes by age of use: refresh the modification time only.
    int w = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // The refresh is best effort: a file that can be read but not written is still served, only
    // with its old age.
    if (w >= 0) {
      // The first entry is the access time, left as it is; the second is the modification time,
      // set to now.
      struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
      (void)::futimens(w, times);
      ::close(w);
    }
    return data;
  }
  // Reached by files that are too large, too short or carry another signature. A read error
  // returned earlier and leaves the file in place.
  QM_WARN(kDiskTarget, "[subs] cached font {} is not a font, fetching again", path.string());
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return std::nullopt;
}

std::filesystem::path temp_path(const std::filesystem::path& path, uint64_t n) {
  std::filesystem::path tmp = path;
  // replace_extension adds the dot itself: with pid 1234 and n 0, "ab.font" becomes "ab.tmp1234_0"
  // in the same directory, so the later rename stays within one directory.
  tmp.replace_extension(fmt::format("tmp{}_{}", ::getpid(), n));
  return tmp;
}

Result<bool> store(const std::filesystem::path& dir, const std::filesystem::path& path,
                   std::span<const uint8_t> bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Err(Error(fmt::format("creating {}: {}", dir.string(), ec.message())));
  // Overlapping stores of one key in this process must not share a file.
  static std::atomic<uint64_t> counter{0};
  const std::filesystem::path tmp = temp_path(path, counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Err(Error(fmt::format("creating {}: {}", tmp.string(), errno_text(errno))));
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where the last call ended.
  // Empty input skips it.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close and remove may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      std::filesystem::remove(tmp, ec);
      return Err(Error(fmt::format("writing {}: {}", tmp.string(), errno_text(e))));
    }
    done += static_cast<size_t>(n);
  }
  // The rename must never publish a file whose data is not on disk yet.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    std::filesystem::remove(tmp, ec);
    return Err(Error(fmt::format("writing {}: {}", tmp.string(), errno_text(e))));
  }
  // rename replaces an existing file in one step, so a concurrent load opens either the old file
  // or the complete new one.
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    // A separate code for the clean-up keeps the rename's own error in ec for the message below.
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return Err(Error(fmt::format("renaming {}: {}", tmp.string(), ec.message())));
  }
  return true;
}

}  // namespace disk

rt::Task<FontResult> fetch_font(std::string url, std::shared_ptr<net::HttpClient> client,
                                std::optional<std::filesystem::path> dir,
                                boost::asio::thread_pool::executor_type blocking) {
  const std::string shown(strip_query(url));
  std::optional<std::filesystem::path> path;
  if (dir) {
    path = disk::path_for(*dir, url);
    std::optional<std::vector<uint8_t>> cached;
    try {
      auto p = *path;
      auto job = rt::run_blocking(blocking, [p] { return disk::load(p); });
      cached = co_await std::move(job);
    } catch (const std::exception&) {
      cached.reset();  // a failed job is a miss
    }
    if (cached) {
      QM_INFO(kTarget, "[subs] font {} from cache ({} kB)", shown, cached->size() / 1024);
      co_return net::make_bytes(std::move(*cached));
    }
  }
  // The request needs the full URL with its query; the log lines use only the shortened text.
  auto request = client->get(net::RequestKind::InitSegment, url);
  auto got = co_await std::move(request);
  if (!got) co_return got;
  net::Bytes body = *got;
  if (body->size() > kMaxFontBytes)
    co_return Err(Error(fmt::format("body read: body larger than {} bytes", kMaxFontBytes)));
  if (!dir) co_return body;
  // The caller still gets these bytes. Storing them would be pointless, as load would delete the
  // file at its next use.
  if (!has_font_signature(*body)) {
    QM_INFO(kDiskTarget, "[subs] font {} is not a known font format, not caching it", shown);
    co_return body;
  }
  {
    std::optional<Result<bool>> stored;
    std::string task_error;
    try {
      auto d = *dir;
      auto p = *path;
      // The job owns copies of both paths and of the body handle, so body stays valid here to be
      // returned afterwards.
      auto job = rt::run_blocking(blocking, [d, p, body] { return disk::store(d, p, *body); });
      stored = co_await std::move(job);
    } catch (const std::exception& e) {
      task_error = e.what();
    }
    // An empty stored means the job threw; a held error means store itself failed. Both are only
    // logged, because the download has already succeeded.
    if (!stored) QM_WARN(kDiskTarget, "[subs] font cache write task failed: {}", task_error);
    else if (!*stored) QM_WARN(kDiskTarget, "[subs] font cache write failed: {}", stored->error().full());
  }
  co_return body;
}

rt::Task<std::vector<FontResult>> fetch_fonts(std::vector<manifest::FontDownload> fonts,
                                              std::shared_ptr<net::HttpClient> client,
                                              std::optional<std::filesystem::path> dir,
                                              boost::asio::thread_pool::executor_type blocking) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<FontResult> results;
  results.reserve(fonts.size());
  std::deque<rt::JoinHandle<FontResult>> started;
  size_t next = 0;
  // Fills the window up to kParallel. It captures this coroutine's locals by reference and is
  // called only from here.
  auto start = [&] {
    while (next < fonts.size() && started.size() < kParallel) {
      auto job = fetch_font(fonts[next].url, client, dir, blocking);
      started.push_back(rt::spawn(ex, std::move(job), kTarget));
      ++next;
    }
  };
  start();
  while (!started.empty()) {
    // Collecting from the front keeps the results in list order. With six fonts, 0 to 3 start at
    // once, and font 4 waits for font 0 even if font 1 has finished earlier.
    rt::JoinHandle<FontResult> first = std::move(started.front());
    started.pop_front();
    auto wait = first.join();
    auto joined = co_await std::move(wait);
    // A task that failed still adds an entry, so result i belongs to font i.
    if (joined) results.push_back(std::move(*joined));
    else results.push_back(Err(Error(fmt::format("font fetch task failed: {}", joined.error().message))));
    start();  // the next job starts only once the oldest is collected
  }
  co_return results;
}

}  // namespace player::font_cache
