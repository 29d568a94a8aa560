/*
 * Drives scheduling, closing, listing and the due list through the public functions, then reads
 * raw rows and audit entries back to confirm what was stored. Refusals go through outcome, which
 * turns a call into "ok" or a text of error class and code that a table of cases can compare.
 * Footprints taken before and after such a table show that refused calls left the store as it was.
 * Several tests name ids outright and so depend on the order of their schedule calls, because
 * numbering starts at ACT-0001 in each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/compliance/compliance.h"
#include "app/compliance/compliance_test_support.h"

namespace tby::compliance {
namespace {

using testing_support::ids_of;
using testing_support::kCorp;
using testing_support::kT0;
using testing_support::keys_of;
using testing_support::outcome;

// Supplies a valid kind and summary, so that a test varies only the due time and the options.
class ActivitiesTest : public testing_support::ComplianceStoreTest {
 protected:
  Value schedule(const Value& due_at, ScheduleOptions opts = {}) {
    return schedule_activity(kCorp, "follow_up", "Check the fence", due_at, opts);
  }
};

TEST_F(ActivitiesTest, SchedulingStoresTheCanonicalDueTimeAndItsReferences) {
  // Both rows must exist before the last schedule call, which looks them up. Their statuses are
  // the unusual part, and neither blocks the reference.
  put_child("CHD-10000", Value{{"erasure_status", "crypto_shredded"}});
  put("staff", "STF-0002", Value{{"staff_id", "STF-0002"}, {"status", "terminated"}});
  struct Case {
    const char* due_at;
    const char* stored;
  };
  // A bare "T" means midnight, an offset is converted to UTC (09:30 at +02:00 is 07:30), a missing
  // zone is read as UTC, and fractions are padded to six digits.
  const std::vector<Case> cases = {
      {"2026-03-01T", "2026-03-01T00:00:00.000000Z"},
      {"2026-03-01T09:30:00+02:00", "2026-03-01T07:30:00.000000Z"},
      {"2026-02-20T09:00:00Z", "2026-02-20T09:00:00.000000Z"},
      {"2026-02-20t09:00:00.5", "2026-02-20T09:00:00.500000Z"},
  };
  // These four calls use up ACT-0001 to ACT-0004, which is why the next activity is ACT-0005.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.due_at);
    EXPECT_EQ(schedule(c.due_at)["due_at"], c.stored);
  }
  // An erased child and a terminated member can still be named.
  const Value made = schedule_activity(kCorp, "custody_review", "Ab", "2026-03-01T",
                                       {.child_id = "CHD-10000",
                                        .staff_id = "STF-0002",
                                        .enrollment_id = "ENR-42",
                                        .incident_id = std::string(20, 'x'),
                                        .as_of = "2026-01-02T03:04:05Z",
                                        .actor_role = "viewer"});
  // The comparison covers the order of the keys as well as their names.
  EXPECT_EQ(keys_of(made), std::vector<std::string>(rowshape::kActivityFields.begin(),
                                                    rowshape::kActivityFields.end()));
  EXPECT_EQ(made["activity_id"], "ACT-0005");
  EXPECT_EQ(made["child_id"], "CHD-10000");
  EXPECT_EQ(made["incident_id"], std::string(20, 'x'));
  // The as_of option becomes the creation stamp, written with six fractional digits.
  EXPECT_EQ(made["created_at"], "2026-01-02T03:04:05.000000Z");
  EXPECT_EQ(made["updated_at"], made["created_at"]);
  // The raw row is the returned view plus the two storage keys. Key order does not matter in this
  // comparison.
  Value stored = made;
  stored.update(Value{{"corp_id", kCorp}, {"sk", "ACT-0005"}});
  EXPECT_EQ(tby::testing::unordered(raw_row("activities", kCorp, "ACT-0005")),
            tby::testing::unordered(stored));
  const Value entry = audit_entries(kCorp).back();
  EXPECT_EQ(entry["actor_role"], "viewer");
  // The details are stored as JSON text, so the space after the colon counts.
  EXPECT_EQ(entry["details"], "{\"kind\": \"custody_review\"}");
  EXPECT_EQ(entry["created_at"], "2026-01-02T03:04:05.000000Z");
  // Four from the loop and one from the call with references.
  EXPECT_EQ(event_count("activity.create"), 5u);
}

TEST_F(ActivitiesTest, RefusedSchedulesWriteNothing) {
  // With this child stored, the line feed case can only fail on the form of the id, not because
  // the child is missing.
  put_child("CHD-0001");
  const tby::testing::Footprint before = footprint();
  struct Case {
    const char* name;
    Value kind, summary, due_at;
    ScheduleOptions opts;
    std::string expected;
  };
  // Valid values, so that most cases below break a single argument.
  const Value ok_kind = "follow_up", ok_sum = "Check", ok_due = "2026-03-01T";
  // The summary cases sit just outside the limits of 2 and 240 characters. Two cases carry two
  // faults each to fix the order of checks: a missing child wins over a malformed staff id, and a
  // bad as_of wins over a bad kind.
  const std::vector<Case> cases = {
      {"kind", "audit", ok_sum, ok_due, {}, "value:invalid_activity"},
      {"kind number", 3, ok_sum, ok_due, {}, "value:invalid_activity"},
      {"summary 1", ok_kind, "x", ok_due, {}, "value:invalid_activity"},
      {"summary 241", ok_kind, std::string(241, 'x'), ok_due, {}, "value:invalid_activity"},
      {"due empty", ok_kind, ok_sum, "", {}, "value:invalid_activity"},
      {"due 30 Feb", ok_kind, ok_sum, "2026-02-30T", {}, "value:invalid_activity"},
      {"due 1899", ok_kind, ok_sum, "1899-12-31T00:00:00Z", {}, "value:invalid_activity"},
      {"due number", ok_kind, ok_sum, 20260301, {}, "value:invalid_activity"},
      {"child 3 digits", ok_kind, ok_sum, ok_due, {.child_id = "CHD-001"},
       "value:invalid_activity"},
      {"child line feed", ok_kind, ok_sum, ok_due, {.child_id = "CHD-0001\n"},
       "value:invalid_activity"},
      {"child missing", ok_kind, ok_sum, ok_due, {.child_id = "CHD-0009"},
       "not_found:child_not_found"},
      {"missing child beats bad staff", ok_kind, ok_sum, ok_due,
       {.child_id = "CHD-0009", .staff_id = "STF-1"}, "not_found:child_not_found"},
      {"staff missing", ok_kind, ok_sum, ok_due, {.staff_id = "STF-0001"},
       "not_found:staff_not_found"},
      {"ref of 21", ok_kind, ok_sum, ok_due, {.enrollment_id = std::string(21, 'e')},
       "value:invalid_activity"},
      {"ref with a blank", ok_kind, ok_sum, ok_due, {.incident_id = "INC 1"},
       "value:invalid_activity"},
      {"as_of before the fields", "bad", ok_sum, ok_due, {.as_of = "soon"},
       "value:invalid_as_of"},
      {"role", ok_kind, ok_sum, ok_due, {.actor_role = "Owner"}, "permission:invalid_role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { schedule_activity(kCorp, c.kind, c.summary, c.due_at, c.opts); }),
              c.expected);
  }
  // All three fields are bad as well, yet the unknown corp is reported, because the caller is
  // checked first.
  EXPECT_EQ(outcome([&] { schedule_activity("nobody", "x", "x", "x"); }), "permission:missing_corp");
  EXPECT_EQ(footprint(), before);
}

TEST_F(ActivitiesTest, AnActivityLeavesOpenOnce) {
  const std::string id = schedule("2026-03-01T")["activity_id"];
  // The explicit as_of is what lands in completed_at.
  const Value done = complete_activity(kCorp, id, "Fixed", {.as_of = "2026-03-02T00:00:00Z"});
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["resolution_note"], "Fixed");
  EXPECT_EQ(done["completed_at"], "2026-03-02T00:00:00.000000Z");
  EXPECT_EQ(done["cancel_reason"], "");
  const std::string other = schedule("2026-03-01T")["activity_id"];
  // A teacher may close an activity, unlike the viewer in the table below.
  const Value cancelled = cancel_activity(kCorp, other, "Moved", {.actor_role = "teacher"});
  EXPECT_EQ(cancelled["cancel_reason"], "Moved");
  EXPECT_EQ(cancelled["completed_at"], "");
  // Taken after both closings, so that it can only differ if one of the refused calls below writes
  // something.
  const tby::testing::Footprint before = footprint();
  struct Case {
    const char* name;
    std::string id;
    Value text;
    WriteOptions opts;
    bool cancel;
    std::string expected;
  };
  // The viewer case has three faults at once, role, empty text and unknown id, and the role wins.
  // The empty note and the note of 241 characters target an activity that is already completed,
  // which shows that the text is checked before the status.
  const std::vector<Case> cases = {
      {"complete twice", id, "again", {}, false, "value:uncompletable_activity"},
      {"cancel a completed one", id, "again", {}, true, "value:uncompletable_activity"},
      {"complete a cancelled one", other, "x", {}, false, "value:uncompletable_activity"},
      {"no such activity", "ACT-0099", "x", {}, false, "not_found:activity_not_found"},
      {"viewer before the note and the id", "ACT-0099", "", {.actor_role = "viewer"}, true,
       "permission:insufficient_role"},
      {"empty note", id, "", {}, false, "value:invalid_activity"},
      {"note 241", id, std::string(241, 'n'), {}, true, "value:invalid_activity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] {
                c.cancel ? cancel_activity(kCorp, c.id, c.text, c.opts)
                         : complete_activity(kCorp, c.id, c.text, c.opts);
              }),
              c.expected);
  }
  EXPECT_EQ(footprint(), before);
  // The refused cancellation did not overwrite the earlier completion.
  EXPECT_EQ(raw_row("activities", kCorp, id)["status"], "completed");
}

// Either thread may win, so the test accepts both orders but demands exactly one success. The
// loser must find the row already closed and report that, which holds only while the read and the
// write in close_activity are atomic.
TEST_F(ActivitiesTest, CompleteAgainstCancelGivesOneRefusal) {
  const std::string id = schedule("2026-03-01T")["activity_id"];
  // Each thread writes its own string, and both are read only after the joins, so no lock is
  // needed.
  std::string first, second;
  std::thread a([&] { first = outcome([&] { complete_activity(kCorp, id, "Done"); }); });
  std::thread b([&] { second = outcome([&] { cancel_activity(kCorp, id, "Dropped"); }); });
  a.join();
  b.join();
  EXPECT_EQ((std::vector<std::string>{first, second} ==
                 std::vector<std::string>{"ok", "value:uncompletable_activity"} ||
             std::vector<std::string>{second, first} ==
                 std::vector<std::string>{"ok", "value:uncompletable_activity"}),
            true)
      << first << " / " << second;
  // One entry for the scheduling and one for the winner; the loser leaves none.
  EXPECT_EQ(audit_entries(kCorp).size(), 2u);
}

TEST_F(ActivitiesTest, ListsFilterSortAndPage) {
  // Equal stamps: the greater id as text first.
  for (const char* id : {"ACT-0009", "ACT-0010"}) {
    // Written straight to the table to give both rows chosen ids and the same stamps. This takes
    // no sequence numbers, so the schedule call below still gets ACT-0001.
    put("activities", id,
        rowshape::make_row(rowshape::kActivityFields,
                           {id, "follow_up", "s", "2026-02-01T00:00:00.000000Z", "", "", "", "",
                            "open", "", "", "", kT0, kT0}));
  }
  schedule("2026-03-01T", {.as_of = "2026-02-01T00:00:00Z"});  // ACT-0001, newest
  // Gives the status filter a row that is not open.
  cancel_activity(kCorp, "ACT-0009", "No");
  EXPECT_EQ(ids_of(list_activities(kCorp), "activity_id"), "ACT-0001,ACT-0010,ACT-0009");
  EXPECT_EQ(ids_of(list_activities(kCorp, "", "open"), "activity_id"), "ACT-0001,ACT-0010");
  EXPECT_EQ(ids_of(list_activities(kCorp, "follow_up", "cancelled"), "activity_id"), "ACT-0009");
  // A blank or padded filter matches nothing; only an empty one means no filter.
  EXPECT_TRUE(list_activities(kCorp, "", " ").empty());
  EXPECT_TRUE(list_activities(kCorp, " follow_up").empty());
  // A null limit is accepted, and the offset of 1 skips the newest row.
  EXPECT_EQ(ids_of(list_activities(kCorp, "", "", {.limit = nullptr, .offset = 1}), "activity_id"),
            "ACT-0010,ACT-0009");
  // ACT-0001 was created a day after this moment and is therefore hidden.
  EXPECT_EQ(ids_of(list_activities(kCorp, "", "", {.as_of = "2026-01-31T00:00:00Z"}),
                   "activity_id"),
            "ACT-0010,ACT-0009");
  // Zero and 501 are refused with an error, not clamped to a usable limit.
  EXPECT_EQ(outcome([&] { list_activities(kCorp, "", "", {.limit = 0}); }), "value:invalid_limit");
  EXPECT_EQ(outcome([&] { list_activities(kCorp, "", "", {.limit = 501}); }), "value:invalid_limit");
  EXPECT_EQ(outcome([&] { list_activities(kCorp, "", "", {.offset = -1}); }),
            "value:invalid_offset");
}

TEST_F(ActivitiesTest, TheDueListAtAMoment) {
  // Created well before the moments queried below, so that due time and status alone decide
  // whether these rows appear.
  const ScheduleOptions early = {.as_of = "2026-02-01T00:00:00Z"};
  schedule("2026-03-01T10:00:00Z", early);  // ACT-0001
  schedule("2026-03-01T09:00:00Z", early);  // ACT-0002
  schedule("2026-03-01T09:00:00Z", early);  // ACT-0003
  schedule("2026-03-01T08:00:00Z", early);  // ACT-0004, completed
  complete_activity(kCorp, "ACT-0004", "Done");
  // Due early but created on 5 March, so it must stay out of the lists for 1 March despite its due
  // time.
  schedule("2026-02-01T", {.as_of = "2026-03-05T00:00:00Z"});  // ACT-0005, created later
  // ACT-0001 is due at exactly this moment and is included. The two activities due at 09:00 are
  // ordered by id.
  EXPECT_EQ(ids_of(due_activities(kCorp, "2026-03-01T10:00:00Z"), "activity_id"),
            "ACT-0002,ACT-0003,ACT-0001");
  EXPECT_EQ(ids_of(due_activities(kCorp, "2026-03-01T09:59:59.999999Z"), "activity_id"),
            "ACT-0002,ACT-0003");
  // ACT-0004 was due at 08:00 and would be listed here if it were still open.
  EXPECT_TRUE(due_activities(kCorp, "2026-03-01T08:59:59.999999Z").empty());
  // ACT-0005 now exists and comes first, having the earliest due time.
  EXPECT_EQ(ids_of(due_activities(kCorp, "2026-03-06T00:00:00Z"), "activity_id"),
            "ACT-0005,ACT-0002,ACT-0003,ACT-0001");
  for (const Value& as_of : {Value(), Value(""), Value("  ")}) {
    EXPECT_EQ(outcome([&] { due_activities(kCorp, as_of); }), "value:missing_as_of");
  }
  // A date without the "T" is not accepted as a moment.
  EXPECT_EQ(outcome([&] { due_activities(kCorp, "2026-03-01"); }), "value:invalid_as_of");
  // A malformed as_known_at gives the same error code as a malformed as_of.
  EXPECT_EQ(outcome([&] { due_activities(kCorp, "2026-03-01T10:00:00Z", "later"); }),
            "value:invalid_as_of");
}

}  // namespace
}  // namespace tby::compliance
