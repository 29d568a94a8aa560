#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/lanechart/lanechart.h"
#include "platform/errors/errors.h"
#include "tests/support/outcome.h"

namespace tby::lanechart {
namespace {

using tby::testing::outcome;

std::vector<std::string> segments_of(std::string_view pattern) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t slash = pattern.find('/', start);
    out.emplace_back(pattern.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

TEST(RouteTable, ShapeOfTheRows) {
  std::span<const RouteRow> rows = route_patterns();
  ASSERT_EQ(rows.size(), 128u);
  std::map<std::string_view, int> per_method;
  std::map<std::string_view, int> per_pattern;
  for (size_t i = 0; i < rows.size(); ++i) {
    const RouteRow& row = rows[i];
    EXPECT_EQ(row.route_no, static_cast<int>(i) + 2);
    ++per_method[row.method];
    ++per_pattern[row.pattern];
    EXPECT_EQ(row.pattern.substr(0, 5), "/api/") << row.route_no;
    int placeholders = 0;
    for (const std::string& seg : segments_of(row.pattern)) {
      if (!seg.empty() && seg.front() == '{') {
        EXPECT_EQ(seg, "{id}") << row.route_no;
        ++placeholders;
      }
    }
    EXPECT_LE(placeholders, 1) << row.route_no;
  }
  EXPECT_EQ(per_method, (std::map<std::string_view, int>{
                            {"GET", 62}, {"POST", 64}, {"PUT", 1}, {"DELETE", 1}}));
  EXPECT_EQ(per_pattern.size(), 93u);
  EXPECT_EQ(
      std::count_if(per_pattern.begin(), per_pattern.end(), [](auto& p) { return p.second == 2; }),
      35);
  EXPECT_EQ(
      std::count_if(per_pattern.begin(), per_pattern.end(), [](auto& p) { return p.second > 2; }),
      0);
}

// Every row is reachable through the matcher: no row of one method shadows
// another, and each binds its id.
TEST(RouteTable, EveryRowMatchesItself) {
  for (const RouteRow& row : route_patterns()) {
    std::string path(row.pattern);
    bool has_id = false;
    if (size_t at = path.find("{id}"); at != std::string::npos) {
      path.replace(at, 4, "XYZ-12345");
      has_id = true;
    }
    for (std::string candidate : {path, path + "/"}) {
      std::optional<RouteMatch> m = match_route(row.method, candidate);
      ASSERT_TRUE(m.has_value()) << row.route_no << " " << candidate;
      EXPECT_EQ(m->route_no, row.route_no) << candidate;
      EXPECT_EQ(m->params, (has_id ? RouteParams{{"id", "XYZ-12345"}} : RouteParams{}))
          << candidate;
    }
    // The pattern text itself never matches where it has a placeholder.
    EXPECT_EQ(match_route(row.method, row.pattern).has_value(), !has_id) << row.route_no;
  }
}

TEST(AllowedBodyKeys, EntriesAndCounts) {
  int entries = 0;
  size_t total = 0;
  std::set<std::string_view> distinct;
  std::vector<int> empty;
  for (const RouteRow& row : route_patterns()) {
    const KeySet* keys = allowed_body_keys(row.route_no);
    bool expect_entry = row.method != "GET" && row.route_no != 84;
    ASSERT_EQ(keys != nullptr, expect_entry) << row.route_no;
    if (!keys) continue;
    ++entries;
    total += keys->size();
    distinct.insert(keys->begin(), keys->end());
    if (keys->empty()) empty.push_back(row.route_no);
  }
  EXPECT_EQ(entries, 65);
  EXPECT_EQ(total, 234u);
  EXPECT_EQ(distinct.size(), 152u);
  EXPECT_EQ(empty, (std::vector<int>{5, 56, 65, 121}));
  for (int route : {-1, 0, 1, 2, 84, 85, 129, 130})
    EXPECT_EQ(allowed_body_keys(route), nullptr) << route;
  // One shared set, not a copy per call.
  EXPECT_EQ(allowed_body_keys(16), allowed_body_keys(16));
}

TEST(AllowedBodyKeys, SampleSets) {
  struct Case {
    int route;
    KeySet keys;
  };
  const std::vector<Case> cases = {
      {16,
       {"dob", "first_name", "gestational_weeks", "last_name", "medical_notes",
        "primary_language"}},
      {3, {"name", "street_address"}},
      {46,
       {"actor_staff_id", "child_id", "client_event_id", "guardian_id", "pass_code", "pickup_pin",
        "room_id"}},
      {47, {"actor_staff_id", "client_event_id", "guardian_id", "pass_code", "pickup_pin"}},
      {10,
       {"court_document_id", "education_view", "financial_payer", "guardian_id", "household_id",
        "legal_custody", "media_publish", "medical_consent", "pickup_right", "relationship",
        "restriction_expires_at", "restriction_kind"}},
      {96, {"amount_cents", "invoice_id", "method", "reference"}},
      {121, {}},
  };
  for (const Case& c : cases) {
    ASSERT_NE(allowed_body_keys(c.route), nullptr) << c.route;
    EXPECT_EQ(*allowed_body_keys(c.route), c.keys) << c.route;
  }
}

TEST(OneWordFields, TableAgreesWithTheKeys) {
  std::vector<int> routes;
  for (const RouteRow& row : route_patterns()) {
    std::span<const OneWordField> fields = optional_one_word_fields(row.route_no);
    if (fields.empty()) continue;
    routes.push_back(row.route_no);
    for (const OneWordField& f : fields) {
      ASSERT_NE(allowed_body_keys(row.route_no), nullptr) << row.route_no;
      EXPECT_TRUE(allowed_body_keys(row.route_no)->count(f.field))
          << row.route_no << " " << f.field;
      EXPECT_FALSE(f.code.empty()) << row.route_no;
    }
  }
  EXPECT_EQ(routes, (std::vector<int>{7, 10, 16, 28, 35, 46, 49, 58, 67, 69, 71, 73, 75, 87, 99,
                                      109, 111, 115}));
  auto pairs = [](int route) {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (const OneWordField& f : optional_one_word_fields(route)) out.emplace_back(f.field, f.code);
    return out;
  };
  using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;
  EXPECT_EQ(pairs(46), (Pairs{{"guardian_id", "pickup_not_authorized"},
                              {"pickup_pin", "invalid_pickup_pin"},
                              {"pass_code", "invalid_pickup_pass"},
                              {"client_event_id", "invalid_attendance"}}));
  EXPECT_EQ(pairs(115), (Pairs{{"child_id", "invalid_activity"},
                               {"staff_id", "invalid_activity"},
                               {"enrollment_id", "invalid_activity"},
                               {"incident_id", "invalid_activity"}}));
  EXPECT_EQ(pairs(7),
            (Pairs{{"phone", "invalid_guardian"}, {"household_id", "invalid_household"}}));
  for (int route : {0, 1, 2, 3, 130}) EXPECT_TRUE(optional_one_word_fields(route).empty()) << route;
}

// What outcome() gives for a case's code: "ok" when the call passes.
std::string refused_as(const std::string& code) { return code.empty() ? "ok" : "bad:" + code; }

TEST(CheckBodyKeys, Table) {
  struct Case {
    const char* name;
    int route;
    Value body;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"allowed keys", 16, {{"first_name", "A"}, {"dob", "2020-01-01"}}, ""},
      {"point-in-time keys", 16, {{"as_of", "x"}, {"as_known_at", "y"}}, ""},
      {"extra key", 16, {{"first_name", "A"}, {"nickname", "B"}}, "unknown_field"},
      {"case-sensitive", 16, {{"First_name", "A"}}, "unknown_field"},
      {"empty set takes as_of", 5, {{"as_of", "2024-01-01T00:00:00Z"}}, ""},
      {"empty set refuses the rest", 5, {{"name", "x"}}, "unknown_field"},
      {"empty body on an empty set", 5, Value::object(), ""},
      {"GET route checks nothing", 2, {{"anything", 1}}, ""},
      {"raw upload checks nothing", 84, {{"anything", 1}}, ""},
      {"no route checks nothing", 130, {{"anything", 1}}, ""},
      {"body not a map", 16, Value::array({"nickname"}), ""},
      {"key of another route", 47, {{"child_id", "CHD-0001"}}, "unknown_field"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { check_body_keys(c.route, c.body); }), refused_as(c.code)) << c.name;
  }
}

TEST(ValidateOptionalOneWordBody, Table) {
  struct Case {
    const char* name;
    int route;
    Value body;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"null counts as present", 46, {{"guardian_id", nullptr}}, "pickup_not_authorized"},
      {"first field in table order wins",
       46,
       {{"pass_code", ""}, {"pickup_pin", "12 34"}},
       "invalid_pickup_pin"},
      {"empty text", 46, {{"pass_code", ""}}, "invalid_pickup_pass"},
      {"space inside", 46, {{"client_event_id", "evt 1"}}, "invalid_attendance"},
      {"all absent", 46, {{"child_id", "two words are fine here"}}, ""},
      {"number", 16, {{"primary_language", 7}}, "invalid_child"},
      {"short word passes", 16, {{"primary_language", "en"}}, ""},
      {"no-break space", 7, {{"phone", "555\u00a01234"}}, "invalid_guardian"},
      {"ideographic space", 7, {{"phone", "555\u30001234"}}, "invalid_guardian"},
      {"zero width space is no whitespace", 7, {{"phone", "555\u200b1234"}}, ""},
      {"byte order mark is no whitespace", 7, {{"phone", "\ufeff5551234"}}, ""},
      {"leading tab", 7, {{"household_id", "\tHH-0001"}}, "invalid_household"},
      {"list", 115, {{"incident_id", Value::array({"INC-0001"})}}, "invalid_activity"},
      {"boolean", 99, {{"valid_to", true}}, "invalid_subsidy"},
      {"map", 73, {{"dose_given", Value::object()}}, "invalid_medication"},
      {"route without entry", 3, {{"name", "two words"}}, ""},
      {"body not a map", 46, Value("guardian_id"), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { validate_optional_one_word_body(c.route, c.body); }),
              refused_as(c.code))
        << c.name;
  }
}

}  // namespace
}  // namespace tby::lanechart
