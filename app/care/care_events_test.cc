#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/care/care.h"
#include "app/care/care_test_support.h"
#include "tests/support/store_rows.h"
#include "tests/support/stored_names.h"

namespace tby::care {
namespace {

using testing_support::CareStoreTest;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::names;
using testing_support::outcome;
using tby::testing::names_of;
using tby::testing::stored_names;
using tby::testing::StoreRows;

class CareEventTest : public CareStoreTest {
 protected:
  void SetUp() override {
    CareStoreTest::SetUp();
    put_child("CHD-0001", "2025-01-01");
    put_child("CHD-0002", "2024-01-01");
  }
  std::vector<std::string> listed(const CareListOptions& opts = {}) {
    std::vector<std::string> ids;
    for (const Value& v : list_care_events(kCorp, opts)) ids.push_back(v["care_id"]);
    return ids;
  }
  // An event written past the module, to control its stamps and ids.
  void put_event(const std::string& id, const std::string& child, const Value& created_at,
                 const std::string& kind = "mood") {
    Value row = rowshape::make_row(rowshape::kCareEventFields,
                                   {id, child, "", kind, "", 0, created_at});
    if (created_at.is_null()) row.erase("created_at");
    row["corp_id"] = kCorp;
    row["sk"] = id;
    raw_put("care_events", row);
  }
};

TEST_F(CareEventTest, LogsTheRecordItsAuditEntryAndEvent) {
  const Value view = log_care_event(kCorp, "CHD-0001", "diaper_bm",
                                    {.details = "after lunch",
                                     .room_id = "Nest",
                                     .as_of = "2026-03-01T09:00:00+01:00",
                                     .actor_role = "teacher"});
  const Value row = raw_row("care_events", kCorp, "CARE-0001");
  EXPECT_EQ(names_of(row), stored_names(rowshape::kCareEventFields));
  EXPECT_EQ(row["child_id"], "CHD-0001");
  EXPECT_EQ(row["room_id"], "Nest") << "a free reference, not looked up";
  EXPECT_EQ(row["care_kind"], "diaper_bm");
  EXPECT_EQ(row["details"], "after lunch");
  EXPECT_EQ(row["quantity_ml"], 0);
  EXPECT_EQ(row["created_at"], "2026-03-01T08:00:00.000000Z");

  Value without_keys = row;
  without_keys.erase("corp_id");
  without_keys.erase("sk");
  EXPECT_EQ(StoreRows::by_name(view), StoreRows::by_name(without_keys));
  EXPECT_EQ(keys_of(view), names(rowshape::kCareEventFields)) << "the reply in field order";

  const std::vector<Value> audit = audit_entries(kCorp);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["entity_type"], "care_event");
  EXPECT_EQ(audit[0]["entity_id"], "CARE-0001");
  EXPECT_EQ(audit[0]["action"], "create");
  EXPECT_EQ(audit[0]["actor_role"], "teacher");
  EXPECT_EQ(audit[0]["details"], "{\"child_id\": \"CHD-0001\"}");
  EXPECT_EQ(audit[0]["created_at"], "2026-03-01T08:00:00.000000Z");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "care_event.create");
  EXPECT_EQ(events[0].entity_id, "CARE-0001");
}

TEST_F(CareEventTest, AcceptedBoundaries) {
  put_child("CHD-10000", "2024-01-01");
  put_child("CHD-0003", "2024-01-01", "restricted");
  struct Case {
    const char* name;
    Value child_id;
    CareEventOptions opts;
  };
  const std::vector<Case> cases = {
      {"defaults", "CHD-0001", {}},
      {"quantity 1000", "CHD-0001", {.quantity_ml = 1000}},
      {"details of 240 characters", "CHD-0001", {.details = std::string(240, 'x')}},
      {"240 characters of two bytes each", "CHD-0001",
       {.details = [] {
          std::string s;
          for (int i = 0; i < 240; ++i) s += "\u00e9";
          return s;
        }()}},
      {"room of 20 characters naming no room", "CHD-0001", {.room_id = std::string(20, 'r')}},
      {"a child id of five digits", "CHD-10000", {}},
      {"a restricted child", "CHD-0003", {}},
      {"a future as_known_at is only checked", "CHD-0002",
       {.as_known_at = "2030-01-01T00:00:00Z"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { log_care_event(kCorp, c.child_id, "activity", c.opts); }), "ok");
    ++n;
  }
  EXPECT_EQ(stored_seq(kCorp, "CARE"), n);
  EXPECT_EQ(raw_row("care_events", kCorp, "CARE-0001")["room_id"], "");
  EXPECT_EQ(raw_row("care_events", kCorp, "CARE-0001")["details"], "");
}

