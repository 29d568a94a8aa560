// Clearances of staff members, their list, and eligibility to work.
#include <algorithm>
#include <exception>

#include "app/cloudhold/cloudhold.h"
#include "app/staff/staff.h"
#include "app/staff/staff_internal.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"

namespace tby::staff {
namespace {

// 2 to 40 ASCII letters, digits or hyphens, the whole text.
bool is_certificate_no(std::string_view text) {
  if (text.size() < 2 || text.size() > 40) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Exactly YYYY-MM-DD naming a real day, as given; a timestamp is refused,
// not cut to its date.
std::string clearance_date(const Value& value) {
  const std::string text =
      validation::require_text(value, kInvalidClearance, {.required = true, .one_word = true});
  try {
    rowshape::parse_date(text);
  } catch (const AppError&) {
    throw invalid_clearance(std::current_exception());
  }
  return text;
}

struct Accepted {
  std::string kind, certificate_no, issued_at, expires_at;
};

Accepted check_values(const Value& clearance_kind, const Value& certificate_no,
                      const Value& issued_at, const Value& expires_at) {
  Accepted a;
  a.kind = validation::require_enum(clearance_kind, KINDS, kInvalidClearance);
  a.certificate_no = validation::require_text(
      certificate_no, kInvalidClearance,
      {.required = true, .one_word = true, .pattern = is_certificate_no});
  a.issued_at = clearance_date(issued_at);
  a.expires_at = clearance_date(expires_at);
  if (a.issued_at > a.expires_at) throw invalid_clearance();
  return a;
}

bool same_terms(const Value& row, const Accepted& a) {
  const auto equals = [&](std::string_view field, const std::string& want) {
    auto it = row.find(field);
    return it != row.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  return equals("certificate_no", a.certificate_no) && equals("issued_at", a.issued_at) &&
         equals("expires_at", a.expires_at);
}

}  // namespace

Value upsert_staff_clearance(std::string_view corp_id, std::string_view staff_id,
                             const Value& clearance_kind, const Value& certificate_no,
                             const Value& issued_at, const Value& expires_at,
                             const UpsertOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  if (!tenants::ADMIN_ROLES.contains(role)) throw insufficient_role();
  // The member comes before the values: a clearance for nobody is refused as such.
  if (cloudhold::get_item(STAFF_TABLE, corp_id, staff_id).is_null()) {
    throw staff_not_found();
  }
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Accepted a = check_values(clearance_kind, certificate_no, issued_at, expires_at);

  const Value record = cloudhold::atomic(corp_id, [&]() -> Value {
    const std::vector<Value> held = detail::partition_rows(
        CLEARANCES_TABLE, corp_id, {{"staff_id", staff_id}, {"clearance_kind", a.kind}});
    if (!held.empty()) {
      Value row = held.front();
      if (same_terms(row, a)) return row;
      row["certificate_no"] = a.certificate_no;
      row["issued_at"] = a.issued_at;
      row["expires_at"] = a.expires_at;
      row["updated_at"] = now;
      const std::string clearance_id = detail::text_of(row, "clearance_id");
      cloudhold::put_item(CLEARANCES_TABLE, corp_id, detail::text_of(row, "sk"), row);
      cloudhold::append_audit(corp_id, "staff", staff_id, role, "clearance_update",
                              Value{{"clearance_id", clearance_id}}, now);
      return row;
    }
    const std::string clearance_id =
        rowshape::new_id(CLEARANCE_PREFIX, cloudhold::next_seq(corp_id, CLEARANCE_PREFIX));
    const Value row = rowshape::make_row(
        rowshape::kStaffClearanceFields,
        {clearance_id, std::string(staff_id), a.kind, a.certificate_no, a.issued_at,
         a.expires_at, now, now});
    cloudhold::put_item(CLEARANCES_TABLE, corp_id, clearance_id, row);
    cloudhold::append_audit(corp_id, "staff", staff_id, role, "clearance_upsert",
                            Value{{"clearance_id", clearance_id}}, now);
    return row;
  });
  return detail::view_of(record, rowshape::kStaffClearanceFields);
}

std::vector<Value> list_staff_clearances(std::string_view corp_id, std::string_view staff_id,
                                         const ClearanceListOptions& opts) {
  tenants::check_corp(corp_id);
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(opts.limit);
  const std::int64_t offset = rowshape::validate_offset(opts.offset);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  if (rowshape::has_blank_filter(opts.clearance_kind, opts.certificate_no)) return {};
  const Value member = cloudhold::get_item(STAFF_TABLE, corp_id, staff_id);
  if (member.is_null() || !detail::visible(member, opts.as_of, opts.as_known_at)) {
    throw staff_not_found();
  }

  std::vector<Value> rows = rowshape::visible_at(detail::member_clearances(corp_id, staff_id),
                                                 opts.as_of, opts.as_known_at);
  std::erase_if(rows, [&](const Value& row) {
    return (!opts.clearance_kind.empty() &&
            detail::text_of(row, "clearance_kind") != opts.clearance_kind) ||
           (!opts.certificate_no.empty() &&
            detail::text_of(row, "certificate_no") != opts.certificate_no);
  });
  rowshape::sort_newest_first(rows, "clearance_id");
  rows = rowshape::slice_page(std::move(rows), offset, limit);

  const std::string today = now.substr(0, 10);
  std::vector<Value> out;
  out.reserve(rows.size());
  for (const Value& row : rows) {
    Value view = detail::view_of(row, rowshape::kStaffClearanceFields);
    view["is_active"] = today <= detail::text_of(row, "expires_at").substr(0, 10);
    out.push_back(std::move(view));
  }
  return out;
}

Value check_staff_eligibility(std::string_view corp_id, std::string_view staff_id,
                              const EligibilityOptions& opts) {
  tenants::check_corp(corp_id);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Value member = cloudhold::get_item(STAFF_TABLE, corp_id, staff_id);
  if (member.is_null()) throw staff_not_found();
  std::optional<Value> result = detail::eligibility_of(
      member, detail::member_clearances(corp_id, staff_id), opts.as_of, opts.as_known_at, now);
  if (!result) throw staff_not_found();
  return std::move(*result);
}

}  // namespace tby::staff
