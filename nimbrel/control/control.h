// The control endpoint, served unsigned on every port under /_nimbrel/ and
// only to loopback peers (others: 403). Replies are JSON.
//   GET    /_nimbrel/health            {"status":"ok"}
//   GET    /_nimbrel/stats             request, connection and per-operation counts,
//                                      and the items each operation read
//   GET    /_nimbrel/faults            {"faults":[...]} (format in faults.h)
//   POST   /_nimbrel/faults            adds one fault -> {"fault":{...}}; bad spec: 400
//   DELETE /_nimbrel/faults            clears them -> {"cleared":N}
//   POST   /_nimbrel/reset             wipes every service's data and the faults -> {"status":"ok"}
//   GET    /_nimbrel/<service>/<view>  the service's view for tests; unknown: 404
// Errors: {"message": text} with 400, 403, 404 or 405.
#pragma once

#include <string_view>

#include "nimbrel/core/api.h"
#include "nimbrel/server/http_server.h"

namespace nimbrel {

class Dispatcher;

// Whether a numeric peer address is a loopback one (127.0.0.0/8, ::1, and
// IPv4-mapped 127.x).
bool is_loopback(std::string_view address);

// True for paths the control endpoint owns.
bool is_control_path(std::string_view path);

// Answers a control request. Never throws.
HttpResponse handle_control(Dispatcher& dispatcher, const HttpRequest& req, const Peer& peer);

// Drops every table and view, then re-creates the schema of every service and
// calls its reset hook, in one transaction. Throws: std::runtime_error (SQLite).
void reset_all(const Registry& registry, Database& db);

}  // namespace nimbrel
