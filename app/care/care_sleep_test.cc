#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/care/care.h"
#include "app/care/care_internal.h"
#include "app/care/care_test_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stored_names.h"

namespace tby::care {
namespace {

using testing_support::CareStoreTest;
using testing_support::from_now;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::kSecond;
using testing_support::names;
using testing_support::outcome;
using testing_support::shifted;
using tby::testing::names_of;
using tby::testing::stored_names;
using tby::testing::ScopedEnv;

constexpr const char* kStart = "2026-03-01T09:00:00.000000Z";

class SleepTest : public CareStoreTest {
 protected:
  void SetUp() override {
    CareStoreTest::SetUp();
    put_child("CHD-0001", "2024-01-01");  // a toddler
    put_child("CHD-0002", "2025-03-15");  // an infant until 2026-03-15
    put_room("ROOM-0001");
    put_room("ROOM-0002");
    put_staff("STF-0001");
  }
  Value start(const std::string& child = "CHD-0001", StartOptions opts = {.as_of = kStart}) {
    return start_sleep_episode(kCorp, child, "ROOM-0001", opts);
  }
  Value check_at(const std::string& now, const Value& check_ts = "",
                 const std::string& sleep_id = "SLP-0001") {
    return log_sleep_check(kCorp, sleep_id, {.check_ts = check_ts, .as_of = now});
  }
};

TEST_F(SleepTest, StartStoresTheEpisodeItsAuditEntryAndEvent) {
  const Value view = start_sleep_episode(
      kCorp, "CHD-0001", "ROOM-0002",
      {.position = "side", .staff_id = "STF-0001", .as_of = kStart, .actor_role = "lead_teacher"});
  const Value row = raw_row("sleep_episodes", kCorp, "SLP-0001");
  EXPECT_EQ(names_of(row), stored_names(rowshape::kSleepEpisodeFields));
  EXPECT_EQ(row["child_id"], "CHD-0001");
  EXPECT_EQ(row["room_id"], "ROOM-0002");
  EXPECT_EQ(row["position"], "side");
  EXPECT_EQ(row["status"], "sleeping");
  EXPECT_EQ(row["last_check_at"], kStart);
  EXPECT_EQ(row["check_count"], 0);
  EXPECT_EQ(row["checks"], Value::array());
  EXPECT_EQ(row["staff_id"], "STF-0001");
  EXPECT_EQ(row["ended_at"], "");
  EXPECT_EQ(row["created_at"], kStart);
  EXPECT_EQ(row["updated_at"], kStart);

  EXPECT_EQ(keys_of(view), names(rowshape::kSleepEpisodeFields, {"check_overdue"}));
  EXPECT_EQ(view["check_overdue"], false);
  const std::vector<Value> audit = audit_entries(kCorp);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["entity_type"], "sleep");
  EXPECT_EQ(audit[0]["action"], "start");
  EXPECT_EQ(audit[0]["actor_role"], "lead_teacher");
  EXPECT_EQ(audit[0]["details"], "{\"child_id\": \"CHD-0001\", \"position\": \"side\"}");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "sleep.start");
}