TEST_F(CareEventTest, RefusedRequestsWriteNothing) {
  put_child("CHD-0009", "2024-01-01", "crypto_shredded");
  struct Case {
    const char* name;
    std::string corp;
    Value child_id, kind;
    CareEventOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"corp not allowed", "gamma-corp", "CHD-0001", "mood", {}, "permission:missing_corp"},
      {"role blank", kCorp, "CHD-0001", "mood", {.actor_role = ""}, "permission:missing_role"},
      {"role in other case", kCorp, "CHD-0001", "mood", {.actor_role = "Owner"},
       "permission:invalid_role"},
      {"child id lower case", kCorp, "chd-0001", "mood", {}, "value:invalid_care_event"},
      {"child id of three digits", kCorp, "CHD-001", "mood", {}, "value:invalid_care_event"},
      {"child id with a line feed", kCorp, "CHD-0001\n", "mood", {}, "value:invalid_care_event"},
      {"child id absent", kCorp, nullptr, "mood", {}, "value:invalid_care_event"},
      {"child id a number", kCorp, 1, "mood", {}, "value:invalid_care_event"},
      {"child unknown", kCorp, "CHD-0404", "mood", {}, "not_found:child_not_found"},
      {"child shredded", kCorp, "CHD-0009", "mood", {}, "value:child_erased"},
      {"as_of malformed", kCorp, "CHD-0001", "mood", {.as_of = "2026-03-01"}, "value:invalid_as_of"},
      {"as_known_at malformed", kCorp, "CHD-0001", "mood", {.as_known_at = "soon"},
       "value:invalid_as_of"},
      {"kind unknown", kCorp, "CHD-0001", "nap", {}, "value:invalid_care_event"},
      {"kind in other case", kCorp, "CHD-0001", "Mood", {}, "value:invalid_care_event"},
      {"kind empty", kCorp, "CHD-0001", "", {}, "value:invalid_care_event"},
      {"quantity -1", kCorp, "CHD-0001", "mood", {.quantity_ml = -1}, "value:invalid_care_event"},
      {"quantity 1001", kCorp, "CHD-0001", "mood", {.quantity_ml = 1001},
       "value:invalid_care_event"},
      {"quantity as text", kCorp, "CHD-0001", "mood", {.quantity_ml = "5"},
       "value:invalid_care_event"},
      {"quantity a float", kCorp, "CHD-0001", "mood", {.quantity_ml = 40.0},
       "value:invalid_care_event"},
      {"quantity a boolean", kCorp, "CHD-0001", "mood", {.quantity_ml = true},
       "value:invalid_care_event"},
      {"details of 241 characters", kCorp, "CHD-0001", "mood",
       {.details = std::string(241, 'x')}, "value:invalid_care_event"},
      {"details a number", kCorp, "CHD-0001", "mood", {.details = 5}, "value:invalid_care_event"},
      {"room of 21 characters", kCorp, "CHD-0001", "mood", {.room_id = std::string(21, 'r')},
       "value:invalid_care_event"},
      {"room spaced", kCorp, "CHD-0001", "mood", {.room_id = "Room 1"}, "value:invalid_care_event"},
      // The child comes before the stamps and the other fields.
      {"unknown child before a bad kind", kCorp, "CHD-0404", "nap", {},
       "not_found:child_not_found"},
      {"shredded child before a bad kind", kCorp, "CHD-0009", "nap", {}, "value:child_erased"},
      {"unknown child before a bad stamp", kCorp, "CHD-0404", "mood", {.as_of = "x"},
       "not_found:child_not_found"},
      {"bad child id before the lookup", kCorp, "CHD 0404", "mood", {}, "value:invalid_care_event"},
      {"role before the child", kCorp, "CHD-0404", "mood", {.actor_role = "boss"},
       "permission:invalid_role"},
      {"stamp before the kind", kCorp, "CHD-0001", "nap", {.as_of = "x"}, "value:invalid_as_of"},
  };
  const Value before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { log_care_event(c.corp, c.child_id, c.kind, c.opts); }), c.expected);
  }
  EXPECT_EQ(footprint(), before);
  EXPECT_TRUE(events.empty());
}

