// The month-by-month capacity forecast of a room.
#include <algorithm>

#include "app/children/children.h"
#include "app/cloudhold/cloudhold.h"
#include "app/enrollment/enrollment.h"
#include "app/enrollment/enrollment_internal.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace tby::enrollment {
namespace {

// A projected enrollment: its child id and the child's date of birth.
struct Projected {
  std::string child_id;
  std::string dob;
};

// The room's active enrollments visible at the stamps whose child is stored
// and visible, each child read and opened once.
std::vector<Projected> projected_children(std::string_view corp_id, std::string_view room_id,
                                          std::string_view as_of, std::string_view as_known_at) {
  std::vector<Value> rows =
      rowshape::visible_at(cloudhold::query_corp(ENROLLMENTS_TABLE, corp_id), as_of, as_known_at);
  std::vector<Projected> projected;
  for (const Value& enrollment : rows) {
    if (detail::text_field(enrollment, "room_id") != room_id ||
        detail::text_field(enrollment, "status") != ACTIVE) {
      continue;
    }
    const std::string child_id = detail::text_field(enrollment, "child_id");
    const Value child = children::get_child_raw(corp_id, child_id);
    if (child.is_null() || !detail::visible(child, as_of, as_known_at)) continue;
    projected.push_back({child_id, children::open_child_field(corp_id, child, "dob")});
  }
  return projected;
}

}  // namespace

std::vector<Value> forecast_room_capacity(std::string_view corp_id, std::string_view room_id,
                                          std::string_view as_of, const ForecastOptions& opts) {
  tenants::check_corp(corp_id);
  if (platform::text::is_blank(as_of)) throw missing_as_of();
  const std::string now = rowshape::operation_now(as_of, opts.as_known_at);
  const std::int64_t horizon =
      validation::require_strict_int(opts.horizon_months, kInvalidForecast, 1, 24);

  const Value room = cloudhold::get_item(ROOMS_TABLE, corp_id, room_id);
  if (room.is_null() || !detail::visible(room, as_of, opts.as_known_at)) {
    throw room_not_found();
  }
  const std::int64_t capacity = detail::stored_int(room, "licensed_capacity");
  const std::int64_t age_bound = detail::stored_int(room, "age_max_months");
  const std::vector<Projected> projected =
      projected_children(corp_id, room_id, as_of, opts.as_known_at);

  const std::string as_of_date = now.substr(0, 10);
  std::vector<Value> rows;
  rows.reserve(static_cast<std::size_t>(horizon));
  for (std::int64_t m = 0; m < horizon; ++m) {
    const std::string month_date = rowshape::add_months(as_of_date, m);
    std::int64_t enrolled = 0;
    std::vector<std::string> age_outs;
    for (const Projected& p : projected) {
      if (rowshape::age_months(p.dob, month_date) <= age_bound) {
        ++enrolled;
      } else {
        age_outs.push_back(p.child_id);
      }
    }
    std::sort(age_outs.begin(), age_outs.end());
    Value row = Value::object();
    row["month_index"] = m;
    row["month_date"] = month_date;
    row["licensed_capacity"] = capacity;
    row["projected_enrolled"] = enrolled;
    row["projected_open_seats"] = std::max<std::int64_t>(0, capacity - enrolled);
    row["age_out_child_ids"] = age_outs;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tby::enrollment
