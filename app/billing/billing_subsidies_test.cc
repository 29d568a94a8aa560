#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/billing/billing.h"
#include "app/billing/billing_test_support.h"

namespace tby::billing {
namespace {

using testing_support::ids_of;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::names;
using testing_support::outcome;

class SubsidiesTest : public testing_support::BillingStoreTest {
 protected:
  Value subsidy(const std::string& child, const std::string& agency,
                const SubsidyOptions& opts = {.valid_from = "2026-01-01",
                                              .valid_to = "2026-12-31",
                                              .as_of = "2026-07-01T00:00:00Z"}) {
    return register_subsidy(kCorp, child, agency, "V-100", 5000, 100000, opts);
  }
};

TEST_F(SubsidiesTest, RegistrationStoresTheVoucher) {
  put_child("CHD-0001", "restricted");
  const Value sub =
      register_subsidy(kCorp, "CHD-0001", "County Early Start", "CES-1", 500000, 5000000,
                       {.max_monthly_absences = 31,
                        .valid_from = "2026-03-15",
                        .valid_to = "2026-03-15",
                        .as_of = "2026-03-01T00:00:00Z",
                        .actor_role = "viewer"});
  EXPECT_EQ(keys_of(sub), names(rowshape::kSubsidyFields));
  EXPECT_EQ(sub, (Value{{"subsidy_id", "SUB-0001"},
                        {"child_id", "CHD-0001"},
                        {"agency_name", "County Early Start"},
                        {"voucher_no", "CES-1"},
                        {"authorized_daily_rate_cents", 500000},
                        {"monthly_cap_cents", 5000000},
                        {"max_monthly_absences", 31},
                        {"valid_from", "2026-03-15"},
                        {"valid_to", "2026-03-15"},
                        {"created_at", "2026-03-01T00:00:00.000000Z"}}));
  // The same voucher again is a second subsidy.
  EXPECT_EQ(register_subsidy(kCorp, "CHD-0001", "County", "CES-1", 1, 1,
                             {.max_monthly_absences = 0,
                              .valid_from = "2026-01-01",
                              .valid_to = "2026-12-31"})["subsidy_id"],
            "SUB-0002");
  const std::vector<Value> audit = audit_entries(kCorp);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["entity_type"], "subsidy");
  EXPECT_EQ(audit[0]["actor_role"], "viewer");
  EXPECT_EQ(Value::parse(audit[0]["details"].get<std::string>()),
            (Value{{"child_id", "CHD-0001"}}));
  EXPECT_EQ(events.back().event_type, "subsidy.create");
  EXPECT_EQ(raw_row(SUBSIDIES_TABLE, kCorp, "SUB-0002")["max_monthly_absences"], 0);
}

TEST_F(SubsidiesTest, RefusalsWriteNothing) {
  put_child("CHD-0001");
  put_child("CHD-0002", "crypto_shredded");
  const Value before = footprint();
  const SubsidyOptions dated = {.valid_from = "2026-01-01", .valid_to = "2026-12-31"};
  struct Case {
    const char* name;
    Value child, agency, voucher, rate, cap;
    SubsidyOptions opts;
    std::string expected;
  };
  const auto with = [&](auto change) {
    SubsidyOptions o = dated;
    change(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"child five digits: accepted, then looked up", "CHD-00001", "Agency", "V-1", 1, 1, dated,
       "not_found:child_not_found"},
      {"child three digits", "CHD-001", "Agency", "V-1", 1, 1, dated, "value:invalid_subsidy"},
      {"child trailing line feed", "CHD-0001\n", "Agency", "V-1", 1, 1, dated,
       "value:invalid_subsidy"},
      {"missing child", "CHD-0009", "", "", 0, 0, dated, "not_found:child_not_found"},
      {"erased child", "CHD-0002", "Agency", "V-1", 1, 1, dated, "value:child_erased"},
      {"bad as_of", "CHD-0001", "", "", 0, 0, with([](auto& o) { o.as_of = "x"; }),
       "value:invalid_as_of"},
      {"agency 1", "CHD-0001", "A", "V-1", 1, 1, dated, "value:invalid_subsidy"},
      {"agency 121", "CHD-0001", std::string(121, 'a'), "V-1", 1, 1, dated,
       "value:invalid_subsidy"},
      {"voucher inner space", "CHD-0001", "Agency", "V 1", 1, 1, dated, "value:invalid_subsidy"},
      {"voucher 1", "CHD-0001", "Agency", "V", 1, 1, dated, "value:invalid_subsidy"},
      {"voucher 65", "CHD-0001", "Agency", std::string(65, 'v'), 1, 1, dated,
       "value:invalid_subsidy"},
      {"rate 0", "CHD-0001", "Agency", "V-1", 0, 1, dated, "value:invalid_subsidy"},
      {"rate 500001", "CHD-0001", "Agency", "V-1", 500001, 1, dated, "value:invalid_subsidy"},
      {"rate digit text", "CHD-0001", "Agency", "V-1", "100", 1, dated, "value:invalid_subsidy"},
      {"cap 5000001", "CHD-0001", "Agency", "V-1", 1, 5000001, dated, "value:invalid_subsidy"},
      {"absences 32", "CHD-0001", "Agency", "V-1", 1, 1,
       with([](auto& o) { o.max_monthly_absences = 32; }), "value:invalid_subsidy"},
      {"no dates", "CHD-0001", "Agency", "V-1", 1, 1, {}, "value:invalid_subsidy"},
      {"empty valid_to", "CHD-0001", "Agency", "V-1", 1, 1, with([](auto& o) { o.valid_to = ""; }),
       "value:invalid_subsidy"},
      {"30 February", "CHD-0001", "Agency", "V-1", 1, 1,
       with([](auto& o) { o.valid_from = "2026-02-30"; }), "value:invalid_subsidy"},
      {"one-digit month", "CHD-0001", "Agency", "V-1", 1, 1,
       with([](auto& o) { o.valid_from = "2026-3-01"; }), "value:invalid_subsidy"},
      {"date with a time", "CHD-0001", "Agency", "V-1", 1, 1,
       with([](auto& o) { o.valid_to = "2026-12-31T00:00:00Z"; }), "value:invalid_subsidy"},
      {"date a number", "CHD-0001", "Agency", "V-1", 1, 1,
       with([](auto& o) { o.valid_to = 20261231; }), "value:invalid_subsidy"},
      {"from after to", "CHD-0001", "Agency", "V-1", 1, 1,
       with([](auto& o) { o.valid_from = "2027-01-01"; }), "value:invalid_subsidy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] {
                register_subsidy(kCorp, c.child, c.agency, c.voucher, c.rate, c.cap, c.opts);
              }),
              c.expected);
  }
  EXPECT_EQ(footprint(), before);
}

