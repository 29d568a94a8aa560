// The front end's fixed per-route tables and the checks that read them:
// which record a route acts on (it must exist), which routes create a record
// (the client may not choose its primary key), and how a create decides
// between 201 and 200 (always 201, or 201 only when the table gained a key).
//
// Every writing route is in exactly one group: a create of kCreatePkRoutes,
// an action on an existing record (kRouteEntityLookup, answered 200), or the
// document-bytes upload (route 84). kSnapshotRoutes and kMint201 split the
// creates apart from the check-in route (46), which decides by its result.
// Table names are the store's entity names.
//
// Error codes: NotFound with the route's not-found code; InvalidValue with
// the route's invalid code; StoreConflict "duplicate_pk"; HttpError 400
// "invalid_request"; the store's errors.
//
// Thread-safe: the tables are immutable; the checks keep no state.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "app/lanechart/lanechart.h"
#include "platform/value/value.h"

namespace tby::porchlight {

inline constexpr int kCheckInRoute = 46;

// The longest id the store takes as a record key (DynamoDB's sort key).
inline constexpr std::size_t kMaxIdBytes = 1024;

// Not thread-safe (a plain value): a route whose path names an existing record.
struct EntityLookupRow {
  int route_no;
  std::string_view table;
  std::string_view not_found_code;
};

// Not thread-safe (a plain value): a route's table and primary-key column.
struct PkRouteRow {
  int route_no;
  std::string_view table;
  std::string_view pk_column;
};

// The rows of each table in ascending route order (static data).
std::span<const EntityLookupRow> route_entity_lookup_rows() noexcept;  // 32 rows
std::span<const PkRouteRow> create_pk_route_rows() noexcept;           // 38 rows
std::span<const PkRouteRow> snapshot_route_rows() noexcept;            // 9 rows
std::span<const int> mint_201_routes() noexcept;                       // 28 routes

// The row of `route_no`, or null when the table has none.
const EntityLookupRow* find_route_entity_lookup(int route_no) noexcept;
const PkRouteRow* find_create_pk_route(int route_no) noexcept;
const PkRouteRow* find_snapshot_route(int route_no) noexcept;
bool is_mint_201(int route_no) noexcept;

// Nothing for a route outside the look-up table; otherwise the record
// named by params["id"] (empty when absent, which reads as no record) must
// exist in the route's table for the corp. Its content is not examined.
// Throws: NotFound with the route's code; the store's errors.
void check_route_exists(int route_no, const lanechart::RouteParams& params,
                        std::string_view corp_id);

// Nothing when `body` is not a map, the route is not a create or the body
// lacks its primary-key member; otherwise the create is refused.
// Throws: StoreConflict "duplicate_pk" when the member is a text that,
// trimmed, is not blank and equals a stored row's key exactly; HttpError
// 400 "invalid_request" for any other present value (null, numbers, blank
// or unused keys); the store's errors.
void check_client_pk(int route_no, std::string_view corp_id, const Value& body);

// The one-word code with which a route refuses an invalid value of the
// records it serves, by the family of its path ("/api/children/..." gives
// "invalid_child", "/api/nutrition/menus" "invalid_menu");
// "invalid_request" for a route of no record family (the tallies, the
// portal, the audit log, the compliance views) or no route. Static text.
std::string_view route_invalid_code(int route_no) noexcept;

// Refuses an id longer than kMaxIdBytes before the store sees it: the
// path's "id", and anywhere in `body` a text member named "id" or ending in
// "_id" and each text of a list member ending in "_ids".
// Throws: InvalidValue route_invalid_code(route_no); for a body member that
// is one of the route's one-word fields (lanechart), that field's code.
void check_id_lengths(int route_no, const lanechart::RouteParams& params, const Value& body);

// The text form of `row[column]`; "" when `row` is not a map or the member
// is absent or null.
std::string key_text(const Value& row, std::string_view column);

// The texts of the primary-key column over every row of the corp in the
// table ("" for a row without a value or with an empty one).
// Throws: the store's errors.
std::set<std::string> key_snapshot(std::string_view table, std::string_view pk_column,
                                   std::string_view corp_id);

}  // namespace tby::porchlight