TEST_F(SleepTest, RefusedStartsWriteNothing) {
  put_child("CHD-0009", "2024-01-01", "crypto_shredded");
  put_child("CHD-0003", "2024-01-01");
  start("CHD-0003");  // open
  const std::string ahead = from_now(120);  // the options hold views
  struct Case {
    const char* name;
    Value child_id, room_id;
    StartOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"role", "CHD-0001", "ROOM-0001", {.actor_role = ""}, "permission:missing_role"},
      {"child id lower case", "chd-0001", "ROOM-0001", {}, "value:invalid_sleep"},
      {"child id of three digits", "CHD-001", "ROOM-0001", {}, "value:invalid_sleep"},
      {"child id absent", nullptr, "ROOM-0001", {}, "value:invalid_sleep"},
      {"room id malformed", "CHD-0001", "ROOM-1", {}, "value:invalid_sleep"},
      {"room id empty", "CHD-0001", "", {}, "value:invalid_sleep"},
      {"child unknown", "CHD-0404", "ROOM-0001", {}, "not_found:child_not_found"},
      {"child shredded", "CHD-0009", "ROOM-0001", {}, "value:child_erased"},
      {"room unknown", "CHD-0001", "ROOM-0404", {}, "not_found:room_not_found"},
      {"position in other case", "CHD-0001", "ROOM-0001", {.position = "Back"},
       "value:invalid_sleep"},
      {"position absent", "CHD-0001", "ROOM-0001", {.position = nullptr}, "value:invalid_sleep"},
      {"staff of 21 characters", "CHD-0001", "ROOM-0001", {.staff_id = std::string(21, 's')},
       "value:invalid_sleep"},
      {"staff unknown", "CHD-0001", "ROOM-0001", {.staff_id = "STF-0404"},
       "not_found:staff_not_found"},
      {"as_of", "CHD-0001", "ROOM-0001", {.as_of = "noon"}, "value:invalid_as_of"},
      {"a start two minutes ahead of the server clock", "CHD-0001", "ROOM-0001",
       {.as_of = ahead}, "value:invalid_sleep"},
      {"an infant on the side", "CHD-0002", "ROOM-0001",
       {.position = "side", .as_of = "2026-03-14T23:59:59Z"}, "value:unsafe_sleep_position"},
      {"an open episode", "CHD-0003", "ROOM-0001", {}, "value:invalid_sleep"},
      {"an open episode started after the request's as_of", "CHD-0003", "ROOM-0002",
       {.as_of = "2026-01-01T00:00:00Z"}, "value:invalid_sleep"},
      // Order: ids, child, room, position, staff, stamps, infant rule, open episode.
      {"bad room id before an unknown child", "CHD-0404", "ROOM 1", {}, "value:invalid_sleep"},
      {"unknown child before an unknown room", "CHD-0404", "ROOM-0404", {},
       "not_found:child_not_found"},
      {"unknown room before a bad position", "CHD-0001", "ROOM-0404", {.position = "x"},
       "not_found:room_not_found"},
      {"unknown staff before a bad stamp", "CHD-0001", "ROOM-0001",
       {.staff_id = "STF-0404", .as_of = "x"}, "not_found:staff_not_found"},
      {"a bad stamp before the infant rule", "CHD-0002", "ROOM-0001",
       {.position = "stomach", .as_of = "x"}, "value:invalid_as_of"},
  };
  const Value before = footprint();
  events.clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { start_sleep_episode(kCorp, c.child_id, c.room_id, c.opts); }),
              c.expected);
  }
  EXPECT_EQ(footprint(), before);
  EXPECT_TRUE(events.empty());

  // An infant with an open episode put on the stomach hears about the position.
  start("CHD-0002");
  EXPECT_EQ(outcome([&] { start("CHD-0002", {.position = "stomach", .as_of = kStart}); }),
            "value:unsafe_sleep_position");
}

TEST_F(SleepTest, TheInfantRuleGoesByTheDate) {
  struct Case {
    const char* name;
    Value position;
    const char* as_of;
    std::string expected;
  };
  // Born 2025-03-15: twelve months old on 2026-03-15.
  for (const Case& c : std::vector<Case>{
           {"side the day before", "side", "2026-03-14T23:59:59.999999Z",
            "value:unsafe_sleep_position"},
           {"stomach the day before", "stomach", "2026-03-14T12:00:00Z",
            "value:unsafe_sleep_position"},
           {"side on the day, by UTC date", "side", "2026-03-15T00:30:00+01:00",
            "value:unsafe_sleep_position"},
           {"back the day before", "back", "2026-03-14T12:00:00Z", "ok"},
           {"side on the day", "side", "2026-03-15T00:00:00Z", "ok"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] {
                const Value v = start("CHD-0002", {.position = c.position, .as_of = c.as_of});
                end_sleep_episode(kCorp, v["sleep_id"].get<std::string>(), {.as_of = c.as_of});
              }),
              c.expected);
  }
}

