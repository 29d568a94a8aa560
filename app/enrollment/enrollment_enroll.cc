// Enrollments: enrolling a child with its day-one requirements, one
// enrollment at a point in time, and the list.
#include <algorithm>
#include <tuple>

#include "app/cloudhold/cloudhold.h"
#include "app/enrollment/enrollment.h"
#include "app/enrollment/enrollment_internal.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"
#include "platform/errors/errors.h"
#include "platform/value/value_helpers.h"

namespace tby::enrollment {
namespace {

bool is_open_status(std::string_view status) {
  return status == PENDING || status == ACTIVE || status == ON_LEAVE;
}

struct Accepted {
  std::string schedule, start_date, waitlist_id, due_at;
  std::int64_t rank = 0;
};

Accepted check_values(const EnrollOptions& opts, std::string_view now) {
  const validation::TextOptions short_word{.one_word = true, .max_len = 20};
  Accepted a;
  a.schedule = validation::require_enum(opts.schedule_pattern, SCHEDULES, kInvalidEnrollment);
  a.rank = validation::require_strict_int(opts.sibling_rank, kInvalidEnrollment, 1, 10);
  a.start_date = validation::require_text(opts.start_date, kInvalidEnrollment, short_word);
  if (!a.start_date.empty()) {
    try {
      a.start_date = rowshape::format_date(rowshape::parse_date(a.start_date));
    } catch (const InvalidValue&) {
      throw invalid_enrollment(std::current_exception());
    }
  }
  a.waitlist_id = validation::require_text(opts.waitlist_id, kInvalidEnrollment, short_word);
  const std::string base = a.start_date.empty() ? std::string(now.substr(0, 10)) : a.start_date;
  a.due_at = rowshape::add_days(base, 7) + "T00:00:00.000000Z";
  return a;
}

// The named waitlist entry when it is this child's, for this room, and still
// waiting or offered; null otherwise (the enrollment goes ahead either way).
Value matching_entry(std::string_view corp_id, const Accepted& a, std::string_view child,
                     std::string_view room) {
  if (a.waitlist_id.empty()) return nullptr;
  Value entry = detail::gate_get(WAITLIST_TABLE, corp_id, a.waitlist_id);
  if (entry.is_null() || detail::text_field(entry, "child_id") != child ||
      detail::text_field(entry, "room_id") != room) {
    return nullptr;
  }
  const std::string status = detail::text_field(entry, "status");
  return status == WAITING || status == OFFERED ? entry : Value(nullptr);
}

// Keeps a stamp the entry already has.
void set_unless_set(Value& entry, const char* field, std::string_view now) {
  auto it = entry.find(field);
  if (it == entry.end() || !truthy(*it)) entry[field] = now;
}

}  // namespace

Value enroll_child(std::string_view corp_id, const Value& child_id, const Value& room_id,
                   const EnrollOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const auto [child, room] =
      detail::child_and_room(corp_id, child_id, room_id, kInvalidEnrollment, kInvalidEnrollment);
  const Accepted a = check_values(opts, now);

  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    for (const Value& prior : detail::gate_where(ENROLLMENTS_TABLE, corp_id, "child_id", child)) {
      if (detail::text_field(prior, "room_id") == room &&
          is_open_status(detail::text_field(prior, "status"))) {
        throw duplicate_enrollment();
      }
    }
    Value entry = matching_entry(corp_id, a, child, room);

    const std::string enrollment_id =
        rowshape::new_id(ENROLLMENT_PREFIX, cloudhold::next_seq(corp_id, ENROLLMENT_PREFIX));
    const Value record = rowshape::make_row(rowshape::kEnrollmentFields,
                                            {enrollment_id, child, room, a.schedule, a.start_date,
                                             a.waitlist_id, a.rank, PENDING, "", now, now});
    Value stored = cloudhold::put_item(ENROLLMENTS_TABLE, corp_id, enrollment_id, record);

    for (std::string_view kind : REQ_KINDS) {
      const std::string requirement_id =
          rowshape::new_id(REQUIREMENT_PREFIX, cloudhold::next_seq(corp_id, REQUIREMENT_PREFIX));
      const Value req = rowshape::make_row(rowshape::kEnrollmentRequirementFields,
                                           {requirement_id, enrollment_id, child, kind, OPEN,
                                            a.due_at, false, "", "", "", now, now});
      cloudhold::put_item(REQUIREMENTS_TABLE, corp_id, requirement_id, req);
    }

    if (!entry.is_null()) {
      entry["status"] = ACCEPTED;
      set_unless_set(entry, "accepted_at", now);
      set_unless_set(entry, "resolved_at", now);
      entry["updated_at"] = now;
      cloudhold::put_item(WAITLIST_TABLE, corp_id, a.waitlist_id, entry);
    }
    cloudhold::append_audit(corp_id, "enrollment", enrollment_id, role, "create",
                            Value{{"child_id", child}}, now);
    return stored;
  });
  return detail::enrollment_view(row);
}

Value get_enrollment(std::string_view corp_id, std::string_view enrollment_id,
                     const ReadOptions& opts) {
  tenants::check_corp(corp_id);
  rowshape::clamp_as_of(opts.as_of);
  const Value row = cloudhold::get_item(ENROLLMENTS_TABLE, corp_id, enrollment_id);
  if (row.is_null() || !detail::visible(row, opts.as_of, opts.as_known_at)) {
    return Value::object();
  }
  return detail::enrollment_view(row);
}

std::vector<Value> list_enrollments(std::string_view corp_id, const ListEnrollmentsOptions& opts) {
  tenants::check_corp(corp_id);
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(opts.limit);
  const std::int64_t offset = rowshape::validate_offset(opts.offset);
  rowshape::clamp_as_of(opts.as_of);
  if (rowshape::has_blank_filter(opts.room_id, opts.status)) return {};

  std::vector<Value> rows = rowshape::visible_at(cloudhold::query_corp(ENROLLMENTS_TABLE, corp_id),
                                                 opts.as_of, opts.as_known_at);
  std::erase_if(rows, [&](const Value& row) {
    return (!opts.room_id.empty() && detail::text_field(row, "room_id") != opts.room_id) ||
           (!opts.status.empty() && detail::text_field(row, "status") != opts.status);
  });

  return detail::ordered_page(
      rows,
      [](const Value& row) {
        return std::tuple{detail::created_instant(row), detail::text_field(row, "enrollment_id")};
      },
      true, offset, limit, detail::enrollment_view);
}

}  // namespace tby::enrollment
