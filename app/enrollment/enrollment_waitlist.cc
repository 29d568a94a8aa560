// The waitlist: new entries, offers, responses and the prioritised list.
#include <algorithm>
#include <array>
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

constexpr std::array<std::string_view, TIERS.size()> kTierNames = [] {
  std::array<std::string_view, TIERS.size()> names{};
  for (std::size_t i = 0; i < TIERS.size(); ++i) names[i] = TIERS[i].first;
  return names;
}();

std::int64_t rank_of(std::string_view tier) {
  for (const auto& [name, rank] : TIERS) {
    if (name == tier) return rank;
  }
  return 0;
}

// The reference time of an offer or an acceptance: the later of the stamped
// time and the clock, so that a back-dated stamp cannot move an expiry.
rowshape::Instant reference_instant(std::string_view now) {
  return std::max(rowshape::parse_iso(now), rowshape::parse_iso(rowshape::utc_now()));
}

// The entry to change, read inside the transaction.
Value entry_to_change(std::string_view corp_id, std::string_view waitlist_id,
                      std::string_view expected_status) {
  Value entry = detail::gate_get(WAITLIST_TABLE, corp_id, waitlist_id);
  if (entry.is_null()) throw waitlist_not_found();
  if (detail::text_field(entry, "status") != expected_status) {
    throw invalid_waitlist();
  }
  return entry;
}

// The caller's role, when it may make and answer offers.
std::string enrollment_writer(std::string_view corp_id, std::string_view actor_role) {
  std::string role = tenants::check_caller(corp_id, actor_role);
  if (!tenants::ENROLLMENT_WRITE_ROLES.contains(role)) {
    throw insufficient_role();
  }
  return role;
}

}  // namespace

Value add_waitlist_entry(std::string_view corp_id, const Value& child_id, const Value& room_id,
                         const AddWaitlistOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const auto [child, room] =
      detail::child_and_room(corp_id, child_id, room_id, kInvalidChild, kInvalidRoom);

  const std::string tier =
      validation::require_enum(opts.priority_tier, kTierNames, kInvalidWaitlist);
  const std::string desired =
      validation::require_text(opts.desired_start_date, kInvalidWaitlist,
                               {.required = true, .one_word = true, .max_len = 20});
  std::string start;
  try {
    start = rowshape::format_date(rowshape::parse_date(desired));
  } catch (const InvalidValue&) {
    throw invalid_waitlist(std::current_exception());
  }

  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    const std::string waitlist_id =
        rowshape::new_id(WAITLIST_PREFIX, cloudhold::next_seq(corp_id, WAITLIST_PREFIX));
    const Value record = rowshape::make_row(
        rowshape::kWaitlistEntryFields,
        {waitlist_id, child, room, tier, rank_of(tier), start, WAITING, "", "", "", "", now, now});
    Value stored = cloudhold::put_item(WAITLIST_TABLE, corp_id, waitlist_id, record);
    cloudhold::append_audit(corp_id, "waitlist", waitlist_id, role, "create",
                            Value{{"child_id", child}}, now);
    return stored;
  });
  return detail::waitlist_view(row, now);
}

Value offer_waitlist_spot(std::string_view corp_id, std::string_view waitlist_id,
                          const Value& offer_expires_at, const WriteOptions& opts) {
  const std::string role = enrollment_writer(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  if (offer_expires_at.is_null() ||
      (offer_expires_at.is_string() && offer_expires_at.get_ref<const std::string&>().empty())) {
    throw invalid_waitlist();
  }
  std::pair<rowshape::Instant, std::string> expiry;
  try {
    expiry = rowshape::parse_ir_timestamp(offer_expires_at);
  } catch (const InvalidValue&) {
    throw invalid_waitlist(std::current_exception());
  }
  if (expiry.first <= reference_instant(now)) throw invalid_waitlist();

  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    Value entry = entry_to_change(corp_id, waitlist_id, WAITING);
    entry["status"] = OFFERED;
    entry["offer_expires_at"] = expiry.second;
    entry["offered_at"] = now;
    entry["updated_at"] = now;
    Value stored = cloudhold::put_item(WAITLIST_TABLE, corp_id, waitlist_id, entry);
    cloudhold::append_audit(corp_id, "waitlist", waitlist_id, role, "offer",
                            Value{{"expires_at", expiry.second}}, now);
    return stored;
  });
  return detail::waitlist_view(row, now);
}

Value respond_waitlist_offer(std::string_view corp_id, std::string_view waitlist_id,
                             const Value& decision, const WriteOptions& opts) {
  const std::string role = enrollment_writer(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const std::string answer =
      validation::require_enum(decision, {ACCEPTED, DECLINED}, kInvalidWaitlist);

  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    Value entry = entry_to_change(corp_id, waitlist_id, OFFERED);
    if (answer == ACCEPTED) {
      auto expiry = entry.find("offer_expires_at");
      if (expiry != entry.end() && truthy(*expiry) &&
          detail::later_than(rowshape::format_canonical(reference_instant(now)), *expiry)) {
        throw waitlist_offer_expired();
      }
      entry["accepted_at"] = now;
    }
    entry["status"] = answer;
    entry["resolved_at"] = now;
    entry["updated_at"] = now;
    Value stored = cloudhold::put_item(WAITLIST_TABLE, corp_id, waitlist_id, entry);
    cloudhold::append_audit(corp_id, "waitlist", waitlist_id, role, "offer_" + answer,
                            Value::object(), now);
    return stored;
  });
  return detail::waitlist_view(row, now);
}

std::vector<Value> list_waitlist(std::string_view corp_id, const ListWaitlistOptions& opts) {
  tenants::check_corp(corp_id);
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(opts.limit);
  const std::int64_t offset = rowshape::validate_offset(opts.offset);
  const std::string now = rowshape::clamp_as_of(opts.as_of);
  if (rowshape::has_blank_filter(opts.room_id, opts.priority_tier, opts.status)) return {};
  return detail::waitlist_page(cloudhold::query_corp(WAITLIST_TABLE, corp_id), opts, now, offset,
                               limit);
}

namespace detail {

std::vector<Value> waitlist_page(std::vector<Value> rows, const ListWaitlistOptions& opts,
                                 std::string_view now, std::int64_t offset,
                                 std::optional<std::int64_t> limit) {
  rows = rowshape::visible_at(std::move(rows), opts.as_of, opts.as_known_at);
  for (const auto& [field, want] :
       {std::pair{"room_id", opts.room_id}, std::pair{"priority_tier", opts.priority_tier},
        std::pair{"status", opts.status}}) {
    if (want.empty()) continue;
    std::erase_if(rows, [&](const Value& row) { return text_field(row, field) != want; });
  }
  return ordered_page(
      rows,
      [](const Value& row) {
        return std::tuple{stored_int(row, "priority_rank"), created_instant(row),
                          text_field(row, "waitlist_id")};
      },
      false, offset, limit, [&](const Value& row) { return waitlist_view(row, now); });
}

}  // namespace detail

}  // namespace tby::enrollment
