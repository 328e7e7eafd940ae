// Loading and saving `AppState`, the device id (directories: shell/dirs.h).
//
// All calls are synchronous and block on disk and, through the keyring
// (secrets.h), on D-Bus for at most the keyring time limit: call them from
// runtime tasks or start-up, never from the UI thread once the window runs.
// `save` must be serialised by the caller (the back end's state mutex).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "storage/app_state.h"
#include "utils/result.h"

namespace storage {

// "state.json" in the configuration directory, which is created (with parents).
player::Result<std::filesystem::path> state_path();

// Missing file: the defaults, keyring untouched. Otherwise the parsed file
// with the keyring entry merged in (which may save at once to move
// credentials out of the file or drop a stored password). A file that cannot
// be read or parsed is renamed aside ("state.json.bad", then ".bad.1", ...,
// never over an earlier one; copied only across devices), the reason is
// logged, and the result is the defaults with the keyring entry merged in:
// only the file's own settings are lost. Temporary files of a save that was
// killed ("state.json.tmp-{pid}-{n}" of a process that is gone) are removed.
// Reads the keyring: call it once per start. When the entry was not read (no
// file, a failed keyring read), saves leave the entry alone until the state
// holds a session field (see save_secrets).
player::Result<AppState> load();

// Writes "state.json" (temporary file in the same folder, fsync, rename),
// then the keyring entry; keyring failures are only logged.
player::Status save(const AppState& state);

// The stored device id, or a new UUID v4 stored into `state` (not saved).
std::string ensure_device_id(AppState& state);
// A random UUID v4, hyphenated lower case.
std::string new_uuid_v4();

// Replaces `path` with `bytes` so that a crash or a full disk leaves either
// the old or the new content. Default permissions (0666 before umask).
player::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace storage
