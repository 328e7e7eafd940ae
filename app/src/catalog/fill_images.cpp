#include "catalog/fill_images.h"

#include <functional>
#include <mutex>
#include <unordered_map>

#include "rt/join_handle.h"

namespace catalog {

namespace {

std::mutex g_loader_mu;
std::shared_ptr<const Loader> g_loader;  // g_loader_mu

struct Registered {
  std::weak_ptr<void> model;
  std::type_index type;
  const void* identity;
};

std::atomic<std::uint64_t> g_next_model{1};
// UI thread only: this thread's registry.
thread_local std::unordered_map<std::uint64_t, Registered> t_models;

}  // namespace

void init_loader(boost::asio::any_io_executor runtime, balancer::Balancer balancer) {
  auto made = std::make_shared<const Loader>(Loader{std::move(runtime), std::move(balancer)});
  std::lock_guard lock(g_loader_mu);
  g_loader = std::move(made);
}

std::shared_ptr<const Loader> loader() {
  std::lock_guard lock(g_loader_mu);
  return g_loader;
}

std::uint64_t register_model(std::shared_ptr<void> model, std::type_index type) {
  std::erase_if(t_models, [](const auto& kv) { return kv.second.model.expired(); });
  for (const auto& [id, r] : t_models)
    if (r.identity == model.get() && r.type == type) return id;
  const auto id = g_next_model.fetch_add(1);
  t_models.emplace(id, Registered{model, type, model.get()});
  return id;
}

std::shared_ptr<void> find_model(std::uint64_t id, std::type_index type) {
  auto it = t_models.find(id);
  if (it == t_models.end() || it->second.type != type) return nullptr;
  return it->second.model.lock();
}

std::shared_ptr<void> find_by_identity(const void* model, std::type_index type) {
  for (const auto& [id, r] : t_models)
    if (r.identity == model && r.type == type) return r.model.lock();
  return nullptr;
}

QImage to_qimage(const image_cache::DecodedImage& image) {
  if (!image.pixels || image.width == 0 || image.height == 0) return {};
  // Shares the cache's pixels (read-only: a QImage that writes detaches), so
  // a picture on screen costs one buffer, not the cache's plus a copy.
  auto* hold = new std::shared_ptr<const image_cache::Pixels>(image.pixels);
  return QImage(
      (*hold)->data(), static_cast<int>(image.width), static_cast<int>(image.height),
      static_cast<qsizetype>(image.width) * 4, QImage::Format_RGBA8888,
      [](void* p) { delete static_cast<std::shared_ptr<const image_cache::Pixels>*>(p); }, hold);
}

namespace detail {

player::rt::Task<void> run_fill(std::deque<FillJob> jobs, std::shared_ptr<std::atomic<bool>> stop,
                                std::function<void(FillJob, image_cache::DecodedImage)> deliver, std::string size,
                                balancer::Balancer balancer) {
  // Row tasks hold a permit each; they outlive this task, so the semaphore is shared.
  auto slots = std::make_shared<player::rt::AsyncSemaphore>(kFillConcurrency);
  auto ex = co_await boost::asio::this_coro::executor;
  while (!jobs.empty() && !stop->load()) {
    auto acquiring = slots->acquire();
    auto permit = co_await std::move(acquiring);
    if (stop->load()) break;
    FillJob job = std::move(jobs.front());
    jobs.pop_front();
    auto row_task = [](FillJob job, std::string size, balancer::Balancer bal,
                       [[maybe_unused]] std::shared_ptr<player::rt::AsyncSemaphore> keep,
                       [[maybe_unused]] player::rt::AsyncSemaphore::Permit permit,
                       std::function<void(FillJob, image_cache::DecodedImage)> deliver,
                       std::shared_ptr<std::atomic<bool>> stop) -> player::rt::Task<void> {
      for (;;) {
        auto fetching = image_cache::fetch(bal, size, job.path);
        image_cache::Fetch got = co_await std::move(fetching);
        if (got.image) deliver(std::move(job), std::move(*got.image));
        // A refusal says nothing about the picture: ask again once the guard
        // admits (holding the permit, so the rest of the fill waits too).
        if (!got.refused || stop->load()) co_return;
        auto waiting = image_cache::until_admitted(image_cache::images(), [stop] { return stop->load(); });
        co_await std::move(waiting);
        if (stop->load()) co_return;
      }
    };
    player::rt::spawn(ex, row_task(std::move(job), size, balancer, slots, std::move(permit), deliver, stop),
                      "quellmont_desktop::catalog");
  }
}

void start(const Loader& l, player::rt::Task<void> task) {
  player::rt::spawn(l.runtime, std::move(task), "quellmont_desktop::catalog");
}

}  // namespace detail

}  // namespace catalog