TEST_F(SleepTest, AStampAheadOfTheServerClockLiftsNoGate) {
  // Eleven months old today, twelve in a month.
  const std::string today = rowshape::utc_now().substr(0, 10);
  put_child("CHD-0005", rowshape::add_months(today, -11));
  put_child("CHD-0003", "2024-01-01");
  {
    ScopedEnv wide(std::string(kClockAllowanceVar).c_str(), "8000000");
    EXPECT_EQ(outcome([&] { start("CHD-0005", {.position = "side", .as_of = from_now(62 * 86400)}); }),
              "value:unsafe_sleep_position")
        << "the age is taken on today, the earlier date";
  }
  EXPECT_EQ(clock_allowance_seconds(), kDefaultClockAllowanceSeconds);
  EXPECT_EQ(outcome([&] { start("CHD-0001", {.as_of = from_now(30)}); }), "ok")
      << "within the allowance";
  {
    ScopedEnv tight(std::string(kClockAllowanceVar).c_str(), "0");
    EXPECT_EQ(outcome([&] { start("CHD-0003", {.as_of = from_now(30)}); }), "value:invalid_sleep");
  }
  {
    ScopedEnv junk(std::string(kClockAllowanceVar).c_str(), "soon");
    EXPECT_EQ(clock_allowance_seconds(), kDefaultClockAllowanceSeconds);
  }
}

TEST_F(SleepTest, TheCheckWindowAtMicrosecondEdges) {
  start();
  const std::string now = shifted(kStart, 600 * kSecond);
  struct Case {
    const char* name;
    std::string check_ts;
    std::string expected;
  };
  // In order: each accepted check moves last_check_at.
  const std::vector<Case> cases = {
      {"300.000001 s back", shifted(now, -300 * kSecond - 1), "value:sleep_backfill_rejected"},
      {"exactly 300 s back", shifted(now, -300 * kSecond), "ok"},
      {"equal to the last check", shifted(now, -300 * kSecond), "ok"},
      {"1 us before the last check", shifted(now, -300 * kSecond - 1),
       "value:sleep_backfill_rejected"},
      {"1 us ahead of now", shifted(now, 1), "value:sleep_backfill_rejected"},
      {"exactly now", now, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { check_at(now, c.check_ts); }), c.expected);
  }
  const Value row = raw_row("sleep_episodes", kCorp, "SLP-0001");
  EXPECT_EQ(row["check_count"], 3);
  ASSERT_EQ(row["checks"].size(), 3u);
  EXPECT_EQ(row["last_check_at"], now);
  EXPECT_EQ(names_of(row["checks"][0]),
            std::set<std::string>(kSleepCheckFields.begin(), kSleepCheckFields.end()));
  EXPECT_EQ(row["checks"][0]["check_ts"], shifted(now, -300 * kSecond));
  EXPECT_EQ(row["checks"][0]["breathing_normal"], true);
  EXPECT_EQ(row["checks"][0]["position_ok"], true);
  EXPECT_EQ(row["checks"][0]["staff_id"], "");
  EXPECT_EQ(row["updated_at"], now);

  // The first check may not be earlier than the start.
  put_child("CHD-0003", "2024-01-01");
  const Value second = start("CHD-0003", {.as_of = now});
  EXPECT_EQ(outcome([&] { check_at(shifted(now, 60 * kSecond), shifted(now, -1), "SLP-0002"); }),
            "value:sleep_backfill_rejected");
  // Nor ahead of the server clock, whatever the request's now.
  EXPECT_EQ(outcome([&] { check_at(from_now(3600), from_now(3500), "SLP-0002"); }),
            "value:sleep_backfill_rejected");
  EXPECT_EQ(raw_row("sleep_episodes", kCorp, "SLP-0002")["checks"], Value::array());
}

