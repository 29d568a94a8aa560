// Rooms: creation, one room at a point in time, and the list.
#include <algorithm>
#include <tuple>

#include "app/cloudhold/cloudhold.h"
#include "app/enrollment/enrollment.h"
#include "app/enrollment/enrollment_internal.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"
#include "platform/value/value_helpers.h"

namespace tby::enrollment {
namespace {

struct Accepted {
  std::string name;
  std::int64_t age_min = 0, age_max = 0, capacity = 0, ratio = 0, nap_ratio = 0;
  bool mixing = false;
};

Accepted check_values(const Value& name, const Value& age_min, const Value& age_max,
                      const Value& capacity, const Value& ratio, const CreateRoomOptions& opts) {
  Accepted a;
  a.name =
      validation::require_text(name, kInvalidRoom, {.required = true, .min_len = 2, .max_len = 80});
  a.age_min = validation::require_strict_int(age_min, kInvalidRoom, 0, 216);
  a.age_max = validation::require_strict_int(age_max, kInvalidRoom, a.age_min, 216);
  a.capacity = validation::require_strict_int(capacity, kInvalidRoom, 1, 100);
  a.ratio = validation::require_strict_int(ratio, kInvalidRoom, 1, 25);
  a.nap_ratio =
      validation::require_strict_int(opts.nap_ratio_children_per_staff, kInvalidRoom, 0, 40);
  a.mixing = validation::require_strict_bool(opts.allow_infant_mixing, kInvalidRoom);
  return a;
}

}  // namespace

Value create_room(std::string_view corp_id, const Value& name, const Value& age_min_months,
                  const Value& age_max_months, const Value& licensed_capacity,
                  const Value& max_ratio_children_per_staff, const CreateRoomOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Accepted a = check_values(name, age_min_months, age_max_months, licensed_capacity,
                                  max_ratio_children_per_staff, opts);

  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    const std::string room_id =
        rowshape::new_id(ROOM_PREFIX, cloudhold::next_seq(corp_id, ROOM_PREFIX));
    const Value record = rowshape::make_row(
        rowshape::kRoomFields, {room_id, a.name, a.age_min, a.age_max, a.capacity, a.ratio,
                                a.nap_ratio, a.mixing, now, now});
    Value stored = cloudhold::put_item(ROOMS_TABLE, corp_id, room_id, record);
    cloudhold::append_audit(corp_id, "room", room_id, role, "create", Value{{"room_id", room_id}},
                            now);
    return stored;
  });
  return detail::room_view(row);
}

Value get_room(std::string_view corp_id, std::string_view room_id, const ReadOptions& opts) {
  tenants::check_corp(corp_id);
  rowshape::clamp_as_of(opts.as_of);
  const Value row = cloudhold::get_item(ROOMS_TABLE, corp_id, room_id);
  if (row.is_null() || !detail::visible(row, opts.as_of, opts.as_known_at)) {
    return Value::object();
  }
  return detail::room_view(row);
}

std::vector<Value> list_rooms(std::string_view corp_id, const ListRoomsOptions& opts) {
  tenants::check_corp(corp_id);
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(opts.limit);
  const std::int64_t offset = rowshape::validate_offset(opts.offset);
  rowshape::clamp_as_of(opts.as_of);
  std::optional<bool> mixing;
  if (!opts.allow_infant_mixing.is_null()) {
    mixing = validation::require_strict_bool(opts.allow_infant_mixing, kInvalidRoom);
  }

  std::vector<Value> rows = rowshape::visible_at(cloudhold::query_corp(ROOMS_TABLE, corp_id),
                                                 opts.as_of, opts.as_known_at);
  if (mixing) {
    std::erase_if(rows, [&](const Value& row) {
      auto it = row.find("allow_infant_mixing");
      return (it != row.end() && truthy(*it)) != *mixing;
    });
  }
  return detail::ordered_page(
      rows,
      [](const Value& row) {
        return std::tuple{detail::created_instant(row), detail::text_field(row, "room_id")};
      },
      true, offset, limit, detail::room_view);
}

}  // namespace tby::enrollment
