#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/households/households.h"
#include "app/households/households_test_support.h"
#include "tests/support/stored_names.h"

namespace tby::households {
namespace {

using testing_support::at_once;
using testing_support::HouseholdsStoreTest;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::names;
using testing_support::outcome;
using tby::testing::names_of;
using tby::testing::stored_names;

using HomesTest = HouseholdsStoreTest;

std::vector<std::string> projection_keys() {
  std::vector<std::string> keys = names(rowshape::kHouseholdFields);
  for (std::string_view f : kProjectionFields) keys.emplace_back(f);
  return keys;
}

TEST_F(HomesTest, CreateStoresTheRecordAndReturnsAnEmptyProjection) {
  const Value made = create_household(kCorp, "Maple Court",
                                      {.street_address = "1 Elm Row",
                                       .as_of = "2026-02-01T09:00:00+01:00",
                                       .actor_role = "teacher"});
  const Value row = raw_row("households", kCorp, "HH-0001");
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(names_of(row), stored_names(rowshape::kHouseholdFields));
  EXPECT_EQ(row["name"], "Maple Court");
  EXPECT_EQ(row["street_address"], "1 Elm Row");
  EXPECT_EQ(row["open_balance_cents"], 0);
  EXPECT_EQ(row["created_at"], "2026-02-01T08:00:00.000000Z");
  EXPECT_EQ(row["updated_at"], row["created_at"]);

  EXPECT_EQ(keys_of(made), projection_keys());
  EXPECT_EQ(made["household_id"], "HH-0001");
  EXPECT_EQ(made["guardian_ids"], Value::array());
  EXPECT_EQ(made["child_ids"], Value::array());
  EXPECT_EQ(made["member_count"], 0);
  EXPECT_EQ(made["open_balance_cents"], 0);

  const std::vector<Value> audit = audit_entries();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["entity_type"], "household");
  EXPECT_EQ(audit[0]["entity_id"], "HH-0001");
  EXPECT_EQ(audit[0]["action"], "create");
  EXPECT_EQ(audit[0]["actor_role"], "teacher");
  EXPECT_EQ(audit[0]["details"], "{\"household_id\": \"HH-0001\"}");
  EXPECT_EQ(audit[0]["created_at"], row["created_at"]);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "household.create");

  // No duplicate detection: the same request makes a second household.
  EXPECT_EQ(household("Maple Court"), "HH-0002");
}

TEST_F(HomesTest, AcceptedBoundaries) {
  struct Case {
    const char* name;
    Value household_name;
    Value street;
  };
  std::string accented;
  for (int i = 0; i < 120; ++i) accented += "\u00e9";
  const std::vector<Case> cases = {
      {"two-character name", "Oa", ""},
      {"120-character name", std::string(120, 'n'), ""},
      {"120 code points of two bytes", accented, ""},
      {"name with spaces", "  The Okafor  Household ", ""},
      {"200-character address", "Oak", std::string(200, 'a')},
      {"absent address", "Oak", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value made = create_household(kCorp, c.household_name, {.street_address = c.street});
    EXPECT_EQ(made["name"], c.household_name);
    EXPECT_EQ(made["street_address"], c.street.is_null() ? Value("") : c.street);
  }
}

TEST_F(HomesTest, RefusedCreationsWriteNothing) {
  const auto before = snapshot();
  struct Case {
    const char* name;
    std::string corp;
    Value household_name;
    CreateHouseholdOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"corp not allowed", "gamma-corp", "Oak", {}, "permission:missing_corp"},
      {"role missing", kCorp, "Oak", {.actor_role = ""}, "permission:missing_role"},
      {"role unknown", kCorp, "Oak", {.actor_role = "janitor"}, "permission:invalid_role"},
      {"as_of malformed", kCorp, "Oak", {.as_of = "yesterday"}, "value:invalid_as_of"},
      {"as_known_at malformed", kCorp, "Oak", {.as_known_at = "2026-13-01T00:00:00Z"},
       "value:invalid_as_of"},
      {"name absent", kCorp, nullptr, {}, "value:invalid_household"},
      {"name of one character", kCorp, "O", {}, "value:invalid_household"},
      {"name of 121", kCorp, std::string(121, 'n'), {}, "value:invalid_household"},
      {"name a number", kCorp, 42, {}, "value:invalid_household"},
      {"address of 201", kCorp, "Oak", {.street_address = std::string(201, 'a')},
       "value:invalid_household"},
      {"address a list", kCorp, "Oak", {.street_address = Value::array({"1"})},
       "value:invalid_household"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { create_household(c.corp, c.household_name, c.opts); }), c.expected);
  }
  expect_unchanged(before);
}

