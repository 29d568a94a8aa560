// Households: creation, the projection of members and open balance, reads,
// the list and deletion.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/households/households.h"
#include "app/households/households_internal.h"
#include "app/rowshape/rowshape_records.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace tby::households {
namespace {

namespace text = tby::platform::text;
using detail::field_of;
using detail::text_of;

// Billing's table: read for the balances, never written here.
constexpr std::string_view kInvoicesTable = "invoices";

struct Accepted {
  std::string name, street_address;
};

Accepted check_values(const Value& name, const CreateHouseholdOptions& opts) {
  return {validation::require_text(name, kInvalidHousehold,
                                   {.required = true, .min_len = 2, .max_len = 120}),
          validation::require_text(opts.street_address, kInvalidHousehold, {.max_len = 200})};
}

std::string household_key(const Value& row) {
  std::string key = text_of(row, "household_id");
  return key.empty() ? text_of(row, "sk") : key;
}

bool is_projection_field(std::string_view field) {
  return std::find(kProjectionFields.begin(), kProjectionFields.end(), field) !=
             kProjectionFields.end() ||
         std::find(rowshape::kHouseholdFields.begin(), rowshape::kHouseholdFields.end(), field) !=
             rowshape::kHouseholdFields.end() ||
         field == "corp_id" || field == "sk";
}

// Adds the row's non-empty id to the set.
void add_id(std::set<std::string>& into, const Value& row, std::string_view field) {
  std::string id = text_of(row, field);
  if (!id.empty()) into.insert(std::move(id));
}

// The records of a table visible at the stamps, each cut to `fields` (and
// created_at, which visibility reads) when any are named.
std::vector<Value> visible(std::string_view table, std::string_view corp_id,
                           std::string_view as_of, std::string_view as_known_at,
                           std::vector<std::string> fields = {}) {
  if (!fields.empty()) fields.emplace_back("created_at");
  return rowshape::visible_at(cloudhold::query_corp(table, corp_id, {.fields = std::move(fields)}),
                              as_of, as_known_at);
}

// Only what the projection reads of the member tables travels: the sealed
// guardian fields and the invoice lines stay with the service.
detail::HouseholdProjector visible_members(std::string_view corp_id, std::string_view as_of,
                                           std::string_view as_known_at) {
  return detail::HouseholdProjector(
      visible(GUARDIANS_TABLE, corp_id, as_of, as_known_at, {"guardian_id", "household_id"}),
      visible(CUSTODY_LINKS_TABLE, corp_id, as_of, as_known_at,
              {"guardian_id", "household_id", "child_id"}),
      visible(kInvoicesTable, corp_id, as_of, as_known_at, {"guardian_id", "balance_cents"}));
}

}  // namespace

namespace detail {

HouseholdProjector::HouseholdProjector(const std::vector<Value>& guardians,
                                       const std::vector<Value>& members,
                                       const std::vector<Value>& invoices) {
  for (const Value& g : guardians) {
    add_id(guardians_of_[text_of(g, "household_id")], g, "guardian_id");
  }
  for (const Value& link : members) {
    const std::string key = text_of(link, "household_id");
    add_id(guardians_of_[key], link, "guardian_id");
    add_id(children_of_[key], link, "child_id");
  }
  for (const Value& invoice : invoices) {
    Owed& owed = owed_by_[text_of(invoice, "guardian_id")];
    try {
      owed.cents += whole_number(field_of(invoice, "balance_cents"));
    } catch (const WrongType&) {
      // Raised only when a household of this payer is projected.
      owed.unreadable = true;
    }
  }
}

Value HouseholdProjector::project(const Value& row) const {
  static const std::set<std::string> kNone;
  const std::string key = household_key(row);
  auto members_of = [&](const Groups& groups) -> const std::set<std::string>& {
    auto it = groups.find(key);
    return it == groups.end() ? kNone : it->second;
  };
  const std::set<std::string>& guardian_ids = members_of(guardians_of_);
  const std::set<std::string>& child_ids = members_of(children_of_);
  std::int64_t balance = 0;
  for (const std::string& id : guardian_ids) {
    auto it = owed_by_.find(id);
    if (it == owed_by_.end()) continue;
    if (it->second.unreadable) throw invalid_record();
    balance += it->second.cents;
  }

  Value out = Value::object();
  for (std::string_view field : rowshape::kHouseholdFields) {
    if (field == "household_id") {
      const Value* stored = field_of(row, field);
      out[std::string(field)] = stored != nullptr ? *stored : Value(key);
    } else if (field == "open_balance_cents") {
      out[std::string(field)] = balance;
    } else if (const Value* stored = field_of(row, field)) {
      out[std::string(field)] = *stored;
    }
  }
  // Fields of no declared place, in name order (the store keeps no order).
  std::vector<std::string> extra;
  if (row.is_object()) {
    for (const auto& [name, value] : row.items()) {
      if (!is_projection_field(name)) extra.push_back(name);
    }
  }
  std::sort(extra.begin(), extra.end());
  for (const std::string& name : extra) out[name] = row[name];
  out["guardian_ids"] = Value(std::vector<std::string>(guardian_ids.begin(), guardian_ids.end()));
  out["child_ids"] = Value(std::vector<std::string>(child_ids.begin(), child_ids.end()));
  out["member_count"] = static_cast<std::int64_t>(guardian_ids.size() + child_ids.size());
  return out;
}

}  // namespace detail

