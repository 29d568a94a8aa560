// The dashboard tallies of a corp against nimbrel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tallies/tallies.h"
#include "tests/support/module_store_test.h"
#include "tests/support/nimbrel_clients.h"

namespace tby::tallies {
namespace {

using tby::testing::outcome;
using tby::testing::served_calls;

constexpr const char* kCorp = "alpha-corp";

class TalliesTest : public tby::testing::ModuleStoreTest {
 protected:
  void put(std::string_view table, const std::string& sk, Value row) {
    row["corp_id"] = kCorp;
    row["sk"] = sk;
    raw_put(table, row);
  }
  std::int64_t calls(const std::string& op) { return served_calls(nimbrel, "dynamodb", op); }
};

TEST_F(TalliesTest, OneQueryPerTableAndNoOtherRead) {
  TBY_NIMBREL_ONLY();  // counts nimbrel's calls
  const std::int64_t queries = calls("Query");
  const std::int64_t gets = calls("GetItem") + calls("BatchGetItem") + calls("Scan");
  const Value got = compute_tallies(kCorp, {.actor_role = "viewer"});
  EXPECT_EQ(calls("Query") - queries, 39);
  EXPECT_EQ(calls("GetItem") + calls("BatchGetItem") + calls("Scan"), gets);
  ASSERT_EQ(got.size(), kTallyCount);
  for (const TallySpec& spec : TALLY_SPECS) {
    SCOPED_TRACE(spec.id);
    EXPECT_TRUE(got[std::string(spec.id)].is_number_integer());
    EXPECT_EQ(got[std::string(spec.id)], 0);
  }
}

TEST_F(TalliesTest, HouseholdsCarryTheirProjectedBalances) {
  const std::string t1 = "2026-01-10T08:00:00.000000Z";
  const std::string t2 = "2026-01-12T08:00:00.000000Z";
  put("households", "HH-0001", {{"household_id", "HH-0001"}, {"created_at", t1}});
  put("households", "HH-0002", {{"household_id", "HH-0002"}, {"created_at", t1}});  // no members
  put("guardians", "GUARD-0001", {{"guardian_id", "GUARD-0001"}, {"household_id", "HH-0001"},
                                  {"created_at", t1}});
  put("invoices", "INV-0001", {{"invoice_id", "INV-0001"}, {"guardian_id", "GUARD-0001"},
                               {"balance_cents", 5000}, {"created_at", t1}});
  put("invoices", "INV-0002", {{"invoice_id", "INV-0002"}, {"guardian_id", "GUARD-0001"},
                               {"balance_cents", "2500"}, {"created_at", t2}});
  put("invoices", "INV-0003", {{"invoice_id", "INV-0003"}, {"guardian_id", "GUARD-0009"},
                               {"balance_cents", 100}, {"created_at", t1}});
  struct Case {
    const char* name;
    std::string as_of;
    std::int64_t households, balance, invoice_balances;
  };
  const std::vector<Case> cases = {
      {"now", "", 2, 7500, 7600},
      {"before the second invoice", "2026-01-11T00:00:00Z", 2, 5000, 5100},
      {"before everything", "2026-01-01T00:00:00Z", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value got = compute_tallies(kCorp, {.as_of = c.as_of});
    EXPECT_EQ(got["TAL-01"], c.households);
    EXPECT_EQ(got["TAL-02"], c.balance);
    EXPECT_EQ(got["TAL-55"], c.invoice_balances);
  }
}

TEST_F(TalliesTest, RefusalsComeBeforeAnyRead) {
  struct Case {
    const char* name;
    std::string corp;
    TallyOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no corp", "", {}, "permission:missing_corp"},
      {"no role", kCorp, {.actor_role = ""}, "permission:missing_role"},
      {"the portal's role", kCorp, {.actor_role = "portal"}, "permission:invalid_role"},
      {"a word as the stamp", kCorp, {.as_of = "yesterday"}, "value:invalid_as_of"},
      {"a bad known-at stamp", kCorp, {.as_known_at = "1899-12-31T00:00:00Z"}, "value:invalid_as_of"},
  };
  const std::int64_t queries = calls("Query");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { compute_tallies(c.corp, c.opts); }), c.expected);
  }
  EXPECT_EQ(calls("Query"), queries);
}

TEST_F(TalliesTest, AStoreFailureGivesNoPartialResult) {
  TBY_NIMBREL_ONLY();
  put("rooms", "ROOM-0001", {{"room_id", "ROOM-0001"}, {"licensed_capacity", 12}});
  nimbrel.add_fault(tby::testing::server_fault("dynamodb", "Query"));
  EXPECT_EQ(outcome([&] { compute_tallies(kCorp); }), "unavailable:sim_unavailable");
  nimbrel.clear_faults();
  EXPECT_EQ(compute_tallies(kCorp)["TAL-09"], 12);
}

}  // namespace
}  // namespace tby::tallies