TEST_F(SubsidiesTest, ListFilters) {
  put_child("CHD-0001");
  put_child("CHD-0002");
  subsidy("CHD-0001", "County Early Start");
  subsidy("CHD-0002", "State CCDF",
          {.valid_from = "2026-01-01", .valid_to = "2026-12-31", .as_of = "2026-05-01T00:00:00Z"});
  subsidy("CHD-0002", "Big county fund",
          {.valid_from = "2026-01-01", .valid_to = "2026-12-31", .as_of = "2026-05-01T00:00:00Z"});
  struct Case {
    const char* name;
    std::string child, agency;
    ListOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"all", "", "", {}, "SUB-0001,SUB-0003,SUB-0002"},
      {"agency in capitals with spaces", "", "  COUNTY ", {}, "SUB-0001,SUB-0003"},
      {"child", "CHD-0002", "", {}, "SUB-0003,SUB-0002"},
      {"blank agency", "", "   ", {}, ""},
      {"blank child", " ", "", {}, ""},
      {"as_of", "", "", {.as_of = "2026-06-01T00:00:00Z"}, "SUB-0003,SUB-0002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(list_subsidies(kCorp, c.child, c.agency, c.opts), "subsidy_id"), c.expected);
  }
  EXPECT_EQ(outcome([&] { list_subsidies(kCorp, "CHD-0009"); }), "not_found:child_not_found");
}

}  // namespace
}  // namespace tby::billing