TEST_F(SleepTest, CheckValuesAndTheirRefusals) {
  start();
  const std::string now = shifted(kStart, 60 * kSecond);
  const Value logged = log_sleep_check(
      kCorp, "SLP-0001",
      {.breathing_normal = false, .staff_id = "STF-0001", .check_ts = "2026-03-01T10:00:30+01:00",
       .as_of = now, .actor_role = "nurse"});
  EXPECT_EQ(logged["last_check_at"], "2026-03-01T09:00:30.000000Z") << "canonical UTC";
  EXPECT_EQ(logged["checks"][0]["check_ts"], "2026-03-01T09:00:30.000000Z");
  EXPECT_EQ(logged["checks"][0]["breathing_normal"], false);
  EXPECT_EQ(logged["checks"][0]["staff_id"], "STF-0001");
  EXPECT_EQ(logged["position"], "back") << "a check changes nothing else";
  EXPECT_EQ(logged["status"], "sleeping");
  EXPECT_EQ(logged["check_count"], 1);
  EXPECT_EQ(logged["check_overdue"], false);
  EXPECT_EQ(keys_of(logged), names(rowshape::kSleepEpisodeFields, {"check_overdue"}));
  const Value audit = audit_entries(kCorp).back();
  EXPECT_EQ(audit["action"], "check");
  EXPECT_EQ(audit["actor_role"], "nurse");
  EXPECT_EQ(audit["details"], "{\"check_ts\": \"2026-03-01T09:00:30.000000Z\"}");
  EXPECT_EQ(events.back().event_type, "sleep.check");
  EXPECT_EQ(check_at(now)["last_check_at"], now) << "an empty check_ts is now";

  struct Case {
    const char* name;
    std::string sleep_id;
    CheckOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"check_ts null", "SLP-0001", {.check_ts = nullptr}, "value:invalid_sleep"},
      {"check_ts a number", "SLP-0001", {.check_ts = 5}, "value:invalid_sleep"},
      {"check_ts spaces", "SLP-0001", {.check_ts = "   "}, "value:invalid_sleep"},
      {"check_ts a date", "SLP-0001", {.check_ts = "2026-03-01"}, "value:invalid_sleep"},
      {"breathing 1", "SLP-0001", {.breathing_normal = 1}, "value:invalid_sleep"},
      {"breathing as text", "SLP-0001", {.breathing_normal = "true"}, "value:invalid_sleep"},
      {"position_ok null", "SLP-0001", {.position_ok = nullptr}, "value:invalid_sleep"},
      {"staff spaced", "SLP-0001", {.staff_id = "STF 1"}, "value:invalid_sleep"},
      {"staff unknown", "SLP-0001", {.staff_id = "STF-0404"}, "not_found:staff_not_found"},
      {"episode unknown", "SLP-0404", {}, "not_found:sleep_not_found"},
      {"as_of", "SLP-0001", {.as_of = "x"}, "value:invalid_as_of"},
      {"stamp before check_ts", "SLP-0001", {.check_ts = 5, .as_of = "x"}, "value:invalid_as_of"},
      {"check_ts before the flags", "SLP-0001", {.breathing_normal = 1, .check_ts = 5},
       "value:invalid_sleep"},
      {"unknown staff before an unknown episode", "SLP-0404", {.staff_id = "STF-0404"},
       "not_found:staff_not_found"},
  };
  const Value before = footprint();
  events.clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckOptions opts = c.opts;
    if (opts.as_of.empty()) opts.as_of = now;
    EXPECT_EQ(outcome([&] { log_sleep_check(kCorp, c.sleep_id, opts); }), c.expected);
  }
  EXPECT_EQ(footprint(), before);
  EXPECT_TRUE(events.empty());
}

