#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/staff/staff.h"
#include "app/staff/staff_test_support.h"

namespace tby::staff {
namespace {

using testing_support::date_from_today;
using testing_support::kCorp;
using testing_support::outcome;

using ReadsTest = testing_support::StaffStoreTest;

std::string ids_of(const std::vector<Value>& views) {
  std::string ids;
  for (const Value& view : views) ids += (ids.empty() ? "" : ",") + view["staff_id"].get<std::string>();
  return ids;
}

TEST_F(ReadsTest, ViewCountsValidBriefingsAndShowsTheLatestOfAll) {
  put_room("ROOM-0001");
  put_room("ROOM-0002");
  const std::string id = add_member("teacher", "ROOM-0001", "2024-12-01T00:00:00Z");
  clear_member(id, "2099-12-31", "2024-12-01T00:00:00Z");
  const std::string other = add_member();
  acknowledge_room_briefing(kCorp, id, "ROOM-0001", {.as_of = "2025-01-01T08:00:00Z"});
  acknowledge_room_briefing(kCorp, other, "ROOM-0001", {.as_of = "2025-01-03T08:00:00Z"});
  acknowledge_room_briefing(kCorp, id, "ROOM-0002", {.as_of = "2025-01-02T08:00:00Z"});
  invalidate_room_briefings(kCorp, "ROOM-0002");

  const Value view = get_staff(kCorp, id);
  EXPECT_EQ(view["is_eligible"], true);
  EXPECT_EQ(view["briefings_count"], 1);
  EXPECT_EQ(view["last_briefing_at"], "2025-01-02T08:00:00.000000Z") << "the invalidated one";
  ASSERT_EQ(view["room_briefings"].size(), 2u);
  EXPECT_EQ(view["room_briefings"][0]["briefing_id"], "BRIEF-0001");
  EXPECT_EQ(view["room_briefings"][1]["briefing_id"], "BRIEF-0003");
  EXPECT_EQ(view["room_briefings"][1]["is_valid"], false);
  EXPECT_FALSE(view["room_briefings"][0].contains("corp_id"));
  EXPECT_FALSE(view["room_briefings"][0].contains("sk"));

  // At a point in time the later briefing is not there yet.
  const Value earlier = get_staff(kCorp, id, {.as_known_at = "2025-01-01T12:00:00Z"});
  EXPECT_EQ(earlier["is_eligible"], true);
  EXPECT_EQ(earlier["briefings_count"], 1);
  EXPECT_EQ(earlier["last_briefing_at"], "2025-01-01T08:00:00.000000Z");
  EXPECT_EQ(earlier["room_briefings"].size(), 1u);
}

TEST_F(ReadsTest, GetAnswersEmptyForNoMemberAndChecksItsArguments) {
  EXPECT_EQ(get_staff(kCorp, "STF-0001"), Value::object());
  EXPECT_EQ(outcome([&] { get_staff("gamma-corp", "STF-0001"); }), "permission:missing_corp");
  EXPECT_EQ(outcome([&] { get_staff(kCorp, "STF-0001", {.as_known_at = "x"}); }),
            "value:invalid_as_of");
}

TEST_F(ReadsTest, AMemberTheCheckCannotSeeIsShownNotEligible) {
  const std::string future = add_member("teacher", "ROOM-0001", "2099-01-01T00:00:00Z");
  clear_member(future, "2099-12-31", "2099-01-01T00:00:00Z");
  const std::string now_member = eligible_member();

  EXPECT_EQ(get_staff(kCorp, future)["is_eligible"], false);
  const std::vector<Value> listed = list_staff(kCorp, {.limit = nullptr});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["staff_id"], future);
  EXPECT_EQ(listed[0]["is_eligible"], false);
  EXPECT_EQ(listed[1]["staff_id"], now_member);
  EXPECT_EQ(listed[1]["is_eligible"], true);
  // Asked at its own time it is eligible.
  EXPECT_EQ(get_staff(kCorp, future, {.as_of = "2099-06-01T00:00:00Z"})["is_eligible"], true);
}

TEST_F(ReadsTest, ListOrderFiltersAndPaging) {
  for (const char* stamp : {"2025-01-02T00:00:00Z", "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z",
                            "2025-01-03T00:00:00Z"}) {
    register_staff(kCorp, "Member", "teacher", {.as_of = stamp});
  }
  set_staff_status(kCorp, "STF-0001", "suspended", {.as_of = "2025-02-01T00:00:00Z"});
  // A row without created_at (written by hand) sorts as the oldest.
  cloudhold::put_item(STAFF_TABLE, kCorp, "STF-0099",
                      Value{{"staff_id", "STF-0099"}, {"full_name", "No Stamp"},
                            {"role_title", "nurse"}, {"status", "active"}});

  struct Case {
    const char* name;
    ListOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"all, ties to the higher id", {.limit = nullptr},
       "STF-0004,STF-0003,STF-0001,STF-0002,STF-0099"},
      {"default page", {}, "STF-0004,STF-0003,STF-0001,STF-0002,STF-0099"},
      {"limit and offset", {.limit = 2, .offset = 1}, "STF-0003,STF-0001"},
      {"limit as digits", {.limit = "1"}, "STF-0004"},
      {"offset past the end", {.offset = 9}, ""},
      {"title", {.role_title = "nurse"}, "STF-0099"},
      {"status", {.status = "suspended"}, "STF-0001"},
      {"title no member holds", {.role_title = "Teacher"}, ""},
      {"blank title", {.role_title = "  "}, ""},
      {"blank status", {.status = "\t"}, ""},
      {"at a point in time, with the unstamped row", {.as_of = "2025-01-01T12:00:00Z"},
       "STF-0002,STF-0099"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(list_staff(kCorp, c.opts)), c.expected);
  }