// Small record makers for the projection table.
Value g(const std::string& id, const std::string& household_id) {
  return {{"guardian_id", id}, {"household_id", household_id}};
}
Value l(const std::string& child, const std::string& guardian, const std::string& household_id) {
  return {{"child_id", child}, {"guardian_id", guardian}, {"household_id", household_id}};
}
Value inv(const std::string& guardian, const Value& balance) {
  Value row = {{"guardian_id", guardian}};
  if (!balance.is_discarded()) row["balance_cents"] = balance;
  return row;
}
const Value kAbsent = Value(Value::value_t::discarded);

TEST(ProjectHousehold, MembersAndBalance) {
  const Value home = {{"household_id", "HH-0001"}, {"name", "Oak"}, {"open_balance_cents", 777}};
  struct Case {
    const char* name;
    std::vector<Value> guardians, members, invoices;
    std::vector<std::string> guardian_ids, child_ids;
    std::int64_t balance;
  };
  const std::vector<Case> cases = {
      {"stored balance without members reads 0", {}, {}, {inv("GUARD-0001", 500)}, {}, {}, 0},
      {"own household only: a guardian, no child", {g("GUARD-0001", "HH-0001")}, {}, {},
       {"GUARD-0001"}, {}, 0},
      {"link only brings guardian and child", {g("GUARD-0002", "")},
       {l("CHD-0001", "GUARD-0002", "HH-0001")}, {}, {"GUARD-0002"}, {"CHD-0001"}, 0},
      {"reached both ways, listed once", {g("GUARD-0001", "HH-0001")},
       {l("CHD-0002", "GUARD-0001", "HH-0001"), l("CHD-0001", "GUARD-0001", "HH-0001")},
       {inv("GUARD-0001", 100)}, {"GUARD-0001"}, {"CHD-0001", "CHD-0002"}, 100},
      {"other households' records are ignored", {g("GUARD-0003", "HH-0002")},
       {l("CHD-0003", "GUARD-0003", "HH-0002"), l("CHD-0004", "GUARD-0004", "HH-00010")},
       {inv("GUARD-0003", 900)}, {}, {}, 0},
      {"ids compare as exact text", {g("GUARD-0001", "hh-0001"), g("GUARD-0002", "HH-0001 ")}, {},
       {}, {}, {}, 0},
      {"an invoice counts whatever its child", {g("GUARD-0001", "HH-0001")}, {},
       {inv("GUARD-0001", 150), inv("GUARD-0001", 50)}, {"GUARD-0001"}, {}, 200},
      {"zero, null and absent balances add nothing", {g("GUARD-0001", "HH-0001")}, {},
       {inv("GUARD-0001", 0), inv("GUARD-0001", nullptr), inv("GUARD-0001", kAbsent),
        inv("GUARD-0001", "")},
       {"GUARD-0001"}, {}, 0},
      {"whole numbers of other kinds", {g("GUARD-0001", "HH-0001")}, {},
       {inv("GUARD-0001", 12.9), inv("GUARD-0001", " 30 "), inv("GUARD-0001", -2)},
       {"GUARD-0001"}, {}, 40},
      {"a non-member's unreadable balance is never read", {g("GUARD-0001", "HH-0001")}, {},
       {inv("GUARD-0009", "lots"), inv("GUARD-0001", 5)}, {"GUARD-0001"}, {}, 5},
      {"two guardians and three children count 5",
       {g("GUARD-0002", "HH-0001"), g("GUARD-0001", "HH-0001")},
       {l("CHD-0003", "GUARD-0001", "HH-0001"), l("CHD-0001", "GUARD-0002", "HH-0001"),
        l("CHD-0002", "GUARD-0001", "HH-0001")},
       {}, {"GUARD-0001", "GUARD-0002"}, {"CHD-0001", "CHD-0002", "CHD-0003"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value p = project_household(home, c.guardians, c.members, c.invoices);
    EXPECT_EQ(p["guardian_ids"], Value(c.guardian_ids));
    EXPECT_EQ(p["child_ids"], Value(c.child_ids));
    EXPECT_EQ(p["member_count"], c.guardian_ids.size() + c.child_ids.size());
    EXPECT_EQ(p["open_balance_cents"], c.balance);
  }
  EXPECT_EQ(home["open_balance_cents"], 777) << "the argument is not changed";
}

TEST(ProjectHousehold, OneGuardianInTwoHouseholdsCountsInBoth) {
  const std::vector<Value> guardians = {g("GUARD-0001", "HH-0001")};
  const std::vector<Value> members = {l("CHD-0002", "GUARD-0001", "HH-0002")};
  const std::vector<Value> invoices = {inv("GUARD-0001", 250)};
  for (const char* id : {"HH-0001", "HH-0002"}) {
    SCOPED_TRACE(id);
    const Value p = project_household({{"household_id", id}}, guardians, members, invoices);
    EXPECT_EQ(p["open_balance_cents"], 250);
    EXPECT_EQ(p["guardian_ids"], Value::array({"GUARD-0001"}));
  }
}

TEST(ProjectHousehold, FieldOrderAndKey) {
  // Stored members in no particular order, one of no declared place.
  const Value row = {{"updated_at", "u"}, {"zone", "north"},  {"corp_id", "alpha-corp"},
                     {"sk", "HH-0007"},   {"created_at", "c"}, {"name", "Oak"}};
  const Value p = project_household(row, {g("GUARD-0001", "HH-0007")}, {}, {});
  EXPECT_EQ(keys_of(p),
            (std::vector<std::string>{"household_id", "name", "open_balance_cents", "created_at",
                                      "updated_at", "zone", "guardian_ids", "child_ids",
                                      "member_count"}));
  EXPECT_EQ(p["household_id"], "HH-0007") << "taken from sk";
  EXPECT_EQ(p["guardian_ids"], Value::array({"GUARD-0001"}));

  const Value empty_id = project_household({{"household_id", ""}, {"sk", "HH-0008"}},
                                           {g("GUARD-0002", "HH-0008")}, {}, {});
  EXPECT_EQ(empty_id["household_id"], "") << "kept as stored";
  EXPECT_EQ(empty_id["guardian_ids"], Value::array({"GUARD-0002"}));

  EXPECT_EQ(outcome([] {
              project_household({{"household_id", "HH-0001"}}, {g("GUARD-0001", "HH-0001")}, {},
                                {inv("GUARD-0001", Value::array({1}))});
            }),
            "type:invalid_record");
}

TEST_F(HomesTest, ReadsProjectWhatIsVisibleAtTheStamps) {
  const std::string hh = household("Oak", kCorp, {.as_of = "2026-01-01T00:00:00Z"});
  const std::string early = child("Early");
  const Value a = guardian("Ann", "1111", hh, {.as_of = "2026-01-02T00:00:00Z"});
  const Value b = guardian("Ben", "2222", "", {.as_of = "2026-01-04T00:00:00Z"});
  link(early, b["guardian_id"], hh, {.as_of = "2026-01-04T00:00:00Z"});
  put_invoice("INV-0001", a["guardian_id"], 1000, "2026-01-02T00:00:00.000000Z");
  put_invoice("INV-0002", b["guardian_id"], 300, "2026-01-05T00:00:00.000000Z");

  struct Case {
    const char* name;
    std::string as_of, as_known_at;
    std::vector<std::string> guardian_ids;
    std::int64_t balance;
  };
  const std::vector<Case> cases = {
      {"now", "", "", {a["guardian_id"], b["guardian_id"]}, 1300},
      {"before the link", "2026-01-03T00:00:00Z", "", {a["guardian_id"]}, 1000},
      {"before the second invoice", "2026-01-04T12:00:00Z", "",
       {a["guardian_id"], b["guardian_id"]}, 1000},
      {"the earlier stamp applies", "2026-02-01T00:00:00Z", "2026-01-03T00:00:00Z",
       {a["guardian_id"]}, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value one = get_household(kCorp, hh, {.as_of = c.as_of, .as_known_at = c.as_known_at});
    EXPECT_EQ(one["guardian_ids"], Value(c.guardian_ids));
    EXPECT_EQ(one["open_balance_cents"], c.balance);
    const std::vector<Value> listed =
        list_households(kCorp, {.as_of = c.as_of, .as_known_at = c.as_known_at});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], one);
  }
  EXPECT_EQ(get_household(kCorp, hh, {.as_of = "2025-12-31T23:59:59Z"}), Value::object());
  EXPECT_TRUE(list_households(kCorp, {.as_of = "2025-12-31T23:59:59Z"}).empty());
  EXPECT_EQ(get_household(kCorp, "HH-0404"), Value::object());
  EXPECT_EQ(get_household(kCorp, "hh 1"), Value::object());
  EXPECT_EQ(outcome([&] { get_household("gamma-corp", hh); }), "permission:missing_corp");
}

TEST_F(HomesTest, ListFiltersOrderAndPages) {
  const std::string same = "2026-01-05T00:00:00Z";
  const std::string maple = household("Maple Court", kCorp, {.as_of = "2026-01-01T00:00:00Z"});
  const std::string birch = household("Birch End", kCorp, {.as_of = same});
  const std::string cedar = household("Cedar Row", kCorp, {.as_of = same});
  const std::string owing = guardian_id("Owen", "4321", birch);
  put_invoice("INV-0001", owing, 2500);

  auto ids = [&](HouseholdListOptions opts) {
    std::vector<std::string> out;
    for (const Value& p : list_households(kCorp, opts)) out.push_back(p["household_id"]);
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids({}), (Ids{cedar, birch, maple})) << "newest first, higher id on a tie";
  EXPECT_EQ(ids({.name = "  MAPLE "}), (Ids{maple}));
  EXPECT_EQ(ids({.name = "r"}), (Ids{cedar, birch, maple}));
  EXPECT_EQ(ids({.name = " \t"}), Ids{});
  EXPECT_EQ(ids({.name = "pine"}), Ids{});
  EXPECT_EQ(ids({.open_balance_cents = 0}), (Ids{cedar, maple}));
  EXPECT_EQ(ids({.open_balance_cents = 2500}), (Ids{birch}));
  EXPECT_EQ(ids({.limit = 1, .offset = 1}), (Ids{birch}));
  EXPECT_EQ(ids({.limit = nullptr, .offset = 2}), (Ids{maple}));
  EXPECT_EQ(ids({.offset = 9}), Ids{});

  struct Case {
    const char* name;
    std::string corp;
    HouseholdListOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"balance as text", kCorp, {.open_balance_cents = "0"}, "value:invalid_household"},
      {"balance as float", kCorp, {.open_balance_cents = 0.0}, "value:invalid_household"},
      {"balance past the bound", kCorp, {.open_balance_cents = 100000001},
       "value:invalid_household"},
      {"balance not checked when nothing is left", kCorp,
       {.name = "pine", .open_balance_cents = "x"}, "ok"},
      {"nor before the first household", kCorp,
       {.open_balance_cents = true, .as_of = "2025-01-01T00:00:00Z"}, "ok"},
      {"limit 0", kCorp, {.limit = 0}, "value:invalid_limit"},
      {"limit 501", kCorp, {.limit = 501}, "value:invalid_limit"},
      {"negative offset", kCorp, {.offset = -1}, "value:invalid_offset"},
      {"as_known_at malformed", kCorp, {.as_known_at = "later"}, "value:invalid_as_of"},
      {"corp not allowed", "gamma-corp", {}, "permission:missing_corp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { list_households(c.corp, c.opts); }), c.expected);
  }
}

TEST_F(HomesTest, ListReadsEachTableOnceWhateverTheHouseholds) {
  TBY_NIMBREL_ONLY();
  for (const char* name : {"Oak", "Elm", "Ash", "Yew"}) household(name);
  const auto queries = [&] { return tby::testing::served_calls(nimbrel, "dynamodb", "Query"); };
  std::int64_t before = queries();
  EXPECT_EQ(list_households(kCorp).size(), 4u);
  EXPECT_EQ(queries() - before, 4) << "households, guardians, links, invoices";
  before = queries();
  EXPECT_TRUE(list_households(kCorp, {.name = "pine"}).empty());
  EXPECT_EQ(queries() - before, 1) << "no member table when no household is left";
}

TEST_F(HomesTest, DeleteDetachesGuardiansAndKeepsLinks) {
  const std::string hh = household("Oak");
  const std::string other = household("Elm");
  const std::string kid = child("Kit");
  const Value own = guardian("Ann", "1111", hh);
  const Value elsewhere = guardian("Eve", "2222", other);
  const Value linked = guardian("Lee", "3333", other);
  link(kid, linked["guardian_id"], hh);
  events.clear();

  const std::string when = "2026-03-01T10:00:00.000000Z";
  const Value done = delete_household(kCorp, hh, {.actor_role = "director", .as_of = when});
  EXPECT_EQ(done, (Value{{"deleted", true}, {"household_id", hh}}));
  EXPECT_TRUE(raw_row("households", kCorp, hh).is_null());
  const Value detached = raw_row("guardians", kCorp, own["guardian_id"]);
  EXPECT_EQ(detached["household_id"], "");
  EXPECT_EQ(detached["updated_at"], when);
  EXPECT_EQ(detached["created_at"], own["created_at"]);
  EXPECT_EQ(raw_row("guardians", kCorp, elsewhere["guardian_id"])["household_id"], other);
  EXPECT_EQ(raw_row("custody_links", kCorp, "CUST-0001")["household_id"], hh);
  EXPECT_EQ(get_household(kCorp, hh), Value::object());

  const std::vector<Value> audit = audit_entries();
  EXPECT_EQ(audit.back()["action"], "delete");
  EXPECT_EQ(audit.back()["entity_id"], hh);
  EXPECT_EQ(audit.back()["details"], "{\"household_id\": \"" + hh + "\"}");
  EXPECT_EQ(audit.back()["created_at"], when);
  ASSERT_EQ(events.size(), 1u) << "the detached guardians get no entry of their own";
  EXPECT_EQ(events[0].event_type, "household.delete");
}

TEST_F(HomesTest, RefusedDeletesWriteNothing) {
  const std::string hh = household("Oak");
  const std::string gone = household("Elm");
  delete_household(kCorp, gone);
  const auto before = snapshot();
  struct Case {
    const char* name;
    std::string id;
    DeleteHouseholdOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"teacher, absent household", "HH-0404", {.actor_role = "teacher"},
       "permission:insufficient_role"},
      {"lead teacher", hh, {.actor_role = "lead_teacher"}, "permission:insufficient_role"},
      {"viewer", hh, {.actor_role = "viewer"}, "permission:insufficient_role"},
      {"role before stamps", hh, {.actor_role = "nurse", .as_of = "x"},
       "permission:insufficient_role"},
      {"as_of malformed", hh, {.as_of = "x"}, "value:invalid_as_of"},
      {"absent", "HH-0404", {.actor_role = "director"}, "not_found:household_not_found"},
      {"deleted before", gone, {}, "not_found:household_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { delete_household(kCorp, c.id, c.opts); }), c.expected);
  }
  expect_unchanged(before);
}

// Each pair breaks two checks; the earlier step's error wins.
TEST_F(HomesTest, ChecksRunInTheOrderOfTheSteps) {
  const std::string hh = household("Oak");
  const std::string long_address(201, 'a');
  expect_refusals({
      {"create: corp before role", [] { create_household("gamma-corp", "Oak", {.actor_role = ""}); },
       "permission:missing_corp"},
      {"create: role before name", [] { create_household(kCorp, "", {.actor_role = "janitor"}); },
       "permission:invalid_role"},
      {"create: name before as_of", [] { create_household(kCorp, "O", {.as_of = "x"}); },
       "value:invalid_household"},
      {"create: address before as_known_at",
       [&] { create_household(kCorp, "Oak", {.street_address = long_address, .as_known_at = "x"}); },
       "value:invalid_household"},
      {"delete: role before the gate",
       [] { delete_household(kCorp, "HH-0404", {.actor_role = "cook"}); },
       "permission:invalid_role"},
      {"delete: stamps before the household",
       [] { delete_household(kCorp, "HH-0404", {.as_known_at = "x"}); }, "value:invalid_as_of"},
      {"get: a stored household reads the stamps",
       [&] { get_household(kCorp, hh, {.as_of = "soon"}); }, "value:invalid_as_of"},
      {"get: corp before the household", [] { get_household("gamma-corp", "HH-0404"); },
       "permission:missing_corp"},
      {"list: limit before the name", [] { list_households(kCorp, {.name = " ", .limit = 0}); },
       "value:invalid_limit"},
      {"list: a blank name before the stamps",
       [] { list_households(kCorp, {.name = " ", .as_of = "x"}); }, "ok"},
  });
  // An absent household is absent whatever the stamps say.
  EXPECT_EQ(get_household(kCorp, "HH-0404", {.as_of = "soon"}), Value::object());
}

TEST_F(HomesTest, TwoDeletesOfOneHouseholdRace) {
  const std::string hh = household("Oak");
  EXPECT_EQ(at_once([&](int) { return outcome([&] { delete_household(kCorp, hh); }); }),
            (std::vector<std::string>{"not_found:household_not_found", "ok"}));
  EXPECT_EQ(audit_entries().size(), 2u) << "one create, one delete";
}

}  // namespace
}  // namespace tby::households
