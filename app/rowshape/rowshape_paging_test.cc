#include "app/rowshape/rowshape_paging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "app/rowshape/rowshape_vocab.h"
#include "platform/errors/errors.h"
#include "tests/support/outcome.h"

namespace tby::rowshape {
namespace {

using tby::testing::outcome;

TEST(Paging, ValidateLimit) {
  struct Case {
    const char* name;
    Value input;
    std::int64_t expected;  // 0: refused with "invalid_limit"
  } cases[] = {
      {"one", 1, 1},
      {"max", 500, 500},
      {"text max", "500", 500},
      {"leading zeros", "0500", 500},
      {"007", "007", 7},
      {"unsigned", Value(std::uint64_t{42}), 42},
      {"zero", 0, 0},
      {"above max", 501, 0},
      {"negative", -1, 0},
      {"text zero", "0", 0},
      {"text above max", "501", 0},
      {"huge text", "99999999999999999999999", 0},
      {"huge unsigned", Value(std::uint64_t{18446744073709551615ull}), 0},
      {"leading space", " 5", 0},
      {"plus sign", "+5", 0},
      {"minus sign", "-5", 0},
      {"text float", "5.0", 0},
      {"float", 5.0, 0},
      {"true", true, 0},
      {"false", false, 0},
      {"null", nullptr, 0},
      {"empty text", "", 0},
      {"arabic-indic digit", "\u0665", 0},
      {"list", Value::array({5}), 0},
  };
  for (const auto& c : cases) {
    if (c.expected == 0) {
      EXPECT_EQ(outcome([&] { validate_limit(c.input); }), "value:invalid_limit") << c.name;
    } else {
      EXPECT_EQ(validate_limit(c.input), c.expected) << c.name;
    }
  }
}

TEST(Paging, ResolveLimitAndOffset) {
  EXPECT_EQ(resolve_limit(nullptr), std::nullopt);
  EXPECT_EQ(resolve_limit("25"), 25);
  EXPECT_EQ(outcome([] { resolve_limit(""); }), "value:invalid_limit");
  EXPECT_EQ(outcome([] { resolve_limit(0); }), "value:invalid_limit");

  struct Case {
    const char* name;
    Value input;
    std::int64_t expected;  // -1: refused with "invalid_offset"
  } cases[] = {
      {"null", nullptr, 0},
      {"empty text", "", 0},
      {"zero", 0, 0},
      {"text zero", "0", 0},
      {"double zero", "00", 0},
      {"text", "12", 12},
      {"large", 1'000'000'000'000, 1'000'000'000'000},
      {"beyond 64 bits", "99999999999999999999999", INT64_MAX},
      {"negative", -1, -1},
      {"negative text", "-1", -1},
      {"true", true, -1},
      {"false", false, -1},
      {"fraction text", "1.5", -1},
      {"float", 1.0, -1},
      {"space", " ", -1},
      {"object", Value::object(), -1},
  };
  for (const auto& c : cases) {
    if (c.expected < 0) {
      EXPECT_EQ(outcome([&] { validate_offset(c.input); }), "value:invalid_offset") << c.name;
    } else {
      EXPECT_EQ(validate_offset(c.input), c.expected) << c.name;
    }
  }
}

TEST(Paging, OffsetTextKeepsTheNumberAsGiven) {
  struct Case {
    const char* digits;
    std::string beyond;  // "" within the 64-bit range
  };
  const Case cases[] = {
      {"0", ""},
      {"007", ""},
      {"9223372036854775807", ""},
      {"09223372036854775807", ""},
      {"9223372036854775808", "9223372036854775808"},
      {"0009223372036854775808", "9223372036854775808"},
      {"10000000000000000000", "10000000000000000000"},
      {"99999999999999999999999999", "99999999999999999999999999"},
      {"", ""},
      {"12a", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(offset_beyond_range(c.digits), c.beyond) << c.digits;
  }
  EXPECT_EQ(offset_text(ListResult{{}, 0, 5, 12}), "12");
  EXPECT_EQ(offset_text(ListResult{{}, 0, 5, INT64_MAX}), "9223372036854775807");
  EXPECT_EQ(offset_text(ListResult{{}, 0, 5, INT64_MAX, "99999999999999999999"}),
            "99999999999999999999");
}

TEST(Paging, SlicePage) {
  const std::vector<int> rows = {0, 1, 2, 3, 4};
  struct Case {
    std::int64_t offset;
    std::optional<std::int64_t> limit;
    std::vector<int> expected;
  } cases[] = {
      {3, 10, {3, 4}},       {5, 10, {}},        {0, 2, {0, 1}},    {1, std::nullopt, {1, 2, 3, 4}},
      {0, std::nullopt, rows}, {INT64_MAX, 500, {}}, {4, 1, {4}},  {2, 500, {2, 3, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slice_page(rows, c.offset, c.limit), c.expected) << c.offset;
  }
  EXPECT_EQ(rows.size(), 5u);
  // Validated paging values flow straight into the cut.
  std::vector<Value> records = {{{"id", "A"}}, {{"id", "B"}}, {{"id", "C"}}};
  auto page = slice_page(records, validate_offset("1"), resolve_limit(nullptr));
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["id"], "B");
}

TEST(Paging, BlankFilter) {
  EXPECT_FALSE(has_blank_filter());
  EXPECT_FALSE(has_blank_filter(Value(), Value(""), Value("A")));
  EXPECT_TRUE(has_blank_filter(Value("A"), Value(" ")));
  EXPECT_TRUE(has_blank_filter(Value("\t")));
  EXPECT_TRUE(has_blank_filter(Value("\u3000\u00a0")));
  EXPECT_FALSE(has_blank_filter(Value("\u200b")));
  EXPECT_FALSE(has_blank_filter(Value(0)));
  EXPECT_FALSE(has_blank_filter(Value::array({" "})));
  // Plain C++ texts and optionals read the same way.
  std::string spaces = "  ";
  std::optional<std::string> absent;
  EXPECT_TRUE(has_blank_filter("x", spaces));
  EXPECT_TRUE(has_blank_filter(std::optional<std::string>("\n")));
  EXPECT_FALSE(has_blank_filter(absent, std::string_view(""), nullptr, 7));
}

TEST(Identifiers, NewId) {
  EXPECT_EQ(new_id("CHD", 1), "CHD-0001");
  EXPECT_EQ(new_id("ROOM", 999), "ROOM-0999");
  EXPECT_EQ(new_id("AUD", 9999), "AUD-9999");
  EXPECT_EQ(new_id("AUD", 12345), "AUD-12345");
}

bool all_lower_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(Identifiers, RandomReferences) {
  struct Maker {
    const char* prefix;
    std::string (*make)();
  } makers[] = {{"key-", new_access_key}, {"pty-", new_party_ref}};
  for (const auto& m : makers) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
      std::string ref = m.make();
      ASSERT_EQ(ref.size(), 28u);
      EXPECT_EQ(ref.substr(0, 4), m.prefix);
      EXPECT_TRUE(all_lower_hex(ref.substr(4))) << ref;
      EXPECT_TRUE(seen.insert(ref).second);
    }
  }
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string uuid = new_subject_ref();
    ASSERT_EQ(uuid.size(), 36u);
    for (std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[dash], '-') << uuid;
    std::string digits = uuid.substr(0, 8) + uuid.substr(9, 4) + uuid.substr(14, 4) +
                         uuid.substr(19, 4) + uuid.substr(24);
    EXPECT_TRUE(all_lower_hex(digits)) << uuid;
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(std::string_view("89ab").find(uuid[19]), std::string_view::npos) << uuid;
    EXPECT_TRUE(seen.insert(uuid).second);
  }
}

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  EnvGuard() {
    for (const auto& row : EXTENDED_ENV_VARS) {
      for (auto v : row.vars) save(v);
    }
    for (auto v : GATEWAY_ENV_VARS) save(v);
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void set(const char* name, const char* value) { setenv(name, value, 1); }

 private:
  void save(std::string_view name) {
    std::string n(name);
    const char* v = std::getenv(n.c_str());
    saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
    unsetenv(n.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ServiceProbe, ClientMapAndEnvironment) {
  EnvGuard env;
  std::map<std::string, std::shared_ptr<int>> none;
  std::map<std::string, std::shared_ptr<int>> with_kms = {{"kms", nullptr}};
  EXPECT_TRUE(is_service_configured("kms", with_kms));  // any entry counts, even null
  EXPECT_FALSE(is_service_configured("kms", none));

  env.set("KMS_ENDPOINT_URL", " \t\u3000");
  EXPECT_FALSE(is_service_configured("kms", none));
  env.set("AWS_ENDPOINT_URL_KMS", "http://127.0.0.1:4616");
  EXPECT_TRUE(is_service_configured("kms", none));  // read afresh, no caching
  unsetenv("AWS_ENDPOINT_URL_KMS");
  EXPECT_FALSE(is_service_configured("kms", none));

  env.set("AWS_ENDPOINT_URL_EVENTBRIDGE", "http://127.0.0.1:4600");
  EXPECT_TRUE(is_service_configured("events", none));
  EXPECT_FALSE(is_service_configured("sns", none));

  EXPECT_FALSE(is_service_configured("ssm", none));
  env.set("NIMBREL_GATEWAY_URL", "http://127.0.0.1:4566");
  EXPECT_TRUE(is_service_configured("ssm", none));
  // A name outside the table: the client map and the two general variables only.
  EXPECT_TRUE(is_service_configured("dynamodb", none));
  unsetenv("NIMBREL_GATEWAY_URL");
  EXPECT_FALSE(is_service_configured("dynamodb", none));
  env.set("AWS_ENDPOINT_URL", "http://127.0.0.1:4566");
  EXPECT_TRUE(is_service_configured("dynamodb", none));
  std::set<std::string> names = {"dynamodb"};
  unsetenv("AWS_ENDPOINT_URL");
  EXPECT_TRUE(is_service_configured("dynamodb", names));
}

}  // namespace
}  // namespace tby::rowshape