TEST_F(SleepTest, EndingOnceOnlyAndNeverBeforeTheStartOrTheLastCheck) {
  start();
  const std::string checked = shifted(kStart, 120 * kSecond);
  check_at(checked);
  const Value before = footprint();
  for (const std::string& early : {shifted(kStart, -1), shifted(checked, -1)}) {
    SCOPED_TRACE(early);
    EXPECT_EQ(outcome([&] { end_sleep_episode(kCorp, "SLP-0001", {.as_of = early}); }),
              "value:invalid_sleep");
  }
  EXPECT_EQ(outcome([&] { end_sleep_episode(kCorp, "SLP-0404"); }), "not_found:sleep_not_found");
  EXPECT_EQ(footprint(), before);

  const Value ended = end_sleep_episode(kCorp, "SLP-0001", {.as_of = checked, .actor_role = "teacher"});
  EXPECT_EQ(ended["status"], "awake");
  EXPECT_EQ(ended["ended_at"], checked);
  EXPECT_EQ(ended["updated_at"], checked);
  EXPECT_EQ(ended["check_overdue"], false);
  EXPECT_EQ(audit_entries(kCorp).back()["details"], "{\"sleep_id\": \"SLP-0001\"}");
  EXPECT_EQ(events.back().event_type, "sleep.end");

  const Value after = footprint();
  EXPECT_EQ(outcome([&] { end_sleep_episode(kCorp, "SLP-0001"); }), "value:invalid_sleep");
  EXPECT_EQ(outcome([&] { check_at(shifted(checked, 1)); }), "value:invalid_sleep");
  EXPECT_EQ(footprint(), after);
  // The child may sleep again.
  EXPECT_EQ(start("CHD-0001", {.as_of = shifted(checked, 1)})["sleep_id"], "SLP-0002");
}

TEST_F(SleepTest, TheOverdueFlagAndTheCountOfAStoredRecord) {
  auto view_at = [](Value row, const std::string& now) {
    return detail::episode_view(row, now);
  };
  const Value sleeping = {{"sleep_id", "SLP-0001"},
                          {"status", "sleeping"},
                          {"last_check_at", kStart},
                          {"check_count", 0},
                          {"checks", Value::array()}};
  EXPECT_EQ(view_at(sleeping, shifted(kStart, 900 * kSecond))["check_overdue"], false);
  EXPECT_EQ(view_at(sleeping, shifted(kStart, 900 * kSecond + 1))["check_overdue"], true);
  EXPECT_EQ(view_at(sleeping, shifted(kStart, -3600 * kSecond))["check_overdue"], false)
      << "a last check after now";
  Value awake = sleeping;
  awake["status"] = "awake";
  EXPECT_EQ(view_at(awake, "2027-01-01T00:00:00.000000Z")["check_overdue"], false);
  Value no_check = sleeping;
  no_check["last_check_at"] = "";
  EXPECT_EQ(view_at(no_check, "2027-01-01T00:00:00.000000Z")["check_overdue"], false);
  Value unreadable = sleeping;
  unreadable["last_check_at"] = "at noon";
  EXPECT_EQ(view_at(unreadable, kStart)["check_overdue"], true)
      << "a last check that does not read is no recent check";

  // Without check_count the view counts the checks, in the declared place.
  Value uncounted = rowshape::make_row(
      rowshape::kSleepEpisodeFields,
      {"SLP-0001", "CHD-0001", "ROOM-0001", "back", "sleeping", kStart, 0,
       Value::array({Value::object(), Value::object()}), "", "", kStart, kStart});
  uncounted.erase("check_count");
  const Value shown = view_at(uncounted, kStart);
  EXPECT_EQ(shown["check_count"], 2);
  EXPECT_EQ(keys_of(shown), names(rowshape::kSleepEpisodeFields, {"check_overdue"}));
  uncounted.erase("checks");
  EXPECT_EQ(view_at(uncounted, kStart)["check_count"], 0);
  Value as_text = sleeping;
  as_text["check_count"] = "7";
  EXPECT_EQ(view_at(as_text, kStart)["check_count"], 7);
}

TEST_F(SleepTest, TwoStartsForOneChildOpenOneEpisode) {
  const std::vector<std::string> outcomes = at_once({[&] { start(); }, [&] { start(); }});
  std::vector<std::string> sorted = outcomes;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"ok", "value:invalid_sleep"}));
  EXPECT_EQ(rows_of("sleep_episodes", kCorp).size(), 1u);
  EXPECT_EQ(stored_seq(kCorp, "SLP"), 1);
}

