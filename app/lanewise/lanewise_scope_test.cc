#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/lanewise/lanewise_internal.h"
#include "tests/support/outcome.h"

namespace tby::lanewise::detail {
namespace {

// The rows' "n" values, in order.
std::vector<int> ns(const std::vector<Value>& rows) {
  std::vector<int> out;
  for (const Value& r : rows) out.push_back(r.at("n").get<int>());
  return out;
}

std::vector<Value> people() {
  return {
      {{"n", 1}, {"last_name", "Smith"}, {"status", "active"}, {"hold", true}, {"weeks", 12},
       {"created_at", "2026-01-01T00:00:00.000000Z"}},
      {{"n", 2}, {"last_name", "\u00c9lan"}, {"status", "Active"}, {"hold", false}, {"weeks", 12.7},
       {"created_at", "2026-02-01T00:00:00.000000Z"}},
      {{"n", 3}, {"last_name", "Nismith"}, {"status", 0}, {"weeks", "12"}, {"note", nullptr},
       {"created_at", "2026-03-01T00:00:00.000000Z"}},
      {{"n", 4}, {"last_name", "Obi"}, {"status", 1}, {"hold", "yes"}, {"weeks", 0},
       {"tags", Value::array({"Quiet", {{"k", "Deep"}}})}, {"created_at", ""}},
      {{"n", 5}, {"last_name", ""}, {"status", "active"}, {"weeks", true},
       {"created_at", "not a stamp"}},
  };
}

const ScopeOptions kFilters = {
    .exact = {{"status", "status"}},
    .substr = {{"last_name", "last_name"}},
    .bool_fields = {{"hold", "hold"}},
    .int_fields = {{"weeks", "weeks"}},
};

struct Case {
  const char* name;
  QueryMap qs;
  std::vector<int> items;  // the page's "n" values
  std::int64_t total;
};

TEST(ScopePage, FiltersSearchAndPaging) {
  const std::vector<Case> cases = {
      {"no filters, a page", {{"limit", {"2"}}, {"offset", {"1"}}}, {2, 3}, 5},
      {"offset past the end", {{"limit", {"2"}}, {"offset", {"9"}}}, {}, 5},
      {"exact given empty", {{"limit", {"9"}}, {"status", {""}}}, {1, 2, 3, 4, 5}, 5},
      {"exact is case-sensitive", {{"limit", {"9"}}, {"status", {" active "}}}, {1, 5}, 2},
      {"exact 0 never matches the number 0", {{"limit", {"9"}}, {"status", {"0"}}}, {}, 0},
      {"exact 1 matches the number 1", {{"limit", {"9"}}, {"status", {"1"}}}, {4}, 1},
      {"exact blank: empty page before a bad boolean",
       {{"limit", {"9"}}, {"status", {" "}}, {"hold", {"maybe"}}}, {}, 0},
      {"substring ignores case", {{"limit", {"9"}}, {"last_name", {"SMI"}}}, {1, 3}, 2},
      {"substring, full lower-casing", {{"limit", {"9"}}, {"last_name", {"\u00c9L"}}}, {2}, 1},
      {"substring blank", {{"limit", {"9"}}, {"last_name", {"\t"}}}, {}, 0},
      {"boolean true", {{"limit", {"9"}}, {"hold", {"TRUE"}}}, {1, 4}, 2},
      {"boolean false keeps rows lacking the field", {{"limit", {"9"}}, {"hold", {" false"}}},
       {2, 3, 5}, 3},
      {"integer between blanks", {{"limit", {"9"}}, {"weeks", {" 12 "}}}, {1, 2, 3}, 3},
      {"integer 0 matches empty fields", {{"limit", {"9"}}, {"weeks", {"0"}}}, {4}, 1},
      {"integer 1 matches true", {{"limit", {"9"}}, {"weeks", {"1"}}}, {5}, 1},
      {"filters narrow in turn",
       {{"limit", {"9"}}, {"status", {"active"}}, {"weeks", {"12"}}}, {1}, 1},
      {"search given empty", {{"limit", {"9"}}, {"q", {""}}}, {1, 2, 3, 4, 5}, 5},
      {"search blank", {{"limit", {"3"}}, {"offset", {"2"}}, {"q", {" "}}}, {}, 0},
      {"search none finds nulls", {{"limit", {"9"}}, {"q", {"None"}}}, {3}, 1},
      {"search true finds booleans", {{"limit", {"9"}}, {"q", {"true"}}}, {1, 5}, 2},
      {"search inside lists and maps", {{"limit", {"9"}}, {"q", {"deep"}}}, {4}, 1},
      {"search after filters", {{"limit", {"9"}}, {"q", {"smith"}}, {"hold", {"false"}}}, {3}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListResult page = scope_page(people(), c.qs, kFilters);
    EXPECT_EQ(ns(page.items), c.items);
    EXPECT_EQ(page.total, c.total);
    EXPECT_EQ(page.limit, std::stoll(c.qs.at("limit").front()));
    EXPECT_EQ(page.offset, c.qs.count("offset") ? std::stoll(c.qs.at("offset").front()) : 0);
  }
}

TEST(ScopePage, ErrorsInPipelineOrder) {
  struct ErrorCase {
    const char* name;
    QueryMap qs;
    std::string expected;
  };
  const std::vector<ErrorCase> cases = {
      {"paging before filters", {{"limit", {"0"}}, {"hold", {"x"}}}, "bad:invalid_limit"},
      {"offset", {{"limit", {"5"}}, {"offset", {"-1"}}}, "bad:invalid_offset"},
      {"boolean empty", {{"limit", {"5"}}, {"hold", {""}}}, "bad:invalid_request"},
      {"boolean yes", {{"limit", {"5"}}, {"hold", {"yes"}}}, "bad:invalid_request"},
      {"integer blank", {{"limit", {"5"}}, {"weeks", {"  "}}}, "bad:invalid_request"},
      {"integer not digits", {{"limit", {"5"}}, {"weeks", {"1x"}}}, "value:invalid_request"},
      {"integer signed", {{"limit", {"5"}}, {"weeks", {"-1"}}}, "value:invalid_request"},
      {"bad known-at bound", {{"limit", {"5"}}, {"as_known_at", {"x"}}}, "value:invalid_as_of"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = tby::testing::outcome([&] { scope_page(people(), c.qs, kFilters); });
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ScopePage, VisibilityBounds) {
  const QueryMap query_as_of = {{"limit", {"9"}}, {"as_of", {"2026-01-15T00:00:00Z"}}};
  // Not temporal: the query's as_of is no bound.
  EXPECT_EQ(ns(scope_page(people(), query_as_of).items), (std::vector<int>{1, 2, 3, 4, 5}));
  // Temporal: rows created after the bound go; unreadable stamps stay.
  EXPECT_EQ(ns(scope_page(people(), query_as_of, {.temporal = true}).items),
            (std::vector<int>{1, 4, 5}));
  // The request's stamp wins over the query's.
  EXPECT_EQ(ns(scope_page(people(), query_as_of,
                          {.as_of = "2026-02-15T00:00:00Z", .temporal = true})
                   .items),
            (std::vector<int>{1, 2, 4, 5}));
  // The known-at bound applies without temporal; the earlier bound counts.
  EXPECT_EQ(ns(scope_page(people(), {{"limit", {"9"}}, {"as_known_at", {"2026-02-01T00:00:00Z"}}})
                   .items),
            (std::vector<int>{1, 2, 4, 5}));
  EXPECT_EQ(ns(scope_page(people(), query_as_of,
                          {.known_at = "2026-03-15T00:00:00Z", .temporal = true})
                   .items),
            (std::vector<int>{1, 4, 5}));
}

TEST(FilterValues, TextAndIntegerForms) {
  const Value v = {{"zero", 0}, {"f", 3.0}, {"neg", -7}, {"list", Value::array({"a"})},
                   {"big", 1e300}, {"digits", "0012"}, {"mixed", "12a"}, {"neg_f", -2.9}};
  EXPECT_EQ(filter_text(nullptr), "");
  EXPECT_EQ(filter_text(&v.at("zero")), "");
  EXPECT_EQ(filter_text(&v.at("f")), "3.0");
  EXPECT_EQ(filter_text(&v.at("neg")), "-7");
  EXPECT_EQ(filter_text(&v.at("list")), "['a']");
  EXPECT_EQ(filter_int(nullptr), 0);
  EXPECT_EQ(filter_int(&v.at("f")), 3);
  EXPECT_EQ(filter_int(&v.at("neg_f")), -2);
  EXPECT_EQ(filter_int(&v.at("neg")), -7);
  EXPECT_EQ(filter_int(&v.at("digits")), 12);
  EXPECT_EQ(filter_int(&v.at("mixed")), std::nullopt);
  EXPECT_EQ(filter_int(&v.at("list")), std::nullopt);
  EXPECT_EQ(filter_int(&v.at("big")), std::nullopt);
}

}  // namespace
}  // namespace tby::lanewise::detail
