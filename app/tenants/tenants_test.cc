#include "app/tenants/tenants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "tests/support/outcome.h"
#include "tests/support/scoped_env.h"

namespace tby::tenants {
namespace {

using tby::testing::ScopedEnv;

// The result of a check: "returns <text>", or the kind and code of its
// error as outcome() gives them.
std::string ok(const std::string& text) { return "returns " + text; }
std::string fails(const std::string& code) { return "permission:" + code; }

template <class Fn>
std::string result_of(Fn&& fn) {
  std::string text;
  const std::string error = tby::testing::outcome([&] { text = fn(); });
  return error == "ok" ? ok(text) : error;
}

const CorpSet kDefaultCorps{"alpha-corp", "beta-corp", "zz-probe"};

TEST(AllowedCorps, ReadsTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    CorpSet expected;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, kDefaultCorps},
      {"empty", "", kDefaultCorps},
      {"only separators and spaces", " , ,\t,, ", kDefaultCorps},
      {"items trimmed, empty items dropped",
       " beta-corp ,, \u3000gamma-corp\n,",
       {"beta-corp", "gamma-corp"}},
      {"duplicates collapse", "a,a, a", {"a"}},
      {"case kept", "Alpha-Corp", {"Alpha-Corp"}},
      {"inner whitespace kept", "my corp", {"my corp"}},
      {"only a comma separates", "a;b c", {"a;b c"}},
      {"zero width space is not whitespace", "\u200b", {"\u200b"}},
  };
  for (const Case& c : cases) {
    ScopedEnv env("ALLOWED_CORPS", c.env);
    EXPECT_EQ(detail::allowed_corps(), c.expected) << c.name;
  }
}

TEST(CheckCorp, AcceptsOnlyAllowedCorps) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    Value corp;  // null stands for an absent corp id
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"default list", std::nullopt, "alpha-corp", ok("alpha-corp")},
      {"default list, second", std::nullopt, "beta-corp", ok("beta-corp")},
      {"default list, third", std::nullopt, "zz-probe", ok("zz-probe")},
      {"trimmed on the way in", std::nullopt, " alpha-corp\t", ok("alpha-corp")},
      {"trimmed of wide whitespace", std::nullopt, "\u00a0alpha-corp\u2028", ok("alpha-corp")},
      {"empty env uses the default", "", "beta-corp", ok("beta-corp")},
      {"separators only use the default", " , , ", "zz-probe", ok("zz-probe")},
      {"configured list", " beta-corp ,, gamma-corp ,", "gamma-corp", ok("gamma-corp")},
      {"configured list keeps beta", " beta-corp ,, gamma-corp ,", "beta-corp", ok("beta-corp")},
      {"configured list drops the default", " beta-corp ,, gamma-corp ,", "alpha-corp",
       fails("missing_corp")},
      {"case-sensitive, upper allowed", "ALPHA-CORP", "alpha-corp", fails("missing_corp")},
      {"case-sensitive, lower allowed", std::nullopt, "Alpha-corp", fails("missing_corp")},
      {"inner whitespace not removed", std::nullopt, "alpha- corp", fails("missing_corp")},
      {"zero width space not trimmed", std::nullopt, "alpha-corp\u200b", fails("missing_corp")},
      {"unknown corp", std::nullopt, "delta-corp", fails("missing_corp")},
      {"absent", std::nullopt, nullptr, fails("missing_corp")},
      {"number", std::nullopt, 7, fails("missing_corp")},
      {"boolean", std::nullopt, true, fails("missing_corp")},
      {"list", std::nullopt, Value::array({"alpha-corp"}), fails("missing_corp")},
      {"empty text", std::nullopt, "", fails("missing_corp")},
      {"spaces", std::nullopt, "   ", fails("missing_corp")},
  };
  for (const Case& c : cases) {
    ScopedEnv env("ALLOWED_CORPS", c.env);
    EXPECT_EQ(result_of([&] { return check_corp(c.corp); }), c.expected) << c.name;
  }
}

TEST(CheckCorp, TakesEveryArgumentForm) {
  ScopedEnv env("ALLOWED_CORPS", std::nullopt);
  std::string owned = "beta-corp";
  EXPECT_EQ(check_corp("alpha-corp"), "alpha-corp");
  EXPECT_EQ(check_corp(owned), "beta-corp");
  EXPECT_EQ(check_corp(std::string_view(" zz-probe ")), "zz-probe");
  EXPECT_EQ(check_corp(std::optional<std::string>("alpha-corp")), "alpha-corp");
  for (TextArg absent :
       {TextArg(), TextArg(std::nullopt), TextArg(static_cast<const char*>(nullptr)),
        TextArg(std::optional<std::string>())}) {
    EXPECT_EQ(result_of([&] { return check_corp(absent); }), fails("missing_corp"));
  }
}

