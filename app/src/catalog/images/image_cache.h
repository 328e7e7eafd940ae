// The image cache: every poster, backdrop, still and portrait the pages show.
// Two levels below the callers: decoded RGBA8 pictures in memory (least
// recently used out past 192 MiB of pixels) and the downloaded files
// unchanged in the cache's "images" folder (pruned at start to 128 MiB and
// 60 days). A picture in neither is fetched from "{origin}/img/{size}/{path}"
// once however many callers ask, admitted by the service API client's guard
// (family Img), at most three attempts; a client error (4xx but 408 and 429)
// is remembered for 5 minutes.
//
// Picture key: "{size}/{path}" with the path's leading "/" removed. The path
// goes into the address percent-encoded segment by segment; a path with a
// "." or ".." segment, a NUL or nothing left is refused (no picture).
// Disk file: the key with every character but ASCII letters, digits, "-" and
// "." made "_", then ".img"; its first line holds the full key, so two keys
// that map to one name never serve each other's picture (a mismatch is a
// miss, and the next download overwrites the file).
//
// Threads: `cached` from any thread; `fetch_image` from runtime tasks. Disk
// reads, decoding and writes run on the blocking pool. Three short locks
// (memory, in flight, failures), never two at once nor across a wait.
// Log target "quellmont_desktop::image_cache".
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "catalog/images/image_decode.h"
#include "net/balancer.h"
#include "net/neg_cache.h"
#include "net/net_guard.h"
#include "rt/once_cell.h"
#include "rt/task.h"

namespace image_cache {

inline constexpr std::size_t kMemoryBudget = 201326592;       // 192 MiB of pixels
inline constexpr std::uint64_t kDiskBudget = 134217728;       // 128 MiB
inline constexpr std::int64_t kDiskMaxAgeSeconds = 5184000;   // 60 days
inline constexpr unsigned kAttempts = 3;
inline constexpr auto kBackoffCap = std::chrono::seconds(4);
inline constexpr auto kFailureTtl = std::chrono::seconds(300);
// Least recently used at the front of `order`. Callers hold the memory lock.
// Past the budget the least recently used pictures go, those nothing else
// holds first (dropping a held one frees nothing until its holder lets go);
// the newest always stays, alone when it is larger than the budget. What
// rows hold is bounded by the rows themselves: cards far from their view let
// their pictures go (catalog::set_items, ui::ShownRows). A held picture that
// went still costs its bytes until its holder lets go: while it does, the
// budget holds them too, and pictures nothing holds go to make room.
struct Mem {
  std::deque<std::string> order;
  std::unordered_map<std::string, DecodedImage> map;
  std::size_t used = 0;
  std::size_t budget = kMemoryBudget;
  // The held pictures that went, with their bytes, until their holders let go.
  std::vector<std::pair<std::weak_ptr<const Pixels>, std::size_t>> let_go;

  // The bytes of the pictures in let_go still alive (the expired are dropped).
  std::size_t held_elsewhere();

  // A hit moves the key to the most recent end; no pixels are copied.
  std::optional<DecodedImage> get(const std::string& key);
  // An existing key keeps its picture and place. Otherwise the picture is
  // stored at the most recent end and older ones evicted while `used` is over
  // the budget.
  void put(const std::string& key, DecodedImage image);
};

// How one fetch ended: a picture, or none; `refused` when the guard would
// not admit the download (nothing sent, nothing remembered: ask again once
// it admits).
struct Fetch {
  std::optional<DecodedImage> image;
  bool refused = false;
};

using Flight = player::rt::OnceCell<Fetch>;

struct Images {
  std::optional<std::filesystem::path> disk;  // the "images" folder
  std::shared_ptr<net_guard::Guard> guard;
  std::string origin;  // "https://host[:port]" of the service API host
  boost::asio::thread_pool::executor_type blocking;

  std::mutex mem_mu;
  Mem mem;  // mem_mu
  std::mutex flights_mu;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights;  // flights_mu
  net_guard::NegCache<void> failures;

  // The failure memory reads the guard's clock, so tests can move it.
  Images(std::optional<std::filesystem::path> disk, std::shared_ptr<net_guard::Guard> guard, std::string origin,
         boost::asio::thread_pool::executor_type blocking);
};

// Stores the process's Images: the cache directory's "images" folder
// (created, mode 0777 before the umask; none when that fails), the guard of
// the service API client, the image host and the runtime's blocking pool.
// Starts the folder's prune on a thread of its own. A second call changes
// nothing. Call before any other operation, or a fallback instance (no disk,
// a guard of its own, no origin, a small pool of its own) serves the run.
void init(std::shared_ptr<net_guard::Guard> guard, std::string origin,
          boost::asio::thread_pool::executor_type blocking);
// As init, with the folder given (tests, other cache roots); no prune.
std::shared_ptr<Images> make(std::optional<std::filesystem::path> disk, std::shared_ptr<net_guard::Guard> guard,
                             std::string origin, boost::asio::thread_pool::executor_type blocking);
Images& images();

// "{size}/{path}" with the path's leading "/" removed.
std::string picture_key(std::string_view size, std::string_view path);
// The address path "/img/{key}" percent-encoded per segment, or nothing for
// a key with an empty, "." or ".." segment or a NUL.
std::optional<std::string> image_path(std::string_view key);
// Disk name of a key: w342/abc 1.jpg -> w342_abc_1.jpg.img.
std::string file_name(std::string_view key);

// Memory only; a hit counts as a use.
std::optional<DecodedImage> cached(Images& images, std::string_view size, std::string_view path);
std::optional<DecodedImage> cached(std::string_view size, std::string_view path);

// Memory, then (unless the key failed lately) one load per key: disk, else
// download; decoded on the blocking pool. Nothing means no picture this
// time. When the caller running the load is cancelled, a waiting caller
// takes the load over.
player::rt::Task<std::optional<DecodedImage>> fetch_image(Images& images, balancer::Balancer balancer,
                                                          std::string size, std::string path);
player::rt::Task<std::optional<DecodedImage>> fetch_image(balancer::Balancer balancer, std::string size,
                                                          std::string path);
// The same, telling a refusal by the guard from a failure.
player::rt::Task<Fetch> fetch(Images& images, balancer::Balancer balancer, std::string size, std::string path);
player::rt::Task<Fetch> fetch(balancer::Balancer balancer, std::string size, std::string path);
// Returns once the guard would admit a picture again (looked at every
// `step` on the guard's clock), or as soon as `give_up` says so.
player::rt::Task<void> until_admitted(Images& images, std::function<bool()> give_up,
                                      std::chrono::milliseconds step = std::chrono::milliseconds(500));

namespace disk {
// The stored body when the file holds this key's picture; else nothing.
std::optional<std::vector<std::uint8_t>> read(const std::filesystem::path& dir, std::string_view key);
// Writes key line and body to a unique temporary name, fsyncs, renames onto
// the final name. False on any failure (the temporary file removed).
bool write(const std::filesystem::path& dir, std::string_view key, std::span<const std::uint8_t> body);
// Removes the key's file (a corrupt or foreign one).
void remove(const std::filesystem::path& dir, std::string_view key);
}  // namespace disk

}  // namespace image_cache
