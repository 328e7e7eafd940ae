// The network's execution context: the owner of every curl multi and of the
// balancers' background tasks.
//
// One per Runtime: create it from the Runtime's executor after the Runtime,
// and close it (NetScope does) before the Runtime shuts down. Each curl multi
// gets a strand of its own on the context's executor, so curl work never
// nests in a caller's strand; background tasks (address refreshes, probes)
// run on strands of their own too. Clients and balancers refer to the
// context weakly: once it is closed their requests fail with "network
// closed", and nothing of it is touched after the Runtime is gone.
//
// Thread-safe; close() is idempotent and never waits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "utils/result.h"

namespace player::net {

class Multi;
struct HttpError;

class NetContext : public std::enable_shared_from_this<NetContext> {
 public:
  // ex: the Runtime's executor (not a task's strand).
  static std::shared_ptr<NetContext> create(boost::asio::any_io_executor ex);
  ~NetContext();
  NetContext(const NetContext&) = delete;
  NetContext& operator=(const NetContext&) = delete;

  const boost::asio::any_io_executor& executor() const { return ex_; }

  // Starts a detached task on a strand of its own. close() cancels it (the
  // task sees operation_aborted at its next wait); nothing starts once closed.
  void spawn(std::function<boost::asio::awaitable<void>()> task);

  // Ends every transfer of every multi, cancels the background tasks and
  // drops the services. Later requests fail with "network closed".
  void close();
  bool closed() const;

  // One shared object of type T per context (the player's balancer), made
  // by make on first use; nullptr once closed.
  template <class T, class Make>
  std::shared_ptr<T> service(Make make) {
    return std::static_pointer_cast<T>(service_impl(typeid(T), [&] { return std::shared_ptr<void>(make()); }));
  }

  // Internal to the HTTP layer: a new multi owned by the context, and its
  // release when its client goes.
  Result<std::shared_ptr<Multi>, HttpError> make_multi();
  void release_multi(const std::shared_ptr<Multi>& multi);

 private:
  explicit NetContext(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  struct Task;
  std::shared_ptr<void> service_impl(std::type_index type, const std::function<std::shared_ptr<void>()>& make);
  void forget_task(std::uint64_t id, Task& task);

  const boost::asio::any_io_executor ex_;
  mutable std::mutex mu_;
  bool closed_ = false;                                  // guarded by mu_
  std::vector<std::shared_ptr<Multi>> multis_;           // guarded by mu_
  std::map<std::uint64_t, std::shared_ptr<Task>> tasks_; // guarded by mu_
  std::uint64_t next_task_ = 0;                          // guarded by mu_
  std::mutex services_mu_;  // taken before mu_, held while a service is made
  std::map<std::type_index, std::shared_ptr<void>> services_;  // guarded by services_mu_
};

using NetContextPtr = std::shared_ptr<NetContext>;

// Owns a context for a scope and closes it on the way out. Declare it after
// the Runtime so that it goes first.
class NetScope {
 public:
  explicit NetScope(boost::asio::any_io_executor ex) : ctx_(NetContext::create(std::move(ex))) {}
  ~NetScope() { ctx_->close(); }
  NetScope(const NetScope&) = delete;
  NetScope& operator=(const NetScope&) = delete;
  const NetContextPtr& context() const { return ctx_; }

 private:
  NetContextPtr ctx_;
};

}  // namespace player::net
