// The compliance alert feed and its three collectors: credentials, clinical
// documents and operations.
#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include "app/attendance/attendance.h"
#include "app/cloudhold/cloudhold.h"
#include "app/compliance/compliance.h"
#include "app/compliance/compliance_internal.h"
#include "app/rowshape/rowshape.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"

namespace tby::compliance {
namespace {

using detail::is_true;
using detail::text_of;

// Fifteen minutes. The comparison in collect_sleep_checks lets exactly 900 seconds pass.
constexpr auto kSleepCheckLimit = std::chrono::seconds(900);

// The references an alert may carry. Those left unset appear as empty strings in the alert.
struct Ids {
  std::string child_id, staff_id, room_id;
};

// Values are matched to kAlertFields by position. Severity is derived from days here, so the two
// cannot disagree within an alert.
Value make_alert(std::string_view type, const std::string& ref_id, std::int64_t days,
                 const std::string& due_at, const std::string& summary, const Ids& ids) {
  return rowshape::make_row(kAlertFields, {type, ref_id, days, severity(days), due_at, summary,
                                           ids.child_id, ids.staff_id, ids.room_id});
}

// Reads one source table at the feed's stamps.
struct Source {
  // These are views, so the strings behind them must outlive the Source; collect_alerts uses it
  // only within its own call.
  std::string_view corp_id, as_of, as_known_at;
  std::vector<Value> rows(std::string_view table) const {
    return rowshape::visible_at(cloudhold::query_corp(table, corp_id), as_of, as_known_at);
  }
};

// One windowed type: which records qualify, and what the alert says.
struct Windowed {
  std::string_view type, table, id_field, due_field;
  // May be null, which lets every row of the table through. The summary function has no such check
  // and must be set.
  std::function<bool(const Value&)> qualifies;
  std::function<std::string(const Value&)> summary;
  // Chooses which single reference is filled: staff_id when true, otherwise child_id.
  bool carries_staff = false;
};

void collect_windowed(const Source& src, const Windowed& w, const std::string& now,
                      std::int64_t window, std::vector<Value>& out) {
  for (const Value& row : src.rows(w.table)) {
    if (w.qualifies && !w.qualifies(row)) continue;
    const std::string due = text_of(row, w.due_field);
    // A due value that cannot be read as a date counts as 0 days, so the row is reported as
    // expired instead of being dropped.
    const std::int64_t days = days_remaining(due, now);
    // Only the far end is bounded. With a window of 30, rows at 30 and at -4 days stay and one at
    // 31 is skipped, so overdue items remain in the feed however old they are.
    if (days > window) continue;
    Ids ids;
    (w.carries_staff ? ids.staff_id : ids.child_id) =
        text_of(row, w.carries_staff ? "staff_id" : "child_id");
    out.push_back(make_alert(w.type, text_of(row, w.id_field), days, due, w.summary(row), ids));
  }
}

// The closure keeps the view, not a copy of the text. It ends up in a static table, so pass string
// literals only; the same holds for field_then.
std::function<std::string(const Value&)> fixed(std::string_view text) {
  return [text](const Value&) { return std::string(text); };
}
std::function<std::string(const Value&)> field_then(std::string_view field,
                                                    std::string_view tail) {
  return [field, tail](const Value& row) { return text_of(row, field) + std::string(tail); };
}
bool non_empty(const Value& row, std::string_view field) { return !text_of(row, field).empty(); }

// Built on the first call and then shared, read only. The entries fill Windowed by position, so a
// field added in the middle of that struct shifts every entry.
const std::vector<Windowed>& windowed_types() {
  static const std::vector<Windowed> kTypes = {
      // credentials
      {"staff_clearance_expiry", "staff_clearances", "clearance_id", "expires_at", nullptr,
       field_then("clearance_kind", " expires"), true},
      {"epipen_expiry", "allergies", "allergy_id", "epipen_expires_at",
       [](const Value& r) { return is_true(r, "epipen_required") && non_empty(r, "epipen_expires_at"); },
       fixed("EpiPen expires")},
      {"med_authorization_expiry", "med_authorizations", "med_auth_id", "expires_at",
       [](const Value& r) { return non_empty(r, "expires_at"); },
       field_then("med_name", " authorization expires")},
      // clinical documents
      {"immunization_grace_expiry", "immunizations", "immunization_id", "grace_expires_at",
       [](const Value& r) {
         // A grace date counts only for a child without an exemption.
         return text_of(r, "exemption_kind") == "none" && non_empty(r, "grace_expires_at");
       },
       fixed("Immunization grace expires")},
      {"subsidy_voucher_expiry", "subsidies", "subsidy_id", "valid_to", nullptr,
       fixed("Subsidy voucher expires")},
      {"custody_order_expiry", "custody_links", "custody_id", "restriction_expires_at",
       [](const Value& r) {
         // Other kinds of restriction raise no alert, even if they have an expiry date.
         return text_of(r, "restriction_kind") == "court_order" &&
                non_empty(r, "restriction_expires_at");
       },
       fixed("Court order expires")},
      // operations
      {"day1_requirement_overdue", "enrollment_requirements", "requirement_id", "due_at",
       [](const Value& r) { return text_of(r, "status") == "open" && non_empty(r, "due_at"); },
       field_then("req_kind", " overdue")},
  };
  return kTypes;
}

// The alert window does not apply here. Each alert carries 0 days, which makes its severity
// "expired", and its due_at holds the time of the last check, not a deadline.
void collect_sleep_checks(const Source& src, const std::string& now, std::vector<Value>& out) {
  const rowshape::Instant moment = rowshape::parse_iso(now);
  for (const Value& row : src.rows("sleep_episodes")) {
    const std::string last = text_of(row, "last_check_at");
    if (text_of(row, "status") != "sleeping" || last.empty()) continue;
    // With a last check at 10:00:00 there is no alert at 10:15:00, but there is one at 10:15:01.
    if (moment - rowshape::parse_iso(last) <= kSleepCheckLimit) continue;
    out.push_back(make_alert("overdue_sleep_check", text_of(row, "sleep_id"), 0, last,
                             "Sleep check overdue",
                             {text_of(row, "child_id"), "", text_of(row, "room_id")}));
  }
}

// The report comes from a callback, so this collector does not call attendance itself.
void collect_ratio_breaches(const Source& src, const std::string& now,
                            const detail::RatioFn& ratio_of, std::vector<Value>& out) {
  for (const Value& room : src.rows("rooms")) {
    const std::string room_id = text_of(room, "room_id");
    const Value report = ratio_of(room_id);
    // A report without the is_compliant key counts as compliant and raises nothing.
    if (report.value("is_compliant", true)) continue;
    // A breach has no date of its own, so the feed's moment serves as due_at.
    out.push_back(make_alert("room_ratio_breach", room_id, 0, now, "Room out of ratio",
                             {"", "", room_id}));
  }
}

}  // namespace

// Compares calendar dates only, by cutting both texts to their first ten characters: from
// 2026-03-01T23:50 to 2026-03-02T00:10 is 1 day. Past dates give negative numbers. A value that is
// not text, or a date on either side that cannot be parsed, gives 0.
std::int64_t days_remaining(TextArg due_at, std::string_view as_of) {
  const auto date_of = [](std::string_view text) {
    return rowshape::parse_date(text.substr(0, std::min<std::size_t>(text.size(), 10)));
  };
  if (!due_at.is_text()) return 0;
  try {
    const auto days = std::chrono::sys_days(date_of(due_at.text())) -
                      std::chrono::sys_days(date_of(as_of));
    return days.count();
  } catch (const InvalidValue&) {
    return 0;
  }
}

// The tests run upwards and each relies on the one before: 0 and below is expired, 1 to 15
// critical, 16 to 30 warning, 31 and more info. Something due today is thus already expired.
std::string_view severity(std::int64_t days) {
  if (days <= 0) return "expired";
  if (days <= 15) return "critical";
  if (days <= 30) return "warning";
  return "info";
}

namespace detail {

Value ratio_report(std::string_view corp_id, const std::string& room_id, const std::string& now,
                   std::string_view as_known_at) {
  return attendance::room_ratio_status(corp_id, room_id,
                                       {.as_of = now, .as_known_at = as_known_at});
}

// Two notions of time run side by side: now drives the day counts, the sleep check age and the
// room alerts, while as_of and as_known_at decide which rows are visible.
std::vector<Value> collect_alerts(std::string_view corp_id, const std::string& now,
                                  std::int64_t window, std::string_view as_of,
                                  std::string_view as_known_at, const RatioFn& ratio_of) {
  const Source src{corp_id, as_of, as_known_at};
  std::vector<Value> out;
  const std::vector<Windowed>& types = windowed_types();
  // The collectors' table order: credentials, clinical documents, then the
  // requirements, sleep checks and rooms.
  for (const Windowed& w : types) collect_windowed(src, w, now, window, out);
  collect_sleep_checks(src, now, out);
  collect_ratio_breaches(src, now, ratio_of, out);
  // The most overdue come first. Sleep checks and room breaches, at 0 days, fall after older
  // expiries and before anything due tomorrow. Ties go by alert type, then by reference id as
  // text.
  std::stable_sort(out.begin(), out.end(), [](const Value& a, const Value& b) {
    return std::tuple(a["days_remaining"].get<std::int64_t>(), text_of(a, "alert_type"),
                      text_of(a, "ref_id")) <
           std::tuple(b["days_remaining"].get<std::int64_t>(), text_of(b, "alert_type"),
                      text_of(b, "ref_id"));
  });
  return out;
}

}  // namespace detail

std::vector<Value> compliance_alerts(std::string_view corp_id, TextArg as_of,
                                     const Value& window_days, std::string_view as_known_at) {
  tenants::check_corp(corp_id);
  const std::string now = detail::required_moment(as_of);
  // Only checks the stamp and throws if it is malformed; the collectors receive the text as given.
  if (!as_known_at.empty()) rowshape::clamp_as_of(as_known_at);
  const std::int64_t window =
      validation::require_strict_int(window_days, kInvalidAlertWindow, 1, 365);
  // The callback captures by reference, so it is valid only while this call runs.
  return detail::collect_alerts(corp_id, now, window, as_of.text(), as_known_at,
                                [&](const std::string& room_id) {
                                  return detail::ratio_report(corp_id, room_id, now, as_known_at);
                                });
}

}  // namespace tby::compliance
