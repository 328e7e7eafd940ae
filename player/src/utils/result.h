// Result<T, E>: a value or an error, for every fallible operation.
//
// Error carries a chain of short context texts, outermost first
// ("reading state.json", "parsing JSON from state.json: ..."). what() is the
// outermost text; full() joins the chain with ": ".
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace player {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Adds an outer context text and returns the error, for `return e.context(...)`.
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && { return std::move(context(std::move(outer))); }

  // The outermost text.
  const std::string& what() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // The innermost text: the original cause.
  const std::string& root() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.back();
  }
  // Every text, outermost first, joined with ": ".
  std::string full() const {
    std::string out;
    for (const auto& c : chain_) {
      if (!out.empty()) out += ": ";
      out += c;
    }
    return out;
  }
  const std::vector<std::string>& chain() const { return chain_; }

  friend bool operator==(const Error& a, const Error& b) { return a.chain_ == b.chain_; }

 private:
  std::vector<std::string> chain_;
};

// Tag to build a Result holding an error: `return Err(Error("..."));`
template <typename E>
struct Err {
  E error;
  explicit Err(E e) : error(std::move(e)) {}
};
template <typename E>
Err(E) -> Err<E>;

template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <typename E2, typename = std::enable_if_t<std::is_convertible_v<E2, E>>>
  Result(Err<E2> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  // Adds an outer context text to the error, if any (E must be Error).
  Result&& context(std::string outer) && {
    if (!ok()) std::get<1>(v_).context(std::move(outer));
    return std::move(*this);
  }

 private:
  std::variant<T, E> v_;
};

// Result<void>: success carries nothing.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace player

// Propagate an error: `QM_TRY(auto v, parse(x));` or `QM_TRY_STATUS(write(x));`
#define QM_CONCAT_INNER(a, b) a##b
#define QM_CONCAT(a, b) QM_CONCAT_INNER(a, b)
#define QM_TRY_IMPL(tmp, decl, expr)                                   \
  auto tmp = (expr);                                                   \
  if (!tmp.ok()) return ::player::Err(std::move(tmp).error());         \
  decl = std::move(tmp).value()
#define QM_TRY(decl, expr) QM_TRY_IMPL(QM_CONCAT(qm_try_, __LINE__), decl, expr)
#define QM_TRY_STATUS(expr)                                            \
  do {                                                                 \
    auto qm_try_s = (expr);                                            \
    if (!qm_try_s.ok()) return ::player::Err(std::move(qm_try_s).error()); \
  } while (0)

// The same inside coroutines.
#define QM_CO_TRY_IMPL(tmp, decl, expr)                                \
  auto tmp = (expr);                                                   \
  if (!tmp.ok()) co_return ::player::Err(std::move(tmp).error());      \
  decl = std::move(tmp).value()
#define QM_CO_TRY(decl, expr) QM_CO_TRY_IMPL(QM_CONCAT(qm_cotry_, __LINE__), decl, expr)
#define QM_CO_TRY_STATUS(expr)                                         \
  do {                                                                 \
    auto qm_try_s = (expr);                                            \
    if (!qm_try_s.ok()) co_return ::player::Err(std::move(qm_try_s).error()); \
  } while (0)
