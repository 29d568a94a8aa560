#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/staff/staff.h"
#include "app/staff/staff_test_support.h"

namespace tby::staff {
namespace {

using testing_support::keys_of;
using testing_support::kCorp;
using testing_support::names;
using testing_support::outcome;

using ClearancesTest = testing_support::StaffStoreTest;

constexpr const char* kJoined = "2025-01-01T08:00:00Z";

TEST_F(ClearancesTest, UpsertCreatesChangesOrLeavesAlone) {
  const std::string id = add_member();
  const Value made = upsert_staff_clearance(kCorp, id, "cpr_first_aid", "CPR-1", "2025-01-01",
                                            "2026-01-01", {.actor_role = "nurse"});
  EXPECT_EQ(keys_of(made), names(rowshape::kStaffClearanceFields));
  EXPECT_EQ(made["clearance_id"], "CRED-0001");
  EXPECT_EQ(made["staff_id"], id);
  EXPECT_EQ(made["created_at"], made["updated_at"]);
  std::vector<Value> audit = audit_entries();
  EXPECT_EQ(audit.back()["entity_type"], "staff");
  EXPECT_EQ(audit.back()["entity_id"], id);
  EXPECT_EQ(audit.back()["actor_role"], "nurse");
  EXPECT_EQ(audit.back()["action"], "clearance_upsert");
  EXPECT_EQ(audit.back()["details"], "{\"clearance_id\": \"CRED-0001\"}");
  EXPECT_EQ(events.back().event_type, "staff.clearance_upsert");

  // The same number and dates: the stored record, nothing written.
  const Value before = footprint();
  EXPECT_EQ(upsert_staff_clearance(kCorp, id, "cpr_first_aid", "CPR-1", "2025-01-01",
                                   "2026-01-01"),
            made);
  EXPECT_EQ(footprint(), before);

  const Value renewed = upsert_staff_clearance(kCorp, id, "cpr_first_aid", "CPR-1", "2025-01-01",
                                               "2027-01-01");
  EXPECT_EQ(renewed["clearance_id"], "CRED-0001");
  EXPECT_EQ(renewed["created_at"], made["created_at"]);
  EXPECT_GT(renewed["updated_at"].get<std::string>(), made["updated_at"].get<std::string>());
  EXPECT_EQ(renewed["expires_at"], "2027-01-01");
  EXPECT_EQ(raw_row(CLEARANCES_TABLE, kCorp, "CRED-0001")["expires_at"], "2027-01-01");
  audit = audit_entries();
  EXPECT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit.back()["action"], "clearance_update");
  EXPECT_EQ(audit.back()["details"], "{\"clearance_id\": \"CRED-0001\"}");

