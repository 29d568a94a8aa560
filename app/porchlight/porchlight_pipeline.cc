// The API pipeline: the order in which an API request is checked decides
// which error a client sees first, so each step stays in its place here.
#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <variant>

#include "app/lanechart/lanechart.h"
#include "app/lanewise/lanewise.h"
#include "app/porchlight/porchlight_errors.h"
#include "app/porchlight/porchlight_handler.h"
#include "app/porchlight/porchlight_log.h"
#include "app/porchlight/porchlight_rate.h"
#include "app/porchlight/porchlight_tables.h"
#include "app/porchlight/porchlight_trust.h"
#include "app/porchlight/porchlight_auth.h"
#include "app/rowshape/rowshape.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/value/value_helpers.h"

namespace tby::porchlight {
namespace {

namespace text = platform::text;

constexpr std::string_view kAuditLogPath = "/api/audit-logs";

bool is_body_method(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Puts OPTIONS last, after the table's own methods: GET and POST give "GET, POST, OPTIONS". An
// empty list would give OPTIONS alone, but dispatch_api answers that case with 404 first.
std::string allow_value(const std::vector<std::string_view>& allowed) {
  std::string out;
  for (std::string_view m : allowed) {
    out += m;
    out += ", ";
  }
  out += "OPTIONS";
  return out;
}

HttpError method_not_allowed(std::string allow) {
  return HttpError(405, "method_not_allowed", {}, {{"Allow", std::move(allow)}});
}

}  // namespace

// find_header returns a pointer into this same vector, so comparing addresses keeps one line per
// name: of "X-Trace: one" and "x-trace: two", the first is copied and the second is skipped.
lanewise::Headers dispatch_headers(const std::vector<httpd::Header>& headers) {
  lanewise::Headers out;
  for (const httpd::Header& h : headers) {
    // The first line of a name wins, whatever its letter case, as it does
    // for authentication; a later line must not override what was checked.
    if (httpd::find_header(headers, h.name) == &h) out.emplace(h.name, h.value);
  }
  return out;
}

void SpaHandler::require_json_content_type(std::string_view method, std::int64_t clen) {
  if (!is_body_method(method)) return;
  const std::string* ctype = header("Content-Type");
  std::string_view full = ctype ? std::string_view(*ctype) : std::string_view();
  // Without a ';' find returns npos and substr keeps the whole value. "Application/JSON;
  // charset=utf-8" becomes "application/json".
  const std::string media = text::lower(text::strip(full.substr(0, full.find(';'))));
  const bool json = media == "application/json" ||
                    (media.size() >= 5 && media.compare(media.size() - 5, 5, "+json") == 0);
  // A wrong type is refused even with an empty body; a request with neither type nor body passes.
  if (!json && (clen > 0 || !media.empty())) throw HttpError(415, "unsupported_media_type");
}

// Picks 200 or 201 once the write is done. Check-in goes by the result's duplicate flag, a
// snapshot route by whether a key exists now that did not before, and the rest by is_mint_201.
// Keys {A, B} before and {A, B, C} after give 201; an unchanged set gives 200.
int SpaHandler::status_for_mutation(int route_no, const lanewise::RouteValue& res,
                                    const std::optional<std::set<std::string>>& snap,
                                    std::string_view corp_id) {
  const Value* value = std::get_if<Value>(&res);
  if (route_no == kCheckInRoute) {
    if (value && value->is_object()) {
      auto dup = value->find("duplicate");
      if (dup != value->end() && truthy(*dup)) return 200;
    }
    return 201;
  }
  if (snap) {
    const PkRouteRow* row = find_snapshot_route(route_no);
    if (row == nullptr) return 200;
    try {
      for (const std::string& key : key_snapshot(row->table, row->pk_column, corp_id)) {
        if (!snap->contains(key)) return 201;
      }
      return 200;
    } catch (const AppError& e) {
      // The write is already committed: answer the success it earned, judged
      // from the result's own key, rather than an error that invites a retry.
      log_line(kSpaLogger, LogLevel::kWarning,
               fmt::format("route {}: re-reading {} after the write failed ({}); status taken "
                           "from the result",
                           route_no, row->table, e.code()));
      const std::string key = value ? key_text(*value, row->pk_column) : std::string();
      return snap->contains(key) ? 200 : 201;
    }
  }
  return is_mint_201(route_no) ? 201 : 200;
}

void SpaHandler::dispatch_api(std::string_view method, std::string_view norm_path,
                              const QueryMap& qs, std::int64_t clen) {
  // HEAD passes this gate but then misses in the route table, so it gets the 405 with the table's
  // own Allow value instead of this one.
  if (norm_path == kAuditLogPath && method != "GET" && method != "OPTIONS" && method != "HEAD") {
    throw method_not_allowed("GET, HEAD, OPTIONS");
  }
  // allowed_methods probes every method; only OPTIONS and a miss need it.
  std::optional<lanechart::RouteMatch> match;
  if (method != "OPTIONS") match = lanechart::match_route(method, norm_path);
  if (!match) {
    // An empty list means the path is unknown under every method, hence 404 even for OPTIONS. All
    // of these answers are given before credentials are looked at.
    const std::vector<std::string_view> allowed = lanechart::allowed_methods(norm_path);
    if (allowed.empty()) throw HttpError(404, "route_not_found");
    if (method != "OPTIONS") throw method_not_allowed(allow_value(allowed));
    send_headers(204, kJsonType, 0, {{"Allow", allow_value(allowed)}});
    return;
  }
  const int route_no = match->route_no;
  const PathParams& params = match->params;

  static const std::vector<httpd::Header> kNoHeaders;
  check_host(headers() ? *headers() : kNoHeaders, bearer_mode(), peer().host);
  // Must precede the rate check, which charges the corp found here; a caller refused at this step
  // is charged nothing.
  auto [corp_id, role] = resolve_auth_context(route_no);
  check_rate_limits(norm_path, corp_id);
  // No id the store cannot take as a key reaches it.
  check_id_lengths(route_no, params, Value::object());
  // True means the request has been dealt with. It comes before the JSON content type rule, which
  // would refuse a body of another type.
  if (handle_binary_doc_route(route_no, corp_id, params, qs, clen, role)) return;

  require_json_content_type(method, clen);
  check_route_preconditions(route_no, params, corp_id);
  // Read after the record checks, so a missing parent answers 404 even when the JSON is malformed.
  // Other methods pass on an empty object, whatever the client sent.
  const Value body = is_body_method(method) ? read_json_body(clen) : Value::object();
  check_id_lengths(route_no, params, body);
  check_duplicate_pk(route_no, corp_id, body);

  std::optional<std::set<std::string>> snap;
  if (const PkRouteRow* row = find_snapshot_route(route_no)) {
    // Has to be taken before dispatch: a snapshot made later would already hold the new key, and
    // status_for_mutation would answer 200 for a created row.
    snap = key_snapshot(row->table, row->pk_column, corp_id);
  }

  lanewise::RouteValue result =
      lanewise::dispatch(route_no, params, qs, body, role, corp_id,
                         dispatch_headers(headers() ? *headers() : kNoHeaders))
          .value;

  if (auto* page = std::get_if<lanewise::ListResult>(&result)) {
    Value items = Value::array();
    for (Value& item : page->items) items.push_back(std::move(item));
    // A page without a limit still sends X-Limit, as the text form of null, so list replies carry
    // all three paging headers.
    const std::string limit =
        page->limit ? std::to_string(*page->limit) : text_form(Value(nullptr));
    send_json(200, items,
              {{"X-Total-Count", std::to_string(page->total)},
               {"X-Limit", limit},
               {"X-Offset", rowshape::offset_text(*page)}});
    return;
  }
  send_json(status_for_mutation(route_no, result, snap, corp_id), std::get<Value>(result));
}

}  // namespace tby::porchlight
