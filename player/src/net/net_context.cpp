/*
 * Holds the tasks, curl multis and shared services of one network context and ends them together.
 * They are registered under locks; close() sets closed_ once, takes the collections out and stops
 * their contents outside the locks. After that spawn does nothing, service_impl gives null and
 * make_multi an error.
 */
#include "net/net_context.h"

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "net/curl_multi.h"

namespace player::net {

namespace asio = boost::asio;

struct NetContext::Task {
  explicit Task(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;  // emitted on the strand only
  bool ended = false;                // guarded by the context's mu_
};

std::shared_ptr<NetContext> NetContext::create(asio::any_io_executor ex) {
  return std::shared_ptr<NetContext>(new NetContext(std::move(ex)));
}

NetContext::~NetContext() { close(); }

bool NetContext::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void NetContext::spawn(std::function<asio::awaitable<void>()> task) {
  auto t = std::make_shared<Task>(ex_);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    id = next_task_++;
  }
  asio::co_spawn(t->strand, std::move(task),
                 asio::bind_cancellation_slot(t->cancel.slot(), [w = weak_from_this(), id, t](std::exception_ptr) {
                   if (auto self = w.lock()) self->forget_task(id, *t);
                 }));
  // Registered only once its cancellation slot is in place, so that close()
  // never emits while co_spawn is still installing it.
  std::lock_guard lock(mu_);
  // forget_task found nothing to erase in that case, so adding the task now would leave a dead
  // entry in the map.
  if (t->ended) return;  // finished inline
  // close() ran between the two locks and did not see this task, so it is cancelled here.
  if (closed_) {
    asio::post(t->strand, [t] { t->cancel.emit(asio::cancellation_type::terminal); });
    return;
  }
  tasks_.emplace(id, t);
}

void NetContext::forget_task(std::uint64_t id, Task& t) {
  std::lock_guard lock(mu_);
  t.ended = true;
  tasks_.erase(id);
}

void NetContext::close() {
  std::vector<std::shared_ptr<Multi>> multis;
  std::map<std::uint64_t, std::shared_ptr<Task>> tasks;
  std::map<std::type_index, std::shared_ptr<void>> services;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    multis.swap(multis_);
    tasks.swap(tasks_);
  }
  {
    std::lock_guard lock(services_mu_);
    services.swap(services_);
  }
  for (auto& m : multis) m->close();
  for (auto& [id, t] : tasks) asio::post(t->strand, [t] { t->cancel.emit(asio::cancellation_type::terminal); });
  // services (and the clients they hold) are dropped here, outside the lock.
}

std::shared_ptr<void> NetContext::service_impl(std::type_index type,
                                               const std::function<std::shared_ptr<void>()>& make) {
  std::lock_guard lock(services_mu_);
  // close() sets closed_ before it takes services_mu_, so a service made after this check is still
  // swept up by it.
  if (closed()) return nullptr;
  auto& slot = services_[type];
  if (!slot) slot = make();
  return slot;
}

Result<std::shared_ptr<Multi>, HttpError> NetContext::make_multi() {
  // Held through creation, so close() either sees the new multi or has already made this call
  // fail.
  std::lock_guard lock(mu_);
  if (closed_) return Err(HttpError{HttpErrorKind::Builder, false, "network closed"});
  auto m = Multi::create(ex_);
  if (!m) return Err(std::move(m).error());
  multis_.push_back(*m);
  return std::move(m).value();
}

void NetContext::release_multi(const std::shared_ptr<Multi>& multi) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find(multis_.begin(), multis_.end(), multi);
    if (it == multis_.end()) return;  // closed already
    // Taking it out of the list first means either this call or close() shuts it down, not both.
    multis_.erase(it);
  }
  multi->close();
}

}  // namespace player::net