Value project_household(const Value& row, const std::vector<Value>& guardians,
                        const std::vector<Value>& members, const std::vector<Value>& invoices) {
  return detail::HouseholdProjector(guardians, members, invoices).project(row);
}

Value create_household(std::string_view corp_id, const Value& name,
                       const CreateHouseholdOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  // The fields come before the stamps.
  const Accepted a = check_values(name, opts);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);

  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    const std::string id =
        rowshape::new_id(HOUSEHOLD_PREFIX, cloudhold::next_seq(corp_id, HOUSEHOLD_PREFIX));
    Value stored = cloudhold::put_item(
        HOUSEHOLDS_TABLE, corp_id, id,
        rowshape::make_row(rowshape::kHouseholdFields,
                           {id, a.name, a.street_address, 0, now, now}));
    cloudhold::append_audit(corp_id, "household", id, role, "create", Value{{"household_id", id}},
                            now);
    return stored;
  });
  return project_household(row, {}, {}, {});
}

Value get_household(std::string_view corp_id, std::string_view household_id,
                    const HouseholdReadOptions& opts) {
  tenants::check_corp(corp_id);
  // An absent household is no household at any stamp: the stamps are read
  // only for a stored one.
  Value row = cloudhold::get_item(HOUSEHOLDS_TABLE, corp_id, household_id);
  if (row.is_null()) return Value::object();
  std::vector<Value> seen = rowshape::visible_at({std::move(row)}, opts.as_of, opts.as_known_at);
  if (seen.empty()) return Value::object();
  return visible_members(corp_id, opts.as_of, opts.as_known_at).project(seen.front());
}

std::vector<Value> list_households(std::string_view corp_id, const HouseholdListOptions& opts) {
  tenants::check_corp(corp_id);
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(opts.limit);
  const std::int64_t offset = rowshape::validate_offset(opts.offset);
  if (rowshape::has_blank_filter(opts.name)) return {};

  std::vector<Value> homes = visible(HOUSEHOLDS_TABLE, corp_id, opts.as_of, opts.as_known_at);
  if (!opts.name.empty()) {
    const std::string want = text::lower(text::strip(opts.name));
    std::erase_if(homes, [&](const Value& row) {
      return text::lower(text_of(row, "name")).find(want) == std::string::npos;
    });
  }
  if (homes.empty()) return {};
  // Ties on the instant fall to the higher household key.
  detail::sort_newest_first(homes, "household_id", "sk");

  const detail::HouseholdProjector projector =
      visible_members(corp_id, opts.as_of, opts.as_known_at);
  std::vector<Value> projections;
  projections.reserve(homes.size());
  for (const Value& row : homes) projections.push_back(projector.project(row));
  if (!opts.open_balance_cents.is_null()) {
    const std::int64_t want = validation::require_strict_int(opts.open_balance_cents,
                                                             kInvalidHousehold, -100000000,
                                                             100000000);
    std::erase_if(projections, [&](const Value& p) {
      return p["open_balance_cents"].get<std::int64_t>() != want;
    });
  }
  return rowshape::slice_page(std::move(projections), offset, limit);
}

Value delete_household(std::string_view corp_id, std::string_view household_id,
                       const DeleteHouseholdOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  if (!tenants::GOVERNANCE_ROLES.contains(role)) {
    throw insufficient_role();
  }
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);

  cloudhold::atomic(corp_id, [&] {
    if (detail::read_for_write(HOUSEHOLDS_TABLE, corp_id, household_id).is_null()) {
      throw household_not_found();
    }
    cloudhold::delete_item(HOUSEHOLDS_TABLE, corp_id, household_id);
    for (Value& guardian : detail::query_for_write(
             GUARDIANS_TABLE, corp_id, Value{{"household_id", std::string(household_id)}})) {
      guardian["household_id"] = "";
      guardian["updated_at"] = now;
      const std::string sk = text_of(guardian, "sk");
      cloudhold::put_item(GUARDIANS_TABLE, corp_id, sk, guardian);
    }
    cloudhold::append_audit(corp_id, "household", household_id, role, "delete",
                            Value{{"household_id", household_id}}, now);
  });
  return Value{{"deleted", true}, {"household_id", household_id}};
}

}  // namespace tby::households
