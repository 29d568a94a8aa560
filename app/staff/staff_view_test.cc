#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/staff/staff.h"
#include "app/staff/staff_internal.h"
#include "app/staff/staff_test_support.h"

namespace tby::staff {
namespace {

using testing_support::kCorp;

using PartitionTest = testing_support::StaffStoreTest;

// The rows filtering the whole partition in memory keeps, cut to sk and `fields`.
std::vector<Value> kept_in_memory(const std::vector<Value>& rows,
                                  const std::vector<detail::Equals>& where,
                                  const std::vector<std::string_view>& fields) {
  std::vector<Value> out;
  for (const Value& row : rows) {
    bool all = true;
    for (const detail::Equals& cond : where) {
      all = all && row.contains(cond.field) && row[std::string(cond.field)] == std::string(cond.value);
    }
    if (!all) continue;
    if (fields.empty()) {
      out.push_back(row);
      continue;
    }
    Value cut{{"sk", row["sk"]}};
    for (std::string_view field : fields) {
      if (row.contains(field)) cut[std::string(field)] = row[std::string(field)];
    }
    out.push_back(cut);
  }
  return out;
}

TEST_F(PartitionTest, KeepsWhatFilteringThePartitionInMemoryKeeps) {
  put_attendance("ATT-0001", "CHD-0001", "ROOM-0001");
  put_attendance("ATT-0002", "CHD-0002", "ROOM-0001", "checked_out");
  put_attendance("ATT-0003", "CHD-0003", "ROOM-0002");
  put_attendance("ATT-0004", "CHD-0004", "ROOM-0001");
  cloudhold::put_item(detail::ATTENDANCE_TABLE, kCorp, "ATT-0005",
                      Value{{"attendance_id", "ATT-0005"}, {"room_id", 1}, {"status", "checked_in"}});
  cloudhold::put_item(detail::ATTENDANCE_TABLE, "beta-corp", "ATT-0001",
                      Value{{"room_id", "ROOM-0001"}, {"status", "checked_in"}, {"child_id", "X"}});

  struct Case {
    const char* name;
    std::vector<detail::Equals> where;
    std::vector<std::string_view> fields;
    std::vector<std::string> expected;  // the sk of each row kept
  };
  const std::vector<Case> cases = {
      {"two conditions, one field", {{"room_id", "ROOM-0001"}, {"status", "checked_in"}},
       {"child_id"}, {"ATT-0001", "ATT-0004"}},
      {"one condition, whole rows", {{"status", "checked_in"}}, {}, {"ATT-0001", "ATT-0003",
                                                                      "ATT-0004", "ATT-0005"}},
      {"a number is not its text", {{"room_id", "1"}}, {}, {}},
      {"a field no row holds", {{"erasure_status", ""}}, {}, {}},
      {"no condition", {}, {"status"}, {"ATT-0001", "ATT-0002", "ATT-0003", "ATT-0004", "ATT-0005"}},
  };
  const auto check = [&](const Case& c) {
    const std::vector<Value> got = detail::partition_rows(detail::ATTENDANCE_TABLE, kCorp, c.where,
                                                          c.fields);
    EXPECT_EQ(got, kept_in_memory(cloudhold::query_corp(detail::ATTENDANCE_TABLE, kCorp), c.where,
                                  c.fields));
    std::vector<std::string> keys;
    for (const Value& row : got) keys.push_back(row["sk"]);
    return keys;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c), c.expected);
  }

  // Inside a transaction the staged writes are laid over and filtered alike.
  cloudhold::atomic(kCorp, [&] {
    put_attendance("ATT-0001", "CHD-0001", "ROOM-0001", "checked_out");
    put_attendance("ATT-0002", "CHD-0002", "ROOM-0001");
    put_attendance("ATT-0006", "CHD-0006", "ROOM-0001");
    cloudhold::delete_item(detail::ATTENDANCE_TABLE, kCorp, "ATT-0004");
    EXPECT_EQ(check(cases[0]), (std::vector<std::string>{"ATT-0002", "ATT-0006"}));
  });
}

}  // namespace
}  // namespace tby::staff
