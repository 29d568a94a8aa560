#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/lanewise/lanewise_internal.h"
#include "tests/support/nimbrel_clients.h"
#include "tests/support/nimbrel_fixture.h"
#include "tests/support/outcome.h"

namespace tby::lanewise::detail {
namespace {

using tby::testing::outcome;

TEST(QueryReaders, FirstTextCounts) {
  const QueryMap qs = {{"a", {"x", "y"}}, {"e", {""}}};
  EXPECT_EQ(q1(qs, "a"), "x");
  EXPECT_EQ(q1(qs, "e"), "");
  EXPECT_EQ(q1(qs, "missing"), "");
}

TEST(QueryReaders, BoolOpt) {
  struct Case {
    const char* value;
    std::string expected;  // "true", "false" or the outcome
  };
  const std::vector<Case> cases = {
      {" TRUE ", "true"}, {"False", "false"}, {"\u00a0true\t", "true"},
      {"", "bad:invalid_nap"}, {"1", "bad:invalid_nap"}, {"yes", "bad:invalid_nap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::optional<bool> v;
    std::string got = outcome(
        [&] { v = q_bool_opt({{"is_nap_mode", {c.value}}}, "is_nap_mode", "invalid_nap"); });
    if (got == "ok") got = !v ? "absent" : (*v ? "true" : "false");
    EXPECT_EQ(got, c.expected);
  }
  EXPECT_FALSE(q_bool_opt({}, "active_only").has_value());
  EXPECT_EQ(outcome([] { q_bool_opt({{"active_only", {"on"}}}, "active_only"); }),
            "bad:invalid_request");
}

TEST(QueryReaders, LimitAndOffsetGiven) {
  struct Case {
    QueryMap qs;
    std::string expected;  // "limit,offset" or the outcome
  };
  const std::vector<Case> cases = {
      {{{"limit", {"500"}}}, "500,0"},
      {{{"limit", {"007"}}, {"offset", {"1000000"}}}, "7,1000000"},
      {{{"limit", {"5", "9"}}}, "5,0"},
      {{{"limit", {""}}}, "bad:invalid_limit"},
      {{{"limit", {"  "}}}, "bad:invalid_limit"},
      {{{"limit", {"0"}}}, "bad:invalid_limit"},
      {{{"limit", {"501"}}}, "bad:invalid_limit"},
      {{{"limit", {"+5"}}}, "bad:invalid_limit"},
      {{{"limit", {" 5"}}}, "bad:invalid_limit"},
      {{{"limit", {"\u0665"}}}, "bad:invalid_limit"},
      {{{"limit", {"5"}}, {"offset", {""}}}, "bad:invalid_offset"},
      {{{"limit", {"5"}}, {"offset", {"-1"}}}, "bad:invalid_offset"},
      {{{"limit", {"5"}}, {"offset", {"1.0"}}}, "bad:invalid_offset"},
      {{{"limit", {"x"}}, {"offset", {"x"}}}, "bad:invalid_limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string got;
    try {
      auto [limit, offset] = q_limit_offset(c.qs);
      got = std::to_string(limit) + "," + std::to_string(offset);
    } catch (const BadRequest& e) {
      got = "bad:" + e.code();
      if (c.qs.at("limit").front() == "0") {
        EXPECT_TRUE(e.cause()) << "validator error kept";
      }
    }
    EXPECT_EQ(got, c.expected);
  }
}

// The store's default page size: the stored parameter when there is one, and
// the parameter service's failure unchanged.
TEST(QueryReaders, AbsentLimitIsTheStoreDefault) {
  auto& nimbrel = tby::testing::Nimbrel::shared();
  cloudhold::ensure_ready();
  tby::testing::ssm_client()->put_parameter({{"Name", std::string(cloudhold::SSM_LIMIT_PARAM)},
                                             {"Value", "7"},
                                             {"Type", "String"},
                                             {"Overwrite", true}});
  EXPECT_EQ(q_limit_offset({}), (std::pair<std::int64_t, std::int64_t>{7, 0}));
  EXPECT_EQ(q_limit_offset({{"offset", {"3"}}}), (std::pair<std::int64_t, std::int64_t>{7, 3}));
  // The store keeps a read limit for a while; a reset makes the next call read.
  cloudhold::store.reset_cache();
  nimbrel.add_fault({{"service", "ssm"}, {"operation", "GetParameter"}, {"count", 2},
                     {"action", "error"}, {"status", 500}, {"code", "InternalServerError"}});
  try {
    q_limit_offset({});
    ADD_FAILURE() << "no error";
  } catch (const StoreUnavailable& e) {
    EXPECT_EQ(e.code(), "sim_unavailable");
  }
  nimbrel.clear_faults();
}

TEST(QueryReaders, Int) {
  struct Case {
    const char* name;
    QueryMap qs;
    std::optional<std::int64_t> fallback;
    std::string expected;  // the integer or the outcome
  };
  const std::vector<Case> cases = {
      {"absent with default", {}, 6, "6"},
      {"absent without default", {}, std::nullopt, "bad:invalid_forecast"},
      {"digits", {{"h", {"12"}}}, 6, "12"},
      {"leading zeros", {{"h", {"0040"}}}, std::nullopt, "40"},
      {"empty", {{"h", {""}}}, 6, "bad:invalid_forecast"},
      {"blank", {{"h", {" "}}}, 6, "bad:invalid_forecast"},
      {"surrounding blank", {{"h", {" 4"}}}, 6, "bad:invalid_forecast"},
      {"sign", {{"h", {"-4"}}}, 6, "bad:invalid_forecast"},
      {"float", {{"h", {"4.0"}}}, 6, "bad:invalid_forecast"},
      {"beyond 64 bits", {{"h", {"99999999999999999999"}}}, 6, "bad:invalid_forecast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t n = 0;
    std::string got = outcome([&] { n = q_int(c.qs, "h", "invalid_forecast", c.fallback); });
    if (got == "ok") got = std::to_string(n);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Stamps, AsOfFrom) {
  struct Case {
    const char* name;
    QueryMap qs;
    Value body;
    std::string expected;  // "as_of|as_known_at" or the outcome
  };
  const char* t1 = "2026-01-02T03:04:05Z";
  const char* t2 = "2026-01-02T03:04:05.5+05:30";
  const std::vector<Case> cases = {
      {"nothing", {}, Value::object(), "|"},
      {"query wins", {{"as_of", {t1}}}, {{"as_of", t2}}, std::string(t1) + "|"},
      {"body used", {}, {{"as_of", t2}, {"as_known_at", t1}}, std::string(t2) + "|" + t1},
      {"offset kept as received", {{"as_known_at", {t2}}}, Value::object(),
       std::string("|") + t2},
      {"body null", {}, {{"as_of", nullptr}}, "bad:invalid_as_of"},
      {"body number", {}, {{"as_known_at", 5}}, "bad:invalid_as_of"},
      {"body empty", {}, {{"as_of", ""}}, "bad:invalid_as_of"},
      {"query empty", {{"as_of", {""}}}, Value::object(), "bad:invalid_as_of"},
      {"query blank", {{"as_of", {"  "}}}, Value::object(), "bad:invalid_as_of"},
      {"query not a stamp", {{"as_of", {"yesterday"}}}, Value::object(), "value:invalid_as_of"},
      {"losing body stamp still checked", {{"as_of", {t1}}}, {{"as_known_at", "x"}},
       "value:invalid_as_of"},
      {"query checked before body", {{"as_of", {"x"}}}, {{"as_of", nullptr}},
       "value:invalid_as_of"},
      {"body not a map", {}, Value::array({"as_of"}), "|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stamps s;
    std::string got = outcome([&] { s = as_of_from(c.qs, c.body); });
    if (got == "ok") got = s.as_of + "|" + s.as_known_at;
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Stamps, RequireAsOf) {
  EXPECT_EQ(outcome([] { require_as_of({}); }), "bad:missing_as_of");
  EXPECT_EQ(outcome([] { require_as_of({{"as_of", {" \t"}}}); }), "bad:missing_as_of");
  EXPECT_EQ(outcome([] { require_as_of({{"as_of", {"2026-13-01T00:00:00"}}}); }),
            "value:invalid_as_of");
  EXPECT_EQ(require_as_of({{"as_of", {" 2026-01-02T03:04:05Z\u3000"}}}), "2026-01-02T03:04:05Z");
}

TEST(BodyReaders, ValueOrDefaultUnconverted) {
  const Value body = {{"n", nullptr}, {"w", "40"}, {"flag", 1}};
  EXPECT_TRUE(body_or(body, "n", "").is_null());
  EXPECT_EQ(body_or(body, "missing", ""), "");
  EXPECT_EQ(body_or(body, "primary_language", "en"), "en");
  EXPECT_EQ(body_or(body, "w", 40), "40");
  EXPECT_EQ(body_or(body, "gestational_weeks", 40), 40);
  EXPECT_EQ(body_or(body, "flag", false), 1);
  EXPECT_EQ(body_or(Value::array(), "flag", false), false);
}

TEST(BodyReaders, EmptyResultsAreNotFound) {
  struct Case {
    const char* name;
    Value result;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"null", nullptr, "not_found:room_not_found"},
      {"empty map", Value::object(), "not_found:room_not_found"},
      {"a record", {{"room_id", "ROOM-0001"}}, "ok"},
      {"an empty list is a result", Value::array(), "ok"},
      {"false is a result", false, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value got;
    EXPECT_EQ(outcome([&] { got = or_not_found(c.result, "room_not_found"); }), c.expected);
    if (c.expected == "ok") {
      EXPECT_EQ(got, c.result);
    }
  }
}

}  // namespace
}  // namespace tby::lanewise::detail
