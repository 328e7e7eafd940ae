#include "storage/secrets.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "shell/dirs.h"
#include "shell/logging.h"

namespace keyring {
namespace {

using player::Err;
using player::Error;

constexpr const char* kAccount = "secrets";

std::atomic<long long> g_timeout_ms{kDefaultTimeout.count()};

const SecretSchema* schema() {
  static const SecretSchema s = {
      "quellmont-desktop.Secrets",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

Error keyring_error(GError* err) {
  Error e(fmt::format("keyring: {}", err ? err->message : "unknown failure"));
  if (err) g_error_free(err);
  return e;
}

// Runs `op` on its own thread and waits at most the time limit. A late call
// is cancelled and left to finish on its own: its result is dropped.
template <typename T, typename Op>
player::Result<T> run_limited(Op op) {
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<player::Result<T>> result;
    GCancellable* cancel = g_cancellable_new();
    ~Call() { g_object_unref(cancel); }
  };
  auto call = std::make_shared<Call>();
  try {
    std::thread([call, op = std::move(op)]() mutable {
      auto r = op(call->cancel);
      std::lock_guard lock(call->mu);
      call->result.emplace(std::move(r));
      call->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Err(Error(fmt::format("keyring: {}", e.what())));
  }
  const auto limit = std::chrono::milliseconds(g_timeout_ms.load());
  std::unique_lock lock(call->mu);
  if (!call->cv.wait_for(lock, limit, [&] { return call->result.has_value(); })) {
    g_cancellable_cancel(call->cancel);
    return Err(Error(fmt::format("keyring: the Secret Service did not answer within {} ms", limit.count())));
  }
  return std::move(*call->result);
}

}  // namespace

void set_timeout(std::chrono::milliseconds limit) { g_timeout_ms.store(limit.count()); }

player::Result<std::optional<std::string>> read() {
  return run_limited<std::optional<std::string>>([](GCancellable* cancel) -> player::Result<std::optional<std::string>> {
    GError* err = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), cancel, &err, "service", dirs::kAppId, "account",
                                               kAccount, nullptr);
    if (err) return Err(keyring_error(err));
    if (!value) return std::optional<std::string>();
    std::string out(value);
    secret_password_free(value);
    return std::optional<std::string>(std::move(out));
  });
}

player::Status write(std::string_view text) {
  return run_limited<player::Unit>([text = std::string(text)](GCancellable* cancel) -> player::Status {
    GError* err = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "quellmont-desktop secrets",
                                             text.c_str(), cancel, &err, "service", dirs::kAppId, "account",
                                             kAccount, nullptr);
    if (!ok || err) return Err(keyring_error(err));
    return player::ok_status();
  });
}

player::Status clear() {
  return run_limited<player::Unit>([](GCancellable* cancel) -> player::Status {
    GError* err = nullptr;
    secret_password_clear_sync(schema(), cancel, &err, "service", dirs::kAppId, "account", kAccount, nullptr);
    if (err) return Err(keyring_error(err));
    return player::ok_status();
  });
}

}  // namespace keyring

namespace storage {

std::optional<Secrets> load_secrets() {
  auto text = keyring::read();
  if (!text || !text->has_value()) return std::nullopt;
  auto parsed = parse_secrets(**text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

void save_secrets(const AppState& state) {
  Secrets s{state.username, std::nullopt, state.token, state.pending_revoke};
  if (auto st = keyring::write(serialize_secrets(s)); !st) {
    QM_WARN("quellmont_desktop::storage", "saving secrets to the OS keychain: {}", logging::detailed(st.error()));
  }
}

}  // namespace storage
