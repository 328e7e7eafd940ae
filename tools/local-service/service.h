// The whole service: listeners, routes, request log and faults, run on one
// io thread until a signal (SIGINT, SIGTERM) or, when asked, stdin's end.
#pragma once

#include "options.h"

namespace localsvc::server {

// Prints "local-service ready port=P admin=A" (admin only with an admin
// port) on stdout once every listener is up. Returns the exit status.
int run_service(const ServiceOptions& options);

}  // namespace localsvc::server
