// What the service API client needs of the sign-in client: a valid access
// token for each request and the refresh of the stored session.
//
// Threads: every operation may be called from any runtime task at once.
#pragma once

#include <string>

#include "rt/mutex.h"
#include "rt/task.h"
#include "utils/result.h"

class TokenSource {
 public:
  virtual ~TokenSource() = default;

  // A valid access token, refreshed first when it is about to expire. An
  // error (no session, refresh refused) means nothing may be sent.
  virtual player::rt::Task<player::Result<std::string>> ensure_token() = 0;

  // Renews the stored session with its refresh token, stores the new token in
  // the application state and saves it; fails without a stored session.
  // Called with refresh_lock() held by the caller: must not take it itself.
  virtual player::rt::Task<player::Status> refresh() = 0;

  // Serialises refreshes so that concurrent callers refresh once. Lock order:
  // this lock before the application-state lock.
  virtual player::rt::AsyncMutex& refresh_lock() = 0;
};