  struct Refusal {
    const char* name;
    std::string corp;
    ListOptions opts;
    std::string expected;
  };
  const std::vector<Refusal> refusals = {
      {"corp", "gamma-corp", {}, "permission:missing_corp"},
      {"limit 0", kCorp, {.limit = 0}, "value:invalid_limit"},
      {"limit 501", kCorp, {.limit = 501}, "value:invalid_limit"},
      {"offset negative", kCorp, {.offset = -1}, "value:invalid_offset"},
      {"as_of malformed", kCorp, {.as_of = "yesterday"}, "value:invalid_as_of"},
      {"as_known_at malformed", kCorp, {.as_known_at = "2025"}, "value:invalid_as_of"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { list_staff(c.corp, c.opts); }), c.expected);
  }
}

TEST_F(ReadsTest, ListShowsEachMembersOwnEligibilityAndBriefings) {
  put_room("ROOM-0002");
  const std::string cleared = eligible_member();
  const std::string expired = add_member();
  clear_member(expired, date_from_today(-1));
  const std::string bare = add_member();
  acknowledge_room_briefing(kCorp, bare, "ROOM-0002");

  const std::vector<Value> listed = list_staff(kCorp);
  ASSERT_EQ(ids_of(listed), bare + "," + expired + "," + cleared);
  EXPECT_EQ(listed[0]["is_eligible"], false);
  EXPECT_EQ(listed[0]["briefings_count"], 1);
  EXPECT_EQ(listed[1]["is_eligible"], false);
  EXPECT_EQ(listed[1]["briefings_count"], 0);
  EXPECT_EQ(listed[2]["is_eligible"], true);
  EXPECT_EQ(listed[2]["room_briefings"], Value::array());
  for (const Value& view : listed) {
    EXPECT_EQ(view, get_staff(kCorp, view["staff_id"].get<std::string>())) << view.dump();
  }
}

TEST_F(ReadsTest, ListReadsThreeTablesWhateverTheNumberOfMembers) {
  TBY_NIMBREL_ONLY();
  put_room("ROOM-0002");
  const auto queries_of_list = [&] {
    const std::int64_t before = served_calls(nimbrel, "dynamodb", "Query") +
                                served_calls(nimbrel, "dynamodb", "GetItem") +
                                served_calls(nimbrel, "dynamodb", "Scan");
    list_staff(kCorp, {.limit = nullptr});
    return served_calls(nimbrel, "dynamodb", "Query") +
           served_calls(nimbrel, "dynamodb", "GetItem") +
           served_calls(nimbrel, "dynamodb", "Scan") - before;
  };
  const std::string first = eligible_member();
  acknowledge_room_briefing(kCorp, first, "ROOM-0002");
  EXPECT_EQ(queries_of_list(), 3);
  for (int n = 0; n < 12; ++n) acknowledge_room_briefing(kCorp, eligible_member(), "ROOM-0002");
  EXPECT_EQ(queries_of_list(), 3);
}

}  // namespace
}  // namespace tby::staff
