#include "app/rowshape/rowshape_rows.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tby::rowshape {
namespace {

constexpr std::array<std::string_view, 3> kFields = {"thing_id", "name", "created_at"};

TEST(Rows, InFieldOrder) {
  struct Case {
    const char* name;
    Value row;
    std::string expected;  // dump of the result
  } cases[] = {
      {"scrambled members come back in declared order",
       {{"created_at", "t"}, {"sk", "T-1"}, {"name", "n"}, {"corp_id", "c"}, {"thing_id", "T-1"}},
       R"({"thing_id":"T-1","name":"n","created_at":"t"})"},
      {"members outside the list follow in the row's order",
       {{"extra", 1}, {"name", "n"}, {"thing_id", "T-1"}, {"more", true}},
       R"({"thing_id":"T-1","name":"n","extra":1,"more":true})"},
      {"a missing field is left out",
       {{"created_at", "t"}, {"thing_id", "T-1"}},
       R"({"thing_id":"T-1","created_at":"t"})"},
      {"only keys", {{"corp_id", "c"}, {"sk", "s"}}, "{}"},
      {"not a map", Value::array(), "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_field_order(c.row, kFields).dump(), c.expected) << c.name;
  }
}

TEST(Rows, SortNewestFirst) {
  std::vector<Value> rows = {
      {{"thing_id", "T-0001"}, {"created_at", "2026-01-01T00:00:00.000000Z"}, {"n", 1}},
      {{"thing_id", "T-0002"}, {"created_at", "not a stamp"}, {"n", 2}},
      {{"thing_id", "T-0003"}, {"created_at", "2026-01-02T00:00:00.000000Z"}, {"n", 3}},
      {{"thing_id", "T-10000"}, {"created_at", "2026-01-02T00:00:00.000000Z"}, {"n", 4}},
      {{"thing_id", "T-0005"}, {"created_at", "2026-01-01T01:00:00+02:00"}, {"n", 5}},
      {{"created_at", "2026-01-03T00:00:00.000000Z"}, {"n", 6}},
      {{"thing_id", "T-0002"}, {"n", 7}},
  };
  sort_newest_first(rows, "thing_id");
  std::vector<int> order;
  for (const Value& row : rows) order.push_back(row["n"].get<int>());
  // Ids compare as bytes: "T-10000" < "T-0003" is false ('1' > '0'); the
  // offset stamp is 23:00 of the day before; rows without a readable stamp go
  // last, equal ones in their order.
  EXPECT_EQ(order, (std::vector<int>{6, 4, 3, 1, 5, 2, 7}));
}

TEST(Rows, NewestPage) {
  const std::vector<Value> rows = {
      {{"sk", "T-0001"},
       {"created_at", "2026-01-01T00:00:00.000000Z"},
       {"child_id", "CHD-0001"},
       {"thing_id", "T-0001"}},
      {{"thing_id", "T-0002"},
       {"child_id", "CHD-0002"},
       {"created_at", "2026-01-02T00:00:00.000000Z"}},
      {{"thing_id", "T-0003"},
       {"child_id", "CHD-0001"},
       {"created_at", "2026-01-03T00:00:00.000000Z"}},
  };
  struct Case {
    const char* name;
    PageSpec spec;
    std::string expected;  // ids
  } cases[] = {
      {"all", {.fields = kFields}, "T-0003,T-0002,T-0001"},
      {"one child", {.fields = kFields, .child_id = "CHD-0001"}, "T-0003,T-0001"},
      {"a page", {.fields = kFields, .limit = 1, .offset = 1}, "T-0002"},
      {"past the end", {.fields = kFields, .offset = 3}, ""},
      {"as of", {.fields = kFields, .as_of = "2026-01-02T00:00:00Z"}, "T-0002,T-0001"},
      {"known at", {.fields = kFields, .as_known_at = "2026-01-01T12:00:00Z"}, "T-0001"},
  };
  for (const Case& c : cases) {
    std::string ids;
    for (const Value& row : newest_page(rows, c.spec)) {
      ids += (ids.empty() ? "" : ",") + row["thing_id"].get<std::string>();
      EXPECT_EQ(row.begin().key(), "thing_id") << "in field order, keys dropped";
    }
    EXPECT_EQ(ids, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tby::rowshape
