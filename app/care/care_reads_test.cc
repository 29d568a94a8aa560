// How the care operations read the store: the reads that decide a write are
// consistent, a start finds an open episode with one filtered partition read,
// a check, an end and a serve read their record by key, and a list reads its
// partition once.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/care/care.h"
#include "app/care/care_test_support.h"
#include "tests/support/nimbrel_clients.h"

namespace tby::care {
namespace {

using testing_support::CareStoreTest;
using testing_support::from_now;
using testing_support::kCorp;
using testing_support::outcome;
using tby::testing::served_calls;
using tby::testing::set_switches;

class CareReadsTest : public CareStoreTest {
 protected:
  void put_records() {
    put_child("CHD-0001", "2024-01-01");
    put_room("ROOM-0001");
    put_staff("STF-0001");
  }
};

// With reads that may answer from before the latest write, each record just
// written (a child, room and staff member, an open episode, a bottle) still
// counts for the next write.
TEST_F(CareReadsTest, StaleReadsDecideNoWrite) {
  TBY_NIMBREL_ONLY();
  set_switches(nimbrel, Value{{"stale_reads", true}});
  put_records();

  EXPECT_EQ(log_care_event(kCorp, "CHD-0001", "mood", {.room_id = "Oak"})["care_id"], "CARE-0001");
  const Value bottle = receive_breastmilk(kCorp, "CHD-0001", 120, "refrigerated", from_now(-60),
                                          {.received_by_staff_id = "STF-0001"});
  EXPECT_EQ(bottle["bottle_id"], "MILK-0001");
  EXPECT_EQ(serve_breastmilk(kCorp, "MILK-0001", "CHD-0001")["status"], "served");
  EXPECT_EQ(outcome([&] { serve_breastmilk(kCorp, "MILK-0001", "CHD-0001"); }),
            "value:invalid_breastmilk");

  const Value episode = start_sleep_episode(kCorp, "CHD-0001", "ROOM-0001",
                                            {.staff_id = "STF-0001"});
  EXPECT_EQ(episode["sleep_id"], "SLP-0001");
  EXPECT_EQ(outcome([&] { start_sleep_episode(kCorp, "CHD-0001", "ROOM-0001"); }),
            "value:invalid_sleep");
  EXPECT_EQ(log_sleep_check(kCorp, "SLP-0001", {.staff_id = "STF-0001"})["check_count"], 1);
  EXPECT_EQ(log_sleep_check(kCorp, "SLP-0001")["check_count"], 2);
  EXPECT_EQ(end_sleep_episode(kCorp, "SLP-0001")["status"], "awake");
  EXPECT_EQ(outcome([&] { end_sleep_episode(kCorp, "SLP-0001"); }), "value:invalid_sleep");

  set_switches(nimbrel, Value{{"stale_reads", false}});
  EXPECT_EQ(stored_seq(kCorp, "CARE"), 2) << "the logged event and the bottle feed";
  EXPECT_EQ(stored_seq(kCorp, "SLP"), 1);
  EXPECT_EQ(raw_row("sleep_episodes", kCorp, "SLP-0001")["checks"].size(), 2u);
  EXPECT_EQ(audit_entries(kCorp).size(), 7u);
}

// Partition reads (Query) and key reads (GetItem) of one operation, from
// nimbrel's counts. Other histories of the corp sit in the same partitions.
TEST_F(CareReadsTest, PartitionReadsOfEachOperation) {
  TBY_NIMBREL_ONLY();
  put_records();
  put_child("CHD-0002", "2024-01-01");
  for (int i = 0; i < 3; ++i) {
    const std::string id = start_sleep_episode(kCorp, "CHD-0002", "ROOM-0001")["sleep_id"];
    end_sleep_episode(kCorp, id);
    log_care_event(kCorp, "CHD-0002", "mood");
  }
  receive_breastmilk(kCorp, "CHD-0001", 120, "refrigerated", from_now(-60));

  struct Case {
    const char* name;
    std::function<void()> op;
    std::int64_t queries;
  };
  const std::vector<Case> cases = {
      {"start", [&] { start_sleep_episode(kCorp, "CHD-0001", "ROOM-0001"); }, 1},
      {"check", [&] { log_sleep_check(kCorp, "SLP-0004"); }, 0},
      {"end", [&] { end_sleep_episode(kCorp, "SLP-0004"); }, 0},
      {"serve", [&] { serve_breastmilk(kCorp, "MILK-0001", "CHD-0001"); }, 0},
      {"care events by child", [&] { list_care_events(kCorp, {.child_id = "CHD-0002"}); }, 1},
      {"bottles", [&] { list_breastmilk(kCorp); }, 1},
      {"episodes by child", [&] { list_sleep_episodes(kCorp, {.child_id = "CHD-0002"}); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t queries = served_calls(nimbrel, "dynamodb", "Query");
    const std::int64_t scans = served_calls(nimbrel, "dynamodb", "Scan");
    c.op();
    EXPECT_EQ(served_calls(nimbrel, "dynamodb", "Query") - queries, c.queries);
    EXPECT_EQ(served_calls(nimbrel, "dynamodb", "Scan") - scans, 0);
  }
  EXPECT_EQ(list_care_events(kCorp, {.child_id = "CHD-0002"}).size(), 3u);
  EXPECT_EQ(list_sleep_episodes(kCorp, {.child_id = "CHD-0002"}).size(), 3u);
}

}  // namespace
}  // namespace tby::care
