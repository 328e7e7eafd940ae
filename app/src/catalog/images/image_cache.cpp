/*
 * Serves pictures from memory, then from a disk folder, then by a download that the guard has to
 * admit. Callers that want the same key at the same time share one Flight, so one load answers
 * them all, and keys that failed for good are remembered for a while and not asked for again. File
 * work and decoding run on the blocking executor; the memory and the flight table have a mutex
 * each, released before a co_await. The process-wide instance is fixed by whichever comes first,
 * init or images(), so init has to run before any lookup that uses it.
 */
#include "catalog/images/image_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "net/http_error.h"
#include "rt/blocking.h"
#include "shell/dirs.h"
#include "storage/prune.h"
#include "utils/log.h"

namespace image_cache {

using player::rt::Task;

// ---- memory ----------------------------------------------------------------

std::optional<DecodedImage> Mem::get(const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  // A hit moves the key to the back of order, which keeps the least recently used key in front. A
  // lookup therefore changes state, and callers hold mem_mu for it as they do for a put.
  auto pos = std::find(order.begin(), order.end(), key);
  if (pos != order.end()) {
    order.erase(pos);
    order.push_back(key);
  }
  return it->second;
}

// Sums the bytes of pictures that left the map while something else still held them. Entries whose
// pixels are gone by now are dropped on the way.
std::size_t Mem::held_elsewhere() {
  std::size_t bytes = 0;
  std::erase_if(let_go, [&bytes](const auto& p) {
    if (p.first.expired()) return true;
    bytes += p.second;
    return false;
  });
  return bytes;
}

void Mem::put(const std::string& key, DecodedImage image) {
  if (map.contains(key)) return;
  const std::size_t bytes = image.bytes();
  // Stored again: counted in `used` from now on.
  std::erase_if(let_go, [&](const auto& p) {
    // Neither pointer ordered before the other means that both share one control block. Without
    // this, a picture let go and then put back would count twice, in used and in let_go.
    return !p.first.owner_before(image.pixels) && !image.pixels.owner_before(p.first);
  });
  used += bytes;
  map.emplace(key, std::move(image));
  order.push_back(key);
  // Least recently used out until the budget holds, never the newest. First
  // the pictures nothing else holds, which frees their memory, also for the
  // held ones that went before and are still alive; then held ones, whose
  // memory goes when their rows let them go.
  const std::size_t elsewhere = held_elsewhere();
  // With a budget of 100, 90 in the map and 20 held elsewhere, the first pass puts out unheld
  // pictures until the map is at 80 or less or none is left to take. The second pass weighs the
  // map alone, so at 90 it would put out nothing more.
  for (const bool held_too : {false, true}) {
    for (auto k = order.begin(); used + (held_too ? 0 : elsewhere) > budget && std::next(k) != order.end();) {
      auto it = map.find(*k);
      if (it == map.end()) {
        k = order.erase(k);
      } else if (held_too || it->second.pixels.use_count() <= 1) {
        if (held_too) let_go.emplace_back(it->second.pixels, it->second.bytes());
        used -= it->second.bytes();
        map.erase(it);
        k = order.erase(k);
      } else {
        ++k;
      }
    }
  }
}

// ---- keys and names --------------------------------------------------------

std::string picture_key(std::string_view size, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Leading slashes are gone by now, so "/abc.jpg" and "abc.jpg" share one key, such as
  // "w342/abc.jpg", in memory, on disk and in flight.
  return fmt::format("{}/{}", size, path);
}

// Gives nothing for a key with an empty, "." or ".." segment or a zero byte, and download then
// sends no request. Other bytes outside the kept set are escaped one by one: "w342/a b.jpg"
// becomes "/img/w342/a%20b.jpg".
std::optional<std::string> image_path(std::string_view key) {
  std::string out = "/img/";
  std::size_t start = 0;
  for (;;) {
    auto slash = key.find('/', start);
    auto seg = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    for (unsigned char c : seg) {
      if (c == 0) return std::nullopt;
      bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_' || c == '~';
      if (keep)
        out += static_cast<char>(c);
      else
        out += fmt::format("%{:02X}", c);
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// The slash turns into "_" as well, which gives a flat name within the folder: "w342/abc.jpg"
// becomes "w342_abc.jpg.img". Different keys can share a name, as "a/b" and "a_b" do, so
// disk::read compares the full key in the file's head and treats another key's file as a miss.
std::string file_name(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size();) {
    auto c = static_cast<unsigned char>(key[i]);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    out += keep ? static_cast<char>(c) : '_';
    // One "_" per scalar value: skip the continuation bytes of a UTF-8 sequence.
    ++i;
    if (c >= 0x80)
      while (i < key.size() && (static_cast<unsigned char>(key[i]) & 0xC0) == 0x80) ++i;
  }
  return out + ".img";
}

// ---- disk ------------------------------------------------------------------

namespace disk {

namespace {
// The file starts with this and the key, then a newline, then the body.
constexpr std::string_view kMagic = "qm-img ";
}  // namespace

std::optional<std::vector<std::uint8_t>> read(const std::filesystem::path& dir, std::string_view key) {
  std::ifstream in(dir / file_name(key), std::ios::binary);
  if (!in) return std::nullopt;
  std::string head;
  if (!std::getline(in, head) || head.size() != kMagic.size() + key.size() || !head.starts_with(kMagic) ||
      std::string_view(head).substr(kMagic.size()) != key)
    return std::nullopt;
  std::vector<std::uint8_t> body;
  char buf[65536];
  // The last read fails at the end of the file but may still have brought bytes, so gcount decides
  // whether they are taken.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    body.insert(body.end(), buf, buf + in.gcount());
    if (body.size() > kMaxBodyBytes) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return body;
}

// Writes under a temporary name in the same folder and then renames, so a reader finds either the
// previous file or a whole new one. False means that nothing was published.
bool write(const std::filesystem::path& dir, std::string_view key, std::span<const std::uint8_t> body) {
  static std::atomic<unsigned> counter{0};
  const auto final_path = dir / file_name(key);
  // "tmp{pid}" keeps the prune's rule for leftovers; the counter keeps two
  // writers of one name in this process apart.
  auto tmp = final_path;
  tmp.replace_extension(fmt::format("tmp{}_{}", ::getpid(), counter.fetch_add(1)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  std::string head = fmt::format("{}{}\n", kMagic, key);
  auto put = [fd](const void* p, std::size_t n) {
    auto* c = static_cast<const char*>(p);
    while (n > 0) {
      // One call may take fewer bytes than asked for or be interrupted by a signal, so the loop
      // carries on from where it stopped.
      auto w = ::write(fd, c, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      c += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  };
  bool ok = put(head.data(), head.size()) && put(body.data(), body.size());
  // The rename must never publish a file whose data is not on disk yet.
  ok = ok && ::fsync(fd) == 0;
  // The descriptor is closed after a failure too, and an error from close itself also keeps the
  // file from being published.
  ok = (::close(fd) == 0) && ok;
  if (!ok) return false;  // a partial temporary file is the prune's
  std::error_code ec;
  std::filesystem::rename(tmp, final_path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

void remove(const std::filesystem::path& dir, std::string_view key) {
  std::error_code ec;
  std::filesystem::remove(dir / file_name(key), ec);
}

}  // namespace disk

// ---- the process's instance ------------------------------------------------

Images::Images(std::optional<std::filesystem::path> d, std::shared_ptr<net_guard::Guard> g, std::string o,
               boost::asio::thread_pool::executor_type b)
    : disk(std::move(d)),
      guard(std::move(g)),
      origin(std::move(o)),
      blocking(b),
      failures([gp = guard.get()] { return gp->clock().now(); }) {}

namespace {

std::mutex g_mu;
std::shared_ptr<Images> g_images;  // g_mu; set once

boost::asio::thread_pool& fallback_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace

std::shared_ptr<Images> make(std::optional<std::filesystem::path> disk, std::shared_ptr<net_guard::Guard> guard,
                             std::string origin, boost::asio::thread_pool::executor_type blocking) {
  return std::make_shared<Images>(std::move(disk), std::move(guard), std::move(origin), blocking);
}

// When an instance exists already, it stays as it is and no prune starts. If the cache folder
// cannot be found or made, folder stays empty and the instance works without a disk.
void init(std::shared_ptr<net_guard::Guard> guard, std::string origin,
          boost::asio::thread_pool::executor_type blocking) {
  std::optional<std::filesystem::path> folder;
  if (auto root = dirs::cache_dir(); root.ok()) {
    std::error_code ec;
    auto dir = *root / "images";
    std::filesystem::create_directories(dir, ec);
    if (!ec && std::filesystem::is_directory(dir, ec)) folder = dir;
  }
  {
    std::lock_guard lock(g_mu);
    if (g_images) return;
    g_images = make(folder, std::move(guard), std::move(origin), blocking);
  }
  if (folder) {
    // Runs detached, so the caller does not wait for the prune; the folder is copied because the
    // thread can outlive this call.
    std::thread([dir = *folder] {
      auto report = font_cache::prune_ext(dir, "img", kDiskBudget, std::chrono::seconds(kDiskMaxAgeSeconds));
      QM_DEBUG(kTarget, "image cache: {}", font_cache::debug(report));
    }).detach();
  }
}

// An instance made here has no disk folder and stays for good, as g_images is not replaced once
// set. That is also why the reference outlives the lock.
Images& images() {
  std::lock_guard lock(g_mu);
  if (!g_images) g_images = make(std::nullopt, std::make_shared<net_guard::Guard>(), "", fallback_pool().get_executor());
  return *g_images;
}

// ---- lookups ---------------------------------------------------------------

std::optional<DecodedImage> cached(Images& im, std::string_view size, std::string_view path) {
  auto key = picture_key(size, path);
  std::lock_guard lock(im.mem_mu);
  return im.mem.get(key);
}

std::optional<DecodedImage> cached(std::string_view size, std::string_view path) {
  return cached(images(), size, path);
}

namespace {

// The seconds of a Retry-After of visible ASCII and tabs.
std::optional<std::chrono::seconds> retry_after_of(const player::net::Headers& headers) {
  auto v = player::net::find_header(headers, "Retry-After");
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  auto s = http::parse_retry_after(*v);
  if (!s) return std::nullopt;
  // The cap of 9,223,372,036 s is the largest whole number of seconds whose nanoseconds still fit
  // a signed 64-bit count.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*s, INT64_MAX / 1'000'000'000)));
}

struct Downloaded {
  std::optional<std::vector<std::uint8_t>> body;
  bool refused = false;
};

// Each attempt needs its own admission and finishes its own ticket with the outcome, so the guard
// learns of failures as well as answers. Only a denied admission sets refused; other failures just
// return no body.
Task<Downloaded> download(Images& im, balancer::Balancer bal, std::string key) {
  auto path = image_path(key);
  if (!path) co_return Downloaded{};
  for (unsigned n = 0;; ++n) {
    const bool retry = n + 1 < kAttempts;
    auto admitting = im.guard->admit_inner(net_guard::Family::Img, std::nullopt);
    net_guard::Admission admitted = co_await std::move(admitting);
    if (!admitted.ok()) {
      QM_DEBUG(kTarget, "image {}: {}", key, admitted.error().text());
      co_return Downloaded{std::nullopt, true};
    }
    net_guard::Ticket ticket = std::move(admitted).value();
    balancer::RequestBuilder b;
    b.request.method = "GET";
    b.request.url = im.origin + *path;
    b.request.body_limit = kMaxBodyBytes;
    auto sending = bal.send(std::move(b));
    auto sent = co_await std::move(sending);
    std::optional<std::string> failure;
    std::uint16_t status = 0;
    if (!sent.ok()) {
      std::move(ticket).finish(net_guard::Outcome::transport_failure());
      QM_WARN(kTarget, "image {}: request failed: {}", key, http::strip_query(sent.error().text()));
      failure = "transport";
    } else {
      status = sent->status();
      auto retry_after = retry_after_of(sent->headers());
      auto reading = sent->read_all();
      auto body = co_await std::move(reading);
      if (!body.ok()) {
        std::move(ticket).finish(net_guard::Outcome::transport_failure());
        QM_WARN(kTarget, "image {}: body failed ({}): {}", key, status, http::strip_query(body.error().text()));
        failure = "body";
      } else {
        std::move(ticket).finish(net_guard::Outcome::status(status, retry_after));
        if (status >= 200 && status <= 299)
          co_return Downloaded{body.value() ? *body.value() : std::vector<std::uint8_t>{}};
        QM_WARN(kTarget, "image {}: HTTP {}", key, status);
        // Retried without a sleep here: the guard has just been given the status and any
        // Retry-After, and the next attempt has to pass its admission first.
        if ((status == 408 || status == 429) && retry) continue;
        if (status >= 500 && status <= 599 && status != 501 && retry) {
          auto waiting = im.guard->clock().sleep(net_guard::backoff(n, kBackoffCap));
          co_await std::move(waiting);
          continue;
        }
        // Remembered, so that fetch answers empty without a request until the entry runs out. A
        // 404 lands here at its first answer; 408, 429, server errors and transport failures do
        // not, and a later fetch tries them again.
        if (status >= 400 && status <= 499 && status != 408 && status != 429) im.failures.put(key, kFailureTtl);
        co_return Downloaded{};
      }
    }
    if (!retry) co_return Downloaded{};
    auto waiting = im.guard->clock().sleep(net_guard::backoff(n, kBackoffCap));
    co_await std::move(waiting);
  }
}

// The key's size class ("w342" of "w342/abc.jpg") gives the decoding box.
std::optional<Box> box_of_key(std::string_view key) { return box_of(key.substr(0, key.find('/'))); }

Task<Fetch> load(Images& im, balancer::Balancer bal, std::string key) {
  const auto box = box_of_key(key);
  if (im.disk) {
    auto dir = *im.disk;
    auto reading = player::rt::run_blocking(im.blocking, [dir, key, box]() -> std::optional<DecodedImage> {
      auto body = disk::read(dir, key);
      if (!body) return std::nullopt;
      auto image = decode(*body, box);
      // A file that does not decode is never shown half: it goes, and the
      // download below replaces it.
      if (!image) disk::remove(dir, key);
      return image;
    });
    try {
      auto from_disk = co_await std::move(reading);
      if (from_disk) co_return Fetch{std::move(from_disk)};
    } catch (const boost::system::system_error& e) {
      // Cancellation has to travel on to the caller, while other failures of the disk read fall
      // through to the download. This handler stands first because system_error derives from
      // std::exception.
      if (e.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
  }
  auto downloading = download(im, bal, key);
  Downloaded got = co_await std::move(downloading);
  if (!got.body) co_return Fetch{std::nullopt, got.refused};
  auto dir = im.disk;
  auto storing = player::rt::run_blocking(
      im.blocking, [dir, key, box, bytes = std::move(*got.body)]() -> std::optional<DecodedImage> {
        // Decoded before it is stored, so a body that is no picture does not reach the disk. A
        // failed write is ignored, as the picture in hand can still be returned.
        auto image = decode(bytes, box);
        if (image && dir) disk::write(*dir, key, bytes);
        return image;
      });
  try {
    auto image = co_await std::move(storing);
    co_return Fetch{std::move(image)};
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  co_return Fetch{};
}

}  // namespace

Task<Fetch> fetch(Images& im, balancer::Balancer bal, std::string size, std::string path) {
  std::string key = picture_key(size, path);
  {
    std::lock_guard lock(im.mem_mu);
    if (auto hit = im.mem.get(key)) co_return Fetch{std::move(hit)};
  }
  if (im.failures.get(key)) co_return Fetch{};
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lock(im.flights_mu);
    // Looking up and filling the slot under one lock keeps two callers from creating two flights
    // for one key.
    auto& slot = im.flights[key];
    if (!slot) slot = std::make_shared<Flight>();
    flight = slot;
  }
  auto joining = flight->get_or_init([&im, bal, key] { return load(im, bal, key); });
  Fetch result = (co_await std::move(joining)).get();
  {
    std::lock_guard lock(im.flights_mu);
    // Each waiter passes here, and the first one erases the flight. The comparison keeps a slower
    // waiter from erasing a newer flight that a later fetch has put under the same key.
    auto it = im.flights.find(key);
    if (it != im.flights.end() && it->second == flight) im.flights.erase(it);
  }
  if (result.image) {
    std::lock_guard lock(im.mem_mu);
    // Another waiter's put may already have stored this very picture.
    auto stored = im.mem.get(key);
    if (stored && stored->pixels == result.image->pixels) co_return result;
    // Another picture under this key can come from a second load, begun after the flight was
    // erased but before this put. Handing out the stored one lets its users share one set of
    // pixels.
    if (stored) {
      result.image = std::move(stored);
    } else {
      im.mem.put(key, *result.image);
    }
  }
  co_return result;
}

Task<Fetch> fetch(balancer::Balancer bal, std::string size, std::string path) {
  auto fetching = fetch(images(), std::move(bal), std::move(size), std::move(path));
  co_return co_await std::move(fetching);
}

Task<std::optional<DecodedImage>> fetch_image(Images& im, balancer::Balancer bal, std::string size, std::string path) {
  auto fetching = fetch(im, std::move(bal), std::move(size), std::move(path));
  Fetch got = co_await std::move(fetching);
  co_return std::move(got.image);
}

Task<std::optional<DecodedImage>> fetch_image(balancer::Balancer bal, std::string size, std::string path) {
  auto fetching = fetch_image(images(), std::move(bal), std::move(size), std::move(path));
  co_return co_await std::move(fetching);
}

// Both conditions are asked before the first sleep, give_up ahead of the guard. The return does
// not tell which of them ended the wait, and a change is noticed only after the current step.
Task<void> until_admitted(Images& im, std::function<bool()> give_up, std::chrono::milliseconds step) {
  while (!give_up() && im.guard->refusal(net_guard::Family::Img)) {
    auto waiting = im.guard->clock().sleep(step);
    co_await std::move(waiting);
  }
}

}  // namespace image_cache