TEST_F(CareEventTest, AFailedCommitWritesNothing) {
  TBY_NIMBREL_ONLY();
  nimbrel.add_fault(tby::testing::server_fault("dynamodb", "TransactWriteItems"));
  EXPECT_EQ(outcome([&] { log_care_event(kCorp, "CHD-0001", "mood"); }),
            "unavailable:sim_unavailable");
  nimbrel.clear_faults();
  EXPECT_TRUE(rows_of("care_events", kCorp).empty());
  EXPECT_EQ(stored_seq(kCorp, "CARE"), 0);
  EXPECT_TRUE(audit_entries(kCorp).empty());
  EXPECT_TRUE(events.empty());
  // The number is issued again by the next event.
  EXPECT_EQ(log_care_event(kCorp, "CHD-0001", "mood")["care_id"], "CARE-0001");
}

TEST_F(CareEventTest, ListsNewestFirstWithFiltersAndStamps) {
  put_event("CARE-0001", "CHD-0001", "2026-03-01T08:00:00.000000Z", "mood");
  put_event("CARE-0002", "CHD-0002", "2026-03-01T09:00:00.000000Z", "bottle");
  put_event("CARE-0003", "CHD-0001", "2026-03-01T09:00:00.000000Z", "bottle");
  put_event("CARE-0004", "CHD-0001", nullptr, "mood");
  put_event("CARE-0005", "CHD-0002", "not a time", "mood");
  put_event("CARE-0006", "CHD-0001", "2026-03-02T08:00:00.000000Z", "activity");

  struct Case {
    const char* name;
    CareListOptions opts;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"all, ties by the larger id, unreadable and missing stamps last",
       {},
       {"CARE-0006", "CARE-0003", "CARE-0002", "CARE-0001", "CARE-0005", "CARE-0004"}},
      {"one child", {.child_id = "CHD-0002"}, {"CARE-0002", "CARE-0005"}},
      {"one child and kind", {.child_id = "CHD-0001", .care_kind = "mood"}, {"CARE-0001", "CARE-0004"}},
      {"a blank child filter", {.child_id = "  "}, {}},
      {"a blank kind filter", {.care_kind = "\t"}, {}},
      {"a filter is not trimmed", {.child_id = " CHD-0001"}, {}},
      {"a malformed filter matches nothing", {.child_id = "chd-0001"}, {}},
      {"as_of keeps what existed then, and rows without a readable stamp",
       {.as_of = "2026-03-01T09:00:00Z"},
       {"CARE-0003", "CARE-0002", "CARE-0001", "CARE-0005", "CARE-0004"}},
      {"the earlier stamp bounds",
       {.as_of = "2026-03-05T00:00:00Z", .as_known_at = "2026-03-01T08:59:59.999999Z"},
       {"CARE-0001", "CARE-0005", "CARE-0004"}},
      {"offset and limit", {.limit = 2, .offset = 1}, {"CARE-0003", "CARE-0002"}},
      {"limit as digits", {.limit = "1"}, {"CARE-0006"}},
      {"no limit", {.limit = nullptr, .offset = 5}, {"CARE-0004"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed(c.opts), c.expected);
  }

  const std::vector<Value> rows = list_care_events(kCorp, {.child_id = "CHD-0002"});
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(keys_of(rows[0]), names(rowshape::kCareEventFields)) << "the declared order";

  struct Refusal {
    const char* name;
    std::string corp;
    CareListOptions opts;
    std::string expected;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {"corp", "gamma-corp", {}, "permission:missing_corp"},
           {"limit 0", kCorp, {.limit = 0}, "value:invalid_limit"},
           {"limit 501", kCorp, {.limit = 501}, "value:invalid_limit"},
           {"offset -1", kCorp, {.offset = -1}, "value:invalid_offset"},
           {"as_of", kCorp, {.as_of = "yesterday"}, "value:invalid_as_of"},
           {"as_known_at", kCorp, {.as_known_at = "later"}, "value:invalid_as_of"},
           {"a limit before a blank filter", kCorp, {.child_id = " ", .limit = 0},
            "value:invalid_limit"},
           {"a blank filter before the stamps", kCorp, {.child_id = " ", .as_of = "x"}, "ok"},
       }) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(outcome([&] { list_care_events(r.corp, r.opts); }), r.expected);
  }
}

}  // namespace
}  // namespace tby::care
