// The breast-milk inventory: expiry, receipt, serving or discarding, the
// list, and the bottle's view.
#include <algorithm>
#include <exception>

#include "app/care/care.h"
#include "app/care/care_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"
#include "platform/value/value_helpers.h"

namespace tby::care {
namespace {

// The writer's bottle is the seed's with discarded_at after served_at.
constexpr bool bottle_fields_extend_the_seeds() {
  const auto& seed = rowshape::kBreastmilkFields;
  std::size_t s = 0;
  for (std::string_view field : kBottleFields) {
    if (field == "discarded_at") continue;
    if (s >= seed.size() || seed[s] != field) return false;
    ++s;
  }
  return s == seed.size() && kBottleFields[9] == "discarded_at" && kBottleFields[8] == "served_at";
}
static_assert(bottle_fields_extend_the_seeds());

struct Received {
  std::int64_t volume_ml = 0;
  std::string mode, staff_id, pumped_at;
};

// Milk pumped after now, or after the server clock when now is a stamp from
// the future, would move its expiry out.
std::string read_pumped_at(const Value& pumped_at, std::string_view now) {
  std::pair<rowshape::Instant, std::string> pumped;
  try {
    pumped = rowshape::parse_ir_timestamp(pumped_at);
  } catch (const InvalidValue&) {
    throw invalid(kInvalidBreastmilk, std::current_exception());
  }
  const rowshape::Instant latest = std::min(rowshape::parse_iso(now), detail::server_now());
  if (pumped.first > latest) throw invalid(kInvalidBreastmilk);
  return pumped.second;
}

Received check_receipt(std::string_view corp_id, const Value& volume_ml, const Value& storage_mode,
                       const Value& pumped_at, const ReceiveOptions& opts, std::string_view now) {
  Received r;
  r.volume_ml = validation::require_strict_int(volume_ml, kInvalidBreastmilk, 1, 500);
  r.mode = validation::require_enum(storage_mode, kStorageModes, kInvalidBreastmilk);
  r.staff_id = detail::require_staff(corp_id, opts.received_by_staff_id, kInvalidBreastmilk);
  r.pumped_at = read_pumped_at(pumped_at, now);
  return r;
}

// True when `at` is strictly after the stored expires_at.
bool past_expiry(rowshape::Instant at, const Value& row) {
  return at > rowshape::parse_ir_timestamp(detail::text_of(row, "expires_at")).first;
}

}  // namespace

std::string expiry_of(std::string_view pumped_at, std::string_view storage_mode) {
  if (storage_mode == "frozen") {
    // The clock text is kept: frozen milk expires at the same time of day.
    return rowshape::add_days(pumped_at.substr(0, 10), 180) + "T" +
           std::string(pumped_at.substr(std::min<std::size_t>(11, pumped_at.size())));
  }
  if (storage_mode == "fresh_room") return rowshape::add_hours(pumped_at, 4);
  if (storage_mode == "refrigerated") return rowshape::add_hours(pumped_at, 96);
  if (storage_mode == "thawed") return rowshape::add_hours(pumped_at, 24);
  throw invalid(kInvalidBreastmilk);
}

namespace detail {

Value bottle_view(const Value& row, std::string_view now) {
  Value view = wire_clean(row, kBottleFields);
  bool expired = false;
  const Value* expires = field_of(row, "expires_at");
  if (text_of(row, "status") == BOTTLE_STORED && expires != nullptr && truthy(*expires)) {
    try {
      expired = rowshape::parse_iso(now) > rowshape::parse_ir_timestamp(*expires).first;
    } catch (const InvalidValue&) {
      expired = std::string(now) > text_form(*expires);
    }
  }
  view["is_expired"] = expired;
  return view;
}

}  // namespace detail

Value receive_breastmilk(std::string_view corp_id, const Value& child_id, const Value& volume_ml,
                         const Value& storage_mode, const Value& pumped_at,
                         const ReceiveOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string cid = detail::require_id(child_id, kInvalidBreastmilk, detail::chd_id_re);
  detail::child_or_404(corp_id, cid);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Received r = check_receipt(corp_id, volume_ml, storage_mode, pumped_at, opts, now);
  const std::string expires_at = expiry_of(r.pumped_at, r.mode);

  const Value row = cloudhold::atomic(corp_id, [&] {
    const std::string bottle_id =
        rowshape::new_id(MILK_PREFIX, cloudhold::next_seq(corp_id, MILK_PREFIX));
    const std::string barcode = "BMK-" + bottle_id.substr(bottle_id.find('-') + 1);
    Value record = rowshape::make_row(
        kBottleFields, {bottle_id, barcode, cid, r.volume_ml, r.mode, r.pumped_at, expires_at,
                        BOTTLE_STORED, "", "", r.staff_id, now, now});
    cloudhold::put_item(BREASTMILK_TABLE, corp_id, bottle_id, record);
    cloudhold::append_audit(corp_id, "breastmilk", bottle_id, role, "receive",
                            Value{{"child_id", cid}}, now);
    return record;
  });
  return detail::bottle_view(row, now);
}

Value serve_breastmilk(std::string_view corp_id, std::string_view bottle_id,
                       const Value& child_id, const ServeOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string cid = detail::require_id(child_id, kInvalidBreastmilk, detail::chd_id_re);
  detail::child_or_404(corp_id, cid, /*refuse_shredded=*/false);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const std::string action = validation::require_enum(
      opts.action, {BOTTLE_SERVED, BOTTLE_DISCARDED}, kInvalidBreastmilk);
  const std::string staff_id = detail::require_staff(corp_id, opts.staff_id, kInvalidBreastmilk);
  const rowshape::Instant at = rowshape::parse_iso(now);

  const Value row = cloudhold::atomic(corp_id, [&] {
    Value bottle = cloudhold::get_item(BREASTMILK_TABLE, corp_id, bottle_id);
    if (bottle.is_null()) throw not_found(kBreastmilkNotFound);
    if (detail::text_of(bottle, "status") != BOTTLE_STORED) throw invalid(kInvalidBreastmilk);
    if (detail::text_of(bottle, "child_id") != cid) throw invalid(kWrongChildBreastmilk);
    const Value* created = detail::field_of(bottle, "created_at");
    if (created != nullptr && at < rowshape::parse_utc_dt_opt(*created)) {
      throw invalid(kInvalidBreastmilk);
    }
    const bool serve = action == BOTTLE_SERVED;
    // A stamp from the past does not make an old bottle fresh again.
    if (serve && past_expiry(std::max(at, detail::server_now()), bottle)) {
      throw invalid(kBreastmilkExpired);
    }
    bottle["status"] = action;
    bottle["staff_id"] = staff_id;
    bottle["updated_at"] = now;
    bottle[serve ? "served_at" : "discarded_at"] = now;
    // Written back in the declared order: a row read back comes in any order,
    // and a seeded one lacks discarded_at.
    bottle = detail::wire_clean(bottle, kBottleFields);
    cloudhold::put_item(BREASTMILK_TABLE, corp_id, bottle_id, bottle);
    if (serve) {
      const std::string care_id =
          rowshape::new_id(CARE_PREFIX, cloudhold::next_seq(corp_id, CARE_PREFIX));
      const Value* volume_ml = detail::field_of(bottle, "volume_ml");
      const std::int64_t volume = volume_ml ? stored_integer(*volume_ml).value_or(0) : 0;
      cloudhold::put_item(CARE_EVENTS_TABLE, corp_id, care_id,
                          rowshape::make_row(rowshape::kCareEventFields,
                                             {care_id, cid, "", "bottle",
                                              "barcode " + detail::text_of(bottle, "barcode"),
                                              volume, now}));
    }
    cloudhold::append_audit(corp_id, "breastmilk", std::string(bottle_id), role, action,
                            Value{{"child_id", cid}}, now);
    return bottle;
  });
  return detail::bottle_view(row, now);
}

std::vector<Value> list_breastmilk(std::string_view corp_id, const MilkListOptions& opts) {
  tenants::check_corp(corp_id);
  std::vector<Value> rows = detail::list_page(
      {.corp_id = corp_id,
       .table = BREASTMILK_TABLE,
       .id_field = "bottle_id",
       .filters = {{"child_id", std::string(opts.child_id)},
                   {"storage_mode", std::string(opts.storage_mode)}},
       .limit = opts.limit,
       .offset = opts.offset,
       .as_of = opts.as_of,
       .as_known_at = opts.as_known_at});
  // After the page: list_page has refused a malformed as_of already, unless a
  // blank filter emptied the page first.
  const std::string now = rowshape::clamp_as_of(opts.as_of);
  for (Value& row : rows) row = detail::bottle_view(row, now);
  return rows;
}

}  // namespace tby::care
