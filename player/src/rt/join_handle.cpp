#include "rt/join_handle.h"

#include <boost/asio/io_context.hpp>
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

JoinStateBase::JoinStateBase(boost::asio::any_io_executor strand, std::string_view target)
    : strand_(std::move(strand)), target_(target) {}

JoinStateBase::~JoinStateBase() = default;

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

JoinError JoinStateBase::failure(std::exception_ptr e) const {
  std::string text;
  bool aborted_op = false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    text = se.what();
    aborted_op = se.code() == boost::asio::error::operation_aborted;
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
