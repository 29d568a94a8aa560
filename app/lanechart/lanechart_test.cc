#include "app/lanechart/lanechart.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tby::lanechart {
namespace {

struct MatchCase {
  const char* name;
  std::string method;
  std::string path;
  int route;                      // 0: no match
  std::optional<std::string> id;  // the bound "id", nullopt for an empty map
};

TEST(MatchRoute, Table) {
  const std::vector<MatchCase> cases = {
      {"literal", "GET", "/api/households", 2, std::nullopt},
      {"one trailing slash", "GET", "/api/households/", 2, std::nullopt},
      {"every trailing slash", "GET", "/api/households///", 2, std::nullopt},
      {"same path, other method", "POST", "/api/households", 3, std::nullopt},
      {"placeholder", "GET", "/api/households/HH-0001", 4, "HH-0001"},
      {"placeholder, trailing slash", "GET", "/api/households/HH-0001/", 4, "HH-0001"},
      {"placeholder under DELETE", "DELETE", "/api/households/HH-0001", 5, "HH-0001"},
      {"no PUT on a household", "PUT", "/api/households/HH-0001", 0, std::nullopt},
      {"inner placeholder, GET", "GET", "/api/children/CHD-0001/guardians", 9, "CHD-0001"},
      {"inner placeholder, POST", "POST", "/api/children/CHD-0001/guardians", 10, "CHD-0001"},
      {"two literal segments after the id", "POST", "/api/children/CHD-0001/media-consent/revoke",
       11, "CHD-0001"},
      {"ids beyond four digits", "GET", "/api/children/CHD-123456", 17, "CHD-123456"},
      {"literal beats nothing: due", "GET", "/api/activities/due", 114, std::nullopt},
      {"no read of one activity", "GET", "/api/activities/ACT-0001", 0, std::nullopt},
      {"PUT content", "PUT", "/api/documents/DOC-0001/content", 84, "DOC-0001"},
      {"GET content", "GET", "/api/documents/DOC-0001/content", 85, "DOC-0001"},
      {"last route", "GET", "/api/tallies", 129, std::nullopt},
      {"braced segment", "GET", "/api/households/{id}", 0, std::nullopt},
      {"other braced segment", "GET", "/api/households/{x}", 0, std::nullopt},
      {"empty braces", "GET", "/api/households/{}", 0, std::nullopt},
      {"single open brace binds", "GET", "/api/households/{", 4, "{"},
      {"single close brace binds", "GET", "/api/households/}", 4, "}"},
      {"open brace only at the start binds", "GET", "/api/households/{HH", 4, "{HH"},
      {"empty segment", "GET", "/api/children//guardians", 0, std::nullopt},
      {"percent kept", "GET", "/api/households/HH%2D0001", 4, "HH%2D0001"},
      {"plus kept", "GET", "/api/households/a+b", 4, "a+b"},
      {"space kept", "GET", "/api/households/ HH-0001 ", 4, " HH-0001 "},
      {"no case folding of literals", "GET", "/api/Households", 0, std::nullopt},
      {"doubled slash not collapsed", "GET", "/api//households", 0, std::nullopt},
      {"dot segment not removed", "GET", "/api/./households", 0, std::nullopt},
      {"lower-case method", "get", "/api/households", 0, std::nullopt},
      {"HEAD has no route", "HEAD", "/api/households", 0, std::nullopt},
      {"OPTIONS has no route", "OPTIONS", "/api/households", 0, std::nullopt},
      {"PATCH has no route", "PATCH", "/api/children/CHD-0001", 0, std::nullopt},
      {"root", "GET", "/", 0, std::nullopt},
      {"empty path", "GET", "", 0, std::nullopt},
      {"slashes only", "GET", "///", 0, std::nullopt},
      {"api", "GET", "/api", 0, std::nullopt},
      {"api slash", "GET", "/api/", 0, std::nullopt},
      {"one segment too many", "GET", "/api/households/HH-0001/extra", 0, std::nullopt},
      {"one segment fewer is another route", "GET", "/api/children/CHD-0001", 17, "CHD-0001"},
      {"too few for guardians", "POST", "/api/children/guardians", 0, std::nullopt},
      {"no leading slash", "GET", "api/households", 0, std::nullopt},
      {"query is not stripped here", "GET", "/api/households?x=1", 0, std::nullopt},
  };
  for (const MatchCase& c : cases) {
    std::optional<RouteMatch> m = match_route(c.method, c.path);
    if (c.route == 0) {
      EXPECT_FALSE(m.has_value()) << c.name << ": matched route " << (m ? m->route_no : 0);
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.name;
    EXPECT_EQ(m->route_no, c.route) << c.name;
    RouteParams expected;
    if (c.id) expected["id"] = *c.id;
    EXPECT_EQ(m->params, expected) << c.name;
  }
}

TEST(AllowedMethods, TellsUnknownPathsFromWrongMethods) {
  using Methods = std::vector<std::string_view>;
  struct Case {
    const char* name;
    std::string path;
    Methods methods;  // empty: 404
  };
  const std::vector<Case> cases = {
      {"list and create", "/api/households", {"GET", "POST"}},
      {"read and delete", "/api/households/HH-0001", {"GET", "DELETE"}},
      {"read and delete, trailing slash", "/api/households/HH-0001/", {"GET", "DELETE"}},
      {"read only", "/api/children/CHD-0001", {"GET"}},
      {"list and create children", "/api/children", {"GET", "POST"}},
      {"put and get, in probe order", "/api/documents/DOC-0001/content", {"GET", "PUT"}},
      {"post only", "/api/shifts/clock-in", {"POST"}},
      {"audit log", "/api/audit-logs", {"GET"}},
      {"unknown path", "/api/nothing-here", {}},
      {"activity by id", "/api/activities/ACT-0001", {}},
      {"braced id", "/api/households/{id}", {}},
      {"api root", "/api/", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(allowed_methods(c.path), c.methods) << c.name;
}

TEST(MatchSegments, ComparesSegmentForSegment) {
  struct Case {
    const char* name;
    std::string pattern;
    std::string path;
    std::optional<RouteParams> expected;
  };
  const std::vector<Case> cases = {
      {"literal", "/api/a", "/api/a", RouteParams{}},
      {"placeholder", "/api/{id}/x", "/api/7/x", RouteParams{{"id", "7"}}},
      {"other placeholder name", "/api/{key}", "/api/7", RouteParams{{"key", "7"}}},
      {"trailing slash is a segment here", "/api/a", "/api/a/", std::nullopt},
      {"empty segment inside", "/api/{id}/x", "/api//x", std::nullopt},
      {"more segments", "/api/a", "/api/a/b", std::nullopt},
      {"literal differs", "/api/a", "/api/b", std::nullopt},
      {"empty texts", "", "", RouteParams{}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::match_segments(c.pattern, c.path), c.expected) << c.name;
}

TEST(IsEntityId, FourOrMoreDigits) {
  struct Case {
    std::string text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"STF-0001", true},       {"STF-9999", true},   {"STF-10000", true},
      {"STF-0000123456", true}, {"STF-001", false},   {"STF-", false},
      {"STF0001", false},       {"stf-0001", false},  {"STF-0001\n", false},
      {" STF-0001", false},     {"STF-00a1", false},  {"STF-\u0661\u0662\u0663\u0664", false},
      {"INV-0001", false},      {"XSTF-0001", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_entity_id(c.text, "STF"), c.expected) << c.text;
  EXPECT_TRUE(is_entity_id("INV-0042", "INV"));
}

}  // namespace
}  // namespace tby::lanechart