  const Value other = upsert_staff_clearance(kCorp, id, "background_check", "BG-1",
                                             "2025-01-01", "2026-01-01");
  EXPECT_EQ(other["clearance_id"], "CRED-0002");
  EXPECT_EQ(stored_seq(kCorp, "CRED"), 2);
  EXPECT_EQ(cloudhold::query_corp(CLEARANCES_TABLE, kCorp).size(), 2u);
}

TEST_F(ClearancesTest, RefusedUpsertsWriteNothing) {
  const std::string id = add_member();
  struct Case {
    const char* name;
    std::string staff_id;
    Value kind, cert, issued, expires;
    UpsertOptions opts;
    std::string expected;
  };
  const std::string ok_kind = "tb_screening";
  const std::vector<Case> cases = {
      {"teacher, for nobody", "STF-9999", ok_kind, "C-1", "2025-01-01", "2026-01-01",
       {.actor_role = "teacher"}, "permission:insufficient_role"},
      {"lead teacher", id, ok_kind, "C-1", "2025-01-01", "2026-01-01",
       {.actor_role = "lead_teacher"}, "permission:insufficient_role"},
      {"viewer", id, ok_kind, "C-1", "2025-01-01", "2026-01-01", {.actor_role = "viewer"},
       "permission:insufficient_role"},
      {"role unknown", id, ok_kind, "C-1", "2025-01-01", "2026-01-01", {.actor_role = "admin"},
       "permission:invalid_role"},
      {"member before stamps and fields", "STF-9999", "x", "C-1", "2025-01-01", "2026-01-01",
       {.as_of = "x"}, "not_found:staff_not_found"},
      {"stamps before fields", id, "x", "C-1", "2025-01-01", "2026-01-01", {.as_of = "x"},
       "value:invalid_as_of"},
      {"kind unknown", id, "first_aid", "C-1", "2025-01-01", "2026-01-01", {},
       "value:invalid_clearance"},
      {"kind absent", id, nullptr, "C-1", "2025-01-01", "2026-01-01", {}, "value:invalid_clearance"},
      {"number of 1 character", id, ok_kind, "C", "2025-01-01", "2026-01-01", {},
       "value:invalid_clearance"},
      {"number of 41 characters", id, ok_kind, std::string(41, 'C'), "2025-01-01", "2026-01-01",
       {}, "value:invalid_clearance"},
      {"number with an underscore", id, ok_kind, "C_1", "2025-01-01", "2026-01-01", {},
       "value:invalid_clearance"},
      {"number with a space", id, ok_kind, "C 1", "2025-01-01", "2026-01-01", {},
       "value:invalid_clearance"},
      {"number with a line feed", id, ok_kind, "C-1\n", "2025-01-01", "2026-01-01", {},
       "value:invalid_clearance"},
      {"29 February of 2023", id, ok_kind, "C-1", "2023-02-29", "2026-01-01", {},
       "value:invalid_clearance"},
      {"month 13", id, ok_kind, "C-1", "2024-13-01", "2026-01-01", {}, "value:invalid_clearance"},
      {"one-digit month", id, ok_kind, "C-1", "2024-1-05", "2026-01-01", {},
       "value:invalid_clearance"},
      {"two-digit year", id, ok_kind, "C-1", "24-01-05", "2026-01-01", {},
       "value:invalid_clearance"},
      {"space before", id, ok_kind, "C-1", " 2024-01-05", "2026-01-01", {},
       "value:invalid_clearance"},
      {"space after", id, ok_kind, "C-1", "2024-01-05", "2026-01-01 ", {},
       "value:invalid_clearance"},
      {"with a time", id, ok_kind, "C-1", "2024-01-05T00:00:00Z", "2026-01-01", {},
       "value:invalid_clearance"},
      {"expiry empty", id, ok_kind, "C-1", "2024-01-05", "", {}, "value:invalid_clearance"},
      {"expiry a number", id, ok_kind, "C-1", "2024-01-05", 20260101, {},
       "value:invalid_clearance"},
      {"issued a day after expiry", id, ok_kind, "C-1", "2026-01-02", "2026-01-01", {},
       "value:invalid_clearance"},
  };
  const Value before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] {
                upsert_staff_clearance(kCorp, c.staff_id, c.kind, c.cert, c.issued, c.expires,
                                       c.opts);
              }),
              c.expected);
  }
  EXPECT_EQ(footprint(), before);
}

