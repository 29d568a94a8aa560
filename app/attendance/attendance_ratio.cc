// The staff-to-child ratio engine and the live ratio report of a room.
#include <algorithm>

#include "app/attendance/attendance_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_read_ahead.h"
#include "app/tenants/tenants.h"
#include "platform/value/value_helpers.h"

namespace tby::attendance {
namespace detail {
namespace {

constexpr std::string_view kSleeping = "sleeping";
constexpr std::int64_t kNapMinimumMonths = 12;

std::int64_t statutory_ratio(std::int64_t youngest_months) {
  for (const AgeBand& band : STATUTORY) {
    if (youngest_months < band.below_months) return band.children_per_staff;
  }
  return STATUTORY_OLDER;
}

// True when every counted child has a sleeping episode in this room, among
// the episodes visible at the stamps.
bool all_asleep(std::string_view corp_id, std::string_view room_id,
                const std::vector<std::string>& child_ids, std::string_view as_of,
                std::string_view as_known_at) {
  const std::vector<Value> sleeping = rowshape::visible_at(
      rows_where(SLEEP_TABLE, corp_id, {{"room_id", room_id}, {"status", kSleeping}}), as_of,
      as_known_at);
  if (sleeping.empty()) return false;
  return std::all_of(child_ids.begin(), child_ids.end(), [&](const std::string& id) {
    return std::any_of(sleeping.begin(), sleeping.end(),
                       [&](const Value& episode) { return text_of(episode, "child_id") == id; });
  });
}

}  // namespace

std::int64_t age_of(std::string_view corp_id, const Value& child, std::string_view date) {
  const std::string child_id = text_of(child, "child_id");
  const std::string dob = cloudhold::decrypt_pii(
      text_of(child, "dob"), rowshape::sealed_field_aad(corp_id, CHILDREN_TABLE, child_id, "dob"));
  return rowshape::age_months(dob, date);
}

RatioResult effective_ratio(std::string_view corp_id, const Value& room,
                            const std::vector<Value>& present_rows, bool is_nap_mode,
                            std::string_view as_of, const Value& extra_child,
                            const EngineOptions& opts) {
  const std::int64_t maximum = std::max<std::int64_t>(1, int_of(room, "max_ratio_children_per_staff"));
  const std::string age_date(opts.age_date.empty() ? as_of.substr(0, 10) : opts.age_date);

  // One batch for the whole room rather than a call per child under the lock.
  std::vector<cloudhold::RowKey> keys;
  for (const Value& row : present_rows) {
    keys.push_back({std::string(CHILDREN_TABLE), text_of(row, "child_id")});
  }
  cloudhold::read_ahead(corp_id, keys);

  std::vector<std::int64_t> ages;
  std::vector<std::string> counted;
  for (const Value& row : present_rows) {
    const Value child = read_row(CHILDREN_TABLE, corp_id, text_of(row, "child_id"));
    if (child.is_null() || !visible(child, as_of, opts.as_known_at)) continue;
    ages.push_back(age_of(corp_id, child, age_date));
    counted.push_back(text_of(row, "child_id"));
  }
  if (!extra_child.is_null()) {
    ages.push_back(age_of(corp_id, extra_child, age_date));
    counted.push_back(text_of(extra_child, "child_id"));
  }

  RatioResult result;
  result.present_count = static_cast<std::int64_t>(ages.size());
  if (ages.empty()) {
    result.base = result.effective = maximum;
    return result;
  }
  const std::int64_t youngest = *std::min_element(ages.begin(), ages.end());
  result.youngest = youngest;
  result.base = std::min(maximum, statutory_ratio(youngest));
  result.effective = result.base;
  const std::int64_t nap_ratio = int_of(room, "nap_ratio_children_per_staff");
  if (is_nap_mode && nap_ratio > 0 && youngest >= kNapMinimumMonths &&
      all_asleep(corp_id, text_of(room, "room_id"), counted, as_of, opts.as_known_at)) {
    result.effective = std::min(nap_ratio, 2 * result.base);
  }
  return result;
}

std::int64_t required_staff(const RatioResult& ratio) {
  if (ratio.present_count == 0) return 0;
  return (ratio.present_count + ratio.effective - 1) / ratio.effective;
}

}  // namespace detail

Value room_ratio_status(std::string_view corp_id, std::string_view room_id,
                        const RatioOptions& opts) {
  tenants::check_corp(corp_id);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Value room = detail::read_row(detail::ROOMS_TABLE, corp_id, room_id);
  if (room.is_null() || !detail::visible(room, opts.as_of, opts.as_known_at)) {
    throw not_found(kRoomNotFound);
  }
  const std::vector<Value> present = rowshape::visible_at(
      detail::rows_where(ATTENDANCE_TABLE, corp_id, {{"room_id", room_id}, {"status", CHECKED_IN}}),
      opts.as_of, opts.as_known_at);
  const bool nap = truthy(opts.is_nap_mode);
  const detail::RatioResult ratio = detail::effective_ratio(corp_id, room, present, nap, now,
                                                            nullptr, {.as_known_at = opts.as_known_at});
  const auto on_shift = static_cast<std::int64_t>(
      rowshape::visible_at(
          detail::rows_where(detail::SHIFTS_TABLE, corp_id, {{"room_id", room_id}, {"status", "active"}}),
          opts.as_of, opts.as_known_at)
          .size());
  const std::int64_t required = detail::required_staff(ratio);

  Value report = Value::object();
  report["room_id"] = room_id;
  report["is_nap_mode"] = nap;
  report["present_count"] = ratio.present_count;
  report["youngest_age_months"] = ratio.youngest ? Value(*ratio.youngest) : Value();
  report["base_max_ratio"] = ratio.base;
  report["effective_max_ratio"] = ratio.effective;
  report["active_staff_count"] = on_shift;
  report["required_staff"] = required;
  report["is_compliant"] = on_shift >= required;
  return report;
}

}  // namespace tby::attendance
