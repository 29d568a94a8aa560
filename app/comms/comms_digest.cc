// The daily care digest of one child.
#include <algorithm>
#include <span>

#include "app/cloudhold/cloudhold.h"
#include "app/comms/comms.h"
#include "app/comms/comms_internal.h"
#include "app/households/households.h"
#include "app/rowshape/rowshape.h"
#include "app/tenants/tenants.h"

namespace tby::comms {
namespace {

using FieldList = std::span<const std::string_view>;

// The inputs shared by the table reads of one digest. Only target is owned, because it may be cut
// from a computed stamp; the views borrow the caller's arguments, so a Day must not outlive the
// daily_care_digest call that built it.
struct Day {
  std::string_view corp_id;
  std::string_view child_id;
  std::string target;
  std::string_view as_of;
  std::string_view as_known_at;
};

// The child's rows of the table visible at the stamps whose date field falls
// on the day. The store filters by child, so only the child's rows travel.
std::vector<Value> day_rows(const Day& day, std::string_view table, FieldList fields,
                            std::string_view date_field = "created_at") {
  std::vector<Value> rows = rowshape::visible_at(
      cloudhold::query_corp(table, day.corp_id, {.where = {{"child_id", day.child_id}}}),
      day.as_of, day.as_known_at);
  std::vector<Value> kept;
  for (const Value& row : rows) {
    // A missing or non-text date field reads as "", which never equals a target date, so such a
    // row is dropped instead of failing the digest.
    const std::string stamp = detail::text_of(row, date_field);
    // A service_date is already a bare date and is compared whole. Other stamps are cut to their
    // date part: "2026-03-01T23:59:59.999999Z" becomes "2026-03-01", with no time zone shift.
    const bool on_day = date_field == "service_date" ? stamp == day.target
                                                     : stamp.substr(0, 10) == day.target;
    if (on_day) kept.push_back(rowshape::in_field_order(row, fields));
  }
  return kept;
}

// The text entries of a list field. A missing or non-array field gives an empty list, and entries
// that are not text are skipped, so they never count as redacted in observation_entry.
std::vector<std::string> listed_ids(const Value& row, std::string_view field) {
  std::vector<std::string> ids;
  const auto it = row.find(field);
  if (it == row.end() || !it->is_array()) return ids;
  for (const Value& id : *it) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

// A document may be shown when every child on it has active media consent.
bool document_shown(const Day& day, const std::string& document_id) {
  // The single record is wrapped in a list so that it passes the same visibility filter as the
  // table rows. The result may be empty or hold a null, and both mean the document is not shown.
  std::vector<Value> found = rowshape::visible_at(
      {cloudhold::get_item(detail::DOCUMENTS_TABLE, day.corp_id, document_id)}, day.as_of,
      day.as_known_at);
  if (found.empty() || found.front().is_null()) return false;
  std::vector<std::string> tagged = listed_ids(found.front(), "tagged_child_ids");
  // Without this fallback an untagged document would pass, since all_of is true for an empty
  // range.
  if (tagged.empty()) tagged.push_back(detail::text_of(found.front(), "child_id"));
  return std::all_of(tagged.begin(), tagged.end(), [&](const std::string& child) {
    return households::has_active_media_consent(
        day.corp_id, child, {.as_of = day.as_of, .as_known_at = day.as_known_at});
  });
}

Value observation_entry(const Day& day, Value entry) {
  const std::vector<std::string> listed = listed_ids(entry, "media_doc_ids");
  Value kept = Value::array();
  for (const std::string& id : listed) {
    if (document_shown(day, id)) kept.push_back(id);
  }
  // Taken before kept is moved from below. With two documents listed and one kept, 1 < 2 gives
  // true; an empty list gives 0 < 0, false.
  const bool redacted = kept.size() < listed.size();
  entry["media_doc_ids"] = kept;
  entry["visible_media_doc_ids"] = std::move(kept);
  entry["media_redacted"] = redacted;
  return entry;
}

std::string target_date(const Value& service_date, const std::string& now) {
  if (!service_date.is_string()) throw invalid_message();
  const std::string& text = service_date.get_ref<const std::string&>();
  if (text.empty()) return now.substr(0, 10);
  try {
    // Called only for its check; the text itself is returned as given. Its error becomes the cause
    // of invalid_message, so callers see one code.
    rowshape::parse_date(text);
  } catch (const InvalidValue&) {
    throw invalid_message(std::current_exception());
  }
  return text;
}

}  // namespace

// Gives "" for a non-object, a missing field or a non-text value, so callers cannot tell these
// from a stored empty text.
std::string detail::text_of(const Value& row, std::string_view field) {
  if (!row.is_object()) return {};
  const auto it = row.find(field);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Value daily_care_digest(std::string_view corp_id, std::string_view child_id,
                        const DigestOptions& opts) {
  tenants::check_corp(corp_id);
  // Runs before the child is read, so a bad stamp is refused ahead of an unknown child.
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const std::vector<Value> child = rowshape::visible_at(
      {cloudhold::get_item(detail::CHILDREN_TABLE, corp_id, child_id)}, opts.as_of,
      opts.as_known_at);
  if (child.empty() || child.front().is_null()) throw child_not_found();
  // The service date is checked only here, after the child was found: an unknown child with a bad
  // date gives child_not_found.
  const Day day{corp_id, child_id, target_date(opts.service_date, now), opts.as_of,
                opts.as_known_at};

  Value attendance = Value::array();
  for (Value row : day_rows(day, detail::ATTENDANCE_TABLE, rowshape::kAttendanceFields,
                            "checked_in_at")) {
    for (std::string_view field : kDigestDroppedAttendanceFields) row.erase(field);
    attendance.push_back(std::move(row));
  }
  Value observations = Value::array();
  for (Value row : day_rows(day, detail::OBSERVATIONS_TABLE, rowshape::kObservationFields)) {
    // A row without a visibility text is left out too, and no document is looked up for rows
    // dropped here.
    if (detail::text_of(row, "visibility") == "guardian") {
      observations.push_back(observation_entry(day, std::move(row)));
    }
  }
  // Starts from an explicit array so that a day without rows gives [] and not null.
  const auto listed = [](std::vector<Value> rows) {
    Value list = Value::array();
    for (Value& row : rows) list.push_back(std::move(row));
    return list;
  };

  // Members are assigned in kDigestKeys order; keep the two in step when adding one.
  Value digest = Value::object();
  digest["child_id"] = std::string(child_id);
  digest["service_date"] = day.target;
  digest["attendance"] = std::move(attendance);
  digest["care_events"] = listed(day_rows(day, detail::CARE_EVENTS_TABLE, rowshape::kCareEventFields));
  digest["breastmilk"] = listed(day_rows(day, detail::BREASTMILK_TABLE, rowshape::kBreastmilkFields));
  digest["sleep_episodes"] =
      listed(day_rows(day, detail::SLEEP_TABLE, rowshape::kSleepEpisodeFields));
  // Matched by the day of serving, so a meal recorded days later still belongs to its own day.
  digest["meals"] = listed(
      day_rows(day, detail::MEALS_TABLE, rowshape::kMealServedFields, "service_date"));
  digest["observations"] = std::move(observations);
  return digest;
}

}  // namespace tby::comms
