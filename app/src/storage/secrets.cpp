#include "storage/secrets.h"

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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

// Every keyring call runs on one worker thread, in the order asked, so a late
// call can never land after a newer one. A caller waits at most the time
// limit; then a call still queued is dropped (a read) or stays queued (a
// write, so the newest content still lands), and a running call is
// cancelled. A write queued behind a newer write is dropped unrun.
class Worker {
 public:
  enum class Kind { Read, Write };

  struct Call {
    Kind kind;
    std::uint64_t seq = 0;
    std::function<void(GCancellable*)> run;  // fills the result
    GCancellable* cancel = g_cancellable_new();
    enum class Phase { Queued, Running, Done } phase = Phase::Queued;
    bool abandoned = false;  // the caller stopped waiting
    ~Call() { g_object_unref(cancel); }
  };

  static Worker& get() {
    static Worker* w = new Worker;  // never destroyed: a stuck call may outlive main()
    return *w;
  }

  // Queues `call` and waits for it; false when the limit passed first.
  bool run(const std::shared_ptr<Call>& call, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    start_locked();
    call->seq = ++next_seq_;
    if (call->kind == Kind::Write) newest_write_ = call->seq;
    queue_.push_back(call);
    wake_.notify_all();
    if (done_.wait_for(lock, limit, [&] { return call->phase == Call::Phase::Done; })) return true;
    call->abandoned = true;
    if (call->phase == Call::Phase::Running) g_cancellable_cancel(call->cancel);
    return false;
  }

  // Queues `call` without waiting for it.
  void post(const std::shared_ptr<Call>& call) {
    std::lock_guard lock(mu_);
    start_locked();
    call->seq = ++next_seq_;
    if (call->kind == Kind::Write) newest_write_ = call->seq;
    call->abandoned = true;  // nobody waits for it
    queue_.push_back(call);
    wake_.notify_all();
  }

  // Waits until every queued call ran, or the limit passed; false then.
  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return done_.wait_for(lock, limit, [&] { return queue_.empty() && !running_; });
  }

  void set_hook(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::make_shared<const std::function<void(std::string_view)>>(std::move(hook));
  }

 private:
  void start_locked() {
    if (thread_started_) return;
    std::thread([this] { loop(); }).detach();
    thread_started_ = true;
  }

  void loop() {
    // Lives as long as the process (see get()); named so that the shutdown's
    // thread check can tell it from the run's own threads.
    pthread_setname_np(pthread_self(), "qm-keyring");
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      std::shared_ptr<Call> call = std::move(queue_.front());
      queue_.pop_front();
      const bool superseded = call->kind == Kind::Write && call->seq < newest_write_;
      const bool unwanted = call->kind == Kind::Read && call->abandoned;
      if (superseded || unwanted) {
        if (superseded) call->run(nullptr);  // reports success: a newer write follows
        call->phase = Call::Phase::Done;
        done_.notify_all();
        continue;
      }
      call->phase = Call::Phase::Running;
      running_ = true;
      auto hook = hook_;
      lock.unlock();
      if (hook && *hook) (*hook)(call->kind == Kind::Read ? "read" : "write");
      call->run(call->cancel);
      lock.lock();
      running_ = false;
      call->phase = Call::Phase::Done;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Call>> queue_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t newest_write_ = 0;
  bool thread_started_ = false;
  bool running_ = false;
  std::shared_ptr<const std::function<void(std::string_view)>> hook_;
};

// Where the session bus would be, without asking anyone: the address in the
// environment or the per-user socket. Without either there is no desktop
// session, and asking D-Bus would only start a bus of its own (X11
// autolaunch) and wait on it for the whole time limit.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  const std::string bus = std::string(runtime) + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

constexpr const char* kNoBus = "keyring: no session bus (not in a desktop session)";