TEST(CheckCorp, FollowsTheEnvironmentWhileCorpIdsKeepsItsLoadValue) {
  // Nothing has changed the environment since the library was loaded.
  const CorpSet at_load = detail::allowed_corps();
  ASSERT_EQ(CORP_IDS, at_load);
  {
    ScopedEnv env("ALLOWED_CORPS", "late-corp");
    EXPECT_EQ(check_corp("late-corp"), "late-corp");
    EXPECT_EQ(result_of([] { return check_corp("alpha-corp"); }), fails("missing_corp"));
    EXPECT_EQ(CORP_IDS, at_load);
  }
  ScopedEnv env("ALLOWED_CORPS", std::nullopt);
  EXPECT_EQ(check_corp("alpha-corp"), "alpha-corp");
  EXPECT_EQ(result_of([] { return check_corp("late-corp"); }), fails("missing_corp"));
}

TEST(RequireRole, AcceptsExactlyTheSixNames) {
  struct Case {
    const char* name;
    Value role;  // null stands for an absent role
    std::string expected;
  };
  std::vector<Case> cases = {
      {"capital letter", "Owner", fails("invalid_role")},
      {"all capitals", "VIEWER", fails("invalid_role")},
      {"leading space", " owner", fails("invalid_role")},
      {"trailing line feed", "owner\n", fails("invalid_role")},
      {"trailing no-break space", "owner\u00a0", fails("invalid_role")},
      {"zero width space is part of the text", "owner\u200b", fails("invalid_role")},
      {"unknown name", "admin", fails("invalid_role")},
      {"portal is no staff role", "portal", fails("invalid_role")},
      {"hyphen for underscore", "lead-teacher", fails("invalid_role")},
      {"number", 3, fails("invalid_role")},
      {"boolean", false, fails("invalid_role")},
      {"map", Value::object({{"role", "owner"}}), fails("invalid_role")},
      {"absent", nullptr, fails("missing_role")},
      {"empty text", "", fails("missing_role")},
      {"white space only", " \t\u3000", fails("missing_role")},
  };
  for (std::string_view role : kRoleNames)
    cases.push_back({"role name", role, ok(std::string(role))});
  for (const Case& c : cases) {
    std::string required = result_of([&] { return require_role(c.role); });
    EXPECT_EQ(required, c.expected) << c.name << ": " << c.role.dump();
    EXPECT_EQ(result_of([&] { return normalize_role(c.role); }), required)
        << "normalize_role differs for " << c.name;
  }
  EXPECT_EQ(result_of([] { return require_role(TextArg()); }), fails("missing_role"));
}

TEST(RoleSets, HoldTheirMembers) {
  using Names = std::vector<std::string_view>;
  struct Case {
    const char* name;
    const RoleSet& set;
    Names members;
  };
  const Names all = {"owner", "director", "lead_teacher", "teacher", "nurse", "viewer"};
  const std::vector<Case> cases = {
      {"ROLES", ROLES, all},
      {"ALL_ROLES", ALL_ROLES, all},
      {"STAFF_WRITE_ROLES",
       STAFF_WRITE_ROLES,
       {"owner", "director", "lead_teacher", "teacher", "nurse"}},
      {"ENROLLMENT_WRITE_ROLES", ENROLLMENT_WRITE_ROLES, {"owner", "director", "lead_teacher"}},
      {"ADMIN_ROLES", ADMIN_ROLES, {"owner", "director", "nurse"}},
      {"GOVERNANCE_ROLES", GOVERNANCE_ROLES, {"owner", "director"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.set.names(), c.members) << c.name;
    EXPECT_EQ(c.set.size(), static_cast<int>(c.members.size())) << c.name;
    for (std::string_view role : all) {
      bool member = std::find(c.members.begin(), c.members.end(), role) != c.members.end();
      EXPECT_EQ(c.set.contains(role), member) << c.name << " " << role;
    }
    EXPECT_FALSE(c.set.contains("Owner")) << c.name;
    EXPECT_FALSE(c.set.contains(" owner")) << c.name;
  }
  EXPECT_NE(&ROLES, &ALL_ROLES);
}

TEST(CheckCaller, CorpBeforeRoleAndTheRoleReturned) {
  struct Case {
    const char* name;
    std::optional<std::string> corp, role;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"allowed corp and role", "alpha-corp", "nurse", ok("nurse")},
      {"bad corp wins over bad role", "nobody-corp", "Owner", fails("missing_corp")},
      {"absent corp wins over absent role", std::nullopt, std::nullopt, fails("missing_corp")},
      {"absent role", "alpha-corp", std::nullopt, fails("missing_role")},
      {"role in other case is not folded", "alpha-corp", "Owner", fails("invalid_role")},
  };
  ScopedEnv env("ALLOWED_CORPS", "alpha-corp");
  for (const Case& c : cases) {
    const TextArg corp = c.corp ? TextArg(*c.corp) : TextArg();
    const TextArg role = c.role ? TextArg(*c.role) : TextArg();
    EXPECT_EQ(result_of([&] { return check_caller(corp, role); }), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tby::tenants
