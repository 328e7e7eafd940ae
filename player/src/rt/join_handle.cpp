#include "rt/join_handle.h"

#include "rt/task_registry.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "utils/log.h"

namespace player::rt::detail {

boost::asio::any_io_executor make_task_strand(const boost::asio::any_io_executor& ex) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (auto* io = ex.target<IoExecutor>()) return boost::asio::make_strand(*io);
  // Spawned from inside a task: a sibling strand, not one nested in the caller's.
  if (auto* s = ex.target<boost::asio::strand<IoExecutor>>()) return boost::asio::make_strand(s->get_inner_executor());
  return boost::asio::make_strand(ex);
}

const JoinStateBase*& spawning_here() {
  thread_local const JoinStateBase* state = nullptr;
  return state;
}

namespace {

// Every join state alive, with the execution context its task runs on, so
// the runtime can find what still runs when it shuts down (task_registry.h).
// The context is only compared, never used.
struct Registry {
  std::mutex m;
  std::unordered_map<const JoinStateBase*, const void*> states;  // m
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: states may outlive main
  return *r;
}

}  // namespace

JoinStateBase::JoinStateBase(boost::asio::any_io_executor strand, std::string_view target)
    : strand_(std::move(strand)), target_(target) {
  const void* ctx = &boost::asio::query(strand_, boost::asio::execution::context);
  std::lock_guard lock(registry().m);
  registry().states.emplace(this, ctx);
}

JoinStateBase::~JoinStateBase() {
  std::lock_guard lock(registry().m);
  registry().states.erase(this);
}

std::vector<std::shared_ptr<JoinStateBase>> live_tasks(const boost::asio::execution_context& ctx) {
  std::vector<std::shared_ptr<JoinStateBase>> out;
  std::lock_guard lock(registry().m);
  for (const auto& [state, owner] : registry().states) {
    if (owner != &ctx) continue;
    // Expired while its destructor waits for this lock: skipped.
    auto held = const_cast<JoinStateBase*>(state)->weak_from_this().lock();
    if (held && !held->finished()) out.push_back(std::move(held));
  }
  return out;
}

void JoinStateBase::request_abort() {
  abort_requested_.store(true, std::memory_order_release);
  boost::asio::any_io_executor strand;
  {
    std::lock_guard lock(m_);
    if (finished_.load(std::memory_order_relaxed)) return;
    strand = strand_;
  }
  // The emission must run on the task's strand: Asio's cancellation slots
  // are not safe against the coroutine running concurrently.
  boost::asio::post(strand, [self = shared_from_this()]() {
    if (!self->finished()) self->signal_.emit(boost::asio::cancellation_type::terminal);
  });
}

Task<void> JoinStateBase::wait_finished() {
  auto reg = [this](const WaiterPtr<bool>& w) {
    std::lock_guard lock(m_);
    if (finished_.load(std::memory_order_relaxed)) {
      w->grant.emplace(true);
      return true;
    }
    waiters_.push(w);
    return false;
  };
  auto unlink = [this](Waiter<bool>& w) { return this->unlink(w); };
  co_await park<bool>(1, reg, unlink);
}

bool JoinStateBase::unlink(Waiter<bool>& w) {
  std::lock_guard lock(m_);
  return waiters_.remove(w);
}

namespace {

// Whether `e` is an aborted operation, also when it arrives as the first of
// the failures of operations awaited together (`a || b`, `a && b`).
bool is_aborted_op(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (const boost::asio::multiple_exceptions& many) {
    return many.first_exception() && is_aborted_op(many.first_exception());
  } catch (...) {
  }
  return false;
}

}  // namespace

JoinError JoinStateBase::failure(std::exception_ptr e) const {
  std::string text;
  const bool aborted_op = is_aborted_op(e);
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    text = se.what();
  } catch (const std::exception& ex) {
    text = ex.what();
  } catch (...) {
    text = "unknown exception";
  }
  if (aborted_op && abort_requested_.load(std::memory_order_acquire))
    return JoinError{JoinError::Kind::Cancelled, "cancelled", nullptr};
  if (!target_.empty()) QM_ERROR(target_, "panic: {}", text);
  return JoinError{JoinError::Kind::Panicked, std::move(text), e};
}

}  // namespace player::rt::detail

namespace player::rt {

std::size_t cancel_running_tasks(Runtime& rt, std::chrono::milliseconds limit) {
  if (detail::on_runtime_thread()) throw std::logic_error("cancel_running_tasks called on a runtime thread");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto past = [&] { return rt.is_shut_down() || std::chrono::steady_clock::now() >= deadline; };
  std::vector<std::shared_ptr<detail::JoinStateBase>> live = detail::live_tasks(rt.context());
  while (!live.empty() && !past()) {
    for (auto& t : live) t->request_abort();
    for (auto& t : live) t->wait_blocking(past);
    live = detail::live_tasks(rt.context());
  }
  return live.size();
}

}  // namespace player::rt
