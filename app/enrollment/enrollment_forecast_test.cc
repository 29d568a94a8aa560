#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/children/children.h"
#include "app/enrollment/enrollment.h"
#include "app/enrollment/enrollment_test_support.h"

namespace tby::enrollment {
namespace {

using testing_support::EnrollmentStoreTest;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::names;
using testing_support::outcome;

constexpr const char* kMade = "2025-01-01T00:00:00Z";

class ForecastTest : public EnrollmentStoreTest {
 protected:
  // An active enrollment of a new child born on `dob` in `room`, made at kMade
  // unless told otherwise; returns the child id.
  std::string active_child(const std::string& room, const std::string& dob,
                           const std::string& child_as_of = kMade,
                           const std::string& enrollment_as_of = kMade,
                           const std::string& status = "active") {
    const std::string kid = make_child("Fc" + std::to_string(++made_), dob, child_as_of);
    const std::string id = enroll(kid, room, {.as_of = enrollment_as_of})["enrollment_id"];
    change_row("enrollments", id, {{"status", status}});
    return kid;
  }
  // One line per month: "date enrolled open [age-outs]".
  std::vector<std::string> months(const std::string& room, const std::string& as_of,
                                  Value horizon = 6, const std::string& known = "") {
    std::vector<std::string> lines;
    for (const Value& row : forecast_room_capacity(
             kCorp, room, as_of, {.horizon_months = horizon, .as_known_at = known})) {
      std::string outs;
      for (const Value& id : row["age_out_child_ids"]) outs += " " + id.get<std::string>();
      lines.push_back(row["month_date"].get<std::string>() + " " +
                      std::to_string(row["projected_enrolled"].get<std::int64_t>()) + " " +
                      std::to_string(row["projected_open_seats"].get<std::int64_t>()) + outs);
    }
    return lines;
  }
  int made_ = 0;
};

TEST_F(ForecastTest, ChildAgesOutOneMonthPastTheBound) {
  const std::string room = make_room(12, 36, kMade);
  const std::string kid = active_child(room, "2023-03-15");
  EXPECT_EQ(months(room, "2026-01-10T00:00:00Z"),
            (std::vector<std::string>{"2026-01-10 1 11", "2026-02-10 1 11", "2026-03-10 1 11",
                                      "2026-04-10 1 11", "2026-05-10 0 12 " + kid,
                                      "2026-06-10 0 12 " + kid}));
  const std::vector<Value> rows = forecast_room_capacity(kCorp, room, "2026-01-10T00:00:00Z");
  EXPECT_EQ(keys_of(rows[0]), names(kForecastRowFields));
  EXPECT_EQ(rows[3], (Value{{"month_index", 3},
                            {"month_date", "2026-04-10"},
                            {"licensed_capacity", 12},
                            {"projected_enrolled", 1},
                            {"projected_open_seats", 11},
                            {"age_out_child_ids", Value::array()}}));
}

TEST_F(ForecastTest, MonthDatesComeFromTheAsOfDate) {
  const std::string room = make_room(12, 36, kMade);
  struct Case {
    const char* as_of;
    std::vector<std::string> dates;
  };
  const std::vector<Case> cases = {
      {"2026-01-31T10:00:00Z", {"2026-01-31", "2026-02-28", "2026-03-31", "2026-04-30"}},
      {"2028-01-31T00:00:00Z", {"2028-01-31", "2028-02-29", "2028-03-31", "2028-04-30"}},
      {"2026-01-31T23:30:00-05:00", {"2026-02-01", "2026-03-01", "2026-04-01", "2026-05-01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.as_of);
    std::vector<std::string> dates;
    for (const Value& row : forecast_room_capacity(kCorp, room, c.as_of, {.horizon_months = 4})) {
      dates.push_back(row["month_date"]);
    }
    EXPECT_EQ(dates, c.dates);
  }
}

TEST_F(ForecastTest, WhatIsProjected) {
  const std::string room = make_room(2, 60, kMade);
  const std::string other_room = make_room(2, 60, kMade);
  const std::string b = active_child(room, "2024-01-01");
  const std::string a = active_child(room, "2024-02-01");
  const std::string c = active_child(room, "2024-03-01");  // three in a room of two
  for (const char* status : {"pending", "on_leave", "graduated", "withdrawn"}) {
    active_child(room, "2024-01-01", kMade, kMade, status);
  }
  active_child(other_room, "2024-01-01");
  active_child(room, "2024-01-01", kMade, "2026-02-01T00:00:00Z");  // enrolled after as_of
  active_child(room, "2024-01-01", "2026-02-01T00:00:00Z", kMade);  // child made after as_of
  const std::string gone = active_child(room, "2024-01-01");
  raw_delete("children", kCorp, gone);  // child missing

  const std::vector<Value> rows =
      forecast_room_capacity(kCorp, room, "2026-01-15T00:00:00Z", {.horizon_months = 1});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["projected_enrolled"], 3);
  EXPECT_EQ(rows[0]["projected_open_seats"], 0) << "never below 0";
  EXPECT_EQ(rows[0]["age_out_child_ids"], Value::array());
  // As known on a day before the late records, with the room's bound lowered
  // so that all three age out: their ids in ascending order.
  change_row("rooms", room, {{"age_max_months", 1}});
  const std::vector<Value> outs =
      forecast_room_capacity(kCorp, room, "2026-03-15T00:00:00Z",
                             {.horizon_months = 1, .as_known_at = "2026-01-20T00:00:00Z"});
  std::vector<std::string> expected = {a, b, c};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(outs[0]["age_out_child_ids"], Value(expected));
  EXPECT_EQ(outs[0]["projected_open_seats"], 2);
}

TEST_F(ForecastTest, AnErasedChildAgesOut) {
  const std::string room = make_room(12, 36, kMade);
  const std::string kid = active_child(room, "2024-01-01");
  change_row("children", kid,
             {{"dob", cloudhold::encrypt_pii("1900-01-01", children::field_aad(kCorp, kid, "dob"))},
              {"erasure_status", "crypto_shredded"}});
  EXPECT_EQ(months(room, "2026-01-10T00:00:00Z", 1),
            (std::vector<std::string>{"2026-01-10 0 12 " + kid}));
}

TEST_F(ForecastTest, RefusedForecasts) {
  const std::string room = make_room(12, 36, "2026-01-12T00:00:00Z");
  struct Case {
    const char* name;
    std::string corp, room_id, as_of;
    ForecastOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"corp not allowed", "gamma-corp", room, "", {}, "permission:missing_corp"},
      {"as_of empty", kCorp, room, "", {}, "value:missing_as_of"},
      {"as_of blank", kCorp, room, "  ", {}, "value:missing_as_of"},
      {"as_of unreadable", kCorp, room, "2026-02-15", {}, "value:invalid_as_of"},
      {"as_known_at unreadable",
       kCorp,
       room,
       "2026-02-15T00:00:00Z",
       {.as_known_at = "x"},
       "value:invalid_as_of"},
      {"horizon 0",
       kCorp,
       room,
       "2026-02-15T00:00:00Z",
       {.horizon_months = 0},
       "value:invalid_forecast"},
      {"horizon 25",
       kCorp,
       room,
       "2026-02-15T00:00:00Z",
       {.horizon_months = 25},
       "value:invalid_forecast"},
      {"horizon as text",
       kCorp,
       room,
       "2026-02-15T00:00:00Z",
       {.horizon_months = "6"},
       "value:invalid_forecast"},
      {"horizon before the room",
       kCorp,
       "ROOM-0999",
       "2026-02-15T00:00:00Z",
       {.horizon_months = 0},
       "value:invalid_forecast"},
      {"no such room", kCorp, "ROOM-0999", "2026-02-15T00:00:00Z", {}, "not_found:room_not_found"},
      {"room made after as_of",
       kCorp,
       room,
       "2026-01-11T00:00:00Z",
       {},
       "not_found:room_not_found"},
      {"room made after as_known_at",
       kCorp,
       room,
       "2026-02-15T00:00:00Z",
       {.as_known_at = "2026-01-11T23:59:59Z"},
       "not_found:room_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { forecast_room_capacity(c.corp, c.room_id, c.as_of, c.opts); }),
              c.expected);
  }
  for (int horizon : {1, 24}) {
    SCOPED_TRACE(horizon);
    const std::vector<Value> rows =
        forecast_room_capacity(kCorp, room, "2026-01-12T00:00:00Z", {.horizon_months = horizon});
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(horizon));
    EXPECT_EQ(rows.back()["month_index"], horizon - 1);
    EXPECT_EQ(rows.back()["projected_open_seats"], 12);
  }
}

TEST_F(ForecastTest, EachChildIsReadOncePerCall) {
  TBY_NIMBREL_ONLY();
  const std::string room = make_room(12, 36, kMade);
  for (int i = 0; i < 3; ++i) active_child(room, "2024-01-01");
  const std::int64_t gets = tby::testing::served_calls(nimbrel, "dynamodb", "GetItem");
  const std::int64_t queries = tby::testing::served_calls(nimbrel, "dynamodb", "Query");
  forecast_room_capacity(kCorp, room, "2026-01-10T00:00:00Z", {.horizon_months = 24});
  EXPECT_EQ(tby::testing::served_calls(nimbrel, "dynamodb", "GetItem") - gets, 1 + 3)
      << "the room and each child once";
  EXPECT_EQ(tby::testing::served_calls(nimbrel, "dynamodb", "Query") - queries, 1);
}

}  // namespace
}  // namespace tby::enrollment
