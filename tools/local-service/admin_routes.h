// The admin interface (plain HTTP JSON on 127.0.0.1) that tests drive:
//   GET  /health          {"status":"ok"}
//   GET  /requests        the request log as a JSON array (request_log.h)
//   POST /requests/clear  empties the log
//   GET  /faults          the faults in force
//   POST /faults          one fault object or an array of them (faults.h);
//                         400 with the reason for a bad body, nothing set
//   POST /faults/clear    removes every fault
//   GET  /link            the link shapes in force
//   POST /link            one link shape or an array of them (link_shape.h),
//                         taking effect on the bytes that move next; 400
//                         with the reason for a bad body, nothing set
//   POST /link/clear      every client unshaped again
#pragma once

#include "faults.h"
#include "link_shape.h"
#include "request_log.h"
#include "router.h"

namespace localsvc::server {

// The log and table outlive the router; all on the io thread.
void register_admin_routes(Router& router, RequestLog& log, FaultTable& faults, LinkShapes& links);

}  // namespace localsvc::server
