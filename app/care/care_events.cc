// Care events: logging one and the list.
#include "app/care/care.h"
#include "app/care/care_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"

namespace tby::care {
namespace {

struct Accepted {
  std::string kind, details, room_id;
  std::int64_t quantity_ml = 0;
};

Accepted check_values(const Value& care_kind, const CareEventOptions& opts) {
  Accepted a;
  a.kind = validation::require_enum(care_kind, kCareKinds, kInvalidCareEvent);
  a.quantity_ml = validation::require_strict_int(opts.quantity_ml, kInvalidCareEvent, 0, 1000);
  a.details = validation::require_text(opts.details, kInvalidCareEvent, {.max_len = kDetailsMaxLen});
  a.room_id = validation::require_text(opts.room_id, kInvalidCareEvent,
                                       {.one_word = true, .max_len = kRoomRefMaxLen});
  return a;
}

}  // namespace

Value log_care_event(std::string_view corp_id, const Value& child_id, const Value& care_kind,
                     const CareEventOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  // The child is checked before anything else the request holds.
  const std::string cid = detail::require_id(child_id, kInvalidCareEvent, detail::chd_id_re);
  detail::child_or_404(corp_id, cid);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Accepted a = check_values(care_kind, opts);

  const Value row = cloudhold::atomic(corp_id, [&] {
    const std::string care_id =
        rowshape::new_id(CARE_PREFIX, cloudhold::next_seq(corp_id, CARE_PREFIX));
    Value record = rowshape::make_row(rowshape::kCareEventFields,
                                      {care_id, cid, a.room_id, a.kind, a.details, a.quantity_ml, now});
    cloudhold::put_item(CARE_EVENTS_TABLE, corp_id, care_id, record);
    cloudhold::append_audit(corp_id, "care_event", care_id, role, "create",
                            Value{{"child_id", cid}}, now);
    return record;
  });
  return detail::wire_clean(row, rowshape::kCareEventFields);
}

std::vector<Value> list_care_events(std::string_view corp_id, const CareListOptions& opts) {
  tenants::check_corp(corp_id);
  std::vector<Value> rows = detail::list_page({.corp_id = corp_id,
                                               .table = CARE_EVENTS_TABLE,
                                               .id_field = "care_id",
                                               .filters = {{"child_id", std::string(opts.child_id)},
                                                           {"care_kind", std::string(opts.care_kind)}},
                                               .limit = opts.limit,
                                               .offset = opts.offset,
                                               .as_of = opts.as_of,
                                               .as_known_at = opts.as_known_at});
  for (Value& row : rows) row = detail::wire_clean(row, rowshape::kCareEventFields);
  return rows;
}

}  // namespace tby::care