TEST_F(ClearancesTest, AcceptedUpserts) {
  const std::string id = add_member();
  struct Case {
    const char* name;
    std::string kind, cert, issued, expires;
  };
  const std::vector<Case> cases = {
      {"number of 2 characters, leap day", "background_check", "A1", "2024-02-29", "2025-02-28"},
      {"number of 40 characters", "cpr_first_aid", std::string(38, 'a') + "-9", "2025-01-01",
       "2026-01-01"},
      {"issue equal to expiry", "food_handler", "FH-1", "2025-05-05", "2025-05-05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value made = upsert_staff_clearance(kCorp, id, c.kind, c.cert, c.issued, c.expires);
    EXPECT_EQ(made["certificate_no"], c.cert);
    EXPECT_EQ(made["issued_at"], c.issued);
    EXPECT_EQ(made["expires_at"], c.expires);
  }
  // A suspended member's clearances are still kept.
  set_staff_status(kCorp, id, "suspended");
  EXPECT_EQ(outcome([&] {
              upsert_staff_clearance(kCorp, id, "tb_screening", "TB-1", "2025-01-01", "2026-01-01",
                                     {.actor_role = "director"});
            }),
            "ok");
}

TEST_F(ClearancesTest, Eligibility) {
  struct Held {
    std::string kind, expires, as_of;  // the upsert's point in time
  };
  struct Case {
    const char* name;
    std::string status;
    std::vector<Held> held;
    std::string as_of;  // of the check
    std::string expected;
  };
  const std::string day = "2025-06-15";
  const std::string at = day + "T12:00:00Z";
  const std::vector<Case> cases = {
      {"both held", "active", {{"background_check", day, kJoined}, {"cpr_first_aid", day, kJoined}},
       at, "eligible"},
      {"suspended without clearances", "suspended", {}, at, "staff_suspended"},
      {"terminated with both held", "terminated",
       {{"background_check", day, kJoined}, {"cpr_first_aid", day, kJoined}}, at,
       "staff_terminated"},
      {"none held: one reason", "active", {}, at, "clearance_missing"},
      {"background check missing", "active", {{"cpr_first_aid", day, kJoined}}, at,
       "clearance_missing"},
      {"missing wins over expired", "active", {{"cpr_first_aid", "2025-06-14", kJoined}}, at,
       "clearance_missing"},
      {"one expired yesterday", "active",
       {{"background_check", day, kJoined}, {"cpr_first_aid", "2025-06-14", kJoined}}, at,
       "clearance_expired"},
      {"both expired: one reason", "active",
       {{"background_check", "2025-06-01", kJoined}, {"cpr_first_aid", "2025-06-14", kJoined}},
       at, "clearance_expired"},
      {"asked the day after expiry", "active",
       {{"background_check", day, kJoined}, {"cpr_first_aid", day, kJoined}},
       "2025-06-16T00:00:00Z", "clearance_expired"},
      {"other kinds expired are ignored", "active",
       {{"background_check", day, kJoined},
        {"cpr_first_aid", day, kJoined},
        {"food_handler", "2025-01-02", kJoined},
        {"tb_screening", "2025-01-02", kJoined}},
       at, "eligible"},
      {"asked before a clearance was recorded", "active",
       {{"background_check", day, kJoined}, {"cpr_first_aid", day, "2025-06-15T13:00:00Z"}}, at,
       "clearance_missing"},
      {"asked before the member", "active",
       {{"background_check", day, kJoined}, {"cpr_first_aid", day, kJoined}},
       "2024-12-31T23:59:59Z", "staff_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = add_member("teacher", "ROOM-0001", kJoined);
    for (const Held& h : c.held) {
      upsert_staff_clearance(kCorp, id, h.kind, "C-1", "2025-01-01", h.expires, {.as_of = h.as_of});
    }
    if (c.status != "active") set_staff_status(kCorp, id, c.status, {.as_of = kJoined});
    Value result;
    const std::string got = outcome([&] {
      result = check_staff_eligibility(kCorp, id, {.as_of = c.as_of});
    });
    if (got != "ok") {
      EXPECT_EQ(got, "not_found:" + c.expected);
      continue;
    }
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"eligible", "reasons"}));
    if (c.expected == "eligible") {
      EXPECT_EQ(result, (Value{{"eligible", true}, {"reasons", Value::array()}}));
    } else {
      EXPECT_EQ(result, (Value{{"eligible", false}, {"reasons", {c.expected}}}));
    }
  }
  EXPECT_EQ(outcome([&] { check_staff_eligibility(kCorp, "STF-9999"); }),
            "not_found:staff_not_found");
  EXPECT_EQ(outcome([&] { check_staff_eligibility(kCorp, "STF-0001", {.as_of = "x"}); }),
            "value:invalid_as_of");
  EXPECT_EQ(outcome([&] { check_staff_eligibility("gamma-corp", "STF-0001"); }),
            "permission:missing_corp");
}

