// The session fields of `AppState` in the desktop keyring (Secret Service):
// one item with the attributes service="quellmont-desktop", account="secrets"
// whose secret is the compact JSON of `Secrets`.
//
// Every keyring call blocks on D-Bus and runs on one worker thread, in the
// order asked, with a time limit (`keyring::set_timeout`); a call that does
// not answer in time counts as an unavailable keyring, so shutdown never
// hangs on it. A write that passed its limit still lands in order unless a
// newer write supersedes it. Without a session bus (no address in the
// environment, no per-user bus socket) every call fails at once. Callers
// must still keep them off the UI thread. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/app_state.h"
#include "utils/result.h"

struct Secrets {
  std::optional<std::string> username;
  std::optional<std::string> password;  // legacy: only detected and dropped
  std::optional<StoredToken> token;
  std::vector<std::string> pending_revoke;
  friend bool operator==(const Secrets&, const Secrets&) = default;
};

namespace keyring {

inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};
void set_timeout(std::chrono::milliseconds limit);
// For tests: runs on the worker before each call, with "read" or "write"
// (a clear is a write). An empty function removes it.
void set_call_hook(std::function<void(std::string_view)> hook);

// The stored text, nullopt when there is no entry. Errors are "keyring: {}".
player::Result<std::optional<std::string>> read();
player::Status write(std::string_view text);
player::Status clear();
// Queues a write and returns at once; false (after `failed`) when it could
// not be queued. `failed` runs on the worker when the write fails; a write
// superseded by a newer one is dropped unrun.
bool write_later(std::string_view text, std::function<void(const player::Error&)> failed);
// Waits until every queued call has run; false when `limit` passed first.
bool flush(std::chrono::milliseconds limit);

}  // namespace keyring

namespace storage {

// Keys in any order, unknown keys ignored; exactly one object, no BOM.
player::Result<Secrets> parse_secrets(std::string_view text);
// Compact: "username", "token", "pending_revoke" (never "password").
std::string serialize_secrets(const Secrets& secrets);

// The entry as a load found it. `answered`: the keyring replied (with or
// without an entry, readable or not); remembered for save_secrets.
struct SecretsRead {
  bool answered = false;
  std::optional<Secrets> secrets;
};
SecretsRead read_secrets();
// A load that does not consult the keyring (no "state.json") calls this.
void forget_secrets();

// The entry's record; nullopt (silently) when there is none, the keyring
// cannot be reached or the text is unreadable.
std::optional<Secrets> load_secrets();
// Queues the write of `username`, `token`, `pending_revoke` of the state
// without waiting for it (`keyring::write_later`); failures are a warning
// "saving secrets to the OS keychain: {}". While the keyring has not
// answered in this run (its read failed or timed out, or was skipped), a
// state without any session field leaves the entry alone: writing it would
// replace a session this run never saw with nothing.
void save_secrets(const AppState& state);

}  // namespace storage
