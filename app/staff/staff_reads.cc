// Reads of staff members: one view at a point in time, and the list.
#include <map>

#include "app/cloudhold/cloudhold.h"
#include "app/staff/staff.h"
#include "app/staff/staff_internal.h"
#include "app/tenants/tenants.h"

namespace tby::staff {
namespace {

using Grouped = std::map<std::string, std::vector<Value>, std::less<>>;

// The rows by their staff_id, each group in the rows' order.
Grouped by_member(std::vector<Value> rows) {
  Grouped groups;
  for (Value& row : rows) groups[detail::text_of(row, "staff_id")].push_back(std::move(row));
  return groups;
}

const std::vector<Value>& of_member(const Grouped& groups, const std::string& staff_id) {
  static const std::vector<Value> kNone;
  auto it = groups.find(staff_id);
  return it == groups.end() ? kNone : it->second;
}

}  // namespace

Value get_staff(std::string_view corp_id, std::string_view staff_id, const ReadOptions& opts) {
  tenants::check_corp(corp_id);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Value row = cloudhold::get_item(STAFF_TABLE, corp_id, staff_id);
  if (row.is_null() || !detail::visible(row, opts.as_of, opts.as_known_at)) {
    return Value::object();
  }
  const bool eligible = detail::is_eligible(row, detail::member_clearances(corp_id, staff_id),
                                            now, opts.as_known_at, now);
  std::vector<Value> briefings = rowshape::visible_at(
      detail::partition_rows(BRIEFINGS_TABLE, corp_id, {{"staff_id", staff_id}}), opts.as_of,
      opts.as_known_at);
  return detail::staff_view(row, eligible, briefings);
}

std::vector<Value> list_staff(std::string_view corp_id, const ListOptions& opts) {
  tenants::check_corp(corp_id);
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(opts.limit);
  const std::int64_t offset = rowshape::validate_offset(opts.offset);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  if (rowshape::has_blank_filter(opts.role_title, opts.status)) return {};

  std::vector<Value> rows = rowshape::visible_at(cloudhold::query_corp(STAFF_TABLE, corp_id),
                                                 opts.as_of, opts.as_known_at);
  std::erase_if(rows, [&](const Value& row) {
    return (!opts.role_title.empty() && detail::text_of(row, "role_title") != opts.role_title) ||
           (!opts.status.empty() && detail::text_of(row, "status") != opts.status);
  });
  rowshape::sort_newest_first(rows, "staff_id");
  rows = rowshape::slice_page(std::move(rows), offset, limit);

  // One read of each table serves every member: the clearances grouped by
  // member are what an index query per member would give.
  const Grouped briefings = by_member(rowshape::visible_at(
      cloudhold::query_corp(BRIEFINGS_TABLE, corp_id), opts.as_of, opts.as_known_at));
  const Grouped clearances = by_member(cloudhold::query_corp(CLEARANCES_TABLE, corp_id));
  std::vector<Value> views;
  views.reserve(rows.size());
  for (const Value& row : rows) {
    const std::string staff_id = detail::text_of(row, "staff_id");
    const bool eligible =
        detail::is_eligible(row, of_member(clearances, staff_id), now, opts.as_known_at, now);
    views.push_back(detail::staff_view(row, eligible, of_member(briefings, staff_id)));
  }
  return views;
}

}  // namespace tby::staff
