// The control endpoint, served unsigned on every port under /_nimbrel/ and
// only to loopback peers (others: 403). Every request must carry the header
// X-Nimbrel-Control: 1 and no Origin header (else 403): a web page open in a
// browser on the same machine can send a cross-site "simple" request but
// not a custom header without a preflight, and this endpoint answers no
// preflight (an OPTIONS request carries an Origin, and gets no
// Access-Control-* header either way). Replies are JSON.
//   GET    /_nimbrel/health            {"status":"ok"}
//   GET    /_nimbrel/stats             request, connection and per-operation counts,
//                                      and the items each operation read
//   GET    /_nimbrel/faults            {"faults":[...]} (format in faults.h)
//   POST   /_nimbrel/faults            adds one fault -> {"fault":{...}}; bad spec: 400
//   DELETE /_nimbrel/faults            clears them -> {"cleared":N}
//   GET    /_nimbrel/switches          {"stale_reads":false, "creating_ms":0,
//                                       "scrambled_order":false}
//   POST   /_nimbrel/switches          sets the members given -> the whole set; an
//                                      unknown member or a wrong type: 400
//   POST   /_nimbrel/reset             wipes every service's data, the faults and the
//                                      switches -> {"status":"ok"}
//   GET    /_nimbrel/<service>/<view>  the service's view for tests; unknown: 404
// Switches (core/api.h Switches), each off until set:
//   stale_reads  true: a DynamoDB GetItem, BatchGetItem, Query or Scan that
//                does not ask for ConsistentRead answers from the state each
//                item had before its most recent write made while the switch
//                is on (an item created since then is missing, one deleted
//                since then is back); a global secondary index query always
//                does. Turning it off forgets those former states.
//   creating_ms  0..600000: a DynamoDB table created, or an index added, while
//                it is above 0 stays CREATING (its table UPDATING) that long;
//                meanwhile its items cannot be read or written
//                (ResourceNotFoundException), the index cannot be queried
//                (ValidationException) and UpdateTable answers
//                ResourceInUseException.
//   scrambled_order  true: every DynamoDB reply lists the members of each
//                of its objects (attributes, nested map members) in another
//                order than written, and a Query or Scan of an index lists
//                the items that share its key in another order; DynamoDB
//                promises neither order.
// Errors: {"message": text} with 400, 403, 404 or 405.
#pragma once

#include <string_view>

#include "nimbrel/core/api.h"
#include "nimbrel/server/http_server.h"

namespace nimbrel {

// The header every control request carries, with the value "1".
inline constexpr const char* kControlHeader = "X-Nimbrel-Control";

class Dispatcher;

// Whether a numeric peer address is a loopback one (127.0.0.0/8, ::1, and
// IPv4-mapped 127.x).
bool is_loopback(std::string_view address);

// True for paths the control endpoint owns.
bool is_control_path(std::string_view path);

// Answers a control request. Never throws.
HttpResponse handle_control(Dispatcher& dispatcher, const HttpRequest& req, const Peer& peer);

// Drops every table and view of each store, then re-creates the schema of
// every service in it and calls its reset hook, in one transaction per
// store. Throws: std::runtime_error (SQLite).
void reset_all(const Registry& registry, const Context& ctx);

}  // namespace nimbrel