TEST_F(SleepTest, EightChecksAtOnceLoseNoEntry) {
  start("CHD-0001", {});
  std::vector<std::function<void()>> calls(8, [&] { log_sleep_check(kCorp, "SLP-0001"); });
  const std::vector<std::string> outcomes = at_once(calls);
  const auto successes = std::count(outcomes.begin(), outcomes.end(), "ok");
  EXPECT_GE(successes, 1);
  for (const std::string& o : outcomes) {
    // A check stamped before one that committed first comes too late.
    EXPECT_TRUE(o == "ok" || o == "value:sleep_backfill_rejected") << o;
  }
  const Value row = raw_row("sleep_episodes", kCorp, "SLP-0001");
  EXPECT_EQ(row["check_count"], successes);
  ASSERT_EQ(row["checks"].size(), static_cast<std::size_t>(successes));
  for (std::size_t i = 1; i < row["checks"].size(); ++i) {
    EXPECT_LE(row["checks"][i - 1]["check_ts"].get<std::string>(),
              row["checks"][i]["check_ts"].get<std::string>());
  }
  EXPECT_EQ(row["last_check_at"], row["checks"].back()["check_ts"]);
  EXPECT_EQ(audit_entries(kCorp).size(), static_cast<std::size_t>(successes) + 1);
}

TEST_F(SleepTest, ListsWithFiltersOrderAndTheFlagAtTheStamp) {
  put_child("CHD-0003", "2024-01-01");
  start("CHD-0001", {.position = "side", .as_of = kStart});
  start_sleep_episode(kCorp, "CHD-0003", "ROOM-0002", {.position = "side", .as_of = kStart});
  start("CHD-0002", {.as_of = shifted(kStart, 60 * kSecond)});
  auto ids = [&](const SleepListOptions& opts) {
    std::vector<std::string> out;
    for (const Value& v : list_sleep_episodes(kCorp, opts)) out.push_back(v["sleep_id"]);
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids({}), (Ids{"SLP-0003", "SLP-0002", "SLP-0001"})) << "ties by the larger id";
  EXPECT_EQ(ids({.position = "side"}), (Ids{"SLP-0002", "SLP-0001"}));
  EXPECT_EQ(ids({.room_id = "ROOM-0002"}), (Ids{"SLP-0002"}));
  EXPECT_EQ(ids({.child_id = "CHD-0002", .position = "back"}), (Ids{"SLP-0003"}));
  EXPECT_EQ(ids({.child_id = "  "}), Ids{});
  EXPECT_EQ(ids({.position = "sideways"}), Ids{});
  EXPECT_EQ(ids({.limit = 1, .offset = 1}), (Ids{"SLP-0002"}));
  EXPECT_EQ(ids({.as_of = kStart}), (Ids{"SLP-0002", "SLP-0001"}));

  auto overdue_at = [&](const std::string& as_of) {
    return list_sleep_episodes(kCorp, {.child_id = "CHD-0001", .as_of = as_of}).at(0)["check_overdue"];
  };
  EXPECT_EQ(overdue_at(shifted(kStart, 900 * kSecond)), false);
  EXPECT_EQ(overdue_at(shifted(kStart, 900 * kSecond + 1)), true);
  EXPECT_EQ(list_sleep_episodes(kCorp, {.child_id = "CHD-0001"}).at(0)["check_overdue"], true)
      << "judged at the server clock";
  EXPECT_EQ(outcome([&] { list_sleep_episodes(kCorp, {.limit = "x"}); }), "value:invalid_limit");
  EXPECT_EQ(outcome([&] { list_sleep_episodes("gamma-corp"); }), "permission:missing_corp");
}

TEST_F(SleepTest, AFailedCommitStartsNothing) {
  TBY_NIMBREL_ONLY();
  nimbrel.add_fault(tby::testing::server_fault("dynamodb", "TransactWriteItems"));
  EXPECT_EQ(outcome([&] { start(); }), "unavailable:sim_unavailable");
  nimbrel.clear_faults();
  EXPECT_TRUE(rows_of("sleep_episodes", kCorp).empty());
  EXPECT_EQ(stored_seq(kCorp, "SLP"), 0);
  EXPECT_TRUE(audit_entries(kCorp).empty());
  EXPECT_EQ(start()["sleep_id"], "SLP-0001") << "and the child is not left with an open episode";
}

}  // namespace
}  // namespace tby::care
