// Safe-sleep episodes: start under the infant rule, timed checks, end, the
// list and the episode's view.
#include <algorithm>
#include <chrono>
#include <exception>

#include "app/care/care.h"
#include "app/care/care_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"
#include "platform/value/value_helpers.h"

namespace tby::care {
namespace {

using std::chrono::seconds;

// Later than the server clock by more than the allowance for client clocks.
bool ahead_of_server(rowshape::Instant at) {
  return at > detail::server_now() + seconds(clock_allowance_seconds());
}

struct Placed {
  std::string child_id, room_id, position, staff_id;
  Value child;
};

Placed check_placement(std::string_view corp_id, const Value& child_id, const Value& room_id,
                       const StartOptions& opts) {
  Placed p;
  p.child_id = detail::require_id(child_id, kInvalidSleep, detail::chd_id_re);
  p.room_id = detail::require_id(room_id, kInvalidSleep, detail::room_id_re);
  p.child = detail::child_or_404(corp_id, p.child_id);
  if (detail::read_record("rooms", corp_id, p.room_id).is_null()) throw not_found(kRoomNotFound);
  p.position = validation::require_enum(opts.position, kPositions, kInvalidSleep);
  p.staff_id = detail::require_staff(corp_id, opts.staff_id, kInvalidSleep);
  return p;
}

// An infant goes down on the back only. The age is taken on the earlier of
// now's date and today, so a stamp from the future cannot age the child out.
void check_infant_rule(std::string_view corp_id, const Placed& p, std::string_view now) {
  const std::string dob = cloudhold::decrypt_pii(
      detail::text_of(p.child, "dob"),
      rowshape::sealed_field_aad(corp_id, "children", p.child_id, "dob"));
  const std::string today = rowshape::utc_now().substr(0, 10);
  const std::string on = std::min(std::string(now.substr(0, 10)), today);
  if (rowshape::age_months(dob, on) < kInfantMonths && p.position != "back") {
    throw invalid(kUnsafeSleepPosition);
  }
}

struct CheckTime {
  std::string text;
  rowshape::Instant at;
};

CheckTime read_check_ts(const Value& check_ts, std::string_view now) {
  if (!check_ts.is_string()) throw invalid(kInvalidSleep);
  try {
    CheckTime t;
    t.text = check_ts.get_ref<const std::string&>().empty() ? std::string(now)
                                                            : rowshape::clamp_as_of(check_ts);
    t.at = rowshape::parse_iso(t.text);
    return t;
  } catch (const InvalidValue&) {
    throw invalid(kInvalidSleep, std::current_exception());
  }
}

// The stored episode, sleeping. Throws: "sleep_not_found"; "invalid_sleep".
Value sleeping_episode(std::string_view corp_id, std::string_view sleep_id) {
  Value episode = cloudhold::get_item(SLEEP_EPISODES_TABLE, corp_id, sleep_id);
  if (episode.is_null()) throw not_found(kSleepNotFound);
  if (detail::text_of(episode, "status") != SLEEP_SLEEPING) throw invalid(kInvalidSleep);
  return episode;
}

// The instant of a stored stamp; nullopt when it is missing or empty.
std::optional<rowshape::Instant> stored_instant(const Value& row, std::string_view field) {
  const Value* v = detail::field_of(row, field);
  if (v == nullptr || !truthy(*v)) return std::nullopt;
  return rowshape::parse_utc_dt_opt(*v);
}

}  // namespace

namespace detail {

Value episode_view(const Value& row, std::string_view now) {
  const Value* stored = field_of(row, "check_count");
  std::optional<std::int64_t> count = stored ? stored_integer(*stored) : std::nullopt;
  if (!count) {
    const Value* checks = field_of(row, "checks");
    count = checks != nullptr && checks->is_array() ? static_cast<std::int64_t>(checks->size()) : 0;
  }
  // Set on a copy so that the view shows it in its declared place, also when
  // the record lacks it.
  Value counted = row;
  counted["check_count"] = *count;
  Value view = wire_clean(counted, rowshape::kSleepEpisodeFields);
  bool overdue = false;
  if (text_of(row, "status") == SLEEP_SLEEPING) {
    if (const auto last = stored_instant(row, "last_check_at")) {
      overdue = rowshape::parse_iso(now) - *last > seconds(kOverdueSeconds);
    }
  }
  view["check_overdue"] = overdue;
  return view;
}

}  // namespace detail

Value start_sleep_episode(std::string_view corp_id, const Value& child_id, const Value& room_id,
                          const StartOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const Placed p = check_placement(corp_id, child_id, room_id, opts);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  if (ahead_of_server(rowshape::parse_iso(now))) throw invalid(kInvalidSleep);
  check_infant_rule(corp_id, p, now);

  const Value row = cloudhold::atomic(corp_id, [&] {
    // Whenever it was started, an open episode of the child blocks another.
    if (!detail::read_partition(SLEEP_EPISODES_TABLE, corp_id,
                                {{"child_id", p.child_id}, {"status", std::string(SLEEP_SLEEPING)}},
                                {"sleep_id"})
             .empty()) {
      throw invalid(kInvalidSleep);
    }
    const std::string sleep_id =
        rowshape::new_id(SLEEP_PREFIX, cloudhold::next_seq(corp_id, SLEEP_PREFIX));
    Value record = rowshape::make_row(
        rowshape::kSleepEpisodeFields,
        {sleep_id, p.child_id, p.room_id, p.position, SLEEP_SLEEPING, now, 0, Value::array(),
         p.staff_id, "", now, now});
    cloudhold::put_item(SLEEP_EPISODES_TABLE, corp_id, sleep_id, record);
    cloudhold::append_audit(corp_id, "sleep", sleep_id, role, "start",
                            Value{{"child_id", p.child_id}, {"position", p.position}}, now);
    return record;
  });
  return detail::episode_view(row, now);
}

Value log_sleep_check(std::string_view corp_id, std::string_view sleep_id,
                      const CheckOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const CheckTime t = read_check_ts(opts.check_ts, now);
  const rowshape::Instant at_now = rowshape::parse_iso(now);
  const bool breathing = validation::require_strict_bool(opts.breathing_normal, kInvalidSleep);
  const bool position_ok = validation::require_strict_bool(opts.position_ok, kInvalidSleep);
  const std::string staff_id = detail::require_staff(corp_id, opts.staff_id, kInvalidSleep);

  const Value row = cloudhold::atomic(corp_id, [&] {
    Value episode = sleeping_episode(corp_id, sleep_id);
    // A check from the future would hide an overdue episode until then.
    if (t.at > at_now || ahead_of_server(t.at) || at_now - t.at > seconds(kCheckWindowSeconds)) {
      throw invalid(kSleepBackfillRejected);
    }
    if (const auto last = stored_instant(episode, "last_check_at"); last && t.at < *last) {
      throw invalid(kSleepBackfillRejected);
    }
    Value checks = Value::array();
    if (const Value* held = detail::field_of(episode, "checks"); held && held->is_array()) {
      checks = *held;
    }
    checks.push_back(rowshape::make_row(kSleepCheckFields, {t.text, breathing, position_ok, staff_id}));
    episode["check_count"] = static_cast<std::int64_t>(checks.size());
    episode["checks"] = std::move(checks);
    episode["last_check_at"] = t.text;
    episode["updated_at"] = now;
    episode = detail::wire_clean(episode, rowshape::kSleepEpisodeFields);
    cloudhold::put_item(SLEEP_EPISODES_TABLE, corp_id, sleep_id, episode);
    cloudhold::append_audit(corp_id, "sleep", std::string(sleep_id), role, "check",
                            Value{{"check_ts", t.text}}, now);
    return episode;
  });
  return detail::episode_view(row, now);
}

Value end_sleep_episode(std::string_view corp_id, std::string_view sleep_id,
                        const EndOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const rowshape::Instant at = rowshape::parse_iso(now);

  const Value row = cloudhold::atomic(corp_id, [&] {
    Value episode = sleeping_episode(corp_id, sleep_id);
    // A sleep cannot end before it began or before its last check.
    for (const char* field : {"created_at", "last_check_at"}) {
      if (const auto stamp = stored_instant(episode, field); stamp && at < *stamp) {
        throw invalid(kInvalidSleep);
      }
    }
    episode["status"] = SLEEP_AWAKE;
    episode["ended_at"] = now;
    episode["updated_at"] = now;
    episode = detail::wire_clean(episode, rowshape::kSleepEpisodeFields);
    cloudhold::put_item(SLEEP_EPISODES_TABLE, corp_id, sleep_id, episode);
    cloudhold::append_audit(corp_id, "sleep", std::string(sleep_id), role, "end",
                            Value{{"sleep_id", std::string(sleep_id)}}, now);
    return episode;
  });
  return detail::episode_view(row, now);
}

std::vector<Value> list_sleep_episodes(std::string_view corp_id, const SleepListOptions& opts) {
  tenants::check_corp(corp_id);
  std::vector<Value> rows = detail::list_page({.corp_id = corp_id,
                                               .table = SLEEP_EPISODES_TABLE,
                                               .id_field = "sleep_id",
                                               .filters = {{"child_id", std::string(opts.child_id)},
                                                           {"room_id", std::string(opts.room_id)},
                                                           {"position", std::string(opts.position)}},
                                               .limit = opts.limit,
                                               .offset = opts.offset,
                                               .as_of = opts.as_of,
                                               .as_known_at = opts.as_known_at});
  // As in list_breastmilk: a malformed as_of is refused even for a blank filter.
  const std::string now = rowshape::clamp_as_of(opts.as_of);
  for (Value& row : rows) row = detail::episode_view(row, now);
  return rows;
}

}  // namespace tby::care