// Runs `op` on the worker within the time limit. `op` gets a null
// cancellable when its write was superseded and must then not call out.
template <typename T, typename Op>
player::Result<T> run_limited(Worker::Kind kind, Op op) {
  if (!session_bus_known()) return Err(Error(kNoBus));
  auto result = std::make_shared<std::optional<player::Result<T>>>();
  auto call = std::make_shared<Worker::Call>();
  call->kind = kind;
  call->run = [result, op = std::move(op)](GCancellable* cancel) mutable {
    if (cancel == nullptr) {
      result->emplace(T{});
    } else {
      result->emplace(op(cancel));
    }
  };
  const auto limit = std::chrono::milliseconds(g_timeout_ms.load());
  try {
    if (!Worker::get().run(call, limit)) {
      return Err(Error(fmt::format("keyring: the Secret Service did not answer within {} ms", limit.count())));
    }
  } catch (const std::system_error& e) {
    return Err(Error(fmt::format("keyring: {}", e.what())));
  }
  return std::move(**result);
}

}  // namespace

void set_timeout(std::chrono::milliseconds limit) { g_timeout_ms.store(limit.count()); }

void set_call_hook(std::function<void(std::string_view)> hook) { Worker::get().set_hook(std::move(hook)); }

player::Result<std::optional<std::string>> read() {
  return run_limited<std::optional<std::string>>(Worker::Kind::Read, [](GCancellable* cancel) -> player::Result<std::optional<std::string>> {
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

namespace {

player::Status store(const std::string& text, GCancellable* cancel) {
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "quellmont-desktop secrets",
                                           text.c_str(), cancel, &err, "service", dirs::kAppId, "account",
                                           kAccount, nullptr);
  if (!ok || err) return Err(keyring_error(err));
  return player::ok_status();
}

}  // namespace

player::Status write(std::string_view text) {
  return run_limited<player::Unit>(Worker::Kind::Write,
                                   [text = std::string(text)](GCancellable* cancel) { return store(text, cancel); });
}

bool write_later(std::string_view text, std::function<void(const player::Error&)> failed) {
  if (!session_bus_known()) {
    if (failed) failed(Error(kNoBus));
    return false;
  }
  auto call = std::make_shared<Worker::Call>();
  call->kind = Worker::Kind::Write;
  call->run = [text = std::string(text), failed = std::move(failed)](GCancellable* cancel) {
    if (cancel == nullptr) return;  // superseded by a newer write
    auto st = store(text, cancel);
    if (!st && failed) failed(st.error());
  };
  try {
    Worker::get().post(call);
  } catch (const std::system_error& e) {
    if (failed) failed(Error(fmt::format("keyring: {}", e.what())));
    return false;
  }
  return true;
}

bool flush(std::chrono::milliseconds limit) { return Worker::get().wait_idle(limit); }

player::Status clear() {
  return run_limited<player::Unit>(Worker::Kind::Write, [](GCancellable* cancel) -> player::Status {
    GError* err = nullptr;
    secret_password_clear_sync(schema(), cancel, &err, "service", dirs::kAppId, "account", kAccount, nullptr);
    if (err) return Err(keyring_error(err));
    return player::ok_status();
  });
}

}  // namespace keyring

namespace storage {
namespace {

// Whether the keyring answered in this run: a read at load, or a write since.
std::atomic<bool> g_entry_known{false};

}  // namespace

SecretsRead read_secrets() {
  SecretsRead out;
  auto text = keyring::read();
  out.answered = text.ok();
  g_entry_known.store(out.answered);
  if (!text || !text->has_value()) return out;
  if (auto parsed = parse_secrets(**text)) out.secrets = std::move(parsed).value();
  return out;
}

void forget_secrets() { g_entry_known.store(false); }

std::optional<Secrets> load_secrets() { return read_secrets().secrets; }

void save_secrets(const AppState& state) {
  Secrets s{state.username, std::nullopt, state.token, state.pending_revoke};
  const bool no_session = !s.username && !s.token && s.pending_revoke.empty();
  if (no_session && !g_entry_known.load()) {
    // Unread, the entry may hold a session this run never saw.
    QM_DEBUG("quellmont_desktop::storage", "keyring entry left alone: not read in this run");
    return;
  }
  // Queued, not awaited: a keyring that is slow to answer must not hold up
  // the caller (a sign-in saves twice). Writes land in the order queued.
  const bool queued = keyring::write_later(serialize_secrets(s), [](const player::Error& e) {
    QM_WARN("quellmont_desktop::storage", "saving secrets to the OS keychain: {}", logging::detailed(e));
  });
  // This run's own write will be the entry, so a later empty state must replace it.
  if (queued) g_entry_known.store(true);
}

}  // namespace storage