TEST_F(ClearancesTest, ListWithActiveFlagOrderAndFilters) {
  const std::string id = add_member("teacher", "ROOM-0001", kJoined);
  upsert_staff_clearance(kCorp, id, "background_check", "BG-1", "2025-01-01", "2025-06-15",
                         {.as_of = "2025-02-01T00:00:00Z"});
  upsert_staff_clearance(kCorp, id, "cpr_first_aid", "CPR-1", "2025-01-01", "2025-06-14",
                         {.as_of = "2025-02-01T00:00:00Z"});
  upsert_staff_clearance(kCorp, id, "food_handler", "FH-1", "2025-01-01", "2030-01-01",
                         {.as_of = "2025-01-15T00:00:00Z"});
  upsert_staff_clearance(kCorp, add_member(), "food_handler", "FH-1", "2025-01-01", "2030-01-01");

  const auto listed = [&](const ClearanceListOptions& opts) {
    std::string out;
    for (const Value& row : list_staff_clearances(kCorp, id, opts)) {
      EXPECT_EQ(keys_of(row), names(rowshape::kStaffClearanceFields, {"is_active"}));
      out += (out.empty() ? "" : ",") + row["clearance_id"].get<std::string>() + ":" +
             (row["is_active"].get<bool>() ? "active" : "expired");
    }
    return out;
  };
  const std::string at = "2025-06-15T12:00:00Z";
  struct Case {
    const char* name;
    ClearanceListOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"expiring today is active, ties to the higher id", {.as_of = at},
       "CRED-0002:expired,CRED-0001:active,CRED-0003:active"},
      {"a page", {.limit = 1, .offset = 1, .as_of = at}, "CRED-0001:active"},
      {"kind", {.clearance_kind = "food_handler", .as_of = at}, "CRED-0003:active"},
      {"number, exact", {.certificate_no = "BG-1", .as_of = at}, "CRED-0001:active"},
      {"number, not a part of it", {.certificate_no = "BG", .as_of = at}, ""},
      {"kind that nothing holds", {.clearance_kind = "nothing"}, ""},
      {"blank number", {.certificate_no = " "}, ""},
      {"before two were recorded", {.as_of = "2025-01-20T00:00:00Z"}, "CRED-0003:active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed(c.opts), c.expected);
  }
  EXPECT_EQ(list_staff_clearances(kCorp, "STF-9999", {.certificate_no = " "}), std::vector<Value>{})
      << "a blank filter answers before the member is looked up";
  EXPECT_EQ(outcome([&] { list_staff_clearances(kCorp, "STF-9999"); }),
            "not_found:staff_not_found");
  EXPECT_EQ(outcome([&] { list_staff_clearances(kCorp, id, {.as_of = "2024-12-01T00:00:00Z"}); }),
            "not_found:staff_not_found");
  EXPECT_EQ(outcome([&] { list_staff_clearances(kCorp, id, {.limit = 0}); }),
            "value:invalid_limit");
  EXPECT_EQ(outcome([&] { list_staff_clearances(kCorp, id, {.offset = "x"}); }),
            "value:invalid_offset");
}

TEST_F(ClearancesTest, RacingUpsertsOfOneKindKeepOneRecord) {
  const std::string id = add_member();
  std::vector<std::string> results(2);
  std::vector<std::thread> threads;
  for (int n = 0; n < 2; ++n) {
    threads.emplace_back([&, n] {
      results[n] = outcome([&] {
        upsert_staff_clearance(kCorp, id, "cpr_first_aid", "CPR-" + std::to_string(n),
                               "2025-01-01", "2026-01-01");
      });
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok"}));
  const std::vector<Value> rows = cloudhold::query_corp(CLEARANCES_TABLE, kCorp);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(stored_seq(kCorp, "CRED"), 1);
  const std::vector<Value> audit = audit_entries();
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[1]["action"], "clearance_upsert");
  EXPECT_EQ(audit[2]["action"], "clearance_update");
}

}  // namespace
}  // namespace tby::staff
